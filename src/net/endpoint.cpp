/*
 * Wraps the QUIC layer for the rest of the network code: it binds endpoints, dials peers, and
 * converts endpoint addresses to and from text and JSON. The public bind and connect functions
 * prepare their arguments and hand them to the coroutines bind_on and connect_on, which turn QUIC
 * errors into EndpointError. The JSON reader and writer share one text form for socket addresses
 * and one for ids, so what to_json writes for these can be read back by endpoint_addr_from_json.
 */
#include "net/endpoint.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "platform/fatal.hpp"

namespace kiv::endpoint {

namespace {

quic::Key32 key_of(const EndpointId& id) {
  return id.bytes;
}

asio::ip::udp::endpoint any_v4(std::uint16_t port) {
  return {asio::ip::address_v4::any(), port};
}
asio::ip::udp::endpoint any_v6(std::uint16_t port) {
  return {asio::ip::address_v6::any(), port};
}

// Accepts exactly 64 lower-case digits, the form EndpointId::to_string gives; upper case is
// refused. Each pair makes one byte, so "a3" is 10 * 16 + 3 = 163. On failure `out` may already
// hold the bytes before the bad pair, so the caller must discard it.
bool hex_id(std::string_view text, identity::Bytes32& out) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::vector<std::string> host_alpns() {
  return {std::string(ALPN_NET), std::string(ALPN_PAIR)};
}

std::string EndpointId::to_string() const {
  return identity::hex_encode(std::span<const std::uint8_t>(bytes));
}

std::string EndpointError::to_string() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + reason;
}

std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length test must precede the look at the character after the bracket. In "[::1]:5" the
    // bracket closes at index 4, the colon is at 5, the host is "::1" and the port "5".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Comparing `end` refuses trailing characters, as in "80x". The range test is needed because
  // 70000 fits in `p`, but the cast below would wrap it to 4464.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return std::nullopt;
  // With an error code, make_address reports a bad host without throwing.
  asio::error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec || (text.front() == '[') != addr.is_v6()) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(p));
}

