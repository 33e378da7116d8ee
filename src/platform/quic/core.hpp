// Internal state of the QUIC endpoint library, shared by the endpoint, connection and stream handles.
// Not for use outside platform/quic. The code behind it is split by concern: callbacks.cpp (ngtcp2
// callback glue), connection.cpp (the connection state machine), udp.cpp (socket I/O with GSO/GRO and
// control messages) and routing.cpp (datagrams to connections, version negotiation, stateless resets).
//
// Thread-safety: everything here except the members marked immutable or atomic is touched only on the
// endpoint's strand. ngtcp2 and GnuTLS objects are not thread-safe; they never leave the strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/quic/credit.hpp"
#include "platform/quic/tls.hpp"
#include "platform/quic/types.hpp"

namespace kiv::quic {

using Strand = asio::strand<asio::any_io_executor>;

struct EndpointCore;
struct ConnCore;

inline constexpr std::size_t CID_LEN = 18;
// Largest UDP payload a connection sends.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1452;
// The loopback interface carries 64 KiB datagrams: larger packets there cut the per-packet work (AEAD
// set-up, ngtcp2, acknowledgements, system calls) that bounds bulk speed. Two of them still make one
// GSO send, which must stay under 64 KiB.
inline constexpr std::size_t LOOPBACK_UDP_PAYLOAD = 32000;
// Bytes a send half may hold unacknowledged before a writer waits.
inline constexpr std::size_t SEND_HIGH_WATER = 4u << 20;

// A wake-all signal for coroutines on the strand: waiters re-check their condition after each wake.
class Signal {
 public:
  explicit Signal(const Strand& s) : timer_(s) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void notify() { timer_.cancel(); }
  // False when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait();

 private:
  asio::steady_timer timer_;
};

struct StreamCore {
  StreamCore(ConnCore* c, std::int64_t sid, const Strand& s) : conn(c), id(sid), changed(s) {}
  ConnCore* conn;  // valid while the connection lives; streams never outlive their ConnCore's use
  std::int64_t id;
  Signal changed;

  // Send side. Chunks stay at their address until acknowledged (ngtcp2 keeps pointers into them).
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> chunks;
  std::uint64_t written = 0;  // bytes accepted from the application
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_sendq = false;
  bool send_blocked = false;
  bool stopped_by_peer = false;  // the peer sent STOP_SENDING
  bool send_reset = false;

  // Receive side.
  std::deque<std::vector<std::uint8_t>> recv;
  std::size_t recv_front_pos = 0;
  bool fin_received = false;
  bool eof_reported = false;
  std::optional<std::uint64_t> reset_by_peer;
  bool stopped_locally = false;
  // The connection's silence verdicts when the stream was made: a verdict fails only the reads of
  // streams it found (a stream opened on a kept connection after an outage starts afresh).
  std::uint64_t silences_at_birth = 0;

  bool closed = false;  // ngtcp2 closed the stream
  // A peer's stream waits in the accept queue until accepted; one that closes meanwhile gives the peer
  // its credit for a new stream only once accepted, so a peer can never make the queue outgrow its credit.
  bool awaiting_accept = false;
  bool credit_owed = false;

