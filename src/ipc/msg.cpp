/*
 * Defines the JSON schemas of the request, reply and event records, and builds messages that carry
 * them. Most builders fill a record and pass it to envelope_of, which gives an Envelope. Messages
 * that carry a chunk of bytes can instead be written directly as frame body text, with the base64
 * placed straight into the string; the codec then needs only to add the length prefix. Both forms
 * of a message must agree in member names and order. The subscribed reply has a codec written by
 * hand, because its outcome lies flat beside session_id.
 */
#include "ipc/msg.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kiv::msg {

using json::def;
using json::opt;
using json::opt_omit;
using json::req;
using json::Schema;

// Defines T::json_schema() for one record. `#T` makes the record's name the schema's name, and the
// variadic tail lets the member list contain commas. The schema is a local static: it is built on
// the first call, under the language's own guard against concurrent callers, and later calls
// return the same object. In the lists below the text is the wire name and the pointer is the
// field, so the two can differ, as with "class" and `class_`. Renaming a C++ field leaves the wire
// alone; changing a text does not, and the writers further down repeat some of these texts by
// hand.
#define KIV_SCHEMA(T, ...)                       \
  const Schema<T>& T::json_schema() {            \
    static const Schema<T> s{#T, {__VA_ARGS__}}; \
    return s;                                    \
  }

// Requests
KIV_SCHEMA(KillReq, req("session_id", &KillReq::session_id))
KIV_SCHEMA(InputReq, req("session_id", &InputReq::session_id), req("data_b64", &InputReq::data_b64),
           opt("op_id", &InputReq::op_id), def("ack", &InputReq::ack))
KIV_SCHEMA(SpawnReq, req("program", &SpawnReq::program), def("args", &SpawnReq::args),
           req("rows", &SpawnReq::rows), req("cols", &SpawnReq::cols), def("endpoint", &SpawnReq::endpoint),
           opt("cwd", &SpawnReq::cwd), def("env", &SpawnReq::env),
           opt("translation_binary", &SpawnReq::translation_binary))
KIV_SCHEMA(ResizeReq, req("session_id", &ResizeReq::session_id), req("rows", &ResizeReq::rows),
           req("cols", &ResizeReq::cols))
KIV_SCHEMA(NetDialReq, req("addr", &NetDialReq::addr), opt_omit("op_id", &NetDialReq::op_id))
KIV_SCHEMA(PairJoinReq, req("subnet", &PairJoinReq::subnet), req("code", &PairJoinReq::code),
           opt("responder_addr", &PairJoinReq::responder_addr))
KIV_SCHEMA(SubscribeReq, req("session_id", &SubscribeReq::session_id),
           req("from_seq", &SubscribeReq::from_seq), def("intent", &SubscribeReq::intent),
           opt("by", &SubscribeReq::by))
KIV_SCHEMA(UnsubscribeReq, req("session_id", &UnsubscribeReq::session_id))
KIV_SCHEMA(EndpointInputReq, req("endpoint", &EndpointInputReq::endpoint),
           req("data_b64", &EndpointInputReq::data_b64))
KIV_SCHEMA(NetStreamOpenReq, req("conn_id", &NetStreamOpenReq::conn_id),
           opt_omit("op_id", &NetStreamOpenReq::op_id))
KIV_SCHEMA(NetStreamSendReq, req("stream_id", &NetStreamSendReq::stream_id),
           req("data_b64", &NetStreamSendReq::data_b64), opt_omit("op_id", &NetStreamSendReq::op_id),
           def("finish", &NetStreamSendReq::finish))
KIV_SCHEMA(NetStreamSubscribeReq, req("stream_id", &NetStreamSubscribeReq::stream_id),
           req("from_seq", &NetStreamSubscribeReq::from_seq))
KIV_SCHEMA(NetPresenceSubscribeReq, req("from_seq", &NetPresenceSubscribeReq::from_seq))

// Replies
KIV_SCHEMA(Spawned, req("session_id", &Spawned::session_id), opt("pid", &Spawned::pid))
KIV_SCHEMA(SessionInfo, req("session_id", &SessionInfo::session_id), def("endpoint", &SessionInfo::endpoint),
           def("resume_seq", &SessionInfo::resume_seq), opt("controller_by", &SessionInfo::controller_by))
KIV_SCHEMA(SessionsReply, def("sessions", &SessionsReply::sessions))
KIV_SCHEMA(BrainRestarted, req("honored", &BrainRestarted::honored))
KIV_SCHEMA(EndpointInjected, req("endpoint", &EndpointInjected::endpoint),
           req("delivered", &EndpointInjected::delivered))
KIV_SCHEMA(NetStatusReply, req("enabled", &NetStatusReply::enabled),
           opt_omit("node_id_hex", &NetStatusReply::node_id_hex), def("addr", &NetStatusReply::addr),
           def("conn_count", &NetStatusReply::conn_count))
KIV_SCHEMA(NetDialed, req("conn_id", &NetDialed::conn_id), req("remote_id_hex", &NetDialed::remote_id_hex),
           opt_omit("op_id", &NetDialed::op_id), def("applied_now", &NetDialed::applied_now),
           def("remote_addr", &NetDialed::remote_addr))
KIV_SCHEMA(NetStreamOpened, req("stream_id", &NetStreamOpened::stream_id),
           req("conn_id", &NetStreamOpened::conn_id), opt_omit("op_id", &NetStreamOpened::op_id),
           def("applied_now", &NetStreamOpened::applied_now))
KIV_SCHEMA(NetSent, req("stream_id", &NetSent::stream_id), req("op_id", &NetSent::op_id),
           def("applied_now", &NetSent::applied_now))
KIV_SCHEMA(NetStreamInfo, req("stream_id", &NetStreamInfo::stream_id),
           req("conn_id", &NetStreamInfo::conn_id), req("remote_id_hex", &NetStreamInfo::remote_id_hex),
           req("next_seq", &NetStreamInfo::next_seq), def("finished", &NetStreamInfo::finished),
           def("initiated_locally", &NetStreamInfo::initiated_locally))
KIV_SCHEMA(NetStreamsReply, def("streams", &NetStreamsReply::streams),
           opt_omit("truncated", &NetStreamsReply::truncated))
KIV_SCHEMA(PairJoinReply, req("ok", &PairJoinReply::ok), opt_omit("class", &PairJoinReply::class_),
           opt_omit("retry_after_secs", &PairJoinReply::retry_after_secs),
           def("detail", &PairJoinReply::detail))

// Events
KIV_SCHEMA(OutputEvent, req("session_id", &OutputEvent::session_id), req("seq", &OutputEvent::seq),
           req("data_b64", &OutputEvent::data_b64))
KIV_SCHEMA(ExitEvent, req("session_id", &ExitEvent::session_id), opt("code", &ExitEvent::code))
KIV_SCHEMA(SizeEvent, req("session_id", &SizeEvent::session_id), req("rows", &SizeEvent::rows),
           req("cols", &SizeEvent::cols))
KIV_SCHEMA(DisplacedEvent, req("session_id", &DisplacedEvent::session_id), req("by", &DisplacedEvent::by))
KIV_SCHEMA(ViewerEvictedEvent, req("session_id", &ViewerEvictedEvent::session_id))
KIV_SCHEMA(AppliedEvent, req("session_id", &AppliedEvent::session_id), req("op_id", &AppliedEvent::op_id),
           def("applied_now", &AppliedEvent::applied_now))
KIV_SCHEMA(NetStreamData, req("stream_id", &NetStreamData::stream_id), req("seq", &NetStreamData::seq),
           req("data_b64", &NetStreamData::data_b64))
KIV_SCHEMA(NetStreamEof, req("stream_id", &NetStreamEof::stream_id), req("next_seq", &NetStreamEof::next_seq))
KIV_SCHEMA(NetPresenceEvent, req("seq", &NetPresenceEvent::seq), req("kind", &NetPresenceEvent::kind),
           req("conn_id", &NetPresenceEvent::conn_id), req("remote_id_hex", &NetPresenceEvent::remote_id_hex))

#undef KIV_SCHEMA

// Envelope builders

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> chunk) {
  // The record is filled by position, and session_id and seq have the same type, so swapping them
  // would still compile. output_frame_text writes the same event as text.
  return envelope_of("output", OutputEvent{session_id, seq, b64_encode(chunk)}, "OutputEvent");
}

Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  // Rows come before cols, also filled by position: session 7 with 24 rows and 80 columns carries
  // {"session_id":7,"rows":24,"cols":80}.
  return envelope_of("size", SizeEvent{session_id, rows, cols}, "SizeEvent");
}

