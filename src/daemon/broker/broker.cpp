#include "daemon/broker/broker.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/session/input_cmd.hpp"
#include "daemon/session/session.hpp"
#include "daemon/session/session_cmd.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "platform/quote.hpp"

namespace kiv::broker {

std::atomic<std::uint64_t> drain_appends{0};

bool wedge_trace_enabled() {
  static const bool on = env::is_set("KIV_WEDGE_TRACE");
  return on;
}

void wedge_trace(std::string_view message) {
  diag::line(fmt::format("WEDGE_TRACE: {}", message));
}

namespace {

std::uint64_t appends_now() {
  return drain_appends.load(std::memory_order_relaxed);
}

void trace_line(std::string text) {
  // diag::line adds the line feed; the whole line goes out in one write.
  diag::line(text);
}

using Result = tl::expected<std::optional<std::uint64_t>, std::string>;

Result done() {
  return std::optional<std::uint64_t>{};
}

tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected(std::move(text));
}

}  // namespace

// ---- ConnWriter
// --------------------------------------------------------------------------------------------

bool ConnWriter::send(const frame::Envelope& env) {
  MutexLock lock(mu_);
  return codec::write_frame(*w_, env).has_value();
}

bool ConnWriter::send_text(std::string_view body) {
  MutexLock lock(mu_);
  return codec::write_frame_text(*w_, body).has_value();
}

ConnWriter::Sent ConnWriter::send_checked(const frame::Envelope& env,
                                          const std::function<bool()>& still_wanted) {
  MutexLock lock(mu_);
  if (still_wanted && !still_wanted()) return Sent::Skipped;
  return codec::write_frame(*w_, env) ? Sent::Written : Sent::Failed;
}

// ---- Bind, accept and shutdown
// -----------------------------------------------------------------------------