std::string socket_addr_text(const asio::ip::udp::endpoint& addr) {
  // An IPv6 address has colons of its own; the brackets mark where the port begins, and
  // parse_socket_addr insists on them.
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

json::Value to_json(const EndpointAddr& addr) {
  auto relays = addr.relay_urls;
  std::sort(relays.begin(), relays.end());
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  auto ips = addr.ip_addrs;
  std::sort(ips.begin(), ips.end());
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  json::Value addrs = json::Value::array();
  for (const auto& r : relays) addrs.push_back(json::Value{{"Relay", r}});
  for (const auto& ip : ips) addrs.push_back(json::Value{{"Ip", socket_addr_text(ip)}});
  // Custom entries follow in their given order, without sorting or removal of duplicates.
  for (const auto& c : addr.custom) {
    json::Value inner = json::Value::object();
    inner["id"] = c.id;
    inner["data"] = c.data;
    json::Value entry = json::Value::object();
    entry["Custom"] = inner;
    addrs.push_back(entry);
  }
  json::Value out = json::Value::object();
  out["id"] = addr.id.to_string();
  out["addrs"] = addrs;
  return out;
}

// Stops at the first problem and returns no partial address. Keys other than "id" and "addrs" are
// ignored, and the addresses keep the order and any duplicates of the input.
tl::expected<EndpointAddr, json::Error> endpoint_addr_from_json(const json::Value& v) {
  using R = tl::expected<EndpointAddr, json::Error>;
  if (!v.is_object()) return R(tl::unexpect, json::invalid_type(v, "struct EndpointAddr"));
  auto id = v.find("id");
  if (id == v.end()) return R(tl::unexpect, json::missing_field("id"));
  if (!id->is_string()) return R(tl::unexpect, json::invalid_type(*id, "a 64-digit hex endpoint id"));
  EndpointAddr out;
  if (!hex_id(id->get<std::string>(), out.id.bytes))
    return R(tl::unexpect, json::invalid_value(json::describe(*id), "a 64-digit hex endpoint id"));
  auto addrs = v.find("addrs");
  if (addrs == v.end()) return R(tl::unexpect, json::missing_field("addrs"));
  if (!addrs->is_array())
    return R(tl::unexpect, json::invalid_type(*addrs, "a sequence of transport addresses"));
  for (const auto& a : *addrs) {
    // The single key names the kind of address. An empty object must be refused here, since
    // begin() below would have no entry to point to.
    if (!a.is_object() || a.size() != 1)
      return R(tl::unexpect, json::invalid_type(a, "a transport address with one key"));
    auto entry = a.begin();
    const std::string& key = entry.key();
    const json::Value& val = entry.value();
    if (key == "Ip") {
      // A value that is not a string and a string that does not parse both end up as nullopt and
      // share one error.
      auto ip = val.is_string() ? parse_socket_addr(val.get<std::string>()) : std::nullopt;
      if (!ip) return R(tl::unexpect, json::invalid_value(json::describe(val), "a socket address"));
      out.ip_addrs.push_back(*ip);
    } else if (key == "Relay") {
      if (!val.is_string()) return R(tl::unexpect, json::invalid_type(val, "a relay URL"));
      out.relay_urls.push_back(val.get<std::string>());
    } else if (key == "Custom") {
      // Both members must be present, but their JSON types are left open because they are carried
      // along unread.
      if (!val.is_object() || !val.contains("id") || !val.contains("data"))
        return R(tl::unexpect, json::invalid_type(val, "a custom address with id and data"));
      out.custom.push_back(CustomAddr{val["id"], val["data"]});
    } else {
      return R(tl::unexpect, json::unknown_variant(key, {"Relay", "Ip", "Custom"}));
    }
  }
  return out;
}

quic::TransportConfig transport_config() {
  using namespace std::chrono_literals;
  quic::TransportConfig t;
  // Must stay well below the idle timeout: at 15 s against 60 s, a quiet connection has about four
  // chances to show it is alive before it is dropped.
  t.keep_alive = 15s;
  // QUIC carries the idle timeout in milliseconds up to 2^62; 60 s always fits.
  constexpr auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(60s);
  if (idle.count() <= 0) kiv::fatal("60s is a valid QUIC idle timeout");
  t.idle_timeout = idle;
  return t;
}

namespace {

// Coroutines take their arguments by value: they start only when awaited.
asio::awaitable<tl::expected<Endpoint, EndpointError>> bind_on(
    identity::Bytes32 secret, std::vector<std::string> alpns, std::uint16_t bind_mode, std::uint16_t port,
    std::optional<quic::StreamLimits> before_open, std::optional<quic::StreamLimits> limits,
    std::shared_ptr<quic::RecvPool> recv_pool, bool loopback_shortcuts) {
  using R = tl::expected<Endpoint, EndpointError>;
  auto ex = co_await asio::this_coro::executor;
  quic::BindOptions o;
  o.secret = secret;
  o.alpns = std::move(alpns);
  o.transport = transport_config();
  o.transport.before_open = before_open;
  // Replaced only when given, so the limits from transport_config() stay in force otherwise.
  if (limits) o.transport.limits = *limits;
  o.transport.recv_pool = std::move(recv_pool);
  o.transport.loopback_shortcuts = loopback_shortcuts;
  if (bind_mode == BindMode::LoopbackOnly) {
    // IPv4 has to be first in the list, because the retry below keeps only the front socket.
    for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
      auto a = parse_socket_addr(text);
      if (!a) co_return R(tl::unexpect, EndpointError::bind(fmt::format("invalid socket address {}", text)));
      o.sockets.push_back(*a);
    }
  } else if (bind_mode == BindMode::Default) {
    // Port 0 lets the system choose a free port; the `port` argument is used by the fixed-port
    // branch alone.
    o.sockets = {any_v4(0), any_v6(0)};
  } else {
    o.sockets = {any_v4(port), any_v6(port)};
  }
  auto e = quic::Endpoint::bind(ex, o);
  // A fixed-port binding gets no second try: its failure is returned as it is.
  if (!e && (bind_mode == BindMode::Default || bind_mode == BindMode::LoopbackOnly)) {
    // The default and loopback bindings carry on without IPv6 on a machine that has none.
    auto v4_only = o;
    v4_only.sockets = {o.sockets.front()};
    // `e` is replaced only if the retry succeeds, so when both fail the caller sees the reason of
    // the first attempt.
    if (auto e4 = quic::Endpoint::bind(ex, v4_only)) e = std::move(e4);
  }
  if (!e) co_return R(tl::unexpect, EndpointError::bind(e.error().text));
  co_return R(std::move(*e));
}

asio::awaitable<tl::expected<Connection, EndpointError>> connect_on(
    asio::awaitable<tl::expected<Connection, quic::QuicError>> dial) {
  using R = tl::expected<Connection, EndpointError>;
  // An asio awaitable can be moved but not copied, and it is awaited once; the dial runs as part
  // of this coroutine.
  auto c = co_await std::move(dial);
  if (!c) co_return R(tl::unexpect, EndpointError::connect(c.error().text));
  co_return R(std::move(*c));
}

}  // namespace

