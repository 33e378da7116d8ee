// Endpoint binding and addressing: the one place that fixes the ALPN identifiers, binds QUIC endpoints
// for a node key, dials peers and gives endpoint addresses their JSON form.
//
// There are no relay servers, no address publisher and no NAT traversal here: the relay settings and the
// publisher switch are accepted and change nothing, and an address without transport addresses is found
// through the process-wide address book of the QUIC layer (so pairing across machines needs the
// responder's address).
//
// Thread-safety: the functions may be called from any thread; the endpoint and connection handles are
// shared freely (see platform/quic/endpoint.hpp). bind_endpoint, connect_endpoint, connect_net and
// accept_next run on the caller's asio executor (the network runtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/quic/endpoint.hpp"
#include "proto/identity.hpp"

namespace kiv::endpoint {

inline constexpr std::string_view ALPN_NET = "kiv-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "kiv-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "kiv-core/pair-meet/0";

// What the network host's endpoint offers, in this order.
std::vector<std::string> host_alpns();

using Endpoint = quic::Endpoint;
using Connection = quic::Connection;
using Incoming = quic::Incoming;

// The 32-byte Ed25519 public key naming an endpoint.
struct EndpointId {
  identity::Bytes32 bytes{};
  // 64 lower-case hex characters.
  std::string to_string() const;
  auto operator<=>(const EndpointId&) const = default;
};

// A custom-transport address: never configured here, only carried through JSON.
struct CustomAddr {
  json::Value id;
  json::Value data;
  bool operator==(const CustomAddr&) const = default;
};

// An endpoint id and the transport addresses it can be reached at.
struct EndpointAddr {
  EndpointId id;
  std::vector<std::string> relay_urls;
  std::vector<asio::ip::udp::endpoint> ip_addrs;
  std::vector<CustomAddr> custom;
  bool operator==(const EndpointAddr&) const = default;
};

// {"id": hex, "addrs": [{"Relay": url}..., {"Ip": "a:p"}..., {"Custom": {"id":..,"data":..}}...]}: relay
// entries first, then IP entries, each group ascending, every address once.
json::Value to_json(const EndpointAddr& addr);
// The reverse; errors name what is wrong.
[[nodiscard]] tl::expected<EndpointAddr, json::Error> endpoint_addr_from_json(const json::Value& v);
// "1.2.3.4:5" or "[::1]:5"; nothing for any other text.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);
std::string socket_addr_text(const asio::ip::udp::endpoint& addr);

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string reason;

  static EndpointError bind(std::string reason) { return {Kind::Bind, std::move(reason)}; }
  static EndpointError connect(std::string reason) { return {Kind::Connect, std::move(reason)}; }
  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string to_string() const;
  bool operator==(const EndpointError&) const = default;
};

// u16 bind modes; every value other than 0 and 1 binds like FixedPort.
struct BindMode {
  static constexpr std::uint16_t Default = 0;
  static constexpr std::uint16_t LoopbackOnly = 1;
  static constexpr std::uint16_t FixedPort = 2;
};

// The relay servers of a custom relay setting, as URLs.
using RelayMap = std::vector<std::string>;

struct RelaySetting {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::shared_ptr<const RelayMap> map;  // Custom only

  static RelaySetting default_relays() { return {}; }
  static RelaySetting custom(std::shared_ptr<const RelayMap> m) { return {Kind::Custom, std::move(m)}; }
  static RelaySetting disabled() { return {Kind::Disabled, nullptr}; }
};

// Keep-alive 15 s and idle timeout 60 s on every endpoint bound here.
quic::TransportConfig transport_config();

// Binds on the calling coroutine's executor. `before_open`: the smaller limits accepted connections
// start with (quic::TransportConfig::before_open); `limits`: the normal ones, none for
// transport_config()'s; `recv_pool`: the pool the connections' receive credit comes out of
// (quic::TransportConfig::recv_pool); `loopback_shortcuts`: quic::TransportConfig's. Errors:
// EndpointError::Bind with the socket's reason.
asio::awaitable<tl::expected<Endpoint, EndpointError>> bind_endpoint(
    const identity::SigningKey& key, RelaySetting relay, bool publish_disabled,
    std::vector<std::string> alpns, std::uint16_t bind_mode, std::uint16_t port,
    std::optional<quic::StreamLimits> before_open = std::nullopt,
    std::optional<quic::StreamLimits> limits = std::nullopt,
    std::shared_ptr<quic::RecvPool> recv_pool = nullptr, bool loopback_shortcuts = true);
// Waits for the handshake; the peer must prove addr.id. Errors: EndpointError::Connect.
asio::awaitable<tl::expected<Connection, EndpointError>> connect_endpoint(const Endpoint& ep,
                                                                          const EndpointAddr& addr,
                                                                          std::string_view alpn);
asio::awaitable<tl::expected<Connection, EndpointError>> connect_net(const Endpoint& ep,
                                                                     const EndpointAddr& addr);
// The next incoming attempt; nothing once the endpoint is closed.
asio::awaitable<std::optional<Incoming>> accept_next(const Endpoint& ep);

EndpointId endpoint_id(const Endpoint& ep);
identity::VerifyingKey endpoint_id_of(const Endpoint& ep);
std::string endpoint_id_hex(const Endpoint& ep);
// The endpoint's id and its bound socket addresses (no relay entries: there are no relays).
EndpointAddr endpoint_addr(const Endpoint& ep);
// The peer's proven id and the address of the connection's path.
EndpointAddr remote_endpoint_addr(const Connection& conn);

}  // namespace kiv::endpoint

namespace kiv::json {
template <>
struct Codec<endpoint::EndpointAddr> {
  static tl::expected<endpoint::EndpointAddr, Error> read(const Value& v, const Ctx&) {
    return endpoint::endpoint_addr_from_json(v);
  }
  static Value write(const endpoint::EndpointAddr& a) { return endpoint::to_json(a); }
};
}  // namespace kiv::json
