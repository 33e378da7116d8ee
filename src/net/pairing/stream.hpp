// The connection interface the pairing ceremony runs on, with its two forms: a QUIC connection
// ("kiv-core/pair/0") and the in-memory duplex pipe. A PairConn hands out byte streams
// (bytestream::ByteStream) and names the authenticated peer.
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
#include "platform/async/bytestream.hpp"
#include "platform/quic/conn.hpp"
#include "proto/identity.hpp"

namespace kiv::pairing {

class PairConn {
 public:
  virtual ~PairConn() = default;
  virtual asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> open_bi() = 0;
  virtual asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> accept_bi() = 0;
  // The peer's endpoint id as proven by the transport.
  virtual identity::Bytes32 remote_id() const = 0;
};

// ---- QUIC ----
std::unique_ptr<PairConn> quic_pair_conn(quic::Connection conn);

// ---- In-memory pipe ----

// A connection whose one stream is a pipe end: open_bi and accept_bi hand it out once; a second call
// fails with "no stream".
class DuplexPairConn : public PairConn {
 public:
  DuplexPairConn(asyncduplex::End end, identity::Bytes32 remote_id);
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> open_bi() override;
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> accept_bi() override;
  identity::Bytes32 remote_id() const override { return remote_; }

 private:
  std::unique_ptr<bytestream::ByteStream> stream_;
  identity::Bytes32 remote_;
};

}  // namespace kiv::pairing
