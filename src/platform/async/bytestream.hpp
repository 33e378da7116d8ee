// One bidirectional byte stream as a protocol run over a connection sees it (the seed proof, the pairing
// ceremony): read exactly n bytes, write all bytes, end the send direction. Errors are the transport's
// display text. Its two forms: a QUIC stream (quic::byte_stream) and an end of the in-memory duplex pipe
// (over_pipe, here).
//
// Thread-safety: one owner at a time; the task that runs a protocol owns its stream for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/async/asyncduplex.hpp"

namespace kiv::bytestream {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Exactly n bytes; the stream ending earlier is an error.
  virtual asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) = 0;
  virtual asio::awaitable<tl::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the send direction after everything written.
  virtual asio::awaitable<tl::expected<void, std::string>> finish() = 0;
};

// The stream over one end of an in-memory duplex pipe; an early end reads as "unexpected end of stream".
std::unique_ptr<ByteStream> over_pipe(asyncduplex::End end);

}  // namespace kiv::bytestream
