// A QUIC connection handle: the authenticated peer, its ALPN, bidirectional streams and closing.
//
// Handles are cheap copies sharing one connection. The connection stays open while any handle of it
// lives (this handle, its copies and its stream halves); dropping the last one closes it with
// application code 0. remote_id, alpn and remote_addr are fixed before a handle exists.
//
// Thread-safety: any thread; the state lives on the endpoint's strand. Waiting operations honour asio
// per-operation cancellation and then end promptly with an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "platform/quic/stream.hpp"
#include "platform/quic/types.hpp"

namespace kiv::quic {

struct ConnCore;
struct ConnToken;

class Connection {
 public:
  Connection() = default;
  Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<ConnToken> token);

  explicit operator bool() const { return core_ != nullptr; }
  // The peer's public key, proven by the handshake.
  const Key32& remote_id() const;
  const std::string& alpn() const;
  // The peer's socket address on this connection's path.
  asio::ip::udp::endpoint remote_addr() const;
  // When a packet from the peer was last read on this connection (the steady clock's time). The
  // transport's keep-alives keep it recent while the peer lives, whether or not anything is sent.
  std::chrono::steady_clock::time_point last_heard() const;
  // last_heard moved on by one probe round (the probe interval and the probe timeout, at most two probe
  // intervals in all; none without probes): after an outage the peer's first packet answers our next probe,
  // so a wait that gives up once this is its bound old survives every outage shorter than the bound.
  std::chrono::steady_clock::time_point heard_with_probe_round() const;

  // Waits for stream credit from the peer. Errors: the connection closed, cancelled.
  asio::awaitable<tl::expected<BiStream, QuicError>> open_bi() const;
  // The next stream the peer opened (a stream becomes visible with its first frame). Errors: closed.
  // The peer's credit for a new stream comes back once one of its streams has both ended in the
  // transport and been accepted, so the streams waiting here never outnumber the credit granted.
  asio::awaitable<tl::expected<BiStream, QuicError>> accept_bi() const;
  // Completes once the connection has ended, for any cause and from either side.
  asio::awaitable<CloseInfo> closed() const;
  // Completes (true) once the peer has acknowledged every byte written on the connection's streams
  // (those reset or stopped aside); false once the connection is no longer open, or when cancelled.
  asio::awaitable<bool> all_acked() const;
  // Why the connection ended; none while it is open.
  asio::awaitable<std::optional<CloseInfo>> close_info() const;
  // Waits until the peer has opened a stream that is not yet accepted (true), or the connection is no
  // longer open (false). Takes nothing: accept_bi still returns the stream.
  asio::awaitable<bool> peer_opened() const;
  // What the connection holds of its streams: those the transport has open, and those the peer opened
  // that wait to be accepted (of them, the ones the transport already closed). For diagnostics and tests.
  struct StreamCounts {
    std::size_t open = 0;
    std::size_t unaccepted = 0;
    std::size_t unaccepted_closed = 0;
  };
  asio::awaitable<StreamCounts> stream_counts() const;
  // Grants the peer the transport's normal limits (TransportConfig::limits) when it started with the
  // smaller ones of `before_open` (connection credit as far as the receive pool allows, if there is one);
  // idempotent, no effect on a dialled connection or a closed one.
  void open_limits() const;
  // Closes with an application code and reason; later calls change nothing.
  void close(std::uint64_t app_code, std::string_view reason) const;

 private:
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<ConnToken> token_;
};

}  // namespace kiv::quic
