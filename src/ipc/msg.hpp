// The IPC message catalogue: the payload records of every request, reply and event kind, the envelope
// builders, and the base64 of every `data_b64` field.
//
// Reading a payload: `json::decode<Rec>(envelope.payload)` gives the record or a json::Error whose text
// the broker puts after "bad <kind> payload: " and the brain client passes on. Members with other names
// are skipped, absent defaulted fields take the member initializers below, and every record but
// SubscribedReply also reads the positional (array) form. Writing: `json::encode(rec)`; the builders
// below stop the thread with "<Type> serializes: ..." when a record cannot be converted.
//
// Fields marked "left out when none" are not written when empty; every other optional is written as
// null.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/attach.hpp"
#include "ipc/frame.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace kiv::msg {

using attach::AttachIntent;
using attach::SubscribeOutcome;
using base64::b64_decode;
using base64::b64_encode;
using base64::B64Error;
using base64::Bytes;
using frame::Envelope;
using frame::ErrorEvent;

// ---- Requests ----

struct KillReq {
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
  static const json::Schema<KillReq>& json_schema();
};

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool ack = true;
  bool operator==(const InputReq&) const = default;
  static const json::Schema<InputReq>& json_schema();
};

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // names in byte order
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
  static const json::Schema<SpawnReq>& json_schema();
};

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
  static const json::Schema<ResizeReq>& json_schema();
};

// Written by the brain client: `op_id` left out when none.
struct NetDialReq {
  json::Value addr;  // any value, null included
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetDialReq& o) const { return json::equal(addr, o.addr) && op_id == o.op_id; }
  static const json::Schema<NetDialReq>& json_schema();
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;  // null counts as absent
  bool operator==(const PairJoinReq& o) const {
    return subnet == o.subnet && code == o.code &&
           responder_addr.has_value() == o.responder_addr.has_value() &&
           (!responder_addr || json::equal(*responder_addr, *o.responder_addr));
  }
  static const json::Schema<PairJoinReq>& json_schema();
};

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
  static const json::Schema<SubscribeReq>& json_schema();
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
  static const json::Schema<UnsubscribeReq>& json_schema();
};

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
  static const json::Schema<EndpointInputReq>& json_schema();
};

// Written by the brain client: `op_id` left out when none.
struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
  static const json::Schema<NetStreamOpenReq>& json_schema();
};

// Written by the brain client: `op_id` left out when none, `finish` always written.
struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
  static const json::Schema<NetStreamSendReq>& json_schema();
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
  static const json::Schema<NetStreamSubscribeReq>& json_schema();
};

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
  static const json::Schema<NetPresenceSubscribeReq>& json_schema();
};

// ---- Replies ----

struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;  // written as null when none
  bool operator==(const Spawned&) const = default;
  static const json::Schema<Spawned>& json_schema();
};

// One flat object: session_id, role, and for BusyControlled by. No positional form.
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null when none
  bool operator==(const SessionInfo&) const = default;
  static const json::Schema<SessionInfo>& json_schema();
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
  static const json::Schema<SessionsReply>& json_schema();
};

// Only ever written.
struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
  static const json::Schema<BrainRestarted>& json_schema();
};

// Only ever written.
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
  static const json::Schema<EndpointInjected>& json_schema();
};

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;  // left out when none
  json::Value addr;                        // EndpointAddr or null
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply& o) const {
    return enabled == o.enabled && node_id_hex == o.node_id_hex && json::equal(addr, o.addr) &&
           conn_count == o.conn_count;
  }
  static const json::Schema<NetStatusReply>& json_schema();
};

struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;  // left out when none
  bool applied_now = false;
  json::Value remote_addr;  // EndpointAddr or null
  bool operator==(const NetDialed& o) const {
    return conn_id == o.conn_id && remote_id_hex == o.remote_id_hex && op_id == o.op_id &&
           applied_now == o.applied_now && json::equal(remote_addr, o.remote_addr);
  }
  static const json::Schema<NetDialed>& json_schema();
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;  // left out when none
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
  static const json::Schema<NetStreamOpened>& json_schema();
};

struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
  static const json::Schema<NetSent>& json_schema();
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
  static const json::Schema<NetStreamInfo>& json_schema();
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  std::optional<bool> truncated;  // true when older records were left out; left out otherwise
  bool operator==(const NetStreamsReply&) const = default;
  static const json::Schema<NetStreamsReply>& json_schema();
};

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;              // JSON "class"; left out when none
  std::optional<std::uint64_t> retry_after_secs;  // left out when none
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
  static const json::Schema<PairJoinReply>& json_schema();
};

