// The QUIC endpoint: UDP sockets bound for one Ed25519 identity, dialling peers by key and accepting
// their connection attempts.
//
// Every connection authenticates both ends: the dialler's connect completes only once the handshake is
// confirmed and the peer proved the key it dialled; the acceptor learns the dialler's proven key. The
// ALPN is mandatory: a dial whose ALPN the peer does not offer fails. A dial to a peer given without
// socket addresses looks it up in the process-wide address book, which every bind fills and every close
// empties (there is no relay or discovery service).
//
// Thread-safety: handles may be copied, used and dropped from any thread. All state of one endpoint
// (sockets, connections, streams, timers) lives on one strand of the given executor. Dropping the last
// Endpoint handle closes the endpoint: its connections close and accept yields nothing. Handles must be
// dropped before the executor's io_context is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/quic/conn.hpp"
#include "platform/quic/types.hpp"

namespace kiv::quic {

struct EndpointCore;
struct EndpointToken;

struct BindOptions {
  Key32 secret{};                                // Ed25519 secret (seed); the endpoint id is its public key
  std::vector<std::string> alpns;                // offered to dialling peers, in preference order
  std::vector<asio::ip::udp::endpoint> sockets;  // at most one per address family
  TransportConfig transport;
  AdmissionLimits admission;
  bool present_no_key = false;  // tests only: present no certificate when dialling
  bool present_x509 = false;    // tests only: present an X.509 certificate of the key when dialling
};

// A connection attempt from a peer, made visible with its first packet. Dropping it unaccepted refuses.
class Incoming {
 public:
  Incoming() = default;
  Incoming(std::shared_ptr<ConnCore> core);
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Waits for the handshake. Errors: the handshake failed (the text says why), cancelled.
  asio::awaitable<tl::expected<Connection, QuicError>> accept();
  // The source address of the attempt's first packet.
  asio::ip::udp::endpoint remote_addr() const;
  // Refuses the attempt with the transport's CONNECTION_REFUSED and `reason`, which the dialler's
  // connect reports while its handshake is under way (an application close would lose the reason
  // there). The attempt is taken; later calls change nothing.
  void refuse(std::string_view reason);

 private:
  void refuse();
  std::shared_ptr<ConnCore> core_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Errors: a bad ALPN list or socket list, a socket that cannot be created or bound (the OS text).
  [[nodiscard]] static tl::expected<Endpoint, QuicError> bind(asio::any_io_executor ex, BindOptions options);

  explicit operator bool() const { return core_ != nullptr; }
  const Key32& id() const;
  // The bound socket addresses with their real ports; a wildcard socket is listed once per interface
  // address of its family (IPv6 link-local addresses left out).
  std::vector<asio::ip::udp::endpoint> local_addrs() const;
  const TransportConfig& transport() const;
  // The keep-alive interval of waits on the peer and the read's silence bound (TransportConfig's
  // probe_interval and read_silence) for waits that begin from now on; for tests that scale their time
  // bounds down.
  void set_probe_interval(std::chrono::nanoseconds every, std::chrono::nanoseconds silence) const;

  // Dials `peer` with one ALPN; the addresses are tried in order. Errors: no usable address, the
  // handshake failed or timed out, the peer's key differs from peer.id, the endpoint is closed,
  // cancelled (the half-made connection is dropped at once).
  asio::awaitable<tl::expected<Connection, QuicError>> connect(PeerAddr peer, std::string alpn) const;
  // The next connection attempt; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept() const;
  // Closes every connection (application code 0) and the sockets; idempotent.
  void close() const;

  // Drops every connection and the sockets without a word to the peers, as a crash would; for tests of
  // stateless reset.
  void abandon() const;

  // Connections the endpoint still keeps (any state), and its connection-id routes; for tests.
  std::size_t connection_count() const;
  std::size_t route_count() const;
  // Half-open connections now and at most so far, Retries sent and Initials dropped.
  AdmissionStats admission_stats() const;

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<EndpointToken> token_;
};

// The address book entry of a key bound in this process, or nothing.
std::vector<asio::ip::udp::endpoint> address_book_lookup(const Key32& id);

}  // namespace kiv::quic
