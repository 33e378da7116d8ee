/*
 * Turns session command frames into work on the shared session table and on single sessions. A
 * handler decodes its payload, copies what it needs from the table under the table lock, and then
 * works under the session's own lock; replies go out once both are released. Failures travel back
 * as the error text of the result. Spawn and subscribe, the two commands registered with
 * Track::Session, return the session id on success; the connection-end hook later takes a list of
 * ids and detaches the writer from each.
 */
#include "daemon/session/session_cmd.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/session/input_cmd.hpp"
#include "daemon/session/session.hpp"
#include "ipc/msg.hpp"
#include "platform/diag.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace kiv::session_cmd {

namespace {

using session::SessionEntry;
using session::SessionRef;
using Steady = std::chrono::steady_clock;

// The bare `unexpected` converts to whatever `expected` the caller returns, so decode_payload and
// the handlers can share it.
tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected(std::move(text));
}

// `kind` only labels the error, as in "bad resize payload: ...". Handlers call this first, so a
// malformed payload ends the command before anything is locked or started.
template <class T>
tl::expected<T, std::string> decode_payload(const frame::Envelope& env, std::string_view kind) {
  auto r = json::decode<T>(env.payload);
  if (!r) return fail(fmt::format("bad {} payload: {}", kind, r.error().message));
  return std::move(*r);
}

std::string no_such(std::uint64_t id) {
  return fmt::format("no such session {}", id);
}

// The steady clock does not run backwards, so for a past `t` the cast to unsigned cannot wrap.
// Fractions are cut off: 1999 ns gives 1.
std::uint64_t us_since(Steady::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t).count());
}

// Relaxed is enough: the figure only goes into a trace line and orders no other data.
std::uint64_t appends_now() {
  return broker::drain_appends.load(std::memory_order_relaxed);
}

// The entry's session (and pty) for `id`, copied under the table lock.
std::optional<SessionEntry> lookup(const SessionRoom& r, std::uint64_t id) {
  auto& table = *r.table;
  MutexLock lock(table.mu);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return std::nullopt;
  // The empty fourth member is the output reader, which stays with the table's entry. The copied
  // handles keep the session and pty usable after the lock is gone, even if the entry is removed
  // meanwhile.
  return SessionEntry{it->second.endpoint, it->second.pty,        it->second.input, {},
                      it->second.session,  it->second.translation};
}

}  // namespace

// Starts the program, builds a session around it and connects the two through the reader, the
// input writer and the exit watcher. A failed start returns before an id is taken; if the reader
// fails, the id is already spent and is not handed out again.
Result handle_spawn(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::SpawnReq>(env, "spawn");
  if (!req) return fail(req.error());
  auto pty = pty::spawn_pty_program(req->program, req->args, req->cwd, req->env, req->rows, req->cols);
  if (!pty) return fail("spawn failed: " + pty.error().to_string());
  // The atomic add alone makes ids distinct (1, then 2, and so on); no other data is published
  // through the counter, so relaxed order will do.
  const std::uint64_t id = r.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<std::uint32_t> pid = (*pty)->pid();
  auto writer = input::InputWriter::create(*pty, req->endpoint);

  auto session = std::make_shared<session::LockedSession>(id, r.backlog_capacity, req->endpoint, req->rows,
                                                          req->cols, r.timing);
  {
    MutexLock lock(session->mu);
    session->s.attach_controller(w, std::nullopt, 0);
  }
  // Both callbacks hold their own reference to the session, so it lives as long as the reader
  // keeps them, whatever happens to the table entry.
  auto reader = reader::start_output_reader(
      *pty, [session](std::span<const std::uint8_t> chunk) { session::pty_output_sink(session, chunk); },
      [session] { session::pty_output_idle(session); });
  if (!reader) return fail("drain failed: " + reader.error().to_string());

  inject::TranslationHandleRef translation;
  if (req->translation_binary) {
    // A translation that cannot start leaves a null handle and the spawn still succeeds. This must
    // precede the table insert, which moves `writer` away.
    translation =
        inject::start_translation(req->endpoint, writer, *req->translation_binary).value_or(nullptr);
  }

  // In the table before the exit watcher starts: a program that ends at once is then removed, not left.
  {
    auto& table = *r.table;
    MutexLock lock(table.mu);
    // `session` is copied, not moved, because the exit watcher below still needs it.
    table.entries.emplace(id, SessionEntry{req->endpoint, *pty, std::move(writer), std::move(*reader),
                                           session, std::move(translation)});
  }
  session::start_exit_watcher(*pty, session, id, r.table);
  // The id is already in the table, so the client can use it as soon as it reads this reply,
  // unless the program has ended by then.
  w->send(msg::envelope_of("spawned", msg::Spawned{id, pid}, "Spawned"));
  return std::optional<std::uint64_t>(id);
}

