/*
 * Runs endpoints against each other over local UDP sockets and checks how connections are made,
 * refused, kept open and closed. Tests bind through the fixture, drive coroutines to their end
 * with `run`, and judge the outcome by error text or by the kind of close. Endpoints and
 * connections are handles: assigning an empty one drops the handle, and the tests that do so
 * depend on the order of the drops. Each wait for a close has a time bound, so a close that never
 * comes fails an expectation instead of hanging the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <sys/socket.h>

#include "platform/quic/test_support.hpp"

namespace kiv::quic {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using testing::QuicTest;

using testing::kMeet;
using testing::kNet;
using testing::kPair;

// The name becomes the suffix of the generated test name, so it must be unique within the suite
// and hold only characters gtest accepts there.
struct HandshakeCase {
  const char* name;
  bool v6;
  std::string alpn;
};

class QuicHandshake : public QuicTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(QuicHandshake, BothSidesLearnTheProvenKeyAndTheAlpn) {
  const auto& c = GetParam();
  // Has to come before the binds, which would fail on a host without IPv6.
  if (c.v6) KIV_SKIP_WITHOUT_IPV6();
  auto sock = c.v6 ? testing::v6_loopback() : testing::v4_loopback();
  // The server offers both protocols but the client is bound with kNet alone, so in the
  // PairOverIpv4 case the agreed ALPN can only come from the name passed to the dial.
  auto server = bind({kNet, kPair}, {sock});
  auto client = bind({kNet}, {sock});
  auto r = run(testing::connect_pair(client, server, addr_of(server), c.alpn));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->dialled.remote_id(), server.id());
  EXPECT_EQ(r->accepted.remote_id(), client.id());
  EXPECT_EQ(r->dialled.alpn(), c.alpn);
  EXPECT_EQ(r->accepted.alpn(), c.alpn);
  // Just the address is compared for the client; the server's endpoint below is compared with its
  // port, since that is exactly what was dialled.
  EXPECT_EQ(r->accepted.remote_addr().address(), sock.address());
  EXPECT_EQ(r->dialled.remote_addr(), server.local_addrs().front());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicHandshake,
                         ::testing::Values(HandshakeCase{"NetOverIpv4", false, kNet},
                                           HandshakeCase{"NetOverIpv6", true, kNet},
                                           HandshakeCase{"PairOverIpv4", false, kPair}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row turns on one reason for refusal and leaves the rest valid, so the expected text belongs
// to that reason. The last field has a default because a single row sets it.
struct RefusedCase {
  const char* name;
  bool wrong_id;
  std::string alpn;
  bool client_without_key;
  const char* dial_text;  // part of the dialler's error
  bool client_x509 = false;
};

class QuicRefused : public QuicTest, public ::testing::WithParamInterface<RefusedCase> {};

// The dialler reports every refusal as a failure, never as a connection, and the acceptor never gets one.
TEST_P(QuicRefused, DialFailsAndAcceptorGetsNoConnection) {
  const auto& c = GetParam();
  // The server offers kMeet alone while the client has both, so dialling with kNet passes the
  // client and is refused by the server; TLS alert 120 is no_application_protocol.
  auto server = bind({kMeet});
  auto client = bind({kNet, kMeet}, {testing::v4_loopback()}, {}, testing::random_key(), c.client_without_key,
                     c.client_x509);
  auto to = addr_of(server);
  // Replaces just the id. The address stays right, so the dial reaches the server and fails on the
  // key it proves.
  if (c.wrong_id) to.id = testing::random_key();
  auto r = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto dial = co_await client.connect(to, c.alpn);
    std::string dial_err = dial ? "connected" : dial.error().text;
    // Accept is called only after the dial has ended, so the failed attempt has to be still there
    // to be handed out.
    auto inc = co_await server.accept();
    std::string acc_err = "no attempt";
    if (inc) {
      auto acc = co_await inc->accept();
      acc_err = acc ? "accepted" : acc.error().text;
    }
    co_return std::pair{dial_err, acc_err};
  }());
  EXPECT_NE(r.first, "connected");
  EXPECT_NE(r.first.find(c.dial_text), std::string::npos) << r.first;
  EXPECT_NE(r.second, "accepted");
  // An attempt must have reached the server and failed there too; "no attempt" would mean that
  // accept returned nothing.
  EXPECT_NE(r.second, "no attempt");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicRefused,
    ::testing::Values(RefusedCase{"WrongExpectedId", true, kMeet, false, "peer id mismatch"},
                      RefusedCase{"AlpnNotOffered", false, kNet, false, "TLS alert 120"},
                      RefusedCase{"ClientWithoutKey", false, kMeet, true, "peer closed: transport error"},
                      RefusedCase{"ClientWithX509", false, kMeet, false, "peer closed: transport error",
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicTest, BoundedConnectToSilentSocketLeavesNothingBehind) {
  asio::io_context io;
  // Bound but never read, so the dial gets neither an answer nor a port-unreachable error and can
  // end only by time.
  asio::ip::udp::socket silent(io, testing::v4_loopback());
  auto client = bind({kNet});
  PeerAddr to{testing::random_key(), {silent.local_endpoint()}};
  auto start = std::chrono::steady_clock::now();
  auto r = run(asyncrt::bounded(300ms, client.connect(to, kNet)));
  auto took = std::chrono::steady_clock::now() - start;
  // The result is nested: the outer value is missing when the bound elapsed, the inner one when
  // the dial itself failed. An early dial failure therefore fails this check as well, and its text
  // is printed.
  EXPECT_FALSE(r.has_value()) << (r && !*r ? r->error().text : "connected");
  // Well under the default handshake timeout of 10s, so a dial that ran on past its bound would
  // show here.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(client.connection_count(), 0u);
  EXPECT_EQ(client.route_count(), 0u);
}

TEST_F(QuicTest, HandshakeTimeoutFailsTheDial) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, testing::v4_loopback());
  TransportConfig t;
  // No outer bound this time: the dial has to end by itself and name the timeout as its error.
  t.handshake_timeout = 300ms;
  auto client = bind({kNet}, {testing::v4_loopback()}, t);
  auto r = run(client.connect(PeerAddr{testing::random_key(), {silent.local_endpoint()}}, kNet));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "handshake timeout");
  EXPECT_EQ(client.connection_count(), 0u);
}

struct IdleCase {
  const char* name;
  std::chrono::milliseconds keep_alive;
  bool stays_open;
};

class QuicIdle : public QuicTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(QuicIdle, KeepAliveHoldsAnIdleConnectionOpen) {
  const auto& c = GetParam();
  TransportConfig t;
  t.idle_timeout = 600ms;
  t.keep_alive = c.keep_alive;
  auto server = bind({kNet}, {testing::v4_loopback()}, t);
  auto client = bind({kNet}, {testing::v4_loopback()}, t);
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  // Waits two and a half idle timeouts. With a keep-alive of 150ms, about four fit into each 600ms
  // idle period; with 0ms the connection goes quiet and must time out. No value means it was still
  // open when the bound elapsed.
  auto watched = run(asyncrt::bounded(1500ms, p->dialled.closed()));
  if (c.stays_open) {
    EXPECT_FALSE(watched.has_value()) << watched->to_string();
  } else {
    ASSERT_TRUE(watched.has_value());
    EXPECT_EQ(watched->kind, CloseInfo::Kind::IdleTimeout);
    EXPECT_EQ(watched->to_string(), "idle timeout");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicIdle,
                         ::testing::Values(IdleCase{"WithKeepAlive", 150ms, true},
                                           IdleCase{"WithoutKeepAlive", 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicTest, DefaultTransportIsFifteenSecondKeepAliveAndMinuteIdle) {
  TransportConfig t;
  EXPECT_EQ(t.keep_alive, 15s);
  EXPECT_EQ(t.idle_timeout, 60s);
  EXPECT_EQ(t.handshake_timeout, 10s);
}

TEST_F(QuicTest, BareIdDialUsesTheAddressBookUntilTheEndpointCloses) {
  auto server = bind({kNet});
  auto client = bind({kNet});
  // The peer address carries an id and no socket addresses, so the dial has to look them up in the
  // address book.
  auto r = run(testing::connect_pair(client, server, PeerAddr{server.id(), {}}, kNet));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->dialled.remote_id(), server.id());
  EXPECT_EQ(address_book_lookup(server.id()), server.local_addrs());
  auto id = server.id();
  server = Endpoint();
  r = {};
  // The entry goes away some time after the handle is dropped, so this polls for up to about a
  // second (200 times 5ms).
  for (int i = 0; i < 200 && !address_book_lookup(id).empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(address_book_lookup(id).empty());
  auto again = run(client.connect(PeerAddr{id, {}}, kNet));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "no address known for the peer");
}

TEST_F(QuicTest, EndpointDroppedAfterTheRuntimeStoppedStillCloses) {
  // Handles dropped once no worker runs can't have their close run on the runtime; it must still happen,
  // or the endpoint and its connections keep each other alive.
  auto server = bind({kNet});
  auto client = bind({kNet});
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  const auto id = server.id();
  // Must come before the handles are dropped; with workers still running, the closes would take
  // the ordinary path through the runtime.
  rt_->stop();
  p = {};
  server = Endpoint();
  client = Endpoint();
  rt_.reset();
  // Checked at once, without polling: no worker is left that could remove the entry later.
  EXPECT_TRUE(address_book_lookup(id).empty());
}

TEST_F(QuicTest, DroppedEndpointClosesItsConnectionsAndEndsAccept) {
  auto server = bind({kNet});
  auto client = bind({kNet});
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  std::promise<bool> ended;
  auto fut = ended.get_future();
  // The awaitable and the promise are parameters, not captures, because the lambda is a temporary
  // that is gone before the coroutine resumes, while parameters live in the coroutine's frame.
  rt_->spawn([](asio::awaitable<std::optional<Incoming>> w, std::promise<bool>& pr) -> asio::awaitable<void> {
    auto r = co_await std::move(w);
    pr.set_value(!r.has_value());
  }(server.accept(), ended));
  server = Endpoint();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  auto closed = run(asyncrt::bounded(5s, p->dialled.closed()));
  ASSERT_TRUE(closed.has_value());
  // The same drop looks different from each end: the peer sees an application close, the dropped
  // endpoint's own connection reports that its endpoint closed.
  EXPECT_EQ(closed->kind, CloseInfo::Kind::PeerApplication);
  auto local = run(asyncrt::bounded(5s, p->accepted.closed()));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->kind, CloseInfo::Kind::EndpointClosed);
}

TEST_F(QuicTest, DroppingTheLastConnectionHandleClosesThePeer) {
  auto server = bind({kNet});
  auto client = bind({kNet});
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  // A second handle to the same connection. Dropping the first must change nothing; dropping this
  // one closes it with code 0.
  auto copy = p->dialled;
  p->dialled = Connection();
  auto still = run(asyncrt::bounded(200ms, p->accepted.closed()));
  EXPECT_FALSE(still.has_value()) << "a remaining copy keeps the connection";
  copy = Connection();
  auto closed = run(asyncrt::bounded(5s, p->accepted.closed()));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, CloseInfo::Kind::PeerApplication);
  EXPECT_EQ(closed->code, 0u);
}

TEST_F(QuicTest, ConnectOnClosedEndpointFails) {
  auto server = bind({kNet});
  auto client = bind({kNet});
  client.close();
  auto r = run(client.connect(addr_of(server), kNet));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "endpoint closed");
  // Accept on a closed endpoint ends with no value instead of waiting.
  EXPECT_FALSE(run(client.accept()).has_value());
}

TEST_F(QuicTest, BindRefusesBadOptions) {
  struct Case {
    std::vector<std::string> alpns;
    std::vector<asio::ip::udp::endpoint> sockets;
    const char* text;
  };
  // An empty list and a list holding an empty name are separate errors.
  std::vector<Case> cases = {
      {{}, {testing::v4_loopback()}, "no ALPN given"},
      {{""}, {testing::v4_loopback()}, "invalid ALPN"},
      {{kNet}, {}, "no socket address given"},
      {{kNet}, {testing::v4_loopback(), testing::v4_loopback()}, "at most one socket per address family"},
  };
  for (const auto& c : cases) {
    BindOptions o;
    o.secret = testing::random_key();
    o.alpns = c.alpns;
    o.sockets = c.sockets;
    auto e = Endpoint::bind(rt_->executor(), o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, c.text);
  }
}

TEST_F(QuicTest, TakenPortFailsTheBindWithTheOsReason) {
  auto first = bind({kNet});
  BindOptions o;
  o.secret = testing::random_key();
  o.alpns = {kNet};
  // Asks for the exact address and port that `first` holds, so `first` has to stay alive until the
  // second bind has been tried.
  o.sockets = {first.local_addrs().front()};
  auto e = Endpoint::bind(rt_->executor(), o);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text.find("Address already in use"), std::string::npos) << e.error().text;
}

TEST_F(QuicTest, WildcardSocketsListInterfaceAddressesAndAcceptLoopbackDials) {
  KIV_SKIP_WITHOUT_IPV6();
  auto server = bind({kNet}, {{asio::ip::make_address("0.0.0.0"), 0}, {asio::ip::make_address("::"), 0}});
  auto addrs = server.local_addrs();
  auto has = [&](const char* a) {
    return std::any_of(addrs.begin(), addrs.end(),
                       [&](const auto& e) { return e.address() == asio::ip::make_address(a); });
  };
  EXPECT_TRUE(has("127.0.0.1"));
  EXPECT_TRUE(has("::1"));
  // Both sockets were bound to port 0, so the list must carry the ports the system picked.
  for (const auto& a : addrs) EXPECT_NE(a.port(), 0);
  auto client = bind({kNet}, {{asio::ip::make_address("0.0.0.0"), 0}});
  auto r = run(testing::connect_pair(
      client, server, PeerAddr{server.id(), {testing::v4_loopback(addrs.front().port())}}, kNet));
  ASSERT_TRUE(r) << r.error().text;
}

// A node that lost its state answers the old connection's packets with a stateless reset derived from
// its key, which the peer recognises by the token.
TEST_F(QuicTest, RestartedPeerResetsTheOldConnection) {
  // Kept for the second bind: the reset token derives from the key, so a new key would give a
  // token the client doesn't recognise.
  auto secret = testing::random_key();
  auto server = bind({kNet}, {testing::v4_loopback()}, {}, secret);
  auto client = bind({kNet});
  // Saved before the drop, as the restarted endpoint must sit where the client still sends its
  // packets.
  auto at = server.local_addrs().front();
  auto p = run(testing::connect_pair(client, server, addr_of(server), kNet));
  ASSERT_TRUE(p) << p.error().text;
  // A plain drop would tell the client of the close, which would then report PeerApplication, not
  // a reset.
  server.abandon();
  server = Endpoint();
  p->accepted = Connection();
  Endpoint restarted;
  // The port may stay taken for a moment after the drop, so a failed bind is retried, up to 100
  // times 10ms apart.
  for (int i = 0; i < 100 && !restarted; ++i) {
    BindOptions o;
    o.secret = secret;
    o.alpns = {kNet};
    o.sockets = {at};
    auto e = Endpoint::bind(rt_->executor(), o);
    if (e)
      restarted = *e;
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(restarted);
  auto closed = run([&]() -> asio::awaitable<tl::expected<CloseInfo, asyncrt::BoundElapsed>> {
    // A stateless reset is sent only in answer to a packet, so the client writes something to
    // provoke one. Whether the write succeeds doesn't matter; the kind of close does.
    auto bi = co_await p->dialled.open_bi();
    if (bi) {
      std::vector<std::uint8_t> b(100, 7);
      (void)co_await bi->send.write_all(b);
    }
    co_return co_await asyncrt::bounded(5s, p->dialled.closed());
  }());
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->kind, CloseInfo::Kind::StatelessReset);
}

}  // namespace
}  // namespace kiv::quic