Envelope displaced_envelope(std::uint64_t session_id, std::string by) {
  // `by` is taken by value and moved on, so a caller that gives up its string pays for no copy.
  return envelope_of("displaced", DisplacedEvent{session_id, std::move(by)}, "DisplacedEvent");
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return envelope_of("viewer_evicted", ViewerEvictedEvent{session_id}, "ViewerEvictedEvent");
}

Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  // Here op_id is a plain number because the applied event requires one, while in net-dialed it
  // may be missing.
  return envelope_of("applied", AppliedEvent{session_id, op_id, applied_now}, "AppliedEvent");
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> chunk) {
  // The record's members in its order, built by hand so the base64 text is moved in, not copied (and,
  // being ASCII, needs no UTF-8 check).
  json::Value payload = json::Value::object();
  // These names bypass the NetStreamData schema, so a change there has to be made here and in
  // write_chunk_event_text as well.
  payload["stream_id"] = stream_id;
  payload["seq"] = seq;
  payload["data_b64"] = b64_encode(chunk);
  return Envelope::make("net-stream-data", std::move(payload));
}

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
  return envelope_of("net-stream-eof", NetStreamEof{stream_id, next_seq}, "NetStreamEof");
}

std::string net_stream_data_text(std::uint64_t stream_id, std::uint64_t seq,
                                 std::span<const std::uint8_t> chunk) {
  std::string out;
  // For a caller with no buffer to reuse; one that sends many chunks can keep a string and call
  // the write function itself.
  write_net_stream_data_text(out, stream_id, seq, chunk);
  return out;
}

