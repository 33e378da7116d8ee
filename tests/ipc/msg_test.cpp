/*
 * Fixes the JSON form of the IPC message records. For decoding, tables name a record, a payload
 * and the expected result; a map from names to functions picks the C++ type, decodes the payload
 * and writes it back, so defaults, omitted members and member order show up in the text. The
 * builder tests go the other way and compare complete envelopes. Further tests hold the faster
 * paths, which write text directly or avoid copying data, to the same results as the plain record
 * path.
 */
#include "ipc/msg.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace kiv::msg {
namespace {

// Decodes a payload text (read as a JSON value first, as a frame's payload is) into the named record
// and writes it back: "ok <compact JSON>", or the decode error's text.
template <class T>
std::string round_trip(const json::Value& v) {
  // The payload arrives as a parsed value, so repeated members have already been reduced to the
  // last one: two session_id members, 1 and 2, decode as 2 without an error.
  auto r = json::decode<T>(v);
  if (!r) return r.error().message;
  // Writing the record back shows what the decoder filled in, which comparing with the input would
  // not: an InputReq without op_id and ack comes back with null and true.
  return "ok " + json::dump_compact(json::encode(*r).value()).value();
}

// Turns a record's name into the matching template instance, since the type has to be known at
// compile time while the tables hold strings. The map is built on the first call and then shared.
// A record must be entered here before a table can name it.
const std::map<std::string, std::function<std::string(const json::Value&)>>& decoders() {
  static const std::map<std::string, std::function<std::string(const json::Value&)>> m{
      {"KillReq", round_trip<KillReq>},
      {"InputReq", round_trip<InputReq>},
      {"SpawnReq", round_trip<SpawnReq>},
      {"ResizeReq", round_trip<ResizeReq>},
      {"NetDialReq", round_trip<NetDialReq>},
      {"PairJoinReq", round_trip<PairJoinReq>},
      {"SubscribeReq", round_trip<SubscribeReq>},
      {"UnsubscribeReq", round_trip<UnsubscribeReq>},
      {"EndpointInputReq", round_trip<EndpointInputReq>},
      {"NetStreamOpenReq", round_trip<NetStreamOpenReq>},
      {"NetStreamSendReq", round_trip<NetStreamSendReq>},
      {"NetStreamSubscribeReq", round_trip<NetStreamSubscribeReq>},
      {"NetPresenceSubscribeReq", round_trip<NetPresenceSubscribeReq>},
      {"Spawned", round_trip<Spawned>},
      {"SubscribedReply", round_trip<SubscribedReply>},
      {"SessionInfo", round_trip<SessionInfo>},
      {"SessionsReply", round_trip<SessionsReply>},
      {"NetStatusReply", round_trip<NetStatusReply>},
      {"NetDialed", round_trip<NetDialed>},
      {"NetStreamOpened", round_trip<NetStreamOpened>},
      {"NetSent", round_trip<NetSent>},
      {"NetStreamInfo", round_trip<NetStreamInfo>},
      {"NetStreamsReply", round_trip<NetStreamsReply>},
      {"PairJoinReply", round_trip<PairJoinReply>},
      {"OutputEvent", round_trip<OutputEvent>},
      {"ExitEvent", round_trip<ExitEvent>},
      {"SizeEvent", round_trip<SizeEvent>},
      {"DisplacedEvent", round_trip<DisplacedEvent>},
      {"ViewerEvictedEvent", round_trip<ViewerEvictedEvent>},
      {"AppliedEvent", round_trip<AppliedEvent>},
      {"NetStreamData", round_trip<NetStreamData>},
      {"NetStreamEof", round_trip<NetStreamEof>},
      {"NetPresenceEvent", round_trip<NetPresenceEvent>},
  };
  return m;
}

// The want text is either "ok " and the re-encoded record or the bare error message, as round_trip
// returns them.
struct Case {
  std::string record;
  std::string payload;
  std::string want;
};

// The ASSERT returns from this function only. A payload that is not valid JSON therefore ends its
// table early, while a wrong result is noted and the next case still runs.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto v = json::parse(c.payload);
    ASSERT_TRUE(v) << c.payload;
    // An unknown record name makes at() throw, so a misspelt name fails the test instead of being
    // passed over.
    EXPECT_EQ(decoders().at(c.record)(*v), c.want) << c.record << " " << c.payload;
  }
}

