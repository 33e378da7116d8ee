// Shared value types of the QUIC endpoint library: keys, errors, transport settings and close causes.
//
// The library knows nothing of the system above it: an endpoint is a 32-byte Ed25519 secret, a list of
// ALPN identifiers and a list of UDP socket addresses; peers are named by their 32-byte public keys.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

namespace kiv::quic {

using Key32 = std::array<std::uint8_t, 32>;

class RecvPool;

// Every failure of the library carries one display text.
struct QuicError {
  QuicError() = default;
  QuicError(std::string t, std::optional<std::uint64_t> code = std::nullopt)
      : text(std::move(t)), reset_code(code) {}
  std::string text;
  std::optional<std::uint64_t> reset_code;  // the peer's application code, for a stream it reset
  const std::string& to_string() const { return text; }
  bool operator==(const QuicError&) const = default;
};

// The credit a connection grants its peer: bytes in all, bytes per stream the peer opens, and streams.
// The receive windows never grow past them, so a peer that nobody reads can make the connection buffer
// at most max_data.
struct StreamLimits {
  std::uint64_t max_data = 8u << 20;
  std::uint64_t stream_data = 2u << 20;
  std::uint64_t streams_bidi = 128;
};

struct TransportConfig {
  // Zero switches keep-alive off.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(15);
  // While a read or a send waits on the peer, keep-alives go at this shorter interval, so a path that
  // came back after an outage is heard from at once, not only after the retransmission back-off. Zero:
  // the keep-alive interval alone. No keep-alive: no probes either.
  std::chrono::nanoseconds probe_interval = std::chrono::seconds(1);
  // A read waiting on a peer not heard from for this long fails ("the connection was silent for ..."):
  // under the probes a live peer answers well within it. Zero, or no probes: reads wait for the idle
  // timeout.
  std::chrono::nanoseconds read_silence = std::chrono::seconds(10);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  StreamLimits limits;
  // Accepted connections start with these smaller limits (each at most the matching one of `limits`)
  // and get `limits` from Connection::open_limits, once the peer has proven what the layer above asks.
  // None: `limits` from the start.
  std::optional<StreamLimits> before_open;
  // When set, every connection's receive credit comes out of this pool (credit.hpp): connections start
  // with at most the pool's floor of connection credit and are granted more, up to their limits, as far
  // as the pool allows. None: each connection has its whole max_data outstanding.
  std::shared_ptr<RecvPool> recv_pool;
  // Peers at a loopback address get datagrams of LOOPBACK_UDP_PAYLOAD bytes and no pacing, as the
  // loopback interface allows. Off: every peer is treated as across a real network (datagrams for a
  // 1,500-byte MTU, paced), as hosts of a test that talk through a relay of an impaired link must be.
  bool loopback_shortcuts = true;
};

// Bounds on connection attempts whose handshake has not completed ("half-open"): each costs a TLS
// session and connection state before the peer has proven anything, and the source address of an
// Initial can be forged.
struct AdmissionLimits {
  // Past this many half-open connections, an Initial without a valid Retry token gets a Retry and no
  // state is kept: the client must show it receives at its source address before it costs anything.
  std::size_t retry_above = 16;
  // Half-open connections from one source address; Initials past it are dropped.
  std::size_t per_address = 32;
  // Half-open connections in all; Initials past it are dropped.
  std::size_t max_half_open = 256;
};

// What admission did so far; for tests and diagnostics.
struct AdmissionStats {
  std::size_t half_open = 0;
  std::size_t half_open_peak = 0;
  std::uint64_t retries_sent = 0;
  std::uint64_t initials_dropped = 0;
};

// A peer: its public key and the socket addresses to try, in order. No address: the process-wide
// address book is asked.
struct PeerAddr {
  Key32 id{};
  std::vector<asio::ip::udp::endpoint> ip;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    Local,            // this side closed it (or dropped its last handle)
    PeerApplication,  // the peer closed it with an application code
    PeerTransport,    // the peer closed it with a transport error (code 0x100 + n is TLS alert n)
    IdleTimeout,
    StatelessReset,
    HandshakeTimeout,
    LocalError,  // this side's transport or TLS failure
    EndpointClosed,
  };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
  std::string to_string() const;
};

// The ALPN texts go on the wire as given; an identifier must be 1..255 bytes.
bool valid_alpn(const std::string& alpn);

}  // namespace kiv::quic