namespace {

// A chunk event's body: {"protocol_version":..,"kind":kind,"payload":{id_key:id,"seq":..,"data_b64":".."}}.
void write_chunk_event_text(std::string& out, std::string_view kind, std::string_view id_key,
                            std::uint64_t id, std::uint64_t seq, std::span<const std::uint8_t> chunk) {
  // Whatever `out` held is dropped, unlike in Envelope::append_json, which adds to it. A string
  // passed in again usually keeps its capacity, so later chunks of the same size need no new
  // allocation.
  out.clear();
  // A chunk of 3000 bytes is 4000 characters of base64, so 4128 are reserved. The 128 is an
  // allowance for the text around it; a longer wrapping would only make the string grow.
  out.reserve(base64::b64_encoded_len(chunk.size()) + 128);
  // `kind` and `id_key` go in without JSON escaping, so they must be plain names, as the literals
  // of both callers are. A doubled brace in the format prints a single one.
  fmt::format_to(
      std::back_inserter(out),
      "{{\"protocol_version\":{},\"kind\":\"{}\",\"payload\":{{\"{}\":{},\"seq\":{},\"data_b64\":\"",
      frame::PROTOCOL_VERSION, kind, id_key, id, seq);
  // Encoding at the end of `out` avoids a second string as large as the chunk's text. Base64 has
  // no character that JSON must escape, so it can stand between the quotes as it is.
  base64::b64_encode_append(chunk, out);
  // Closes the string, the payload and the envelope. Stream 5, seq 9 and the bytes "abc" end in
  // "payload":{"stream_id":5,"seq":9,"data_b64":"YWJj"}}.
  out += "\"}}";
}

}  // namespace

