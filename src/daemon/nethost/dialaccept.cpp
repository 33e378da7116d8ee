#include "daemon/nethost/dialaccept.hpp"

#include <optional>
#include <utility>

#include "daemon/nethost/conntable.hpp"
#include "daemon/nethost/streamrecords.hpp"

namespace kiv::nethost {

namespace {

using seedproofx::ProvenSet;

// Holds one pending-admission slot of a source address while a connection proves itself. The slot is
// taken when the attempt first shows; the connection is entered beside its ticket once its handshake
// ends, so a newcomer that takes its slot can close it (or, before then, leaves it nothing to attach to).
class PendingAdmission {
 public:
  PendingAdmission(std::shared_ptr<NetTables> t, const std::string& source) : t_(std::move(t)) {
    quic::Connection evicted;
    {
      MutexLock lk(t_->admission_mu);
      auto begun = t_->admission.begin(source);
      ticket_ = begun.ticket;
      refusal_ = begun.refusal;
      if (ticket_) t_->pending_conns.emplace(*ticket_, quic::Connection());
      if (begun.evicted) {
        auto it = t_->pending_conns.find(*begun.evicted);
        if (it != t_->pending_conns.end()) {
          evicted = std::move(it->second);
          t_->pending_conns.erase(it);
        }
      }
    }
    if (evicted) evicted.close(0, TOO_MANY_PENDING);
  }
  ~PendingAdmission() { release(); }
  PendingAdmission(const PendingAdmission&) = delete;
  PendingAdmission& operator=(const PendingAdmission&) = delete;
  // Why the attempt is refused; none when it holds a slot.
  std::optional<std::string_view> refusal() const {
    if (ticket_) return std::nullopt;
    return refusal_;
  }
  // Its handshake ended: false when a newcomer took its slot meanwhile.
  bool attach(const quic::Connection& conn) {
    if (!ticket_) return false;
    MutexLock lk(t_->admission_mu);
    auto it = t_->pending_conns.find(*ticket_);
    if (it == t_->pending_conns.end()) return false;
    it->second = conn;
    return true;
  }
  void spoke() {
    if (!ticket_) return;
    MutexLock lk(t_->admission_mu);
    t_->admission.spoke(*ticket_);
  }
  // Its key is known and its earlier connections retired: the refusal's text (the slot given back) when
  // it began at its source's bound and still finds no room.
  std::optional<std::string_view> settle() { return decide(&AdmissionBook::settle, false); }
  // The proof passed: the slot becomes the registered connection's count, given back by its close
  // watcher; the refusal's text when the host has no room for it.
  std::optional<std::string_view> admit() { return decide(&AdmissionBook::admit, true); }
  // Gives the slot back without admission.
  void release() {
    if (!ticket_) return;
    quic::Connection dropped;
    {
      MutexLock lk(t_->admission_mu);
      t_->admission.end(*ticket_);
      dropped = take_conn();
    }
    ticket_.reset();
  }

 private:
  // The book's answer for the ticket; a refusal, or any answer when `ends`, ends the ticket here.
  std::optional<std::string_view> decide(
      std::optional<std::string_view> (AdmissionBook::*ask)(AdmissionBook::Ticket), bool ends) {
    if (!ticket_) return TOO_MANY_PENDING;
    std::optional<std::string_view> refused;
    quic::Connection dropped;
    {
      MutexLock lk(t_->admission_mu);
      refused = (t_->admission.*ask)(*ticket_);
      if (refused || ends) dropped = take_conn();
    }
    if (refused || ends) ticket_.reset();
    return refused;
  }
  // The connection entered beside the ticket, out of the table (dropped by the caller, past the lock).
  quic::Connection take_conn() KIV_REQUIRES(t_->admission_mu) {
    quic::Connection c;
    if (auto it = t_->pending_conns.find(*ticket_); it != t_->pending_conns.end()) {
      c = std::move(it->second);
      t_->pending_conns.erase(it);
    }
    return c;
  }

