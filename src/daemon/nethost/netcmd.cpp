/*
 * Turns the broker's network and pairing commands into calls on the network host and sends the
 * replies through the client's writer. room() binds the handlers to one shared context and lists
 * them by command name. Dials, stream opens and sends that carry an op_id run through the effect
 * journal, and their reply says whether this request applied the operation. A dial to an address
 * or a stream open also holds the connection for the client, and the hook that room() installs for
 * the client's end releases it. Failures are returned as text, not sent from here.
 */
#include "daemon/nethost/netcmd.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/msg.hpp"
#include "platform/diag.hpp"

namespace kiv::net_cmd {

using broker::ConnTracks;
using broker::ConnWriterRef;
using broker::Handler;
using broker::Track;

namespace {

using Result = broker::CommandResult;

// Success with no id to report; of the handlers here, only the stream subscription returns one.
Result done() {
  return std::optional<std::uint64_t>{};
}

tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected(std::move(text));
}

// Relaxed order is enough because the count only feeds a trace line and no other memory access
// depends on it.
std::uint64_t appends_now() {
  return broker::drain_appends.load(std::memory_order_relaxed);
}

// What the handlers are bound to.
struct NetCtx {
  std::shared_ptr<nethost::NetHost> net;  // null: the broker runs without a network host
  std::shared_ptr<effect::EffectJournal> effects;
};

}  // namespace

