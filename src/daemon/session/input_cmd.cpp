/*
 * Decodes an input request, finds its session and passes the bytes on by one of two routes. Both
 * handlers copy the session's writer and translation references under the table lock, then do the
 * delivery after releasing it, so a slow write does not hold up other users of the table. Operator
 * input tries the inject floor before the queue and can run through the effect journal. Endpoint
 * input becomes a translation job when it can and otherwise goes straight to the writer.
 */
#include "daemon/session/input_cmd.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/broker/effect.hpp"
#include "daemon/session/inject.hpp"
#include "daemon/session/input_queue.hpp"
#include "daemon/session/session.hpp"
#include "ipc/msg.hpp"
#include "platform/diag.hpp"
#include "platform/utf8.hpp"

namespace kiv::input_cmd {

namespace {

using Steady = std::chrono::steady_clock;

tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected(std::move(text));
}

// A session's input path, copied under the table lock.
struct InputPath {
  // The copied translation reference keeps the handle alive after the lock is released, even if
  // the session leaves the table meanwhile.
  input::InputWriterRef writer;
  inject::TranslationHandleRef translation;

  // The answer is a snapshot: the worker may fault the translation right after this returns true.
  bool live_translation() const { return translation && !translation->is_faulted(); }
};

InputPath path_of(const session::SessionEntry& e) {
  return InputPath{e.input, e.translation};
}

// Operator input: held in an open floor, else queued. Accepted when either took it.
session::Offer put_operator_input(const InputPath& p, std::span<const std::uint8_t> bytes) {
  // The floor is asked first, because bytes offered directly during a job would land between
  // injected keys. An open floor takes the whole chunk, so Full and Closed can come only from the
  // writer.
  if (inject::dispatch_input(p.translation, bytes)) return session::Offer::Accepted;
  return p.writer->offer(bytes);
}

}  // namespace

Result handle_input(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = json::decode<msg::InputReq>(env.payload);
  if (!req) return fail(fmt::format("bad input payload: {}", req.error().message));
  auto data = msg::b64_decode(req->data_b64);
  if (!data) return fail("bad input base64: " + data.error().to_string());
  InputPath p;
  {
    auto& table = *r.table;
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(req->session_id);
    if (it == table.entries.end()) return fail(fmt::format("no such session {}", req->session_id));
    p = path_of(it->second);
  }
  if (p.live_translation()) (void)p.translation->process->send(translation::ToBinary::input());

  // Without an `op_id` the journal is bypassed, no "applied" reply is sent and the result of the
  // offer is not reported.
  if (!req->op_id) {
    (void)put_operator_input(p, *data);
    return std::optional<std::uint64_t>{};
  }
  auto outcome = (*r.effects)
                     .run_once(req->session_id, *req->op_id, effect::EffectKind::Pty,
                               [&]() -> tl::expected<void, IoError> {
                                 // The offer's result becomes the effect's result, so a full or
                                 // closed queue reaches the journal as an error and not as an
                                 // applied effect. A chunk held in the floor counts as applied,
                                 // although it is written only when the job ends.
                                 switch (put_operator_input(p, *data)) {
                                   case session::Offer::Accepted:
                                     return {};
                                   case session::Offer::Full:
                                     return tl::unexpected(IoError::other("input queue full"));
                                   case session::Offer::Closed:
                                     break;
                                 }
                                 return tl::unexpected(IoError::other("input queue closed"));
                               });
  if (!outcome) return fail("input enqueue failed: " + outcome.error().message);
  if (req->ack) {
    // The flag in the reply is true when this call performed the effect, and false when the
    // journal reports another outcome.
    w->send(msg::applied_envelope(req->session_id, *req->op_id, *outcome == effect::EffectOutcome::Applied));
  }
  return std::optional<std::uint64_t>{};
}

Result handle_endpoint_input(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = json::decode<msg::EndpointInputReq>(env.payload);
  if (!req) return fail(fmt::format("bad endpoint-input payload: {}", req.error().message));
  auto data = msg::b64_decode(req->data_b64);
  if (!data) return fail("bad endpoint-input base64: " + data.error().to_string());

  // Read once, so the trace lines of one call are either all written or all left out.
  const bool trace = broker::wedge_trace_enabled();
  if (trace) {
    diag::linef("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", req->endpoint,
                broker::drain_appends.load(std::memory_order_relaxed));
  }
  std::optional<InputPath> found;
  {
    // Taken before the lock, while the difference is computed after the search, so the logged
    // microseconds cover the wait and the scan together.
    const auto t0 = Steady::now();
    auto& table = *r.table;
    std::lock_guard lock(table.mu);
    // When several sessions share an endpoint, the first in table order gets the input and the
    // rest are left alone.
    for (const auto& [id, e] : table.entries) {
      if (e.endpoint == req->endpoint) {
        found = path_of(e);
        break;
      }
    }
    if (trace) {
      diag::linef(
          "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}",
          req->endpoint, std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count(),
          table.entries.size(), found.has_value());
    }
  }
  // An unknown endpoint is answered with false and is not a command failure, so the caller gets an
  // ordinary reply.
  if (!found) {
    if (trace) {
      diag::linef(
          "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved → "
          "registration/visibility race or reaped)",
          req->endpoint);
    }
    w->send(msg::endpoint_injected_envelope(req->endpoint, false));
    return std::optional<std::uint64_t>{};
  }
  if (found->live_translation()) {
    // Jobs are text, so malformed UTF-8 is replaced here; the raw route below passes the original
    // bytes unchanged.
    const std::string job =
        utf8::lossy(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    // A job the queue does not accept falls through to the raw write below, so the input is still
    // passed on.
    if (found->translation->jobs.try_send(job) == session::Offer::Accepted) {
      diag::linef("ENDPOINT_INJECT:{} ({} bytes → translation binary)", req->endpoint, data->size());
      w->send(msg::endpoint_injected_envelope(req->endpoint, true));
      return std::optional<std::uint64_t>{};
    }
  }
  // Raw injected input goes to the writer without asking the floor, which holds operator input
  // only.
  diag::linef("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)", req->endpoint,
              data->size());
  (void)input::write_input(*found->writer, *data);
  // True says that a session was found and the bytes were handed on, not that its program has read
  // them.
  w->send(msg::endpoint_injected_envelope(req->endpoint, true));
  return std::optional<std::uint64_t>{};
}

}  // namespace kiv::input_cmd
