/*
 * Checks how endpoints bind, how their addresses are written as JSON and read back, and how
 * connections are dialled and accepted. The tests on the fixture bind real sockets and drive the
 * coroutines from the test thread with block_on, on a runtime that belongs to the test. The
 * address taken from one endpoint is what the other dials, and the ids seen on the connection are
 * then compared with the endpoints' own.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/endpoint.hpp"
#include "platform/async/asyncrt.hpp"

namespace kiv::endpoint {
namespace {

using namespace std::chrono_literals;

// Tries the bind itself, because a system can offer IPv6 sockets and still have no ::1 address.
// The error_code overloads turn a failure into false instead of an exception.
bool have_ipv6_loopback() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// Port 0 makes the system choose. The socket closes on return, which releases the port for the
// endpoint under test; nothing reserves the number in between.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

class EndpointTest : public ::testing::Test {
 protected:
  std::unique_ptr<asyncrt::Runtime> rt_ = std::move(*asyncrt::Runtime::start(2, "kiv-ep-test"));

  tl::expected<Endpoint, EndpointError> bind(std::vector<std::string> alpns,
                                             std::uint16_t mode = BindMode::LoopbackOnly,
                                             std::uint16_t port = 0) {
    // A fresh key per call gives each endpoint its own id, which the id comparisons below depend
    // on.
    auto key = identity::generate_signing_key();
    return rt_->block_on(bind_endpoint(key, RelaySetting::disabled(), true, std::move(alpns), mode, port));
  }
  // An ASSERT cannot leave a function that returns a value, so a failed bind is recorded as a test
  // failure and an empty Endpoint is handed back.
  Endpoint must_bind(std::vector<std::string> alpns) {
    auto e = bind(std::move(alpns));
    if (!e) ADD_FAILURE() << e.error().to_string();
    return e ? *e : Endpoint();
  }
};

TEST(EndpointNames, AlpnsAndTransportSettings) {
  EXPECT_EQ(host_alpns(), (std::vector<std::string>{"kiv-core/net/0", "kiv-core/pair/0"}));
  EXPECT_EQ(ALPN_PAIR_MEET, "kiv-core/pair-meet/0");
  auto t = transport_config();
  EXPECT_EQ(t.keep_alive, 15s);
  EXPECT_EQ(t.idle_timeout, 60s);
  EXPECT_EQ(EndpointError::bind("x").to_string(), "endpoint bind failed: x");
  EXPECT_EQ(EndpointError::connect("y").to_string(), "connect failed: y");
}

TEST(EndpointAddrJson, OrderDedupAndRoundTrip) {
  EndpointAddr a;
  a.id.bytes.fill(0xab);
  EXPECT_EQ(to_json(a).dump(),
            R"({"id":"abababababababababababababababababababababababababababababababab","addrs":[]})");
  a.ip_addrs = {*parse_socket_addr("[::1]:9"), *parse_socket_addr("127.0.0.1:7"),
                *parse_socket_addr("127.0.0.1:7")};
  a.relay_urls = {"https://r2.example/", "https://r1.example/"};
  auto j = to_json(a);
  EXPECT_EQ(
      j["addrs"].dump(),
      R"([{"Relay":"https://r1.example/"},{"Relay":"https://r2.example/"},{"Ip":"127.0.0.1:7"},{"Ip":"[::1]:9"}])");
  auto back = endpoint_addr_from_json(j);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, a.id);
  EXPECT_EQ(back->ip_addrs.size(), 2u);
  EXPECT_EQ(to_json(*back), j);
}

TEST(EndpointAddrJson, RefusesMalformedAddresses) {
  std::string id(64, '0');
  for (const char* text :
       {R"({"addrs":[]})", R"({"id":"zz","addrs":[]})", R"({"id":"ID","addrs":[{"Ip":"::1:5"}]})",
        R"({"id":"ID","addrs":[{"Ip":"1.2.3.4:70000"}]})", R"({"id":"ID","addrs":[{"Tcp":"x"}]})",
        R"({"id":"ID"})"}) {
    std::string t = text;
    // The search is case-sensitive, so it finds the ID placeholder and not the "id" key. With 64
    // hex digits in its place, the rest of the text is what must be refused: an IPv6 address
    // without brackets, a port above 65535, an unknown address kind, or no address list.
    if (auto p = t.find("ID"); p != std::string::npos) t.replace(p, 2, id);
    EXPECT_FALSE(endpoint_addr_from_json(json::Value::parse(t))) << t;
  }
}

TEST_F(EndpointTest, LoopbackEndpointAddrHasRealPortsAndNoRelay) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  auto ep = must_bind(host_alpns());
  auto j = to_json(endpoint_addr(ep));
  EXPECT_EQ(j["id"], endpoint_id_hex(ep));
  EXPECT_EQ(endpoint_id_hex(ep), endpoint_id(ep).to_string());
  ASSERT_EQ(j["addrs"].size(), 2u);
  auto local = ep.local_addrs();
  // asio orders IPv4 endpoints before IPv6 ones, the same order as in the JSON, so index 0 and
  // index 1 match on both sides. Each socket's port is read separately because the two may differ.
  std::sort(local.begin(), local.end());
  EXPECT_EQ(j["addrs"][0]["Ip"], "127.0.0.1:" + std::to_string(local[0].port()));
  EXPECT_EQ(j["addrs"][1]["Ip"], "[::1]:" + std::to_string(local[1].port()));
  EXPECT_NE(local[0].port(), 0);
  EXPECT_NE(local[1].port(), 0);
}

TEST_F(EndpointTest, AnyOtherModeBindsLikeFixedPortAndCollisionsFail) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on this machine for the [::] socket";
  auto port = free_port();
  auto seven = bind(host_alpns(), 7, port);
  ASSERT_TRUE(seven) << seven.error().to_string();
  for (const auto& a : seven->local_addrs()) EXPECT_EQ(a.port(), port);
  // The first endpoint is still in scope and holds the port, so this bind has to fail.
  auto again = bind(host_alpns(), BindMode::FixedPort, port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string().rfind("endpoint bind failed: ", 0), 0u) << again.error().to_string();
}

TEST_F(EndpointTest, NetConnectAuthenticatesBothSides) {
  auto host = must_bind(host_alpns());
  auto peer = must_bind(host_alpns());
  // Failures come back as text because an ASSERT's plain return is not allowed in a coroutine;
  // success returns the ALPN, so one comparison covers both. The dial is awaited before the host
  // takes the attempt, so it must complete without waiting for accept_next.
  auto r = rt_->block_on([&]() -> asio::awaitable<std::string> {
    auto dial = co_await connect_net(peer, endpoint_addr(host));
    if (!dial) co_return dial.error().to_string();
    auto inc = co_await accept_next(host);
    if (!inc) co_return "no attempt";
    auto acc = co_await inc->accept();
    if (!acc) co_return acc.error().text;
    if (remote_endpoint_addr(*dial).id != endpoint_id(host)) co_return "dialled id";
    if (remote_endpoint_addr(*acc).id != endpoint_id(peer)) co_return "accepted id";
    if (remote_endpoint_addr(*dial).ip_addrs.size() != 1) co_return "remote address";
    co_return acc->alpn();
  }());
  EXPECT_EQ(r, "kiv-core/net/0");
}

TEST_F(EndpointTest, NetDialToMeetEndpointFails) {
  auto meet = must_bind({std::string(ALPN_PAIR_MEET)});
  auto peer = must_bind(host_alpns());
  auto r = rt_->block_on(connect_net(peer, endpoint_addr(meet)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("connect failed: ", 0), 0u);
  // The meet endpoint offers only its own ALPN. TLS answers a client with no protocol in common
  // with alert 120, no_application_protocol.
  EXPECT_NE(r.error().to_string().find("TLS alert 120"), std::string::npos) << r.error().to_string();
}

TEST_F(EndpointTest, BareIdReachesAnEndpointOfThisProcess) {
  auto meet = must_bind({std::string(ALPN_PAIR_MEET)});
  auto peer = must_bind(host_alpns());
  // Carries an id and no addresses, so the dial must find the sockets by the id alone.
  EndpointAddr bare;
  bare.id = endpoint_id(meet);
  auto r = rt_->block_on(connect_endpoint(peer, bare, ALPN_PAIR_MEET));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->remote_id(), meet.id());
}

}  // namespace
}  // namespace kiv::endpoint