  // Read from any thread (SendStream::unacknowledged, last_acked): the bytes written that the peer has
  // not acknowledged and can still acknowledge, and when it last acknowledged any (the steady clock's
  // count; when the stream was made, before any).
  std::atomic<std::uint64_t> in_flight{0};
  // Bytes handed to the transport wait for the peer's acknowledgement (not for its credit).
  std::atomic<bool> on_the_wire{false};
  std::atomic<std::chrono::steady_clock::rep> acked_at{
      std::chrono::steady_clock::now().time_since_epoch().count()};

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  // Refreshes in_flight after a write, an acknowledgement or the end of the send direction.
  void note_in_flight() {
    const bool live = !send_reset && !stopped_by_peer && !closed;
    in_flight.store(live ? written - acked : 0, std::memory_order_relaxed);
    on_the_wire.store(live && sent > acked, std::memory_order_relaxed);
  }
};

struct ConnToken {
  explicit ConnToken(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnToken();
  std::shared_ptr<ConnCore> core;
};

struct Socket;

struct ConnCore : TlsPeer, std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Gone };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, Socket* sock);
  ~ConnCore() override;

  std::optional<std::string> on_peer_key(const Key32& key) override;
  void on_peer_key_error(const std::string& why) override;

  std::shared_ptr<EndpointCore> ep;
  bool is_server;
  Socket* sock;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  asio::ip::udp::endpoint remote;  // immutable once published
  // When a packet of the peer was last read (now_ts), for readers off the strand.
  std::atomic<ngtcp2_tstamp> last_heard{0};
  // The probe timeout as of the peer's last packet (ngtcp2_conn_get_pto), for readers off the strand.
  std::atomic<ngtcp2_duration> pto{0};
  std::size_t max_payload = 1452;  // largest UDP payload this connection sends
  std::size_t peer_waits = 0;      // reads and sends now waiting on the peer: keep-alives go faster

  // Immutable once a Connection handle exists.
  Key32 remote_id{};
  std::string alpn;
  std::optional<Key32> expected_id;  // dialler: the key it dialled

  State state = State::Handshaking;
  bool handshake_done = false;            // completed (server) or confirmed (client)
  std::optional<std::string> failure;     // why the handshake failed
  std::optional<std::string> tls_reason;  // the verify callback's complaint
  std::optional<CloseInfo> close_info;
  bool reset_received = false;
  bool half_open = false;                  // counted against the endpoint's admission limits
  std::string half_open_addr;              // the source address it is counted under
  bool accepted = false;                   // an Incoming was turned into a Connection
  bool handed_out = false;                 // a handle exists
  bool limits_open = false;                // the transport's normal limits are in force (open_limits ran)
  StreamLimits limits_raised_by{0, 0, 0};  // what open_limits added to the limits the peer started with
  // Connection receive credit (credit.hpp): granted in all, its transport parameters' included, and read
  // off its streams (or dropped unread); the difference is what the peer may still make it buffer.
  std::uint64_t rx_granted = 0;
  std::uint64_t rx_read = 0;
  std::uint64_t rx_window = 0;   // the most it may have outstanding: the max_data of its limits now
  std::uint64_t rx_initial = 0;  // the credit its transport parameters gave (credit_grant's steps)
  bool in_pool = false;          // counted in the endpoint's RecvPool

  Signal changed;
  asio::steady_timer timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;     // when ngtcp2 next wants its expiry handled
  ngtcp2_tstamp timer_armed = UINT64_MAX;  // when the pending wait of `timer` ends
  asio::steady_timer linger;               // closing/draining period
  // While something waits on the peer: fires once the peer was silent for the read bound.
  asio::steady_timer silence_timer;
  bool silence_armed = false;
  ngtcp2_tstamp unanswered_since = 0;  // the silence check first saw packets of ours unacknowledged
  std::optional<std::chrono::nanoseconds> silent_for;  // reads waiting now fail: the peer went silent
  std::uint64_t silences = 0;                          // silence verdicts so far
  bool write_scheduled = false;
  std::vector<std::uint8_t> close_pkt;
  // A dialler's first flight as it went (its Initial datagrams and their segment size), for sending
  // again while nothing of the peer was heard (resend_first_flight).
  std::vector<std::uint8_t> first_flight;
  std::size_t first_flight_seg = 0;
  std::uint64_t closing_rx = 0;  // packets received while closing

  std::set<std::string> routes;
  std::set<std::string> tokens;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> accept_queue;
  std::deque<std::shared_ptr<StreamCore>> sendq;

  // Pending GSO batch that met a full socket buffer.
  std::vector<std::uint8_t> blocked_buf;
  std::size_t blocked_seg = 0;
  bool tx_blocked = false;

  // Strand-side operations.
  // The entry points that hand packets or expiry to ngtcp2 take the current time `now`.
  void schedule_write();
  void write_pass(ngtcp2_tstamp now);
  void on_read(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now);
  void arm_timer();
  void on_timer(ngtcp2_tstamp now);
  void close_local(CloseInfo::Kind kind, std::uint64_t code, const std::string& reason, bool app);
  void close_with(const ngtcp2_connection_close_error& ce, CloseInfo info, ngtcp2_tstamp now);
  void enter_draining();
  void finish(CloseInfo info, bool linger_period, State next = State::Gone);
  void retry_blocked();
  void block_on_socket();
  void teardown();
  // Frees the ngtcp2 connection and the TLS session; only once the state is Closing, Draining or Gone.
  void release_transport();
  void fail_handshake(std::string why);
  // Sends the first flight again, byte for byte, as a path that duplicates packets would: a peer that
  // got it drops the copy, one that did not (the path was down) takes it as the first. Only while the
  // handshake waits on a peer not heard from at all.
  void resend_first_flight();
  void add_route(const std::string& cid);
  void drop_route(const std::string& cid);
  std::shared_ptr<StreamCore> make_stream(std::int64_t sid);
  void queue_send(const std::shared_ptr<StreamCore>& s);
  // The next stream of the accept queue, out of it; the peer gets the credit its closing held back.
  std::shared_ptr<StreamCore> pop_accepted();
  // The reader took (or dropped) `n` bytes of the stream: stream credit goes back at once, connection
  // credit as far as grant_credit allows.
  void consumed(StreamCore& s, std::size_t n);
  // Grants connection credit up to what the pool allows (the whole window without a pool).
  void grant_credit();
  void leave_pool();
  void open_limits();
  std::string closed_text() const;
  // A read or a send begins (+1) or ends (-1) a wait on the peer; the keep-alive interval follows.
  void wait_on_peer(int delta);
  // Sets the transport's keep-alive interval: the probe interval while something waits on the peer.
  void apply_keep_alive();
  // Arms the silence check while something waits on the peer; on expiry, marks the connection silent
  // and wakes its readers. A packet of the peer clears the mark.
  void arm_silence();
  void on_silence();
  // One probe round: the probe interval and the probe timeout (at most one more probe interval), or
  // nothing without probes. After an
  // outage the peer's first packet is its answer to our next probe, which goes out up to a probe
  // interval after the path is back; a wait on the peer allows this much past its bound, so that every
  // outage shorter than the bound is survived. Any thread.
  std::chrono::nanoseconds probe_round() const;
  // last_heard moved on by one probe round: when a wait on the peer counts it as last heard of.
  std::chrono::steady_clock::time_point heard_with_probe_round() const;
};

