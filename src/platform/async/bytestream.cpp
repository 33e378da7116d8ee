/*
 * Adapts one end of the in-memory duplex pipe to the ByteStream interface. Calls await the
 * matching operation on the pipe end and turn its error into display text; over_pipe moves the end
 * into the adapter, which owns it from then on.
 */
#include "platform/async/bytestream.hpp"

#include <utility>

namespace kiv::bytestream {
namespace {

class PipeStream final : public ByteStream {
 public:
  explicit PipeStream(asyncduplex::End end) : end_(std::move(end)) {}
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) override {
    std::vector<std::uint8_t> out;
    while (out.size() < n) {
      // A read may bring fewer bytes than asked, so each round asks only for those still missing.
      auto r = co_await end_.read.read(n - out.size());
      if (!r) co_return tl::unexpected(r.error().to_string());
      // An empty read marks the end; without this test the loop would never finish.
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

std::unique_ptr<ByteStream> over_pipe(asyncduplex::End end) {
  return std::make_unique<PipeStream>(std::move(end));
}

}  // namespace kiv::bytestream