// ---- Events ----

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
  static const json::Schema<OutputEvent>& json_schema();
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // written as null when none
  bool operator==(const ExitEvent&) const = default;
  static const json::Schema<ExitEvent>& json_schema();
};

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
  static const json::Schema<SizeEvent>& json_schema();
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
  static const json::Schema<DisplacedEvent>& json_schema();
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
  static const json::Schema<ViewerEvictedEvent>& json_schema();
};

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
  static const json::Schema<AppliedEvent>& json_schema();
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
  static const json::Schema<NetStreamData>& json_schema();
};

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
  static const json::Schema<NetStreamEof>& json_schema();
};

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" / "disconnected"; any text is read
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  NetPresenceEvent clone() const { return *this; }
  bool operator==(const NetPresenceEvent&) const = default;
  static const json::Schema<NetPresenceEvent>& json_schema();
};

// ---- Envelope builders ----
// Each builds its record, converts it (stopping with "<Type> serializes: ..." on failure) and gives
// Envelope::make of its kind.

Envelope output_envelope(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> chunk);
Envelope size_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope displaced_envelope(std::uint64_t session_id, std::string by);
Envelope viewer_evicted_envelope(std::uint64_t session_id);
Envelope applied_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> chunk);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq);

// The frame body of a "net-stream-send" request, written as text with the base64 of `data` put straight
// into it: the bytes of Envelope::make("net-stream-send", encode(NetStreamSendReq{...})).to_json().
// The same for the "net-stream-data" event: the bytes of net_stream_data_envelope(...).to_json().
std::string net_stream_data_text(std::uint64_t stream_id, std::uint64_t seq,
                                 std::span<const std::uint8_t> chunk);
// The same text written over `out`, whose room is kept for the next chunk.
void write_net_stream_data_text(std::string& out, std::uint64_t stream_id, std::uint64_t seq,
                                std::span<const std::uint8_t> chunk);
// The body of the "output" event of one chunk: the bytes of output_envelope(...).to_json().
std::string output_frame_text(std::uint64_t session_id, std::uint64_t seq,
                              std::span<const std::uint8_t> chunk);
std::string net_stream_send_text(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                 std::optional<std::uint64_t> op_id, bool finish);
Envelope net_presence_envelope(const NetPresenceEvent& ev);

Envelope net_dialed_envelope(std::uint64_t conn_id, std::string remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now, json::Value remote_addr);
Envelope subscribed_envelope(std::uint64_t session_id, SubscribeOutcome outcome);
Envelope endpoint_injected_envelope(std::string endpoint, bool delivered);

// json::decode<T>(payload) for a record with a `data_b64` member, without copying a large text: when the
// payload is an object whose `data_b64` is a string, the record gets an empty text there and `data`
// points at the payload's own (which must outlive its use); otherwise `data` is null and the record holds
// the text. Results and errors are decode's.
template <class T>
tl::expected<T, json::Error> decode_sharing_data(const json::Value& payload, const std::string*& data) {
  data = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("data_b64");
    if (it != payload.end() && it->is_string()) {
      // Any string reads alike there, so leaving it empty changes no result and no error.
      json::Value rest = json::Value::object();
      for (auto m = payload.begin(); m != payload.end(); ++m)
        rest[m.key()] = m == it ? json::Value(std::string()) : m.value();
      auto r = json::decode<T>(rest);
      if (r) data = &it->get_ref<const std::string&>();
      return r;
    }
  }
  return json::decode<T>(payload);
}

// Converts `rec` and wraps it as `kind`; stops with "<type_name> serializes: ..." on failure. For the
// kinds without a builder of their own ("spawned", "exit", "sessions-reply", ...).
template <class T>
Envelope envelope_of(std::string_view kind, const T& rec, std::string_view type_name) {
  return Envelope::make(kind, json::encode_or_die(rec, type_name));
}

}  // namespace kiv::msg

namespace kiv::json {
// Flattened: session_id then the outcome's members; objects only ("struct SubscribedReply").
template <>
struct Codec<msg::SubscribedReply> {
  static tl::expected<msg::SubscribedReply, Error> read(const Value& v, const Ctx& ctx);
  static Value write(const msg::SubscribedReply& r);
};
}  // namespace kiv::json
