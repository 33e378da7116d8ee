/*
 * Adapts a bidirectional QUIC stream to the ByteStream interface by forwarding reads to the
 * receive half, writes and finish to the send half, and reducing a QUIC error to its text.
 */
#include "platform/quic/bytestream.hpp"

#include <string>
#include <utility>

namespace kiv::quic {
namespace {

class QuicByteStream final : public bytestream::ByteStream {
 public:
  explicit QuicByteStream(BiStream bi) : bi_(std::move(bi)) {}
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) override {
    auto r = co_await bi_.recv.read_exact(n);
    if (!r) co_return tl::unexpected(r.error().text);
    co_return std::move(*r);
  }
  // The coroutine copies the span, not the bytes behind it, so the caller keeps them alive until
  // the await ends.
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
  BiStream bi_;
};

}  // namespace

std::unique_ptr<bytestream::ByteStream> byte_stream(BiStream bi) {
  return std::make_unique<QuicByteStream>(std::move(bi));
}

}  // namespace kiv::quic