void write_net_stream_data_text(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                std::span<const std::uint8_t> chunk) {
  // Must read as the same message as net_stream_data_envelope.
  write_chunk_event_text(out, "net-stream-data", "stream_id", stream_id, seq, chunk);
}

std::string output_frame_text(std::uint64_t session_id, std::uint64_t seq,
                              std::span<const std::uint8_t> chunk) {
  std::string out;
  // The same layout as a stream chunk, but the id is keyed session_id. The result is the body
  // alone; write_frame_text or frame_prefix supplies the length in front.
  write_chunk_event_text(out, "output", "session_id", session_id, seq, chunk);
  return out;
}

std::string net_stream_send_text(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                 std::optional<std::uint64_t> op_id, bool finish) {
  std::string out;
  // The 160 covers the whole wrapping: with two 20-digit ids and a false finish it takes 150
  // characters.
  out.reserve(base64::b64_encoded_len(data.size()) + 160);
  // The members follow the order of the NetStreamSendReq schema, which is what the receiving side
  // reads them with.
  fmt::format_to(std::back_inserter(out),
                 "{{\"protocol_version\":{},\"kind\":\"net-stream-send\",\"payload\":{{\"stream_id\":{},"
                 "\"data_b64\":\"",
                 frame::PROTOCOL_VERSION, stream_id);
  // Empty data still leaves an empty data_b64 string in the text, since the request requires that
  // member; this is how a finish can be sent with no bytes.
  base64::b64_encode_append(data, out);
  out += '"';
  // Without an op_id the member is left out, not written as null.
  if (op_id) fmt::format_to(std::back_inserter(out), ",\"op_id\":{}", *op_id);
  // finish is written in both cases, and each text also carries the two braces that close the
  // payload and the envelope.
  out += finish ? ",\"finish\":true}}" : ",\"finish\":false}}";
  return out;
}

Envelope net_presence_envelope(const NetPresenceEvent& ev) {
  return envelope_of("net-presence-event", ev, "NetPresenceEvent");
}

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now, json::Value remote_addr) {
  // Both the id text and the address value are moved through the record. op_id stays optional up
  // to the schema, which leaves it out when unset.
  return envelope_of("net-dialed",
                     NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)},
                     "NetDialed");
}

Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome) {
  // Goes through the codec below. A busy session 7 held by "x" gives
  // {"session_id":7,"role":"busy_controlled","by":"x"}.
  return envelope_of("subscribed", SubscribedReply{session_id, std::move(outcome)}, "SubscribedReply");
}

Envelope endpoint_injected_envelope(std::string endpoint, bool delivered) {
  return envelope_of("endpoint-injected", EndpointInjected{std::move(endpoint), delivered},
                     "EndpointInjected");
}

}  // namespace kiv::msg

namespace kiv::json {

tl::expected<msg::SubscribedReply, Error> Codec<msg::SubscribedReply>::read(const Value& v, const Ctx& ctx) {
  // The members are looked up by name, so this reply has no positional form, unlike the envelope.
  if (!v.is_object()) return tl::make_unexpected(invalid_type(v, "struct SubscribedReply"));
  msg::SubscribedReply out;
  auto id = v.find("session_id");
  // Tested before the outcome, so a reply that lacks both session_id and role is reported as
  // missing session_id.
  if (id == v.end()) return tl::make_unexpected(missing_field("session_id"));
  KIV_TRY(out.session_id, Codec<std::uint64_t>::read(*id, ctx));
  // The whole object is passed on, with session_id named as the one member that is not the
  // outcome's. Other members that neither side knows are ignored.
  KIV_TRY(out.outcome, attach::read_outcome(v, "session_id"));
  return out;
}

Value Codec<msg::SubscribedReply>::write(const msg::SubscribedReply& r) {
  Value obj = Value::object();
  // Set before write_outcome adds its members, which puts session_id ahead of role and `by` on the
  // wire.
  obj["session_id"] = r.session_id;
  attach::write_outcome(r.outcome, obj);
  return obj;
}

}  // namespace kiv::json
