#include "net/pairing/stream.hpp"

#include <algorithm>

namespace kiv::pairing {
namespace {

class QuicPairStream : public PairStream {
 public:
  explicit QuicPairStream(quic::BiStream bi) : bi_(std::move(bi)) {}
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) override {
    auto r = co_await bi_.recv.read_exact(n);
    if (!r) co_return tl::unexpected(r.error().text);
    co_return std::move(*r);
  }
  asio::awaitable<tl::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = co_await bi_.send.write_all(bytes);
    if (!r) co_return tl::unexpected(r.error().text);
    co_return tl::expected<void, std::string>{};
  }
  asio::awaitable<tl::expected<void, std::string>> finish() override {
    auto r = co_await bi_.send.finish();
    if (!r) co_return tl::unexpected(r.error().text);
    co_return tl::expected<void, std::string>{};
  }

 private:
  quic::BiStream bi_;
};

class QuicPairConn : public PairConn {
 public:
  explicit QuicPairConn(quic::Connection c) : conn_(std::move(c)) {}
  asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> open_bi() override {
    auto bi = co_await conn_.open_bi();
    if (!bi) co_return tl::unexpected(bi.error().text);
    co_return quic_pair_stream(std::move(*bi));
  }
  asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> accept_bi() override {
    auto bi = co_await conn_.accept_bi();
    if (!bi) co_return tl::unexpected(bi.error().text);
    co_return quic_pair_stream(std::move(*bi));
  }
  identity::Bytes32 remote_id() const override { return conn_.remote_id(); }

 private:
  quic::Connection conn_;
};

class DuplexPairStream : public PairStream {
 public:
  explicit DuplexPairStream(asyncduplex::End end) : end_(std::move(end)) {}
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) override {
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      auto r = co_await end_.read.read(n - out.size());
      if (!r) co_return tl::unexpected(r.error().to_string());
      if (r->empty()) co_return tl::unexpected(std::string("unexpected end of stream"));
      out.insert(out.end(), r->begin(), r->end());
    }
    co_return out;
  }
  asio::awaitable<tl::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto r = co_await end_.write.write_all(bytes);
    if (!r) co_return tl::unexpected(r.error().to_string());
    co_return tl::expected<void, std::string>{};
  }
  asio::awaitable<tl::expected<void, std::string>> finish() override {
    auto r = co_await end_.write.shutdown();
    if (!r) co_return tl::unexpected(r.error().to_string());
    co_return tl::expected<void, std::string>{};
  }

 private:
  asyncduplex::End end_;
};

}  // namespace

std::unique_ptr<PairStream> quic_pair_stream(quic::BiStream bi) {
  return std::make_unique<QuicPairStream>(std::move(bi));
}
std::unique_ptr<PairConn> quic_pair_conn(quic::Connection conn) {
  return std::make_unique<QuicPairConn>(std::move(conn));
}
std::unique_ptr<PairStream> duplex_pair_stream(asyncduplex::End end) {
  return std::make_unique<DuplexPairStream>(std::move(end));
}

DuplexPairConn::DuplexPairConn(asyncduplex::End end, identity::Bytes32 remote_id)
    : stream_(duplex_pair_stream(std::move(end))), remote_(remote_id) {}

asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> DuplexPairConn::open_bi() {
  if (!stream_) co_return tl::unexpected(std::string("no stream"));
  co_return std::move(stream_);
}
asio::awaitable<tl::expected<std::unique_ptr<PairStream>, std::string>> DuplexPairConn::accept_bi() {
  if (!stream_) co_return tl::unexpected(std::string("no stream"));
  co_return std::move(stream_);
}

}  // namespace kiv::pairing
