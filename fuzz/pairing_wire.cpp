// The pairing wire: the input is what the other side of a pairing stream sends, read as a sequence of
// frames and also as one message body. A body that decodes must re-encode (with the writer of its
// message) to a body that decodes equal.
#include <algorithm>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "check.hpp"
#include "net/pairing/wire.hpp"

namespace {

using namespace kiv;
using namespace kiv::pairing;

// Picks the writer by the alternative the variant holds. A new message type needs its own branch
// here, since the lambda has no fallback return.
Bytes encode(const PairMsg& msg) {
  return std::visit(
      [](const auto& m) -> Bytes {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::Hello>) return wire::hello(m.subnet, m.step, m.intro);
        if constexpr (std::is_same_v<M, wire::Announce>) return wire::announce(m.epoch);
        if constexpr (std::is_same_v<M, wire::Spake1>) return wire::spake1(m.msg);
        if constexpr (std::is_same_v<M, wire::Spake2>) return wire::spake2(m.msg, m.tag);
        if constexpr (std::is_same_v<M, wire::Confirm>) return wire::confirm(m.tag);
        if constexpr (std::is_same_v<M, wire::Done>) return wire::done(m.ok);
        if constexpr (std::is_same_v<M, wire::Seed>)
          return wire::seed(m.seed, m.epoch, m.members, m.tombstones);
        if constexpr (std::is_same_v<M, wire::Abort>) return wire::abort(m.reason, m.value);
      },
      msg.v);
}

// A rejected body must fail as a Protocol error. An accepted one is compared as a decoded message,
// not byte for byte, so `again` may differ from `body`.
void check_body(std::span<const std::uint8_t> body) {
  auto msg = decode_pair_msg(body);
  if (!msg) {
    FUZZ_CHECK(msg.error().kind == PairingError::Kind::Protocol, msg.error().to_string());
    return;
  }
  const Bytes again = encode(*msg);
  auto back = decode_pair_msg(again);
  FUZZ_CHECK(back.has_value(), back.error().to_string());
  FUZZ_CHECK(*back == *msg, std::string(msg->name()));
}

// The input as the receiving half of a pairing stream.
class BytesStream final : public bytestream::ByteStream {
 public:
  explicit BytesStream(std::span<const std::uint8_t> data) : data_(data) {}
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, std::string>> read_exact(std::size_t n) override {
    // Subtracting keeps a huge `n` from overflowing, and `pos_` never passes the end. With 10
    // bytes and `pos_` at 4, asking for 7 fails because 6 are left, and `pos_` stays at 4.
    if (data_.size() - pos_ < n) co_return tl::unexpected(std::string("early eof"));
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return out;
  }
  // The interface requires the sending half; what is written is dropped and reported as success.
  asio::awaitable<tl::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return tl::expected<void, std::string>{};
  }
  asio::awaitable<tl::expected<void, std::string>> finish() override {
    co_return tl::expected<void, std::string>{};
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Ends at the first frame that fails to read, which running out of input also causes.
asio::awaitable<void> read_frames(BytesStream& stream, std::size_t size) {
  for (;;) {
    const std::size_t before = stream.consumed();
    auto msg = co_await wire::read_frame(stream);
    if (!msg) break;
    // Consuming 14 bytes gives a `len` of 10. Fewer than 4 would wrap to a huge unsigned value,
    // which the upper bound below catches.
    const std::size_t len = stream.consumed() - before - 4;
    FUZZ_CHECK(len >= 1 && len <= MAX_FRAME_LEN && stream.consumed() <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_bytes(data, size);
  check_body(bytes);

  BytesStream stream(bytes);
  asio::io_context io;
  // The coroutine holds `stream` by reference, so `stream` must outlive the run. `asio::detached`
  // drops the outcome, but a failed check still aborts the process.
  asio::co_spawn(io, read_frames(stream, size), asio::detached);
  // Runs the coroutine to its end on this thread; the stream's reads never wait on outside events.
  io.run();
  return 0;
}