namespace {

constexpr const char* NET_DISABLED_HOST = "net disabled: this broker was bound without a network host";
constexpr const char* NET_DISABLED = "net disabled";
// The journaled commands all pass this one scope, so their op_ids are not separated by client or
// by connection.
constexpr std::uint64_t NET_SCOPE = 0;

template <class T>
tl::expected<T, std::string> decode_payload(const frame::Envelope& env, std::string_view kind) {
  auto r = json::decode<T>(env.payload);
  if (!r) return fail(fmt::format("bad {} payload: {}", kind, r.error().message));
  return std::move(*r);
}

// Having no host is a normal answer here, not a failure: enabled and the other fields then keep
// their defaults.
Result handle_net_status(const NetCtx& b, const ConnWriterRef& w) {
  msg::NetStatusReply reply;
  if (nethost::NetHost* net = b.net.get()) {
    reply.enabled = true;
    reply.node_id_hex = net->node_id_hex();
    reply.addr = net->local_addr();
    reply.conn_count = net->conn_count();
  }
  w->send(msg::envelope_of("net-status-reply", reply, "NetStatusReply"));
  return done();
}

Result handle_net_dial(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetDialReq>(env, "net-dial");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  // A malformed address is turned away before the journal is given the op_id.
  if (auto ok = net->decode_addr(req->addr); !ok) return fail("bad net-dial addr: " + ok.error());

  if (!req->op_id) {
    auto d = net->dial(req->addr);
    if (!d) return fail(d.error().message);
    // hold_conn returns a text when the hold cannot be taken, and the dial then counts as failed.
    // The raw writer pointer identifies the client, and release_conns gets the same pointer when
    // the client goes.
    if (auto gone = net->hold_conn(d->conn_id, w.get())) return fail(std::move(*gone));
    json::Value remote_addr = net->conn_remote_addr(d->conn_id);
    w->send(
        msg::net_dialed_envelope(d->conn_id, d->remote_id_hex, std::nullopt, true, std::move(remote_addr)));
    return done();
  }
  const std::uint64_t op_id = *req->op_id;
  // run_once hands back an outcome but no connection id, so the lambda files the id under op_id
  // with record_dial_op. A first run and a repeat then share the same path: both look the id up
  // with applied_dial and answer from there.
  auto outcome =
      (*b.effects)
          .run_once(NET_SCOPE, op_id, effect::EffectKind::NetDial, [&]() -> tl::expected<void, IoError> {
            KIV_TRY(const auto d, net->dial(req->addr));
            net->record_dial_op(op_id, d.conn_id);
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
  // The hold is tried only if the host still knows the connection's remote id, as the connection
  // may have gone since the dial was recorded.
  auto gone = remote_id ? net->hold_conn(*conn_id, w.get()) : std::nullopt;
  // A fresh dial reports why its connection went. On a repeat the same condition means the earlier
  // connection is gone, so it gets the general text below.
  if (gone && *outcome == effect::EffectOutcome::Applied) return fail("net-dial failed: " + *gone);
  if (!remote_id || gone) return fail("dialed connection missing from the conn table");
  json::Value remote_addr = net->conn_remote_addr(*conn_id);
  w->send(msg::net_dialed_envelope(*conn_id, std::move(*remote_id), op_id,
                                   *outcome == effect::EffectOutcome::Applied, std::move(remote_addr)));
  return done();
}

// There is no address to check or report, so the reply carries a default JSON value in its place.
// No op_id is read and no hold is taken for the client here.
Result handle_net_dial_loopback(const NetCtx& b, const ConnWriterRef& w) {
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  nethost::Dialed d = net->dial_loopback();
  w->send(msg::net_dialed_envelope(d.conn_id, std::move(d.remote_id_hex), std::nullopt, true, json::Value()));
  return done();
}

// These strings go out in the reply's class_ field, so changing one changes what clients see. The
// switch has no default label, which lets a compiler warn when a kind is added; the return after
// it covers values outside the enumerators.
std::string_view pair_class(pairhost::PairFailure::Kind k) {
  using K = pairhost::PairFailure::Kind;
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

Result handle_pair_join(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::PairJoinReq>(env, "pair-join");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED_HOST);
  // The address is optional, and pair_join receives the empty optional as it is when none was
  // given.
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
    // A refused join is still a handled command: the client gets a pair-joined reply with ok
    // false, a class and a retry time, and the handler returns done(). Only bad input or a missing
    // host goes through fail.
    reply.ok = false;
    reply.class_ = std::string(pair_class(joined.error().kind()));
    reply.retry_after_secs = joined.error().retry_after_secs();
    reply.detail = joined.error().to_string();
  }
  w->send(msg::envelope_of("pair-joined", reply, "PairJoinReply"));
  return done();
}

Result handle_net_stream_open(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetStreamOpenReq>(env, "net-stream-open");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED);
  if (!req->op_id) {
    auto s = net->open_stream(req->conn_id);
    if (!s) return fail(s.error().message);
    (void)net->hold_conn(req->conn_id, w.get());
    // The stream exists by now, so it is reported even if the hold could not be taken; a dial, by
    // contrast, fails in that case.
    w->send(net_stream_opened_envelope(*s, req->conn_id, std::nullopt, true));
    return done();
  }
  const std::uint64_t op_id = *req->op_id;
  const std::uint64_t conn_id = req->conn_id;
  // The journal gets the same scope and kind here as for a send with an op_id, leaving only the
  // number to tell them apart. A client must therefore not use one op_id for both an open and a
  // send.
  auto outcome =
      (*b.effects)
          .run_once(NET_SCOPE, op_id, effect::EffectKind::NetSend, [&]() -> tl::expected<void, IoError> {
            KIV_TRY(const auto s, net->open_stream(conn_id));
            net->record_stream_open_op(op_id, s);
            return {};
          });
  if (!outcome) return fail("net-stream-open failed: " + outcome.error().message);
  auto stream_id = net->applied_stream_open(op_id);
  if (!stream_id) {
    return fail(
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
        "fresh op_id");
  }
  (void)net->hold_conn(conn_id, w.get());
  // On a repeat the flag is false and stream_id is the one recorded by the run that opened the
  // stream.
  w->send(net_stream_opened_envelope(*stream_id, conn_id, op_id, *outcome == effect::EffectOutcome::Applied));
  return done();
}

Result handle_net_stream_send(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  // Stays null unless decode_sharing_data points it at the base64 text; when null, the text is in
  // req->data_b64.
  const std::string* text = nullptr;
  auto req = msg::decode_sharing_data<msg::NetStreamSendReq>(env.payload, text);
  if (!req) return fail(fmt::format("bad net-stream-send payload: {}", req.error().message));
  auto data = base64::b64_decode(text != nullptr ? *text : req->data_b64);
  // Decoding comes before the host check and the journal, so bad base64 is reported as such even
  // when networking is disabled, and it never reaches run_once.
  if (!data) return fail("bad net-stream-send base64: " + data.error().to_string());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED);
  // Without an op_id a successful send gets no reply envelope; only the keyed form below answers
  // with net-sent.
  if (!req->op_id) {
    auto s = net->send_stream_owned(req->stream_id, std::move(*data), req->finish);
    if (!s) return fail(s.error().message);
    return done();
  }
  // The lambda moves the bytes out of data, so it is good for a single call, and data must not be
  // read after this statement.
  auto outcome = (*b.effects).run_once(NET_SCOPE, *req->op_id, effect::EffectKind::NetSend, [&]() {
    return net->send_stream_owned(req->stream_id, std::move(*data), req->finish);
  });
  if (!outcome) return fail("net-stream-send failed: " + outcome.error().message);
  w->send(msg::envelope_of(
      "net-sent", msg::NetSent{req->stream_id, *req->op_id, *outcome == effect::EffectOutcome::Applied},
      "NetSent"));
  return done();
}

Result handle_net_streams(const NetCtx& b, const ConnWriterRef& w) {
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED);
  w->send(msg::envelope_of("net-streams-reply", net->list_streams(), "NetStreamsReply"));
  return done();
}

