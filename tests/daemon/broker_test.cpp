// The broker core against a real broker over its socket: hello, dispatch, error answers, connection end.
#include "daemon/broker/broker.hpp"
#include "daemon/node/node.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_stderr.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

using test::FakeNetHost;
using test::RawConn;
using test::RunningBroker;

using test::framed;

void send_bytes(RawConn& c, const std::string& bytes) {
  ASSERT_TRUE(c.stream.write_all(bytes.data(), bytes.size()));
}

TEST(Broker, BadFirstFrameClosesTheConnectionSilently) {
  RunningBroker b(nullptr);
  const std::vector<std::string> first_frames = {
      framed(R"({"protocol_version":1,"kind":"spawn","payload":{"program":"sh","rows":1,"cols":1}})"),
      framed(R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})"),
      framed(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"),
      framed(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})"),
      framed(R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})"),
      framed("not json"),
  };
  for (const auto& bytes : first_frames) {
    RawConn c = RawConn::open(b.name, /*hello=*/false);
    send_bytes(c, bytes);
    const std::string status = framed(R"({"protocol_version":1,"kind":"net-status","payload":null})");
    (void)c.stream.write_all(status.data(), status.size());  // may already meet a closed socket
    auto got = c.read();
    ASSERT_FALSE(got) << bytes << " was answered with " << got->kind;
    EXPECT_TRUE(got.error().kind == IoErrorKind::UnexpectedEof ||
                got.error().kind == IoErrorKind::ConnectionReset)
        << got.error().message;
  }
}

TEST(Broker, ReadFailureEndsTheConnectionAfterEarlierReplies) {
  RunningBroker b(nullptr);
  const std::vector<std::string> breaking = {
      std::string("\x01\x00\x00\x01", 4),  // announces 16,777,217 bytes
      framed("{\"protocol_version\":1,"),
      framed(""),
  };
  for (const auto& bytes : breaking) {
    RawConn c = RawConn::open(b.name);
    c.send("net-status", "null");
    send_bytes(c, bytes);
    EXPECT_EQ(c.next(), R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})");
    auto end = c.read();
    EXPECT_FALSE(end) << "no error event may follow, got " << end->kind;
  }
}

TEST(Broker, UnknownKindsAreAnsweredAndTheConnectionGoesOn) {
  RunningBroker b(nullptr);
  RawConn c = RawConn::open(b.name);
  struct Case {
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"x", R"(unknown command kind \"x\")"},
      {"Spawn", R"(unknown command kind \"Spawn\")"},
      {"hello", R"(unknown command kind \"hello\")"},
      {"NET-STATUS", R"(unknown command kind \"NET-STATUS\")"},
      {"", R"(unknown command kind \"\")"},
      {"a\"b\\\n", R"(unknown command kind \"a\\\"b\\\\\\n\")"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.request(k.kind, R"({"protocol_version":1,"role":"brain"})"),
              "error {\"message\":\"" + k.message + "\"}")
        << k.kind;
  }
  EXPECT_EQ(c.request("brain-restart", "null"), R"(brain-restarted {"honored":false})");
}

TEST(Broker, BrainRestartRaisesAnInstalledFlag) {
  RunningBroker b(nullptr);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  b.broker->install_restart_flag(flag);
  RawConn c = RawConn::open(b.name);
  EXPECT_EQ(c.request("brain-restart", R"({"ignored":1})"), R"(brain-restarted {"honored":true})");
  EXPECT_TRUE(flag->load());
}