struct Socket {
  Socket(const Strand& s) : sock(s) {}
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint local;  // as bound, with the real port
  bool wildcard = false;
  bool gso = true;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)), incoming_changed(strand) {}
  ~EndpointCore();

  Strand strand;
  // Immutable after bind.
  Key32 id{};
  std::vector<std::string> alpns;
  TransportConfig transport;
  // transport.probe_interval, changeable later (Endpoint::set_probe_interval).
  std::atomic<std::int64_t> probe_ns{0};
  std::atomic<std::int64_t> silence_ns{0};  // transport.read_silence, changeable the same way
  AdmissionLimits admission;
  std::shared_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};  // Retry tokens; random per endpoint
  std::vector<std::unique_ptr<Socket>> sockets;
  std::vector<asio::ip::udp::endpoint> listed_addrs;

  bool closed = false;
  std::unordered_map<std::string, std::weak_ptr<ConnCore>> routes;
  std::map<std::string, std::weak_ptr<ConnCore>> reset_tokens;
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  Signal incoming_changed;
  std::vector<std::uint8_t> rxbuf;
  std::vector<std::uint8_t> txbuf;
  // Stream buffers kept for reuse: a fresh one costs malloc, page faults and the heap trim that follows.
  std::vector<std::vector<std::uint8_t>> spare_bufs;
  std::vector<std::uint8_t> take_buf();
  void give_buf(std::vector<std::uint8_t>&& b);

  std::atomic<std::size_t> conn_count{0};
  std::atomic<std::size_t> route_count{0};

  // Half-open connections of this endpoint, by source address.
  std::size_t half_open = 0;
  std::unordered_map<std::string, std::size_t> half_open_by_addr;
  bool trim_when_calm = false;  // many half-open connections came and went: return freed heap to the OS
  std::atomic<std::size_t> half_open_now{0};
  std::atomic<std::size_t> half_open_peak{0};
  std::atomic<std::uint64_t> retries_sent{0};
  std::atomic<std::uint64_t> initials_dropped{0};
  void enter_half_open(ConnCore& c, std::string addr);
  void leave_half_open(ConnCore& c);
  void send_retry(Socket& s, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now);
  void send_version_negotiation(Socket& s, const ngtcp2_path& path, const ngtcp2_version_cid& vc,
                                std::size_t len);

  void start_reading(Socket& s);
  void on_readable(Socket& s);
  void handle_datagram(Socket& s, const asio::ip::udp::endpoint& local, const sockaddr_storage& from,
                       socklen_t fromlen, std::uint8_t* data, std::size_t len, ngtcp2_tstamp now,
                       std::set<std::shared_ptr<ConnCore>>& touched);
  std::shared_ptr<ConnCore> accept_initial(Socket& s, const ngtcp2_path& path, const std::uint8_t* data,
                                           std::size_t len, ngtcp2_tstamp now);
  // Sends `len` bytes as packets of `seg` bytes (the last may be shorter). Returns false on EAGAIN.
  bool send(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, std::size_t seg,
            int* err);
  void send_raw(Socket& s, const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void do_close(bool tell_peers);
  void sync_counts();
};

struct EndpointToken {
  explicit EndpointToken(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointToken();
  std::shared_ptr<EndpointCore> core;
};

ngtcp2_tstamp now_ts();
std::string cid_key(const std::uint8_t* data, std::size_t len);

// ngtcp2 glue (callbacks.cpp).
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& st, const TransportConfig& t, std::size_t max_payload, ngtcp2_tstamp now);
// `server`: the accepting side, whose peer starts with TransportConfig::before_open when set.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& t, bool server);
// The limits a connection starts with, and the connection credit its transport parameters grant.
const StreamLimits& first_limits(const TransportConfig& t, bool server);
std::uint64_t initial_credit(const TransportConfig& t, bool server);
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

// Socket addresses (udp.cpp).
// The largest UDP payload worth sending to `to`: more for a loopback address, with `shortcuts`.
std::size_t max_payload_to(const asio::ip::udp::endpoint& to, bool shortcuts);
asio::ip::udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len);
// The address the kernel would send from to reach `to` (for connections on a wildcard socket).
asio::ip::udp::endpoint source_for(const asio::ip::udp::endpoint& to, std::uint16_t port);
// Opens a client connection on the strand: set up, first flight sent. Errors as texts.
tl::expected<std::shared_ptr<ConnCore>, std::string> start_client(const std::shared_ptr<EndpointCore>& ep,
                                                                  const asio::ip::udp::endpoint& to,
                                                                  const Key32& expected,
                                                                  const std::string& alpn);

}  // namespace kiv::quic
