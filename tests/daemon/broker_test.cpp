// The broker core against a real broker over its socket: hello, dispatch, error answers, connection end.
#include "daemon/broker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_nethost.hpp"

namespace kiv::broker {
namespace {

using test::RawConn;
using test::RunningBroker;

std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

void send_bytes(RawConn& c, const std::string& bytes) { ASSERT_TRUE(c.stream.write_all(bytes.data(), bytes.size())); }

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
    EXPECT_TRUE(got.error().kind == IoErrorKind::UnexpectedEof || got.error().kind == IoErrorKind::ConnectionReset)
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
    EXPECT_EQ(c.request(k.kind, R"({"protocol_version":1,"role":"brain"})"), "error {\"message\":\"" + k.message + "\"}")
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
  auto second = Broker::bind(live.name, dir / "effects.log", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);

  test::write_file(dir / "bad.log", "DONE 0 1\n\xc3\x28\n");
  const std::string name = test::unique_broker_name();
  auto bad = Broker::bind(name, dir / "bad.log", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::InvalidData);
  // The listener made before the journal failed is gone again.
  auto c = transport::connect(name);
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace kiv::broker
