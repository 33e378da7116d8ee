// The message catalogue's payload records: the input is a payload text as a client or the broker sends
// it. Each record type reads it; what one reads must encode and read back to an equal record, and every
// `data_b64` that decodes must be the exact text its bytes encode to (only canonical base64 is read).
#include <string>

#include "check.hpp"
#include "ipc/frame.hpp"
#include "ipc/msg.hpp"

namespace {

using namespace kiv;

template <class T>
void check_record(const json::Document& doc) {
  auto rec = json::Codec<T>::read(doc.value(), json::Ctx{&doc});
  if (!rec) {
    FUZZ_CHECK(!rec.error().message.empty());
    return;
  }
  auto value = json::encode(*rec);
  if (!value) return;  // a text that is not UTF-8 is refused on writing
  auto back = json::decode<T>(*value);
  FUZZ_CHECK(back.has_value(), back.error().message);
  FUZZ_CHECK(*back == *rec, json::dump_compact(*value).value_or("?"));
  auto text = json::dump_compact(*value);
  FUZZ_CHECK(text.has_value());
  auto again = json::decode_text<T>(*text);
  FUZZ_CHECK(again.has_value() && *again == *rec, *text);
  if constexpr (requires { rec->data_b64; }) {
    if (auto bytes = base64::b64_decode(rec->data_b64)) {
      FUZZ_CHECK(base64::b64_encode(*bytes) == rec->data_b64, rec->data_b64);
    }
  }
}

template <class... T>
void check_all(const json::Document& doc) {
  (check_record<T>(doc), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = json::parse_document(fuzz::as_text(data, size));
  if (!doc) return 0;
  using namespace kiv::msg;
  check_all<frame::Hello, frame::ErrorEvent, KillReq, InputReq, SpawnReq, ResizeReq, NetDialReq, PairJoinReq,
            SubscribeReq, UnsubscribeReq, EndpointInputReq, NetStreamOpenReq, NetStreamSendReq,
            NetStreamSubscribeReq, NetPresenceSubscribeReq, Spawned, SubscribedReply, SessionInfo,
            SessionsReply, BrainRestarted, EndpointInjected, NetStatusReply, NetDialed, NetStreamOpened,
            NetSent, NetStreamInfo, NetStreamsReply, PairJoinReply, OutputEvent, ExitEvent, SizeEvent,
            DisplacedEvent, ViewerEvictedEvent, AppliedEvent, NetStreamData, NetStreamEof, NetPresenceEvent>(
      *doc);
  return 0;
}