  std::shared_ptr<NetTables> t_;
  std::optional<AdmissionBook::Ticket> ticket_;
  std::string_view refusal_;
};

asio::awaitable<void> handle_incoming(endpoint::Incoming incoming, TaskCtx ctx) {
  // Decided before the handshake ends, so a refused dialler's connect fails with the reason.
  const std::string source = source_key(incoming.remote_addr().address());
  PendingAdmission pending(ctx.tables, source);
  if (auto refused = pending.refusal()) {
    incoming.refuse(*refused);
    co_return;
  }
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  if (!pending.attach(*conn)) {
    conn->close(0, TOO_MANY_PENDING);
    co_return;
  }
  const bool pairing = conn->alpn() == endpoint::ALPN_PAIR;
  // The handshake proved the key: its connections from an earlier life go before this one is counted,
  // so a node that restarts is never kept out by its own dead connections.
  if (conn->alpn() == endpoint::ALPN_NET)
    retire_superseded(*ctx.tables, *conn, std::nullopt, ctx.tables->clock->now());
  if (auto refused = pending.settle()) {
    conn->close(0, *refused);
    co_return;
  }
  if (pairing || ctx.seed_source) {
    // Until its first stream frame a connection may give up its slot; a silent member link is dropped
    // at the bound, a pairing link goes on to its own opening bound, still giving way to newcomers.
    auto opened = co_await asyncrt::bounded(ctx.tables->limits.admission.first_byte, conn->peer_opened());
    if (opened && *opened) {
      pending.spoke();
    } else if (!pairing) {
      conn->close(0, "");
      co_return;
    }
  }
  if (pairing) {
    // A pairing link is never registered: no conn id, no presence event.
    co_await pairhost::serve_pairing_conn(std::move(*conn), ctx.node_key, ctx.tables->pairing_lock,
                                          ctx.tables->pairing);
    co_return;
  }
  if (conn->alpn() != endpoint::ALPN_NET) {
    conn->close(0, "");
    co_return;
  }
  ProvenSet proven;
  if (ctx.seed_source) {
    auto claims = (*ctx.seed_source)();
    // The transport's keep-alive would hold a silent dialer for ever: the exchange gets the op bound.
    auto r = co_await asyncrt::bounded(
        ctx.tables->op_bound(),
        seedproofx::run_seed_proof(*conn, ctx.node_key, true, std::move(claims), ctx.hooks, ctx.own_addr));
    if (!r || !*r) {
      conn->close(0, "");
      co_return;
    }
    proven = std::move(**r);
  }
  if (auto refused = pending.admit()) {
    conn->close(0, *refused);
    co_return;
  }
  conn->open_limits();
  (void)register_conn(ctx.tables, *conn, std::move(proven), source);
}

struct DialedConn {
  quic::Connection conn;
  ProvenSet proven;
};

// The transport error code of an attempt refused during its handshake (Incoming::refuse), as a dialler
// whose own handshake completed first sees it.
constexpr std::uint64_t CONNECTION_REFUSED = 0x2;

// Connects and proves membership; registering is left to the caller, after the bound.
asio::awaitable<tl::expected<DialedConn, IoError>> dial_task(endpoint::EndpointAddr addr, TaskCtx ctx) {
  using R = tl::expected<DialedConn, IoError>;
  auto conn = co_await endpoint::connect_net(ctx.ep, addr);
  if (!conn) co_return R(tl::unexpect, IoError::other(conn.error().to_string()));
  ProvenSet proven;
  if (ctx.seed_source) {
    auto claims = (*ctx.seed_source)();
    auto r = co_await seedproofx::run_seed_proof(*conn, ctx.node_key, false, std::move(claims), ctx.hooks,
                                                 ctx.own_addr);
    if (!r) {
      // An acceptor that refused the connection said why: in its close, or in a refusal that came after
      // this side's handshake had completed.
      auto why = co_await conn->close_info();
      conn->close(0, "");
      const bool refused =
          why && (why->kind == quic::CloseInfo::Kind::PeerApplication ||
                  (why->kind == quic::CloseInfo::Kind::PeerTransport && why->code == CONNECTION_REFUSED));
      if (refused && !why->reason.empty()) co_return R(tl::unexpect, IoError::other(why->reason));
      co_return R(tl::unexpect, IoError::other(SEED_PROOF_FAILED));
    }
    proven = std::move(*r);
  }
  co_return DialedConn{std::move(*conn), std::move(proven)};
}

}  // namespace

json::Value own_addr_json(const endpoint::Endpoint& ep) {
  return endpoint::to_json(endpoint::endpoint_addr(ep));
}

std::shared_ptr<const seedproofx::MeshHooks> hooks_of(NetTables& t) {
  MutexLock lk(t.hooks_mu);
  return t.mesh_hooks;
}

asio::awaitable<void> accept_loop(TaskCtx base) {
  for (;;) {
    auto incoming = co_await endpoint::accept_next(base.ep);
    if (!incoming) break;
    TaskCtx ctx = base;
    ctx.hooks = hooks_of(*base.tables);
    ctx.own_addr = own_addr_json(base.ep);
    base.tables->rt->spawn(handle_incoming(std::move(*incoming), std::move(ctx)));
  }
}

asio::awaitable<tl::expected<Dialed, IoError>> bounded_dial(endpoint::EndpointAddr addr, TaskCtx ctx,
                                                            std::chrono::milliseconds bound) {
  auto tables = ctx.tables;
  auto r = co_await asyncrt::bounded(bound, dial_task(std::move(addr), std::move(ctx)));
  // The racers have ended here: a dial that lost the race left nothing behind to unregister.
  if (!r) co_return tl::unexpected(IoError::other(bound_error_text(bound)));
  KIV_CO_TRY(auto dialed, std::move(*r));
  co_return register_conn(tables, dialed.conn, std::move(dialed.proven), {}, true);
}

asio::awaitable<tl::expected<std::uint64_t, IoError>> bounded_open(quic::Connection conn,
                                                                   std::string remote_id_hex,
                                                                   std::shared_ptr<NetTables> tables,
                                                                   std::uint64_t conn_id,
                                                                   std::chrono::milliseconds bound) {
  auto r = co_await asyncrt::bounded(bound, conn.open_bi());
  if (!r) co_return tl::unexpected(IoError::other(bound_error_text(bound)));
  if (!*r) co_return tl::unexpected(IoError::other((*r).error().text));
  auto id = register_stream(tables, conn_id, remote_id_hex, SendHalf(std::move((*r)->send)),
                            RecvHalf(std::move((*r)->recv)), true);
  if (!id) co_return tl::unexpected(IoError::other(too_many_streams_text(conn_id)));
  co_return *id;
}

}  // namespace kiv::nethost