// Only asks the pty to kill its program; the entry stays until the exit watcher removes it. A
// second kill before that finds the entry again, a later one gets "no such session".
Result handle_kill(SessionRoom& r, const frame::Envelope& env) {
  auto req = decode_payload<msg::KillReq>(env, "kill");
  if (!req) return fail(req.error());
  auto& table = *r.table;
  MutexLock lock(table.mu);
  auto it = table.entries.find(req->session_id);
  if (it == table.entries.end()) return fail(no_such(req->session_id));
  it->second.pty->kill();
  return std::optional<std::uint64_t>{};
}

// Works in two passes, so a session busy under its own lock delays this reply but not other users
// of the table. The reply is therefore no single instant: a session that ends between the passes
// is still listed.
Result list_sessions(SessionRoom& r, const ConnWriterRef& w) {
  struct Row {
    std::string endpoint;
    std::uint64_t id;
    SessionRef session;
  };
  std::vector<Row> rows;
  {
    auto& table = *r.table;
    MutexLock lock(table.mu);
    for (const auto& [id, e] : table.entries) rows.push_back(Row{e.endpoint, id, e.session});
  }
  msg::SessionsReply reply;
  // Within this loop `r` is a row, not the room. The endpoint can be moved out because the rows
  // are dropped afterwards.
  for (auto& r : rows) {
    MutexLock lock(r.session->mu);
    reply.sessions.push_back(msg::SessionInfo{r.id, std::move(r.endpoint), r.session->s.resume_seq(),
                                              r.session->s.controller_by()});
  }
  w->send(msg::envelope_of("sessions-reply", reply, "SessionsReply"));
  return std::optional<std::uint64_t>{};
}

// Attaches the connection at `from_seq` and answers with the outcome. With tracing on, the time is
// split into the wait for the table lock, the wait for the session lock, the attach and the send.
Result handle_subscribe(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::SubscribeReq>(env, "subscribe");
  if (!req) return fail(req.error());
  const bool trace = broker::wedge_trace_enabled();
  const auto t0 = Steady::now();
  SessionRef session;
  {
    auto& table = *r.table;
    MutexLock lock(table.mu);
    if (trace) {
      diag::linef("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", req->session_id, us_since(t0));
    }
    auto it = table.entries.find(req->session_id);
    if (it == table.entries.end()) return fail(no_such(req->session_id));
    session = it->second.session;
  }
  // Taken after the table lock is released, so `lock_wait` counts the session lock alone.
  const auto t1 = Steady::now();
  attach::SubscribeOutcome outcome;
  std::uint64_t lock_wait = 0;
  Steady::time_point t2;
  {
    MutexLock lock(session->mu);
    lock_wait = us_since(t1);
    t2 = Steady::now();
    outcome = session->s.attach(w, req->from_seq, req->intent, req->by);
  }
  // Logged after the session lock is released, so formatting the line does not hold up the
  // session's output.
  if (trace) {
    diag::linef("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}",
                req->session_id, lock_wait, us_since(t2), appends_now());
  }
  const auto t3 = Steady::now();
  w->send(msg::subscribed_envelope(req->session_id, std::move(outcome)));
  if (trace) diag::linef("WEDGE_TRACE subscribe sid={} reply_send_us={}", req->session_id, us_since(t3));
  return std::optional<std::uint64_t>(req->session_id);
}