asio::awaitable<tl::expected<Endpoint, EndpointError>> bind_endpoint(
    const identity::SigningKey& key, RelaySetting relay, bool publish_disabled,
    std::vector<std::string> alpns, std::uint16_t bind_mode, std::uint16_t port,
    std::optional<quic::StreamLimits> before_open, std::optional<quic::StreamLimits> limits,
    std::shared_ptr<quic::RecvPool> recv_pool, bool loopback_shortcuts) {
  // No relay transport or publisher exists on this platform; both settings are accepted as they are.
  (void)relay;
  (void)publish_disabled;
  // This function is not itself a coroutine: the secret is taken from `key` during the call, so
  // the caller's key need not live until the result is awaited.
  return bind_on(identity::secret_bytes(key), std::move(alpns), bind_mode, port, before_open, limits,
                 std::move(recv_pool), loopback_shortcuts);
}

asio::awaitable<tl::expected<Connection, EndpointError>> connect_endpoint(const Endpoint& ep,
                                                                          const EndpointAddr& addr,
                                                                          std::string_view alpn) {
  // Only the id and the IP addresses go to the QUIC layer; relay and custom entries play no part
  // in dialling.
  return connect_on(ep.connect(quic::PeerAddr{key_of(addr.id), addr.ip_addrs}, std::string(alpn)));
}

asio::awaitable<tl::expected<Connection, EndpointError>> connect_net(const Endpoint& ep,
                                                                     const EndpointAddr& addr) {
  return connect_endpoint(ep, addr, ALPN_NET);
}

asio::awaitable<std::optional<Incoming>> accept_next(const Endpoint& ep) {
  return ep.accept();
}

EndpointId endpoint_id(const Endpoint& ep) {
  return EndpointId{ep.id()};
}

identity::VerifyingKey endpoint_id_of(const Endpoint& ep) {
  auto k = identity::verifying_key_from_bytes(ep.id());
  // Not every 32-byte string is a valid key, so the conversion can fail. For an endpoint's own id
  // that would be a broken invariant, and it is treated as fatal.
  if (!k) kiv::fatal("an endpoint id is always a valid Ed25519 public key");
  return *k;
}

std::string endpoint_id_hex(const Endpoint& ep) {
  return identity::pubkey_hex(endpoint_id_of(ep));
}

EndpointAddr endpoint_addr(const Endpoint& ep) {
  EndpointAddr a;
  a.id = endpoint_id(ep);
  a.ip_addrs = ep.local_addrs();
  // EndpointAddr's equality compares ip_addrs in order, so sorting makes the result independent of
  // the order in which the sockets are listed.
  std::sort(a.ip_addrs.begin(), a.ip_addrs.end());
  return a;
}

EndpointAddr remote_endpoint_addr(const Connection& conn) {
  EndpointAddr a;
  a.id = EndpointId{conn.remote_id()};
  // Holds one address, the connection's current peer address, and not a list of all the places
  // where the peer can be reached.
  a.ip_addrs = {conn.remote_addr()};
  return a;
}

}  // namespace kiv::endpoint
