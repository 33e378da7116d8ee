/*
 * Adapts two transports to PairConn, so that pairing code sees only byte streams and a peer key.
 * The QUIC form opens or accepts a new bidirectional stream on each call and passes on just the
 * text of a connection error. The pipe form owns one stream and gives it away.
 */
#include "net/pairing/stream.hpp"

#include "platform/quic/bytestream.hpp"

namespace kiv::pairing {
namespace {

class QuicPairConn : public PairConn {
 public:
  explicit QuicPairConn(quic::Connection c)
      : conn_(std::move(c)), remote_(identity::verifying_key_from_bytes(conn_.remote_id())) {}
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> open_bi() override {
    auto bi = co_await conn_.open_bi();
    if (!bi) co_return tl::unexpected(bi.error().text);
    co_return quic::byte_stream(std::move(*bi));
  }
  asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>> accept_bi() override {
    auto bi = co_await conn_.accept_bi();
    if (!bi) co_return tl::unexpected(bi.error().text);
    co_return quic::byte_stream(std::move(*bi));
  }
  const RemoteKey& remote_key() const override { return remote_; }

 private:
  // Must stay declared before remote_: members are initialised in declaration order, and remote_
  // is computed from the id of the connection already moved in here.
  quic::Connection conn_;
  RemoteKey remote_;
};

}  // namespace

std::unique_ptr<PairConn> quic_pair_conn(quic::Connection conn) {
  return std::make_unique<QuicPairConn>(std::move(conn));
}

DuplexPairConn::DuplexPairConn(asyncduplex::End end, const identity::VerifyingKey& remote)
    : stream_(bytestream::over_pipe(std::move(end))), remote_(remote) {}

DuplexPairConn::DuplexPairConn(asyncduplex::End end, const identity::Bytes32& remote_id)
    : stream_(bytestream::over_pipe(std::move(end))),
      remote_(identity::verifying_key_from_bytes(remote_id)) {}

asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>>
DuplexPairConn::open_bi() {
  if (!stream_) co_return tl::unexpected(std::string("no stream"));
  // Moving out leaves stream_ null, which is the only record that the stream is gone. Since
  // accept_bi tests the same pointer, either call uses up the stream for both.
  co_return std::move(stream_);
}
asio::awaitable<tl::expected<std::unique_ptr<bytestream::ByteStream>, std::string>>
DuplexPairConn::accept_bi() {
  if (!stream_) co_return tl::unexpected(std::string("no stream"));
  co_return std::move(stream_);
}

}  // namespace kiv::pairing
