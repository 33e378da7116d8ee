// The small stream and connection interfaces the pairing ceremony runs on, with their two forms: a QUIC
// connection ("kiv-core/pair/0") and the in-memory duplex pipe.
//
// A PairStream is one bidirectional byte stream: read exactly n bytes, write all bytes, finish the send
// direction. Errors are the transport's display text. A PairConn hands out streams and names the
// authenticated peer.
//
// Thread-safety: one owner at a time per stream; the ceremony task owns its stream for its whole run.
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
#include "platform/quic/conn.hpp"
#include "proto/identity.hpp"

namespace kiv::pairing {

class PairStream {
 public:
  virtual ~PairStream() = default;
  // Exactly n bytes; the stream ending earlier is an error.
  virtual asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) = 0;
  virtual asio::awaitable<tl::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the send direction after everything written.
  virtual asio::awaitable<tl::expected<void, std::string>> finish() = 0;
};

class PairConn {
 public:
  virtual ~PairConn() = default;
  virtual asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> open_bi() = 0;
  virtual asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> accept_bi() = 0;
  // The peer's endpoint id as proven by the transport.
  virtual identity::Bytes32 remote_id() const = 0;
};

// ---- QUIC ----
std::unique_ptr<PairStream> quic_pair_stream(quic::BiStream bi);
std::unique_ptr<PairConn> quic_pair_conn(quic::Connection conn);

// ---- In-memory pipe ----
std::unique_ptr<PairStream> duplex_pair_stream(asyncduplex::End end);

// A connection whose one stream is a pipe end: open_bi and accept_bi hand it out once; a second call
// fails with "no stream".
class DuplexPairConn : public PairConn {
 public:
  DuplexPairConn(asyncduplex::End end, identity::Bytes32 remote_id);
  asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> open_bi() override;
  asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> accept_bi() override;
  identity::Bytes32 remote_id() const override { return remote_; }

 private:
  std::unique_ptr<PairStream> stream_;
  identity::Bytes32 remote_;
};

}  // namespace kiv::pairing
