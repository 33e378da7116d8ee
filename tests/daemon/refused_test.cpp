// Connections refused at the door: the client reads the refusal and then the end, whatever it sent first;
// the broker lets each go when its client ends it, sends too much, or the linger passes, and keeps only so
// many. Time is handed in; the clients are socket pairs.
#include "daemon/broker/refused.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/codec.hpp"

namespace kiv::broker::refused_test {
namespace {

using namespace std::chrono_literals;
using Clock = RefusedConns::Clock;

TEST(Refusal, ALingeringConnectionIsDoneAtTheFirstOfItsBounds) {
  const RefusalBounds b{100ms, 1000, 4};
  struct Case {
    const char* what;
    Clock::duration kept;
    std::size_t drained;
    bool ended;
    bool done;
  };
  const Case cases[] = {
      {"just refused", 0ms, 0, false, false},
      {"its hello read, still within the linger", 99ms, 60, false, false},
      {"the client ended it", 1ms, 60, true, true},
      {"it sent the bound", 1ms, 1000, false, true},
      {"the linger passed", 100ms, 0, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_done(c.kept, c.drained, c.ended, b), c.done) << c.what;
}

struct Client {
  localsock::Stream stream{-1};
  localsock::Stream server{-1};
  Client() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    server = localsock::Stream(fds[0]);
    stream = localsock::Stream(fds[1]);
  }
  bool send(std::size_t bytes) {
    const std::string s(bytes, 'h');
    return ::send(stream.native_handle(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
  }
  // The refusal's text, then whether the stream ended cleanly after it.
  std::string read_refusal(bool& clean_end) {
    auto e = codec::read_frame(stream);
    if (!e) return "read failed: " + e.error().message;
    char c;
    clean_end = ::recv(stream.native_handle(), &c, 1, 0) == 0;
    return e->kind + " " + e->payload.value("message", "");
  }
};

void serve(RefusedConns& r, Clock::time_point now) {
  std::vector<pollfd> fds;
  r.poll_fds(fds);
  (void)::poll(fds.data(), fds.size(), 0);
  r.serve(fds, now);
}

// The client's hello and request went before and after the refusal; it reads the error and the end, and
// the connection goes once the client closes its side.
TEST(RefusedConns, TheClientReadsItsRefusalThenTheEndAndItsCloseLetsGo) {
  RefusedConns r(RefusalBounds{1s, 1000, 4});
  const auto t0 = Clock::now();
  Client c;
  ASSERT_TRUE(c.send(40));
  r.refuse(std::move(c.server), "too many connections", t0);
  ASSERT_TRUE(c.send(60)) << "its sends still go after the refusal";
  serve(r, t0);
  EXPECT_EQ(r.held(), 1u);
  bool clean = false;
  EXPECT_EQ(c.read_refusal(clean), "error too many connections");
  EXPECT_TRUE(clean);
  c.stream.shutdown();
  serve(r, t0 + 1ms);
  EXPECT_EQ(r.held(), 0u);
  EXPECT_FALSE(r.due(t0).has_value());
}

TEST(RefusedConns, AClientThatStaysOrFloodsIsLetGoAtItsBoundAndTheOldestGoesFirst) {
  const RefusalBounds b{100ms, 1000, 2};
  RefusedConns r(b);
  const auto t0 = Clock::now();
  Client stays, floods, third;
  r.refuse(std::move(stays.server), "x", t0);
  r.refuse(std::move(floods.server), "x", t0 + 10ms);
  EXPECT_EQ(r.due(t0 + 40ms), std::optional<Clock::duration>(60ms));
  ASSERT_TRUE(floods.send(1500));
  serve(r, t0 + 20ms);
  EXPECT_EQ(r.held(), 1u) << "the flood was read to its bound and let go";
  serve(r, t0 + 99ms);
  EXPECT_EQ(r.held(), 1u);
  serve(r, t0 + 100ms);
  EXPECT_EQ(r.held(), 0u) << "the linger passed";

  Client a, b2;
  r.refuse(std::move(a.server), "x", t0);
  r.refuse(std::move(b2.server), "x", t0);
  r.refuse(std::move(third.server), "x", t0);
  EXPECT_EQ(r.held(), 2u);
  EXPECT_FALSE(a.send(10)) << "the oldest was closed";
  EXPECT_TRUE(b2.send(10)) << "the others are kept";
  bool clean = false;
  EXPECT_EQ(a.read_refusal(clean), "error x") << "what it was sent stays readable";
  EXPECT_TRUE(clean);
}

}  // namespace
}  // namespace kiv::broker::refused_test