TEST(Broker, BindFailures) {
  RunningBroker live(nullptr);
  test::TempDir dir;
  auto second = node::bind_broker(live.name, dir / "effects.log", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);

  test::write_file(dir / "bad.log", "DONE 0 1\n\xc3\x28\n");
  const std::string name = test::unique_broker_name();
  auto bad = node::bind_broker(name, dir / "bad.log", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  // The listener made before the journal failed is gone again.
  auto c = transport::connect(name);
  EXPECT_FALSE(c);
}

// Shutdown with connected clients and subscriptions: every client sees its stream end, every subscription
// is dropped by its connection's clean-up, the socket file goes, every thread is joined, every descriptor
// closed, and the broker itself is freed.
TEST(Broker, ShutdownEndsConnectionsJoinsThreadsAndFreesEverything) {
  const std::size_t threads_before = test::thread_count();
  const std::size_t fds_before = test::open_fd_count();
  auto host = std::make_shared<FakeNetHost>();
  std::weak_ptr<Broker> weak;
  {
    RunningBroker b(host);
    weak = b.broker;
    const auto sock = b.broker->socket_path();
    const std::uint64_t stream = host->open_stream(host->dial_loopback().conn_id).value();
    std::vector<RawConn> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(RawConn::open(b.name));
    clients[0].send("net-stream-subscribe", "{\"stream_id\":" + std::to_string(stream) + ",\"from_seq\":0}");
    clients[1].send("net-presence-subscribe", R"({"from_seq":0})");
    for (auto& c : clients) ASSERT_EQ(c.request("net-status", "null").substr(0, 16), "net-status-reply");
    RawConn silent = RawConn::open(b.name, /*hello=*/false);  // still inside the hello read
    ASSERT_NE(host->stream(stream).subscriber, nullptr);
    ASSERT_NE(host->presence_subscriber(), nullptr);

    b.broker->shutdown();
    b.accept_thread.join();
    EXPECT_EQ(b.accept_result.message, "broker shut down");
    EXPECT_EQ(host->stream(stream).subscriber, nullptr);
    EXPECT_EQ(host->presence_subscriber(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_FALSE(transport::connect(b.name));
    for (auto& c : clients) EXPECT_EQ(c.next(), "read failed: failed to fill whole buffer");
    EXPECT_EQ(silent.next(), "read failed: failed to fill whole buffer");
    // Shutting down again, or accepting after it, changes nothing.
    b.broker->shutdown();
    EXPECT_EQ(Broker::accept_loop(b.broker).message, "broker shut down");
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(test::poll_until([&] { return test::thread_count() == threads_before; }, 2s))
      << test::thread_count() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::open_fd_count(), fds_before);
}

// A handler that throws ends its connection, and the connection's clean-up still drops its subscriptions.
TEST(Broker, ThrowingHandlerStillCleansUp) {
  auto host = std::make_shared<FakeNetHost>();
  host->before_list_streams = [] { throw std::runtime_error("host broke"); };
  RunningBroker b(host);
  const std::uint64_t stream = host->open_stream(host->dial_loopback().conn_id).value();
  RawConn c = RawConn::open(b.name);
  c.send("net-stream-subscribe", "{\"stream_id\":" + std::to_string(stream) + ",\"from_seq\":0}");
  c.send("net-presence-subscribe", R"({"from_seq":0})");
  c.send("net-streams", "null");
  EXPECT_EQ(c.next(), "read failed: failed to fill whole buffer");
  EXPECT_EQ(host->stream(stream).subscriber, nullptr);
  EXPECT_EQ(host->presence_subscriber(), nullptr);
}

// With the descriptor limit reached, accept fails with EMFILE; the loop pauses and accepts the waiting
// client as soon as descriptors are free again, writing one diagnostic line for the episode.
TEST(Broker, AcceptsAgainOnceDescriptorsAreFree) {
  RunningBroker b(nullptr);
  // One exchange first, on a connection kept open: the accept thread is running, whatever it loads on
  // first use is loaded, and no connection ends (freeing a descriptor) while the table is full.
  RawConn warm = RawConn::open(b.name);
  ASSERT_EQ(warm.request("net-status", "null").substr(0, 16), "net-status-reply");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  std::optional<RawConn> c;
  std::string reply;
  bool saw_failure = false;
  {
    const test::CapturedStderr err;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    ::close(filler.back());  // exactly one left, for the client's socket
    filler.pop_back();
    c.emplace(RawConn::open(b.name));
    saw_failure = err.wait_for("Too many open files", 10s);
    for (int fd : filler) ::close(fd);
    reply = c->request("net-status", "null");
    const std::string text = err.text();
    const std::string line = "broker accept failed, retrying while it lasts: Too many open files";
    std::size_t lines = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(saw_failure);
  EXPECT_EQ(reply, R"(net-status-reply {"enabled":false,"addr":null,"conn_count":0})");
}

}  // namespace
}  // namespace kiv::broker