namespace {

constexpr auto FIRST_ACCEPT_PAUSE = std::chrono::milliseconds(5);
constexpr auto LONGEST_ACCEPT_PAUSE = std::chrono::seconds(1);

// Failures of accept that say the process is short of descriptors or memory for now, not that the
// listener is gone.
bool accept_failure_is_temporary(const IoError& e) {
  return e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM;
}

IoError shut_down_error() {
  return IoError::other("broker shut down");
}

// Runs `f` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

Broker::Broker(localsock::Listener listener, std::shared_ptr<effect::EffectJournal> effects,
               std::size_t backlog_capacity, std::shared_ptr<nethost::NetHost> net)
    : socket_path_(listener.path()),
      sessions_(std::make_shared<session::SessionTable>()),
      effects_(std::move(effects)),
      backlog_capacity_(backlog_capacity),
      net_(std::move(net)),
      listener_(std::move(listener)) {}

Broker::~Broker() {
  // Only finished connections can be left: a running one holds a reference. The last reference may be
  // dropped by a connection thread itself, whose handle is then let go instead of joined.
  std::vector<std::thread> left;
  {
    MutexLock lock(conns_mu_);
    left = std::move(finished_);
  }
  for (std::thread& t : left) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

tl::expected<BrokerRef, IoError> Broker::bind(std::string_view name,
                                              const std::filesystem::path& journal_path,
                                              std::shared_ptr<nethost::NetHost> net) {
  return bind_with_capacity(name, journal_path, std::move(net), DEFAULT_BACKLOG_CAPACITY);
}

tl::expected<BrokerRef, IoError> Broker::bind_with_capacity(std::string_view name,
                                                            const std::filesystem::path& journal_path,
                                                            std::shared_ptr<nethost::NetHost> net,
                                                            std::size_t backlog_capacity) {
  auto listener = transport::listen(name);
  if (!listener) return tl::unexpected(listener.error());
  auto journal = effect::EffectJournal::open(journal_path);
  if (!journal) return tl::unexpected(journal.error());
  return std::make_shared<Broker>(std::move(*listener), std::move(*journal), backlog_capacity,
                                  std::move(net));
}

void Broker::reap_finished() {
  std::vector<std::thread> done;
  {
    MutexLock lock(conns_mu_);
    done = std::move(finished_);
    finished_.clear();
  }
  for (std::thread& t : done) t.join();
}

void Broker::run_conn(BrokerRef self, std::uint64_t id, localsock::Stream stream) {
  try {
    (void)handle_conn(self, std::move(stream));
  } catch (const std::exception& e) {
    diag::linef("broker connection thread failed: {}", e.what());
  } catch (...) {
    diag::line("broker connection thread failed");
  }
  {
    MutexLock lock(self->conns_mu_);
    auto it = self->conns_.find(id);
    if (it != self->conns_.end()) {
      self->finished_.push_back(std::move(it->second.thread));
      self->conns_.erase(it);  // drops the second stream handle
    }
  }
  self->conns_cv_.notify_all();
}

IoError Broker::accept_loop(BrokerRef self) {
  localsock::Listener* listener = nullptr;
  {
    MutexLock lock(self->conns_mu_);
    if (self->stopping_ || !self->listener_) return shut_down_error();
    ++self->accepting_;
    listener = &*self->listener_;
  }
  ScopeExit leave([&self] {
    {
      MutexLock lock(self->conns_mu_);
      --self->accepting_;
    }
    self->conns_cv_.notify_all();
  });

  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_ACCEPT_PAUSE);
  bool paused = false;
  for (;;) {
    auto stream = listener->accept();
    self->reap_finished();
    MutexLock lock(self->conns_mu_);
    if (self->stopping_) return shut_down_error();
    if (!stream) {
      if (!accept_failure_is_temporary(stream.error())) return stream.error();
      if (!paused) diag::linef("broker accept failed, retrying while it lasts: {}", stream.error().message);
      paused = true;
      (void)self->conns_cv_.wait_for(self->conns_mu_, pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
      continue;
    }
    paused = false;
    pause = std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_ACCEPT_PAUSE);
    const std::uint64_t id = self->next_conn_++;
    Conn& conn = self->conns_.emplace(id, Conn{std::thread(), *stream}).first->second;
    try {
      // The entry is complete before the thread can reach its own removal: that takes conns_mu_.
      conn.thread = std::thread(run_conn, self, id, std::move(*stream));
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  }
}

void Broker::shutdown() {
  std::vector<std::thread> done;
  {
    MutexLock lock(conns_mu_);
    stopping_ = true;
    if (listener_) listener_->shutdown();
    conns_cv_.notify_all();  // ends an accept loop's pause
    while (accepting_ > 0) conns_cv_.wait(conns_mu_);
    listener_.reset();
    const auto me = std::this_thread::get_id();
    auto others_running = [&]() KIV_REQUIRES(conns_mu_) {
      for (const auto& [id, c] : conns_) {
        if (c.thread.get_id() != me) return true;
      }
      return false;
    };
    for (auto& [id, c] : conns_) c.stream.shutdown();
    while (others_running()) conns_cv_.wait(conns_mu_);
    done = std::move(finished_);
    finished_.clear();
  }
  // A connection thread that called shutdown itself is still in conns_, never among these.
  for (std::thread& t : done) t.join();
}

void Broker::install_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  MutexLock lock(restart_mu_);
  if (!restart_flag_) restart_flag_ = std::move(flag);
}

void Broker::send_error(ConnWriter& w, std::string message) {
  w.send(frame::error_envelope(std::move(message)));
}

// ---- The connection loop
// -----------------------------------------------------------------------------------

tl::expected<void, IoError> Broker::handle_conn(BrokerRef self, localsock::Stream stream) {
  auto [reader, write_half] = std::move(stream).split();
  auto writer = std::make_shared<ConnWriter>(std::make_unique<localsock::WriteHalf>(std::move(write_half)));
  const bool trace = wedge_trace_enabled();
  if (trace) trace_line(fmt::format("WEDGE_TRACE conn_open drain_appends={}", appends_now()));

  auto hello = transport::accept_hello(reader, frame::Role::Brain);
  if (!hello) return tl::unexpected(hello.error());
  if (trace) trace_line(fmt::format("WEDGE_TRACE conn_hello drain_appends={}", appends_now()));

  std::vector<std::uint64_t> attached_sessions;
  std::vector<std::uint64_t> subscribed_streams;
  bool presence_subscribed = false;

  // Clean-up, on every way out of the loop (a handler that throws included): this connection's
  // controller slots and viewers, then its subscriptions.
  ScopeExit clean_up([&] {
    try {
      session_cmd::detach_connection(*self, writer, attached_sessions);
      if (nethost::NetHost* net = self->net()) {
        for (std::uint64_t id : subscribed_streams) net->unsubscribe_stream(id, writer);
        if (presence_subscribed) net->unsubscribe_presence(writer);
      }
    } catch (const std::exception& e) {
      diag::linef("broker connection clean-up failed: {}", e.what());
    } catch (...) {
      diag::line("broker connection clean-up failed");
    }
  });

  for (;;) {
    auto env = codec::read_frame(reader);
    if (!env) break;
    if (trace &&
        (env->kind == "subscribe" || env->kind == "net-stream-subscribe" || env->kind == "endpoint-input")) {
      trace_line(
          fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", env->kind, appends_now()));
    }
    const Command* cmd = find_command(env->kind);
    if (cmd == nullptr) {
      send_error(*writer, "unknown command kind " + quote::debug_str(env->kind));
      continue;
    }
    auto r = cmd->handler(self, *env, writer);
    if (!r) {
      send_error(*writer, std::move(r.error()));
      continue;
    }
    switch (cmd->track) {
      case Track::Session:
        if (*r) attached_sessions.push_back(**r);
        break;
      case Track::Stream:
        if (*r) subscribed_streams.push_back(**r);
        break;
      case Track::Presence:
        presence_subscribed = true;
        break;
      case Track::None:
        break;
    }
  }
  return {};
}

// ---- Dispatch table
// ----------------------------------------------------------------------------------------

Result Broker::handle_brain_restart(const BrokerRef& b, const ConnWriterRef& w) {
  bool honored = false;
  {
    MutexLock lock(b->restart_mu_);
    if (b->restart_flag_) {
      b->restart_flag_->store(true, std::memory_order_seq_cst);
      honored = true;
    }
  }
  w->send(msg::envelope_of("brain-restarted", msg::BrainRestarted{honored}, "BrainRestarted"));
  return done();
}

namespace {

// Every command the loop dispatches, one row each.
std::vector<Command> command_rows() {
  std::vector<Command> rows = {
      {"brain-restart", Track::None,
       [](const BrokerRef& b, const frame::Envelope&, const ConnWriterRef& w) {
         return Broker::handle_brain_restart(b, w);
       }},
  };
  for (const Command& c : net_commands()) rows.push_back(c);
  for (const Command& c : session_cmd::session_commands()) rows.push_back(c);
  for (const Command& c : input_cmd::input_commands()) rows.push_back(c);
  return rows;
}

std::map<std::string, Command, std::less<>> build_table() {
  std::map<std::string, Command, std::less<>> t;
  for (Command& c : command_rows()) {
    std::string kind = c.kind;
    t.emplace(std::move(kind), std::move(c));
  }
  return t;
}

}  // namespace

const Command* Broker::find_command(std::string_view kind) {
  static const std::map<std::string, Command, std::less<>> table = build_table();
  auto it = table.find(kind);
  return it == table.end() ? nullptr : &it->second;
}

// ---- Network commands
// --------------------------------------------------------------------------------------

namespace {

constexpr const char* NET_DISABLED_HOST = "net disabled: this broker was bound without a network host";
constexpr const char* NET_DISABLED = "net disabled";
constexpr std::uint64_t NET_SCOPE = 0;

template <class T>
tl::expected<T, std::string> decode_payload(const frame::Envelope& env, std::string_view kind) {
  auto r = json::decode<T>(env.payload);
  if (!r) return fail(fmt::format("bad {} payload: {}", kind, r.error().message));
  return std::move(*r);
}

Result handle_net_status(const BrokerRef& b, const ConnWriterRef& w) {
  msg::NetStatusReply reply;
  if (nethost::NetHost* net = b->net()) {
    reply.enabled = true;
    reply.node_id_hex = net->node_id_hex();
    reply.addr = net->local_addr();
    reply.conn_count = net->conn_count();
  }
  w->send(msg::envelope_of("net-status-reply", reply, "NetStatusReply"));
  return done();
}

Result handle_net_dial(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetDialReq>(env, "net-dial");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  if (auto ok = net->decode_addr(req->addr); !ok) return fail("bad net-dial addr: " + ok.error());

  if (!req->op_id) {
    auto d = net->dial(req->addr);
    if (!d) return fail(d.error().message);
    json::Value remote_addr = net->conn_remote_addr(d->conn_id);
    w->send(
        msg::net_dialed_envelope(d->conn_id, d->remote_id_hex, std::nullopt, true, std::move(remote_addr)));
    return done();
  }
  const std::uint64_t op_id = *req->op_id;
  auto outcome = b->effects().run_once(NET_SCOPE, op_id, effect::EffectKind::NetDial,
                                       [&]() -> tl::expected<void, IoError> {
                                         auto d = net->dial(req->addr);
                                         if (!d) return tl::unexpected(d.error());
                                         net->record_dial_op(op_id, d->conn_id);
                                         return {};
                                       });
  if (!outcome) return fail("net-dial failed: " + outcome.error().message);
  auto conn_id = net->applied_dial(op_id);
  if (!conn_id) {
    return fail(
        "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
        "fresh op_id");
  }
  auto remote_id = net->conn_remote_id_hex(*conn_id);
  if (!remote_id) return fail("dialed connection missing from the conn table");
  json::Value remote_addr = net->conn_remote_addr(*conn_id);
  w->send(msg::net_dialed_envelope(*conn_id, std::move(*remote_id), op_id,
                                   *outcome == effect::EffectOutcome::Applied, std::move(remote_addr)));
  return done();
}

Result handle_net_dial_loopback(const BrokerRef& b, const ConnWriterRef& w) {
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  nethost::Dialed d = net->dial_loopback();
  w->send(msg::net_dialed_envelope(d.conn_id, std::move(d.remote_id_hex), std::nullopt, true, json::Value()));
  return done();
}

std::string_view pair_class(nethost::PairFailure::Kind k) {
  using K = nethost::PairFailure::Kind;
  switch (k) {
    case K::NoSeedHolder:
      return "no-seed-holder";
    case K::WrongCode:
      return "wrong-code";
    case K::RateLimited:
      return "rate-limited";
    case K::UnknownSubnet:
      return "unknown-subnet";
    case K::ClockSkew:
      return "clock-skew";
    case K::Other:
      return "other";
  }
  return "other";
}

Result handle_pair_join(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::PairJoinReq>(env, "pair-join");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  if (req->responder_addr) {
    if (auto ok = net->decode_addr(*req->responder_addr); !ok) {
      return fail("bad pair-join responder_addr: " + ok.error());
    }
  }
  auto joined = net->pair_join(req->subnet, req->code, req->responder_addr);
  msg::PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    reply.ok = false;
    reply.class_ = std::string(pair_class(joined.error().kind()));
    reply.retry_after_secs = joined.error().retry_after_secs();
    reply.detail = joined.error().to_string();
  }
  w->send(msg::envelope_of("pair-joined", reply, "PairJoinReply"));
  return done();
}

Result handle_net_stream_open(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetStreamOpenReq>(env, "net-stream-open");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED);
  if (!req->op_id) {
    auto s = net->open_stream(req->conn_id);
    if (!s) return fail(s.error().message);
    w->send(net_stream_opened_envelope(*s, req->conn_id, std::nullopt, true));
    return done();
  }
  const std::uint64_t op_id = *req->op_id;
  const std::uint64_t conn_id = req->conn_id;
  auto outcome = b->effects().run_once(NET_SCOPE, op_id, effect::EffectKind::NetSend,
                                       [&]() -> tl::expected<void, IoError> {
                                         auto s = net->open_stream(conn_id);
                                         if (!s) return tl::unexpected(s.error());
                                         net->record_stream_open_op(op_id, *s);
                                         return {};
                                       });
  if (!outcome) return fail("net-stream-open failed: " + outcome.error().message);
  auto stream_id = net->applied_stream_open(op_id);
  if (!stream_id) {
    return fail(
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
        "fresh op_id");
  }
  w->send(net_stream_opened_envelope(*stream_id, conn_id, op_id, *outcome == effect::EffectOutcome::Applied));
  return done();
}

Result handle_net_stream_send(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  const std::string* text = nullptr;
  auto req = msg::decode_sharing_data<msg::NetStreamSendReq>(env.payload, text);
  if (!req) return fail(fmt::format("bad net-stream-send payload: {}", req.error().message));
  auto data = base64::b64_decode(text != nullptr ? *text : req->data_b64);
  if (!data) return fail("bad net-stream-send base64: " + data.error().to_string());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED);
  if (!req->op_id) {
    auto s = net->send_stream(req->stream_id, *data, req->finish);
    if (!s) return fail(s.error().message);
    return done();
  }
  auto outcome = b->effects().run_once(NET_SCOPE, *req->op_id, effect::EffectKind::NetSend, [&]() {
    return net->send_stream(req->stream_id, *data, req->finish);
  });
  if (!outcome) return fail("net-stream-send failed: " + outcome.error().message);
  w->send(msg::envelope_of(
      "net-sent", msg::NetSent{req->stream_id, *req->op_id, *outcome == effect::EffectOutcome::Applied},
      "NetSent"));
  return done();
}