Result handle_unsubscribe(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::UnsubscribeReq>(env, "unsubscribe");
  if (!req) return fail(req.error());
  auto entry = lookup(r, req->session_id);
  // Unlike resize, an unknown id is a success: a session that is gone has nothing left to detach
  // from.
  if (!entry) return std::optional<std::uint64_t>{};
  MutexLock lock(entry->session->mu);
  entry->session->s.detach_conn(w);
  return std::optional<std::uint64_t>{};
}

// Checks the controller, resizes the pty, then records the size. The session lock is dropped
// around the pty call, so a slow resize does not block the session.
Result handle_resize(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::ResizeReq>(env, "resize");
  if (!req) return fail(req.error());
  auto entry = lookup(r, req->session_id);
  if (!entry) return fail(no_such(req->session_id));
  bool controller = false;
  {
    MutexLock lock(entry->session->mu);
    controller = entry->session->s.is_controller(w);
  }
  if (!controller) return fail("resize is controller-exclusive: only the interactive controller may resize");
  if (auto r = entry->pty->resize(req->rows, req->cols); !r)
    return fail("resize failed: " + r.error().to_string());
  MutexLock lock(entry->session->mu);
  // Reached only once the pty has accepted the size; after a refusal the session keeps its old
  // one.
  entry->session->s.apply_resize(req->rows, req->cols);
  return std::optional<std::uint64_t>{};
}

void detach_connection(SessionRoom& r, const ConnWriterRef& w, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return;
  auto& table = *r.table;
  // Held for the whole loop, with each session locked inside it. The other handlers here take the
  // two locks one after the other, so this table-then-session order cannot deadlock with them;
  // locking a session first and then the table would break that.
  MutexLock lock(table.mu);
  for (std::uint64_t id : ids) {
    auto it = table.entries.find(id);
    if (it == table.entries.end()) continue;
    MutexLock slock(it->second.session->mu);
    it->second.session->s.detach_conn(w);
  }
}

broker::Room room(SessionRoomRef state) {
  using broker::Track;
  using WithPayload = Result (*)(SessionRoom&, const frame::Envelope&, const ConnWriterRef&);
  // `bound` refers to `state` only while the room is built; each handler it returns copies the
  // shared pointer, so the room's state lives as long as any handler does. Kill and sessions take
  // fewer arguments and need lambdas of their own.
  auto bound = [&state](WithPayload h) -> broker::Handler {
    return [st = state, h](const frame::Envelope& env, const ConnWriterRef& w) { return h(*st, env, w); };
  };
  broker::Room room;
  room.commands = {
      {"spawn", Track::Session, bound(handle_spawn)},
      {"kill", Track::None,
       [st = state](const frame::Envelope& env, const ConnWriterRef&) { return handle_kill(*st, env); }},
      {"sessions", Track::None,
       [st = state](const frame::Envelope&, const ConnWriterRef& w) { return list_sessions(*st, w); }},
      {"subscribe", Track::Session, bound(handle_subscribe)},
      {"unsubscribe", Track::None, bound(handle_unsubscribe)},
      {"resize", Track::None, bound(handle_resize)},
      {"input", Track::None, bound(input_cmd::handle_input)},
      {"endpoint-input", Track::None, bound(input_cmd::handle_endpoint_input)},
  };
  room.on_conn_end = [st = state](const ConnWriterRef& w, const broker::ConnTracks& t) {
    detach_connection(*st, w, t.sessions);
  };
  return room;
}

}  // namespace kiv::session_cmd
