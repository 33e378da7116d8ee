// The connection interface the pairing ceremony runs on, with its two forms: a QUIC connection
// ("kiv-core/pair/0") and the in-memory duplex pipe. A PairConn hands out byte streams
// (bytestream::ByteStream) and names the authenticated peer.
//
// The peer's key is checked once, when the transport's id enters here, so the ceremonies on a connection
// work from a key already known to be a usable Ed25519 point.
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
  using RemoteKey = tl::expected<identity::VerifyingKey, identity::PubkeyParseError>;
  // The peer's endpoint key as proven by the transport, or why that id is not a usable key.
  virtual const RemoteKey& remote_key() const = 0;
};

// ---- QUIC ----
std::unique_ptr<PairConn> quic_pair_conn(quic::Connection conn);

// ---- In-memory pipe ----

// A connection whose one stream is a pipe end: open_bi and accept_bi hand it out once; a second call
// fails with "no stream". The peer is named by a key, or by raw id bytes, which are checked here.
class DuplexPairConn : public PairConn {
 public:
  DuplexPairConn(asyncduplex::End end, const identity::VerifyingKey& remote);
  DuplexPairConn(asyncduplex::End end, const identity::Bytes32& remote_id);
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> open_bi() override;
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> accept_bi() override;
  const RemoteKey& remote_key() const override { return remote_; }

 private:
  std::unique_ptr<bytestream::ByteStream> stream_;
  RemoteKey remote_;
};

}  // namespace kiv::pairing