Result handle_net_stream_subscribe(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetStreamSubscribeReq>(env, "net-stream-subscribe");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED);
  const bool trace = broker::wedge_trace_enabled();
  const auto started = std::chrono::steady_clock::now();
  // Sampled before the call so that the trace can show how far the shared counter moved meanwhile:
  // 40 on entry and 43 on exit means three appends were counted while the subscription ran,
  // whoever made them.
  const std::uint64_t enter = appends_now();
  auto r = net->subscribe_stream(req->stream_id, w, req->from_seq);
  // The trace comes before the error check, so a failed subscription is logged too, with ok=false.
  if (trace) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    diag::line(
        fmt::format("WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} "
                    "subscribe_stream_us={} ok={}",
                    req->stream_id, enter, appends_now(), us, r ? "true" : "false"));
  }
  if (!r) return fail(r.error().message);
  // The returned id goes with this command's Track::Stream entry in room(); the hook there
  // unsubscribes the client from the ids in ConnTracks::streams.
  return std::optional<std::uint64_t>(req->stream_id);
}

// Sends no envelope of its own and returns no id: presence is one subscription per client writer,
// undone in the hook by a flag instead of a list.
Result handle_net_presence_subscribe(const NetCtx& b, const frame::Envelope& env, const ConnWriterRef& w) {
  auto req = decode_payload<msg::NetPresenceSubscribeReq>(env, "net-presence-subscribe");
  if (!req) return fail(req.error());
  nethost::NetHost* net = b.net.get();
  if (net == nullptr) return fail(NET_DISABLED);
  net->subscribe_presence(w, req->from_seq);
  return done();
}

using WithPayload = Result (*)(const NetCtx&, const frame::Envelope&, const ConnWriterRef&);
using NoPayload = Result (*)(const NetCtx&, const ConnWriterRef&);

// The handler's signature selects the overload. Each closure copies the shared pointer, so the
// context, and with it the host and the journal, lives as long as any bound handler does.
Handler bound(const std::shared_ptr<const NetCtx>& ctx, WithPayload h) {
  return [ctx, h](const frame::Envelope& env, const ConnWriterRef& w) { return h(*ctx, env, w); };
}
Handler bound(const std::shared_ptr<const NetCtx>& ctx, NoPayload h) {
  // The envelope is dropped undecoded, so whatever payload a client sends with such a command is
  // ignored.
  return [ctx, h](const frame::Envelope&, const ConnWriterRef& w) { return h(*ctx, w); };
}

}  // namespace

// Shared by both forms of stream open; op_id is echoed so a client can match the reply, and is
// empty for an open without one.
frame::Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id,
                                           std::optional<std::uint64_t> op_id, bool applied_now) {
  return msg::envelope_of("net-stream-opened", msg::NetStreamOpened{stream_id, conn_id, op_id, applied_now},
                          "NetStreamOpened");
}

broker::Room room(std::shared_ptr<nethost::NetHost> net, std::shared_ptr<effect::EffectJournal> effects) {
  // Only the context is const. The host and journal behind its pointers can still be changed,
  // which the handlers rely on.
  auto ctx = std::make_shared<const NetCtx>(NetCtx{std::move(net), std::move(effects)});
  broker::Room room;
  room.commands = {
      {"net-status", Track::None, bound(ctx, handle_net_status)},
      {"net-dial", Track::None, bound(ctx, handle_net_dial)},
      {"net-dial-loopback", Track::None, bound(ctx, handle_net_dial_loopback)},
      {"pair-join", Track::None, bound(ctx, handle_pair_join)},
      {"net-stream-open", Track::None, bound(ctx, handle_net_stream_open)},
      {"net-stream-send", Track::None, bound(ctx, handle_net_stream_send)},
      {"net-streams", Track::None, bound(ctx, handle_net_streams)},
      {"net-stream-subscribe", Track::Stream, bound(ctx, handle_net_stream_subscribe)},
      {"net-presence-subscribe", Track::Presence, bound(ctx, handle_net_presence_subscribe)},
  };
  // Subscriptions end before the holds are released, because a subscriber also keeps a connection
  // in use. The order lets the connection be seen without this client's readers once its hold is
  // gone.
  room.on_conn_end = [ctx](const ConnWriterRef& w, const ConnTracks& t) {
    nethost::NetHost* net = ctx->net.get();
    // Without a host the handlers could not have subscribed or held anything, so there is nothing
    // to undo.
    if (net == nullptr) return;
    for (std::uint64_t id : t.streams) net->unsubscribe_stream(id, w);
    if (t.presence) net->unsubscribe_presence(w);
    // The connections it dialled or opened streams on may now go unused.
    net->release_conns(w.get());
  };
  return room;
}

}  // namespace kiv::net_cmd
