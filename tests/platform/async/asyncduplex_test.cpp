/*
 * Drives both ends of an in-memory pipe through coroutines on a real two-worker runtime and checks
 * back-pressure, end of stream, write errors, resets and large transfers. Each pipe call gives two
 * ends, and what one end's write half takes in comes out of the other end's read half. Tests block
 * on one outer coroutine, which starts further tasks in a TaskSet when a writer has to wait while
 * a reader runs. Waits that should not finish are wrapped in a short bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/asyncduplex.hpp"
#include "platform/async/asyncrt.hpp"

namespace kiv::asyncduplex {
namespace {

using namespace std::chrono_literals;
using asyncrt::Runtime;
using Bytes = std::vector<std::uint8_t>;

std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::start(2, "kiv-test-pipe");
  if (!rt) ADD_FAILURE() << rt.error().message;
  return std::move(*rt);
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Adding i / 251 keeps the bytes from repeating every 256 positions, so a lost or shifted block
// shows. With seed 1, b[0] is 1 and b[1] is 8, while b[256] is 1 + 1792 + 1, which wraps to 2
// instead of 1.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

TEST(DuplexPipe, AFullBufferMakesTheWriterWaitUntilTheReaderDrains) {
  auto rt = make_runtime();
  auto [a, b] = asyncduplex::pipe();
  const Bytes full = pattern(asyncduplex::BUFFER_BYTES, 1);
  const Bytes one{0xee};

  // Exactly one buffer's worth goes in without a reader.
  auto first = rt->block_on(asyncrt::bounded(1s, a.write.write_all(full)));
  // The outer result tells whether the bound held, the inner one whether the write itself
  // succeeded.
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  // One byte more has to wait.
  auto blocked = rt->block_on(asyncrt::bounded(20ms, a.write.write_all(one)));
  // The cancelled write must also leave nothing behind: the final comparison has room for a single
  // 0xee, the one from the later write.
  EXPECT_FALSE(blocked.has_value());

  // A waiting writer goes on as soon as the reader takes some bytes.
  auto drained = rt->block_on([](End& a, End& b, Bytes one) -> asio::awaitable<Bytes> {
    asyncrt::TaskSet<bool> writer(*asyncrt::Runtime::current());
    // The byte is passed by value, so it lives in the writer's own frame for as long as write_all
    // borrows it. A capture would be gone once the temporary lambda is.
    writer.spawn([](End& a, Bytes one) -> asio::awaitable<bool> {
      co_return (co_await a.write.write_all(one)).has_value();
    }(a, one));
    // Gives the writer time to reach the full buffer and park.
    co_await asyncrt::sleep(5ms);
    EXPECT_EQ(writer.size(), 1u);  // still waiting for room
    Bytes got;
    // Taking up to 1000 bytes frees more than the one byte the writer needs.
    auto chunk = co_await b.read.read(1000);
    if (chunk) got = *chunk;
    EXPECT_EQ((co_await writer.next()).value_or(false), true);
    // Stops by count, because the write half stays open: a read after the last byte would wait
    // forever.
    while (got.size() < asyncduplex::BUFFER_BYTES + 1) {
      auto more = co_await b.read.read(asyncduplex::BUFFER_BYTES);
      if (!more || more->empty()) break;
      got.insert(got.end(), more->begin(), more->end());
    }
    co_return got;
  }(a, b, one));
  Bytes expected = full;
  expected.push_back(0xee);
  EXPECT_EQ(drained, expected);
}

TEST(DuplexPipe, ShutdownOrDropGivesEndOfStreamAfterTheBufferedBytes) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(End&)> finish;
  };
  const Case cases[] = {
      {"shutdown", [](End& e) -> asio::awaitable<void> { EXPECT_TRUE(co_await e.write.shutdown()); }},
      {"write half dropped",
       [](End& e) -> asio::awaitable<void> {
         // The moved-to local dies when this coroutine ends, which drops the write half while the
         // rest of the end lives on.
         auto gone = std::move(e.write);
         co_return;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = asyncduplex::pipe();
    auto chunks =
        rt->block_on([](End& a, End& b, const Case& c) -> asio::awaitable<std::vector<std::string>> {
          EXPECT_TRUE(co_await a.write.write_all(bytes_of("hello")));
          co_await c.finish(a);
          std::vector<std::string> out;
          // Five reads of two bytes split "hello" into three chunks and leave two reads past the
          // end, to show that end of stream can be read repeatedly.
          for (int i = 0; i < 5; ++i) {
            auto chunk = co_await b.read.read(2);
            out.push_back(chunk ? std::string(chunk->begin(), chunk->end()) : "error");
          }
          co_return out;
        }(a, b, c));
    // Chunks never exceed the asked size; the end of stream stays.
    EXPECT_EQ(chunks, (std::vector<std::string>{"he", "ll", "o", "", ""}));
    // The other direction is untouched.
    auto back = rt->block_on([](End& a, End& b) -> asio::awaitable<std::string> {
      EXPECT_TRUE(co_await b.write.write_all(bytes_of("back")));
      auto got = co_await a.read.read(100);
      co_return got ? std::string(got->begin(), got->end()) : "error";
    }(a, b));
    EXPECT_EQ(back, "back");
  }
}

TEST(DuplexPipe, WritesFailOnceShutDownOrTheReaderIsGone) {
  auto rt = make_runtime();
  // Eight bytes of room, so a write of twenty has to wait with part of its data still unsent.
  auto [a, b] = asyncduplex::pipe(8);
  auto results = rt->block_on([](End& a, End& b) -> asio::awaitable<std::vector<IoError>> {
    std::vector<IoError> errs;
    // A writer waiting for room learns that the reader went away.
    asyncrt::TaskSet<tl::expected<void, IoError>> writer(*asyncrt::Runtime::current());
    const Bytes twenty = pattern(20, 3);  // outlives the write, which only borrows it
    writer.spawn(a.write.write_all(twenty));
    co_await asyncrt::sleep(5ms);
    { auto gone = std::move(b.read); }
    auto waited = co_await writer.next();
    // A default IoError stands for a write that unexpectedly succeeded or gave no result; it then
    // fails the comparison with the expected list.
    errs.push_back(waited && !waited->has_value() ? waited->error() : IoError());
    auto again = co_await a.write.write_all(bytes_of("x"));
    errs.push_back(again ? IoError() : again.error());

    EXPECT_TRUE(co_await b.write.shutdown());
    EXPECT_TRUE(co_await b.write.shutdown());  // idempotent
    auto after = co_await b.write.write_all(bytes_of("x"));
    errs.push_back(after ? IoError() : after.error());

    // An empty chunk means end of stream, so a read of zero bytes is refused rather than answered
    // with one.
    auto zero = co_await a.read.read(0);
    errs.push_back(zero ? IoError() : zero.error());
    // A default-constructed half belongs to no pipe and reports an error instead of waiting.
    asyncduplex::ReadHalf empty;
    auto moved = co_await empty.read(1);
    errs.push_back(moved ? IoError() : moved.error());
    co_return errs;
  }(a, b));
  const std::vector<IoError> expected{
      {IoErrorKind::BrokenPipe, "pipe reader closed"},
      {IoErrorKind::BrokenPipe, "pipe reader closed"},
      {IoErrorKind::BrokenPipe, "write after shutdown"},
      {IoErrorKind::InvalidInput, "read of at most 0 bytes"},
      {IoErrorKind::InvalidInput, "pipe half is closed"},
  };
  EXPECT_EQ(results, expected);
}

// What the owned-write test saw, in order.
struct Seen {
  std::vector<std::size_t> unread;
  // The three flags start at the opposite of what the test expects, so one that is never set
  // fails.
  bool writable_when_full = true;
  bool writable_after_read = false;
  bool writable_after_reset = true;
  std::vector<std::string> reads;
  IoError late_write;
};

// An owned write goes in whole while the pipe holds less than its capacity, and the writer sees what
// the reader took; a reset gives the reader the buffered bytes, then an error with the reset's code.
TEST(DuplexPipe, OwnedWritesGoInWholeAndAResetEndsTheReaderWithItsCode) {
  auto rt = make_runtime();
  auto [a, b] = asyncduplex::pipe(8);
  const auto made = std::chrono::steady_clock::now();
  const Bytes twenty = pattern(20, 5);
  auto seen = rt->block_on([](End& a, End& b, Bytes twenty) -> asio::awaitable<Seen> {
    Seen s;
    // Twenty bytes pass the capacity of 8 because only the fill level before the write counts, and
    // that is 0.
    EXPECT_TRUE(co_await a.write.write_owned(twenty)) << "an empty pipe takes a buffer past its capacity";
    s.unread.push_back(a.write.unread());
    // Twenty unread bytes are over the capacity, so the wait must run into its bound and give
    // false.
    s.writable_when_full = (co_await asyncrt::bounded(20ms, a.write.writable())).has_value();
    auto first = co_await b.read.read(13);
    s.reads.push_back(first ? std::string(first->begin(), first->end()) : "error");
    s.unread.push_back(a.write.unread());
    // After 13 of 20 bytes are read, 7 remain, just under the capacity of 8, so the writer may go
    // on.
    s.writable_after_read = co_await a.write.writable();
    a.write.reset(7);
    // After a reset writable answers false at once; it does not wait for room that can no longer
    // be used.
    s.writable_after_reset = co_await a.write.writable();
    Bytes one(1, 0xee);
    auto w = co_await a.write.write_owned(std::move(one));
    s.late_write = w ? IoError() : w.error();
    // The first read gets the 7 bytes buffered before the reset, the second the error. That the
    // code is also 7 is a coincidence.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await b.read.read(100);
      s.reads.push_back(r ? std::string(r->begin(), r->end()) : r.error().message);
    }
    co_return s;
  }(a, b, twenty));
  EXPECT_EQ(seen.unread, (std::vector<std::size_t>{20, 7}));
  EXPECT_FALSE(seen.writable_when_full);
  EXPECT_TRUE(seen.writable_after_read);
  EXPECT_FALSE(seen.writable_after_reset);
  EXPECT_EQ(seen.late_write, IoError(IoErrorKind::BrokenPipe, "write after reset"));
  EXPECT_EQ(seen.reads, (std::vector<std::string>{std::string(twenty.begin(), twenty.begin() + 13),
                                                  std::string(twenty.begin() + 13, twenty.end()),
                                                  "stream reset by the peer with code 7"}));
  EXPECT_EQ(b.read.reset_code(), 7u);
  // The time of the last read cannot be earlier than the moment noted after the pipe was made.
  EXPECT_GE(a.write.last_read(), made);
}

TEST(DuplexPipe, BothDirectionsCarryLargeTransfersIntactAtOnce) {
  auto rt = make_runtime();
  auto [a, b] = asyncduplex::pipe();
  const std::size_t n = 3 * 1024 * 1024 + 17;
  // Different seeds, so data delivered in the wrong direction would not compare equal.
  const Bytes ab = pattern(n, 11), ba = pattern(n, 97);
  auto got = rt->block_on(
      [](End& a, End& b, const Bytes& ab, const Bytes& ba) -> asio::awaitable<std::pair<Bytes, Bytes>> {
        auto send = [](asyncduplex::WriteHalf& w, const Bytes& data) -> asio::awaitable<Bytes> {
          // Uneven pieces, so reads split and join the written buffers.
          for (std::size_t off = 0; off < data.size();) {
            // Pieces vary with the offset: 40000 bytes at 0, then 44000 at 40000, then 43000 at
            // 84000. The minimum trims the last piece to what is left.
            std::size_t len = std::min<std::size_t>(data.size() - off, 40000 + off % 9000);
            auto r = co_await w.write_all(std::span<const std::uint8_t>(data).subspan(off, len));
            if (!r) co_return Bytes{};
            off += len;
          }
          (void)co_await w.shutdown();
          co_return Bytes{};
        };
        auto recv = [](asyncduplex::ReadHalf& r) -> asio::awaitable<Bytes> {
          Bytes all;
          // The asked size starts at 1, goes to 4094 and 8187, and keeps changing without passing
          // 74092, so reads do not line up with the writes.
          for (std::size_t ask = 1;; ask = ask % 70000 + 4093) {
            auto chunk = co_await r.read(ask);
            if (!chunk || chunk->empty()) break;
            EXPECT_LE(chunk->size(), ask);
            all.insert(all.end(), chunk->begin(), chunk->end());
          }
          co_return all;
        };
        asyncrt::TaskSet<Bytes> tasks(*asyncrt::Runtime::current());
        tasks.spawn(send(a.write, ab));
        tasks.spawn(send(b.write, ba));
        // An asio awaitable does not run until it is awaited or spawned, so these two lines start
        // no reading yet.
        auto at_b = recv(b.read);
        auto at_a = recv(a.read);
        // One receiver runs here, the other as a task, so both directions move at the same time.
        asyncrt::TaskSet<Bytes> other(*asyncrt::Runtime::current());
        other.spawn(std::move(at_a));
        Bytes from_a = co_await std::move(at_b);
        Bytes from_b = (co_await other.next()).value_or(Bytes{});
        // Waits for both senders, so neither still refers to the pipe or the data when this
        // coroutine returns.
        while (co_await tasks.next()) {
        }
        co_return std::make_pair(std::move(from_a), std::move(from_b));
      }(a, b, ab, ba));
  // Compared inside EXPECT_TRUE so that a failure prints the sizes and not megabytes of bytes.
  EXPECT_TRUE(got.first == ab) << "a to b: " << got.first.size() << " bytes";
  EXPECT_TRUE(got.second == ba) << "b to a: " << got.second.size() << " bytes";
}

}  // namespace
}  // namespace kiv::asyncduplex