Result handle_net_streams(const BrokerRef& b, const ConnWriterRef& w) {
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED);
  w->send(
      msg::envelope_of("net-streams-reply", msg::NetStreamsReply{net->list_streams()}, "NetStreamsReply"));
  return done();
}

Result handle_net_stream_subscribe(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetStreamSubscribeReq>(env, "net-stream-subscribe");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED);
  const bool trace = wedge_trace_enabled();
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t enter = appends_now();
  auto r = net->subscribe_stream(req->stream_id, w, req->from_seq);
  if (trace) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    trace_line(
        fmt::format("WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} "
                    "subscribe_stream_us={} ok={}",
                    req->stream_id, enter, appends_now(), us, r ? "true" : "false"));
  }
  if (!r) return fail(r.error().message);
  return std::optional<std::uint64_t>(req->stream_id);
}

Result handle_net_presence_subscribe(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetPresenceSubscribeReq>(env, "net-presence-subscribe");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b->net();
  if (net == nullptr) return fail(NET_DISABLED);
  net->subscribe_presence(w, req->from_seq);
  return done();
}

// Adapts the handlers that read no payload to the table's shape.
Handler no_payload(Result (*h)(const BrokerRef&, const ConnWriterRef&)) {
  return [h](const BrokerRef& b, const frame::Envelope&, const ConnWriterRef& w) { return h(b, w); };
}

}  // namespace

frame::Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id,
                                           std::optional<std::uint64_t> op_id, bool applied_now) {
  return msg::envelope_of("net-stream-opened", msg::NetStreamOpened{stream_id, conn_id, op_id, applied_now},
                          "NetStreamOpened");
}

const std::vector<Command>& net_commands() {
  static const std::vector<Command> rows{
      {"net-status", Track::None, no_payload(handle_net_status)},
      {"net-dial", Track::None, handle_net_dial},
      {"net-dial-loopback", Track::None, no_payload(handle_net_dial_loopback)},
      {"pair-join", Track::None, handle_pair_join},
      {"net-stream-open", Track::None, handle_net_stream_open},
      {"net-stream-send", Track::None, handle_net_stream_send},
      {"net-streams", Track::None, no_payload(handle_net_streams)},
      {"net-stream-subscribe", Track::Stream, handle_net_stream_subscribe},
      {"net-presence-subscribe", Track::Presence, handle_net_presence_subscribe},
  };
  return rows;
}

}  // namespace kiv::broker