// Numbers are checked against the exact field type. 18446744073709551615 is the largest u64 and
// survives unchanged; one more is parsed as floating point and fails as a wrong type, not as out
// of range. For u16, 65535 passes, while 65536 and -1 are invalid values and 24.0 is a wrong type
// although it is whole. Environment entries come back sorted by name, so B and A are written as A
// and B.
TEST(MsgRequests, DecodeAndRoundTrip) {
  // Null and a missing member are different things. In SpawnReq, args may be left out but not be
  // null, while cwd may be null. In NetDialReq, addr may be null but not be left out. In array
  // form a short array is reported with the position of the first required field it lacks: ["sh"]
  // gives length 2, not 1, because args at position 1 has a default and rows at position 2 does
  // not. An array that is too long is reported with its real length.
  run({
      {"KillReq", R"({"session_id":3,"zz":{"a":[1]}})", R"(ok {"session_id":3})"},
      {"KillReq", R"({"session_id":1,"session_id":2})", R"(ok {"session_id":2})"},
      {"KillReq", "[3]", R"(ok {"session_id":3})"},
      {"KillReq", "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {"KillReq", "[3,4]", "invalid length 2, expected fewer elements in array"},
      {"KillReq", "null", "invalid type: null, expected struct KillReq"},
      {"KillReq", R"({"session_id":18446744073709551615})", R"(ok {"session_id":18446744073709551615})"},
      {"KillReq", R"({"session_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"KillReq", R"({"session_id":"3"})", "invalid type: string \"3\", expected u64"},
      {"KillReq", R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {"InputReq", R"({"session_id":1,"data_b64":"QQ=="})",
       R"(ok {"session_id":1,"data_b64":"QQ==","op_id":null,"ack":true})"},
      {"InputReq", R"([1,"QQ==",null,false])",
       R"(ok {"session_id":1,"data_b64":"QQ==","op_id":null,"ack":false})"},
      {"InputReq", R"([1])", "invalid length 1, expected struct InputReq with 4 elements"},
      {"InputReq", R"({"session_id":1,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"},
      {"SpawnReq", R"(["sh"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {"SpawnReq", R"({"program":"sh","rows":24,"cols":80,"cwd":null})",
       R"(ok {"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"","cwd":null,"env":{},"translation_binary":null})"},
      {"SpawnReq",
       R"({"program":"sh","args":["-c","x"],"rows":65535,"cols":1,"env":{"B":"1","A":"2"},"cwd":"/"})",
       R"(ok {"program":"sh","args":["-c","x"],"rows":65535,"cols":1,"endpoint":"","cwd":"/","env":{"A":"2","B":"1"},"translation_binary":null})"},
      {"SpawnReq", R"({"program":"sh","rows":24,"cols":80,"args":null})",
       "invalid type: null, expected a sequence"},
      {"SpawnReq", R"({"program":"sh","rows":24,"cols":80,"endpoint":null})",
       "invalid type: null, expected a string"},
      {"SpawnReq", R"({"program":"sh","rows":65536,"cols":80})",
       "invalid value: integer `65536`, expected u16"},
      {"SpawnReq", R"({"program":"sh","rows":-1,"cols":80})", "invalid value: integer `-1`, expected u16"},
      {"SpawnReq", R"({"program":"sh","rows":24.0,"cols":80})",
       "invalid type: floating point `24.0`, expected u16"},
      {"SpawnReq", R"({"program":"sh","rows":1,"cols":1,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {"ResizeReq", R"({"rows":"x","session_id":true})", "invalid type: string \"x\", expected u16"},
      {"ResizeReq", R"({"rows":24})", "missing field `session_id`"},
      {"ResizeReq", R"({"session_id":1,"rows":70000,"cols":1})",
       "invalid value: integer `70000`, expected u16"},
      {"NetDialReq", R"({"addr":null})", R"(ok {"addr":null})"},
      {"NetDialReq", R"({"op_id":7,"addr":{"id":"x"}})", R"(ok {"addr":{"id":"x"},"op_id":7})"},
      {"NetDialReq", R"({"op_id":7})", "missing field `addr`"},
      {"PairJoinReq", R"({"subnet":"s","code":"c","responder_addr":null})",
       R"(ok {"subnet":"s","code":"c","responder_addr":null})"},
      {"PairJoinReq", R"(["s","c",{"a":1}])", R"(ok {"subnet":"s","code":"c","responder_addr":{"a":1}})"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0})",
       R"(ok {"session_id":1,"from_seq":0,"intent":"control","by":null})"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":{"take":null},"by":"me"})",
       R"(ok {"session_id":1,"from_seq":0,"intent":"take","by":"me"})"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {"SubscribeReq", R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {"UnsubscribeReq", "[5]", R"(ok {"session_id":5})"},
      {"EndpointInputReq", R"({"endpoint":"e"})", "missing field `data_b64`"},
      {"NetStreamOpenReq", R"({"conn_id":1,"op_id":null})", R"(ok {"conn_id":1})"},
      {"NetStreamSendReq", R"({"stream_id":1,"data_b64":"","op_id":null})",
       R"(ok {"stream_id":1,"data_b64":"","finish":false})"},
      {"NetStreamSendReq", R"([1,"",3,true])", R"(ok {"stream_id":1,"data_b64":"","op_id":3,"finish":true})"},
      {"NetStreamSendReq", R"({"stream_id":1,"data_b64":"","finish":null})",
       "invalid type: null, expected a boolean"},
      {"NetStreamSubscribeReq", "[1,2]", R"(ok {"stream_id":1,"from_seq":2})"},
      {"NetPresenceSubscribeReq", "{}", "missing field `from_seq`"},
  });
}

// Absent optional values are written in two ways, and peers see the difference. Spawned writes a
// missing pid as null, whereas NetStatusReply leaves out a missing node_id_hex but writes a
// missing addr as null. NetStreamsReply shows truncated only in the case where it is true.
// PairJoinReply drops a null class, yet writes a missing detail as an empty string.
TEST(MsgReplies, DecodeAndRoundTrip) {
  // SubscribedReply mixes session_id with the members of the outcome in one object, and it has no
  // array form, unlike the other replies tried with an array here. Its role may be an index, as 2
  // for busy_controlled, and is written back by name. Arrays may also stand for nested records:
  // [2,"e",5,"me"] inside sessions becomes a complete SessionInfo.
  run({
      {"Spawned", R"({"session_id":1})", R"(ok {"session_id":1,"pid":null})"},
      {"Spawned", R"([1,4294967295])", R"(ok {"session_id":1,"pid":4294967295})"},
      {"Spawned", R"({"session_id":1,"pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Spawned", "[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {"SubscribedReply", R"({"session_id":1,"role":"controller","by":"x"})",
       R"(ok {"session_id":1,"role":"controller"})"},
      {"SubscribedReply", R"({"by":"a","role":2,"session_id":1})",
       R"(ok {"session_id":1,"role":"busy_controlled","by":"a"})"},
      {"SubscribedReply", R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {"SubscribedReply", R"({"Session_id":1,"role":"viewer"})", "missing field `session_id`"},
      {"SubscribedReply", R"({"session_id":"1","role":"viewer"})",
       "invalid type: string \"1\", expected u64"},
      {"SubscribedReply", R"([1,"controller"])", "invalid type: sequence, expected struct SubscribedReply"},
      {"SessionInfo", R"({"session_id":1})",
       R"(ok {"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null})"},
      {"SessionInfo", R"({"session_id":1,"endpoint":null})", "invalid type: null, expected a string"},
      {"SessionsReply", "{}", R"(ok {"sessions":[]})"},
      {"SessionsReply", "[]", R"(ok {"sessions":[]})"},
      {"SessionsReply", R"({"sessions":[[2,"e",5,"me"]]})",
       R"(ok {"sessions":[{"session_id":2,"endpoint":"e","resume_seq":5,"controller_by":"me"}]})"},
      {"SessionsReply", R"({"sessions":{}})", "invalid type: map, expected a sequence"},
      {"SessionsReply", R"({"sessions":[{}]})", "missing field `session_id`"},
      {"NetStatusReply", R"({"enabled":false})", R"(ok {"enabled":false,"addr":null,"conn_count":0})"},
      {"NetStatusReply", R"({"enabled":true,"node_id_hex":"ab","addr":{"x":1},"conn_count":2})",
       R"(ok {"enabled":true,"node_id_hex":"ab","addr":{"x":1},"conn_count":2})"},
      {"NetStatusReply", "[]", "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {"NetDialed", R"({"conn_id":1,"remote_id_hex":"r"})",
       R"(ok {"conn_id":1,"remote_id_hex":"r","applied_now":false,"remote_addr":null})"},
      {"NetDialed", R"([1,"r",7,true,{"a":1}])",
       R"(ok {"conn_id":1,"remote_id_hex":"r","op_id":7,"applied_now":true,"remote_addr":{"a":1}})"},
      {"NetDialed", "[1]", "invalid length 1, expected struct NetDialed with 5 elements"},
      {"NetStreamOpened", R"({"stream_id":1,"conn_id":2,"op_id":null})",
       R"(ok {"stream_id":1,"conn_id":2,"applied_now":false})"},
      {"NetSent", R"({"stream_id":4})", "missing field `op_id`"},
      {"NetSent", "[4,9]", R"(ok {"stream_id":4,"op_id":9,"applied_now":false})"},
      {"NetSent", "[4]", "invalid length 1, expected struct NetSent with 3 elements"},
      {"NetSent", "[4,9,true,1]", "invalid length 4, expected fewer elements in array"},
      {"NetSent", "\"x\"", "invalid type: string \"x\", expected struct NetSent"},
      {"NetStreamsReply", R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r","next_seq":3}]})",
       R"(ok {"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r","next_seq":3,"finished":false,"initiated_locally":false}]})"},
      {"NetStreamsReply", R"({"streams":[],"truncated":true})", R"(ok {"streams":[],"truncated":true})"},
      {"NetStreamInfo", R"([1,2,"r"])", "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {"PairJoinReply", R"({"ok":true,"detail":"joined subnet 'home'"})",
       R"(ok {"ok":true,"detail":"joined subnet 'home'"})"},
      {"PairJoinReply", R"({"ok":false,"class":"rate-limited","retry_after_secs":5,"detail":"d"})",
       R"(ok {"ok":false,"class":"rate-limited","retry_after_secs":5,"detail":"d"})"},
      {"PairJoinReply", R"({"ok":false,"class":null})", R"(ok {"ok":false,"detail":""})"},
      {"PairJoinReply", "{}", "missing field `ok`"},
  });
}

// An event whose trailing fields have defaults accepts a shorter array: [1] is a full ExitEvent
// with a null code, and [1,2] an AppliedEvent with applied_now false. DisplacedEvent needs both of
// its fields, so [1] fails there.
TEST(MsgEvents, DecodeAndRoundTrip) {
  // The exit code is a signed 32-bit number: -2147483648 is accepted and 2147483648 is one too
  // many. The presence kind is kept as free text, so an unknown word such as "weird" passes
  // through unchanged.
  run({
      {"OutputEvent", "{}", "missing field `session_id`"},
      {"OutputEvent", R"({"data_b64":"QQ==","x":0,"seq":2,"session_id":1})",
       R"(ok {"session_id":1,"seq":2,"data_b64":"QQ=="})"},
      {"OutputEvent", "[1,2]", "invalid length 2, expected struct OutputEvent with 3 elements"},
      {"OutputEvent", R"([1,2,"",3])", "invalid length 4, expected fewer elements in array"},
      {"ExitEvent", R"({"session_id":1})", R"(ok {"session_id":1,"code":null})"},
      {"ExitEvent", "[1]", R"(ok {"session_id":1,"code":null})"},
      {"ExitEvent", "[]", "invalid length 0, expected struct ExitEvent with 2 elements"},
      {"ExitEvent", R"({"session_id":1,"code":-2147483648})", R"(ok {"session_id":1,"code":-2147483648})"},
      {"ExitEvent", R"({"session_id":1,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"SizeEvent", R"({"session_id":1,"rows":65536,"cols":1})",
       "invalid value: integer `65536`, expected u16"},
      {"DisplacedEvent", "[1]", "invalid length 1, expected struct DisplacedEvent with 2 elements"},
      {"ViewerEvictedEvent", "[]", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {"AppliedEvent", "[1,2]", R"(ok {"session_id":1,"op_id":2,"applied_now":false})"},
      {"AppliedEvent", "[1]", "invalid length 1, expected struct AppliedEvent with 3 elements"},
      {"NetStreamData", R"({"stream_id":1,"seq":-1,"data_b64":""})",
       "invalid value: integer `-1`, expected u64"},
      {"NetStreamEof", R"({"stream_id":1,"next_seq":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"NetPresenceEvent", R"({"seq":0,"kind":"weird","conn_id":1,"remote_id_hex":"r"})",
       R"(ok {"seq":0,"kind":"weird","conn_id":1,"remote_id_hex":"r"})"},
      {"NetPresenceEvent", "null", "invalid type: null, expected struct NetPresenceEvent"},
  });
}

TEST(MsgBuilders, WriteEveryFieldInOrder) {
  const std::string hi = "hi";
  // The span only points into hi, so the string must stay alive while the builders run. Its two
  // bytes encode to aGk=, three characters and one of padding.
  std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size());
  // Each expected text starts at the value of kind; the loop adds the common start and the closing
  // brace. The pairs of calls show the edge cases: empty data is written as an empty string, a
  // missing op_id is left out while 7 is written, a null remote address stays as null, and `by`
  // appears for busy_controlled but not for took_control.
  const std::pair<Envelope, std::string> cases[] = {
      {output_envelope(1, 2, chunk), R"("output","payload":{"session_id":1,"seq":2,"data_b64":"aGk="})"},
      {output_envelope(1, 0, {}), R"("output","payload":{"session_id":1,"seq":0,"data_b64":""})"},
      {size_envelope(3, 24, 80), R"("size","payload":{"session_id":3,"rows":24,"cols":80})"},
      {displaced_envelope(3, "b"), R"("displaced","payload":{"session_id":3,"by":"b"})"},
      {viewer_evicted_envelope(3), R"("viewer_evicted","payload":{"session_id":3})"},
      {applied_envelope(3, 18446744073709551615u, true),
       R"("applied","payload":{"session_id":3,"op_id":18446744073709551615,"applied_now":true})"},
      {net_stream_data_envelope(5, 6, chunk),
       R"("net-stream-data","payload":{"stream_id":5,"seq":6,"data_b64":"aGk="})"},
      {net_stream_eof_envelope(5, 0), R"("net-stream-eof","payload":{"stream_id":5,"next_seq":0})"},
      {net_presence_envelope(NetPresenceEvent{1, "connected", 2, "ab"}),
       R"("net-presence-event","payload":{"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})"},
      {net_dialed_envelope(1, "ab", std::nullopt, true, json::Value{{"id", "ab"}}),
       R"("net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":{"id":"ab"}})"},
      {net_dialed_envelope(1, "ab", 7, false, nullptr),
       R"("net-dialed","payload":{"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":false,"remote_addr":null})"},
      {subscribed_envelope(4, SubscribeOutcome::busy_controlled("viewer cap reached")),
       R"("subscribed","payload":{"session_id":4,"role":"busy_controlled","by":"viewer cap reached"})"},
      {subscribed_envelope(4, SubscribeOutcome::took_control()),
       R"("subscribed","payload":{"session_id":4,"role":"took_control"})"},
      {endpoint_injected_envelope("e", false),
       R"("endpoint-injected","payload":{"endpoint":"e","delivered":false})"},
      {envelope_of("exit", ExitEvent{1, -1}, "ExitEvent"), R"("exit","payload":{"session_id":1,"code":-1})"},
      {envelope_of("brain-restarted", BrainRestarted{false}, "BrainRestarted"),
       R"("brain-restarted","payload":{"honored":false})"},
      {envelope_of("net-status-reply", NetStatusReply{}, "NetStatusReply"),
       R"("net-status-reply","payload":{"enabled":false,"addr":null,"conn_count":0})"},
  };
  for (const auto& [env, tail] : cases) {
    EXPECT_EQ(env.to_json().value(), R"({"protocol_version":1,"kind":)" + tail + "}");
  }
}

// The direct writers build the JSON text without going through a record, so nothing but this
// comparison keeps them in step with it. A field added to a record or moved within it has to be
// changed in both places.
TEST(MsgBuilders, DirectTextsMatchTheRecordPath) {
  struct Case {
    std::uint64_t stream_id;
    std::size_t len;
    std::optional<std::uint64_t> op_id;
    bool finish;
  };
  // Lengths 0 to 3 cover the ways base64 can end: nothing, two padding characters, one, and none.
  // The lengths 65536 and 65537 leave one and two bytes over after many full groups. An op_id of 0
  // is there because it must be written, unlike a missing one, and the largest stream id tests the
  // longest number.
  const Case cases[] = {
      {1, 0, std::nullopt, false},          {2, 1, 9, true},       {3, 2, std::nullopt, true},
      {18446744073709551615u, 3, 0, false}, {5, 65536, 77, false}, {6, 65537, std::nullopt, true},
  };
  std::string reused;  // written over case after case
  for (const auto& c : cases) {
    Bytes data(c.len);
    // The cast keeps the low eight bits, and steps of 7 reach all 256 byte values in the long
    // cases. For a length of 3 the bytes are 3, 10 and 17.
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + c.len);
    // The library's writer over the record's value: the bytes the IPC has always carried.
    const auto send_rec = NetStreamSendReq{c.stream_id, b64_encode(data), c.op_id, c.finish};
    EXPECT_EQ(net_stream_send_text(c.stream_id, data, c.op_id, c.finish),
              Envelope::make("net-stream-send", json::encode(send_rec).value()).to_value().dump())
        << c.len;
    // The length doubles as the sequence number, so that number varies from case to case as well.
    const auto data_rec = NetStreamData{c.stream_id, c.len, b64_encode(data)};
    const std::string data_text = envelope_of("net-stream-data", data_rec, "NetStreamData").to_value().dump();
    EXPECT_EQ(net_stream_data_envelope(c.stream_id, c.len, data).to_json().value(), data_text) << c.len;
    EXPECT_EQ(net_stream_data_text(c.stream_id, c.len, data), data_text) << c.len;
    // Unlike the function above, this one writes into the caller's string and has to replace what
    // the previous case left there.
    write_net_stream_data_text(reused, c.stream_id, c.len, data);
    EXPECT_EQ(reused, data_text) << c.len;
  }
  // A short text over the longest leaves nothing of it behind.
  write_net_stream_data_text(reused, 1, 0, {});
  EXPECT_EQ(reused, net_stream_data_text(1, 0, {}));
}

TEST(MsgRequests, SharingTheDataTextReadsAsDecodeDoes) {
  // Good payloads come as objects in either member order and as an array; the others fail on the
  // stream id, on the data, on a missing member or on the outer type. Sharing the text must not
  // change which of these errors is reported.
  const std::string payloads[] = {
      R"({"stream_id":1,"data_b64":"aGk=","finish":true,"extra":[1]})",
      R"({"data_b64":"","stream_id":2,"op_id":3})",
      R"([4,"aGk=",null,true])",
      R"({"stream_id":"x","data_b64":"aGk="})",
      R"({"data_b64":"aGk=","stream_id":-1})",
      R"({"stream_id":1,"data_b64":5})",
      R"({"stream_id":1})",
      R"("text")",
  };
  for (const auto& p : payloads) {
    const json::Value v = json::parse(p).value();
    auto plain = json::decode<NetStreamSendReq>(v);
    // Starting from null matters: a null pointer after the call means that the record holds the
    // data itself. Otherwise the record's data_b64 is left empty and the caller must read the text
    // through the pointer.
    const std::string* text = nullptr;
    auto shared = decode_sharing_data<NetStreamSendReq>(v, text);
    ASSERT_EQ(shared.has_value(), plain.has_value()) << p;
    if (!plain) {
      EXPECT_EQ(shared.error(), plain.error()) << p;
      continue;
    }
    if (text != nullptr) {
      EXPECT_TRUE(shared->data_b64.empty()) << p;
      // Putting the shared text back lets the whole records be compared, so a difference in op_id
      // or finish would be noticed too.
      shared->data_b64 = *text;
    }
    EXPECT_EQ(*shared, *plain) << p;
  }
}

TEST(MsgBuildersDeathTest, UnconvertibleRecordStops) {
  // The builder returns an envelope and no error, so a record that cannot be written ends the
  // process. EXPECT_DEATH runs the call in a child process and matches the text against its error
  // output. GoogleTest runs suites whose names end in DeathTest ahead of the others.
  EXPECT_DEATH(displaced_envelope(1, "\xff"), "DisplacedEvent serializes: invalid UTF-8");
}

}  // namespace
}  // namespace kiv::msg
