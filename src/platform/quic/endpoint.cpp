/*
 * Binds the UDP sockets of one key's endpoint, dials and accepts connections over them, and tears
 * everything down again. The public handles hold no protocol state: each operation is posted to,
 * or run as a coroutine on, the endpoint's strand, where connections and the queue of attempts can
 * be used without locks. What other threads read directly is atomic, fixed once bind returns, or,
 * like the process-wide address book, behind a mutex. Dials and accepts sleep on a change
 * notification and recheck the state after each wake. Closing sets `closed` before it notifies, so
 * that woken waiters end instead of sleeping again.
 */
#include "platform/quic/endpoint.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/asyncrt.hpp"
#include "platform/ioerror.hpp"
#include "platform/quic/core.hpp"
#include "platform/thread_annotations.hpp"

#ifndef UDP_GRO
// Stands in when the system headers lack the constant. A kernel without the option refuses it,
// which open_socket ignores.
#define UDP_GRO 104
#endif

namespace kiv::quic {

namespace {

// Keys bound in this process and where to reach them: the only discovery there is.
struct AddressBook {
  // Guards `entries`, which endpoints on different strands share. The core pointer beside the
  // addresses is compared by do_close to tell whose entry it is, and is not dereferenced here.
  Mutex m;
  std::map<Key32, std::pair<const EndpointCore*, std::vector<asio::ip::udp::endpoint>>> entries
      KIV_GUARDED_BY(m);
};

AddressBook& book() {
  static AddressBook b;
  return b;
}

std::string addr_text(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// Creates, binds and wraps one non-blocking socket. Failing to create, restrict to v6 or bind it
// is an error; buffer sizes, GRO and packet info are best effort, so their results are dropped.
tl::expected<std::unique_ptr<Socket>, QuicError> open_socket(const Strand& strand,
                                                             const asio::ip::udp::endpoint& at) {
  auto fail = [&](int err) {
    return tl::unexpected(
        QuicError{fmt::format("cannot bind {}: {}", addr_text(at), IoError::from_errno(err).message)});
  };
  bool v6 = at.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  int one = 1;
  // v4 and v6 wildcard sockets share a port number; neither takes the other's traffic.
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    // Saved first, because close may overwrite errno and the error text would then name the wrong
    // cause.
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  // 4 << 20 is 4 MiB for each direction; the kernel may cap the request.
  int buf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // A socket bound to the unspecified address cannot tell from its binding which local address a
  // datagram came to, so the kernel is asked to report it with each one.
  bool wildcard = at.address().is_unspecified();
  if (wildcard) {
    if (v6)
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    else
      (void)::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  auto s = std::make_unique<Socket>(strand);
  asio::error_code ec;
  // Once this succeeds the asio socket owns the descriptor. That is why the failure branch just
  // below closes it by hand and the later one for local_endpoint does not.
  s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected(QuicError{fmt::format("cannot bind {}: {}", addr_text(at), ec.message())});
  }
  // Read back from the kernel because a bind to port 0 gets its real port only then; the address
  // book and local_addrs both use this value.
  s->local = s->sock.local_endpoint(ec);
  if (ec) return tl::unexpected(QuicError{fmt::format("cannot bind {}: {}", addr_text(at), ec.message())});
  s->wildcard = wildcard;
  return s;
}

// Interface addresses of one family, for listing a wildcard socket.
std::vector<asio::ip::address> interface_addrs(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      // A link-local address is usable only together with its interface's scope, which the 16
      // copied bytes do not carry.
      if (!a.is_link_local()) out.emplace_back(a);
    }
  }
  ::freeifaddrs(list);
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// g++ 12 miscompiles some coroutines that co_return from inside a loop that also suspends; these keep
// their locals at function scope, suspend only in a plain wait loop and return once at the end.
// A connection whose handshake is confirmed and that is still open.
bool established(const ConnCore& c) {
  return c.handshake_done && c.state == ConnCore::State::Established;
}

// Waits until the handshake of `c` has ended either way; false when the wait was cancelled.
asio::awaitable<bool> await_handshake(std::shared_ptr<ConnCore> c) {
  bool waited = true;
  // The state is tested before each wait, so a handshake that has already ended returns at once,
  // and a wake for some other change just waits again. True means only that the wait ran its
  // course; callers must still ask established() whether it succeeded.
  while (!established(*c) && !c->failure && c->state == ConnCore::State::Handshaking) {
    if (!co_await c->changed.wait()) {
      waited = false;
      break;
    }
  }
  co_return waited;
}

bool still_handshaking(const ConnCore& c) {
  return !established(c) && !c.failure && c.state == ConnCore::State::Handshaking;
}

// True when the timer expired, false when the wait was cancelled; the error goes into `ec` instead
// of being thrown.
asio::awaitable<bool> tick_wait(asio::steady_timer& tick) {
  asio::error_code ec;
  co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Waits until `c` changed or, when given, `tick` came; false when the wait itself was cancelled.
asio::awaitable<bool> await_change(std::shared_ptr<ConnCore> c, asio::steady_timer* tick) {
  using asio::experimental::awaitable_operators::operator||;
  // Whichever side finishes first cancels the other, so the results cannot tell a lost race from a
  // caller that gave up. The coroutine's own cancellation state, read below, can.
  if (tick) {
    (void)co_await (c->changed.wait() || tick_wait(*tick));
  } else {
    (void)co_await c->changed.wait();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// The handshake of a dial to its end. Before a handshake ends only the transport's retransmission timer
// runs, which backs off (packets at about 0, 1, 3, 7 and 15 s), so after an outage of a few seconds at
// the dial its next Initial could come past the dial's bound. While nothing of the peer was heard, the
// first flight goes again every `every`, as the probes of an established connection do: the peer hears
// from us within an interval of the path's return. False when the wait was cancelled.
asio::awaitable<bool> await_handshake_resending(std::shared_ptr<ConnCore> c, std::chrono::nanoseconds every) {
  asio::steady_timer tick(c->ep->strand);
  tick.expires_after(every);
  bool waited = true;
  while (still_handshaking(*c)) {
    // Zero means nothing was heard from the peer yet. Once something was, the timer is left out
    // and the loop waits for changes alone.
    const bool resending = c->last_heard.load(std::memory_order_relaxed) == 0;
    // A change can wake the loop before the timer is due; the deadline then stands and nothing is
    // sent. With an interval of 1 s and a change at 0.4 s, the first resend still comes at about 1
    // s and the next about 1 s after it.
    if (resending && tick.expiry() <= std::chrono::steady_clock::now()) {
      c->resend_first_flight();
      tick.expires_after(every);
    }
    if (!co_await await_change(c, resending ? &tick : nullptr)) {
      waited = false;
      break;
    }
  }
  co_return waited;
}

asio::awaitable<tl::expected<Connection, QuicError>> connect_on_strand(std::shared_ptr<EndpointCore> ep,
                                                                       PeerAddr peer, std::string alpn) {
  // This text is what the caller gets if the endpoint was closed before the dial or closes during
  // it; the last line replaces it with `last` only while the endpoint is open.
  tl::expected<Connection, QuicError> result(tl::unexpect, QuicError{"endpoint closed"});
  std::shared_ptr<ConnCore> c;
  std::vector<asio::ip::udp::endpoint> addrs;
  // Holds the latest failure. If three addresses fail in turn, the caller sees the text for the
  // third; if there were none to try, this one.
  std::string last = "no address known for the peer";
  bool cancelled = false;
  if (!ep->closed) {
    if (!valid_alpn(alpn))
      last = "invalid ALPN";
    else
      addrs = peer.ip.empty() ? address_book_lookup(peer.id) : peer.ip;
  }
  // The first flight goes again at the probe interval.
  const auto every = std::chrono::nanoseconds(ep->probe_ns.load(std::memory_order_relaxed));
  // Without the check for a positive interval, a zero one would make the timer due at once and the
  // first flight would go out over and over. The interval is read once, so a later
  // set_probe_interval leaves this dial alone.
  const bool resend = every.count() > 0 && ep->transport.keep_alive.count() > 0;
  for (std::size_t i = 0; i < addrs.size() && !cancelled; ++i) {
    auto started = start_client(ep, addrs[i], peer.id, alpn);
    if (!started) {
      last = started.error();
      // An address that cannot even be started does not end the dial; the next one gets its turn.
      continue;
    }
    c = *started;
    const bool waited = resend ? co_await await_handshake_resending(c, every) : co_await await_handshake(c);
    cancelled = !waited;
    if (cancelled) {
      // The bound ran out or the caller gave up: nothing of this dial may stay behind.
      c->close_local(CloseInfo::Kind::Local, 0, "cancelled", true);
      c->teardown();
      last = "connect cancelled";
      break;
    }
    if (established(*c)) {
      c->handed_out = true;
      result = Connection(c, std::make_shared<ConnToken>(c));
      break;
    }
    last = c->failure.value_or(c->closed_text());
  }
  if (!result && !ep->closed) result = tl::unexpected(QuicError{last});
  co_return result;
}

asio::awaitable<std::optional<Incoming>> accept_on_strand(std::shared_ptr<EndpointCore> ep) {
  std::optional<Incoming> result;
  // Several accepts may be woken by one notification and another may have emptied the queue, so
  // both conditions are tested again after each wake.
  while (!ep->closed && ep->incoming.empty()) {
    if (!co_await ep->incoming_changed.wait()) break;
  }
  if (!ep->closed && !ep->incoming.empty()) {
    result.emplace(ep->incoming.front());
    ep->incoming.pop_front();
  }
  co_return result;
}

asio::awaitable<tl::expected<Connection, QuicError>> incoming_on_strand(std::shared_ptr<ConnCore> c) {
  tl::expected<Connection, QuicError> result(tl::unexpect, QuicError{"accept cancelled"});
  const bool waited = co_await await_handshake(c);
  const bool cancelled = !waited;
  if (cancelled) {
    c->close_local(CloseInfo::Kind::Local, 0, "cancelled", true);
  } else if (established(*c)) {
    // Set on the strand, where the handlers posted by refuse test it: a refusal that runs after
    // this point leaves the connection alone.
    c->accepted = true;
    c->handed_out = true;
    result = Connection(c, std::make_shared<ConnToken>(c));
  } else {
    result = tl::unexpected(QuicError{c->failure.value_or(c->closed_text())});
  }
  co_return result;
}

}  // namespace

std::vector<asio::ip::udp::endpoint> address_book_lookup(const Key32& id) {
  auto& b = book();
  // The addresses are copied out under the lock, so the caller can suspend or dial without holding
  // it.
  MutexLock lock(b.m);
  auto it = b.entries.find(id);
  if (it == b.entries.end()) return {};
  return it->second.second;
}

// Must run on the strand. A second call returns at once, which lets an explicit close be followed
// by the one that the last dropped handle posts.
void EndpointCore::do_close(bool tell_peers) {
  if (closed) return;
  closed = true;
  // Keeps the core alive to the end of the function, even if the teardown drops other references
  // to it.
  auto self = shared_from_this();
  // A copy, so that connections may leave `conns` during their teardown without upsetting the
  // loop.
  auto all = conns;
  for (auto& c : all) {
    if (tell_peers) c->close_local(CloseInfo::Kind::EndpointClosed, 0, "", true);
    c->teardown();
  }
  incoming.clear();
  incoming_changed.notify();
  {
    auto& b = book();
    MutexLock lock(b.m);
    auto it = b.entries.find(id);
    // If the same key was bound again, the entry belongs to the newer endpoint. Say A binds, B
    // binds the same key, then A closes: the entry points to B and stays.
    if (it != b.entries.end() && it->second.first == this) b.entries.erase(it);
  }
  // After the loop over the connections, because the closes that tell the peers need open sockets.
  for (auto& s : sockets) {
    asio::error_code ec;
    s->sock.close(ec);
  }
  sync_counts();
}

tl::expected<Endpoint, QuicError> Endpoint::bind(asio::any_io_executor ex, BindOptions options) {
  using R = tl::expected<Endpoint, QuicError>;
  if (options.alpns.empty()) return R(tl::unexpect, QuicError{"no ALPN given"});
  for (const auto& a : options.alpns)
    if (!valid_alpn(a)) return R(tl::unexpect, QuicError{"invalid ALPN"});
  if (options.sockets.empty()) return R(tl::unexpect, QuicError{"no socket address given"});
  // Counts per family: one v4 and one v6 address pass, two v4 addresses give v4 = 2 and are
  // refused.
  int v4 = 0, v6 = 0;
  for (const auto& s : options.sockets) (s.address().is_v6() ? v6 : v4)++;
  if (v4 > 1 || v6 > 1) return R(tl::unexpect, QuicError{"at most one socket per address family"});

  auto core = std::make_shared<EndpointCore>(ex);
  KIV_TRY(core->tls, TlsContext::make(options.secret, options.present_no_key, options.present_x509));
  core->id = core->tls->public_key();
  core->alpns = options.alpns;
  core->transport = options.transport;
  core->probe_ns.store(options.transport.probe_interval.count(), std::memory_order_relaxed);
  core->silence_ns.store(options.transport.read_silence.count(), std::memory_order_relaxed);
  core->admission = options.admission;
  // The core holds the pool and the pool holds this callback, so a strong pointer would form a
  // cycle and keep the core alive. The wake may come on any thread, hence the post to the strand
  // before `conns` is touched.
  if (const auto& pool = core->transport.recv_pool) {
    // Room came back: every connection is granted again, so one with nothing left to read gets it too.
    pool->on_room([weak = std::weak_ptr<EndpointCore>(core)] {
      if (auto ep = weak.lock()) {
        asio::post(ep->strand, [weak] {
          if (auto e = weak.lock())
            for (const auto& c : e->conns) c->grant_credit();
        });
      }
    });
  }
  // Random for each bind, unlike the reset secret below: a Retry token handed out before a restart
  // no longer verifies after it.
  gnutls_rnd(GNUTLS_RND_KEY, core->token_secret.data(), core->token_secret.size());
  // Derived from the secret, so resets still work for connections of an earlier run of the same node.
  static const char RESET_LABEL[] = "kiv quic stateless reset v1";
  // Changing the label or how it is hashed would change the reset tokens, and peers still
  // connected to an earlier run would no longer recognise its resets.
  crypto_generichash(core->reset_secret.data(), core->reset_secret.size(),
                     reinterpret_cast<const unsigned char*>(RESET_LABEL), sizeof RESET_LABEL - 1,
                     options.secret.data(), options.secret.size());
  for (const auto& at : options.sockets) {
    // An error returns from bind here; dropping `core` closes the sockets opened so far.
    KIV_TRY(auto s, open_socket(core->strand, at));
    core->sockets.push_back(std::move(s));
  }
  core->rxbuf.resize(65536 + 4096);
  core->txbuf.resize(64 * 1500 + 4096);
  std::vector<asio::ip::udp::endpoint> reach;
  for (auto& s : core->sockets) {
    if (!s->wildcard) {
      reach.push_back(s->local);
    } else {
      // The unspecified address is no destination to dial, so a wildcard socket is listed under
      // loopback with its real port, which is enough for peers within this process.
      auto lo = s->local.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                           : asio::ip::address(asio::ip::address_v4::loopback());
      reach.emplace_back(lo, s->local.port());
    }
  }
  {
    auto& b = book();
    MutexLock lock(b.m);
    // Replaces the entry of an earlier endpoint with the same key, so the latest bind wins.
    b.entries[core->id] = {core.get(), reach};
  }
  // Bind may be called off the strand, where the reading state must not be touched.
  asio::post(core->strand, [core] {
    for (auto& s : core->sockets) core->start_reading(*s);
  });
  Endpoint e;
  e.core_ = core;
  // Made last, since destroying the token posts the close: a bind that failed earlier never gets
  // that far. Copies of the handle share it, so the last one dropped closes the endpoint.
  e.token_ = std::make_shared<EndpointToken>(core);
  return e;
}

const Key32& Endpoint::id() const {
  return core_->id;
}

const TransportConfig& Endpoint::transport() const {
  return core_->transport;
}

void Endpoint::set_probe_interval(std::chrono::nanoseconds every, std::chrono::nanoseconds silence) const {
  // Two separate stores: a reader on the strand may briefly see the new interval with the old
  // silence bound.
  core_->probe_ns.store(every.count(), std::memory_order_relaxed);
  core_->silence_ns.store(silence.count(), std::memory_order_relaxed);
}

std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const {
  std::vector<asio::ip::udp::endpoint> out;
  // Needs no strand, because the list and each `local` stay as bind left them, even after a close.
  for (const auto& s : core_->sockets) {
    if (!s->wildcard) {
      out.push_back(s->local);
      continue;
    }
    for (const auto& a : interface_addrs(s->local.address().is_v6())) out.emplace_back(a, s->local.port());
  }
  return out;
}

asio::awaitable<tl::expected<Connection, QuicError>> Endpoint::connect(PeerAddr peer,
                                                                       std::string alpn) const {
  // The operation keeps the core alive but not the token. Dropping the last handle during a dial
  // therefore still closes the endpoint, and the dial ends with an error.
  auto core = core_;
  return asyncrt::run_on(core->strand, connect_on_strand(core, std::move(peer), std::move(alpn)));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto core = core_;
  return asyncrt::run_on(core->strand, accept_on_strand(core));
}

void Endpoint::close() const {
  auto core = core_;
  // Returns before the close has happened; work already queued on the strand runs first.
  asio::post(core->strand, [core] { core->do_close(true); });
}

void Endpoint::abandon() const {
  auto core = core_;
  asio::post(core->strand, [core] { core->do_close(false); });
}

std::size_t Endpoint::connection_count() const {
  return core_->conn_count.load(std::memory_order_relaxed);
}
std::size_t Endpoint::route_count() const {
  return core_->route_count.load(std::memory_order_relaxed);
}

AdmissionStats Endpoint::admission_stats() const {
  // Four separate loads, not one snapshot; the numbers may be from slightly different moments.
  AdmissionStats st;
  st.half_open = core_->half_open_now.load(std::memory_order_relaxed);
  st.half_open_peak = core_->half_open_peak.load(std::memory_order_relaxed);
  st.retries_sent = core_->retries_sent.load(std::memory_order_relaxed);
  st.initials_dropped = core_->initials_dropped.load(std::memory_order_relaxed);
  return st;
}

// ---- Incoming ----

Incoming::Incoming(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  // The attempt being overwritten is refused like a dropped one. Without this test, assigning an
  // object to itself would refuse its own attempt.
  if (this != &other) {
    refuse();
    core_ = std::move(other.core_);
  }
  return *this;
}

Incoming::~Incoming() {
  // Does nothing for an object that was moved from, refused or accepted, since its pointer is then
  // empty.
  refuse();
}

asio::ip::udp::endpoint Incoming::remote_addr() const {
  return core_ ? core_->remote : asio::ip::udp::endpoint();
}

void Incoming::refuse(std::string_view reason) {
  if (!core_) return;
  auto c = std::move(core_);
  // The reason is copied into a string because the handler runs later, when the caller's view may
  // be gone.
  asio::post(c->ep->strand, [c, r = std::string(reason)] {
    if (!c->accepted) c->close_local(CloseInfo::Kind::Local, NGTCP2_CONNECTION_REFUSED, r, false);
  });
}

void Incoming::refuse() {
  if (!core_) return;
  auto c = std::move(core_);
  asio::post(c->ep->strand, [c] {
    if (!c->accepted) c->close_local(CloseInfo::Kind::Local, 0, "refused", true);
  });
}

asio::awaitable<tl::expected<Connection, QuicError>> Incoming::accept() {
  if (!core_) co_return tl::expected<Connection, QuicError>(tl::unexpect, QuicError{"attempt already taken"});
  // `core_` stays set while waiting and after a failure, so dropping the object still refuses the
  // attempt. It is reset through `this` after the wait, so the Incoming must outlive the call.
  auto c = core_;
  auto r = co_await asyncrt::run_on(c->ep->strand, incoming_on_strand(c));
  if (r) core_.reset();  // accepted: the connection handle now owns it
  co_return r;
}

}  // namespace kiv::quic
