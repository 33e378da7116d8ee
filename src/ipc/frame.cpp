/*
 * Converts envelopes between struct, JSON text and JSON value, and holds the hello check and the
 * error events. An incoming envelope is checked against a schema, which fills in protocol_version
 * and kind, and only then is its payload moved out of the parsed tree. Outgoing text takes a
 * different route: it is appended piece by piece to a string, with no tree built for the envelope.
 * The payload is carried through without being interpreted.
 */
#include "ipc/frame.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kiv::frame {

namespace {

// The payload member is read by hand (moved, not copied, out of the parsed text); the schema only
// checks the two other members and that nothing is repeated.
const json::Schema<Envelope>& envelope_schema() {
  static const json::Schema<Envelope> s = [] {
    json::Field<Envelope> payload;
    payload.name = "payload";
    payload.presence = json::Presence::defaulted;
    // Reading does nothing here, so an envelope straight from the schema has a null payload until
    // take_payload runs.
    payload.read = [](const json::Value&, const json::Ctx&, Envelope&) -> std::optional<json::Error> {
      return std::nullopt;
    };
    payload.write = [](const Envelope& e, json::Value& obj) { obj["payload"] = e.payload; };
    // The member order is also the order of the positional form; take_payload counts on payload
    // being third.
    return json::Schema<Envelope>{"Envelope",
                                  {json::req("protocol_version", &Envelope::protocol_version),
                                   json::req("kind", &Envelope::kind), std::move(payload)}};
  }();
  return s;
}

// Moves the payload of a checked envelope value into `env`.
void take_payload(json::Value& root, Envelope& env) {
  // The payload is moved out of `root`, so the caller must own the tree and be done with it.
  // Without a payload member, or with fewer than three positions, the envelope keeps its null.
  if (root.is_object()) {
    auto it = root.find("payload");
    if (it != root.end()) env.payload = std::move(*it);
  } else if (root.size() >= 3) {
    env.payload = std::move(root[2]);
  }
}

tl::expected<Envelope, json::Error> finish(json::Value root, const json::Ctx& ctx) {
  auto env = envelope_schema().read(root, ctx);
  // A failed check leaves the tree alone and returns the schema's error.
  if (env) take_payload(root, *env);
  return env;
}

}  // namespace

std::string_view role_wire(Role r) {
  return r == Role::Broker ? "broker" : "brain";
}
std::string_view role_name(Role r) {
  return r == Role::Broker ? "Broker" : "Brain";
}

Envelope Envelope::make(std::string_view kind, json::Value payload) {
  Envelope e;
  e.protocol_version = PROTOCOL_VERSION;
  e.kind = std::string(kind);
  e.payload = std::move(payload);
  return e;
}

tl::expected<std::string, json::Error> Envelope::to_json() const {
  std::string out;
  // Part of the text may already be in `out` on failure; it is dropped with the local string.
  if (auto e = append_json(out)) return tl::make_unexpected(std::move(*e));
  return out;
}

std::optional<json::Error> Envelope::append_json(std::string& out) const {
  return append_envelope_json(kind, payload, out, protocol_version);
}

std::optional<json::Error> append_envelope_json(std::string_view kind, const json::Value& payload,
                                                std::string& out, std::uint32_t protocol_version) {
  // Room for the strings of a flat payload is made up front.
  std::size_t room = kind.size() + 64;
  // An estimate, where too little costs only a regrowth. The 24 per member fits a 20-digit number
  // with its quotes, colon and comma. Kind "size" with session_id, rows and cols comes to 4 + 64 +
  // 34 + 28 + 28 = 158.
  if (payload.is_object()) {
    for (const auto& m : payload.items()) {
      room += m.key().size() + 24;
      if (m.value().is_string()) room += m.value().get_ref<const std::string&>().size();
    }
  }
  // reserve takes a total, so the text already in `out` is counted in.
  out.reserve(out.size() + room);
  fmt::format_to(std::back_inserter(out), "{{\"protocol_version\":{},\"kind\":", protocol_version);
  // The kind goes through the JSON string writer because it may be any text; the fixed parts
  // around it are written as they stand.
  if (auto e = json::append_compact_string(kind, out)) return e;
  out += ",\"payload\":";
  if (auto e = json::append_compact(payload, out)) return e;
  out += '}';
  return std::nullopt;
}

json::Value Envelope::to_value() const {
  return envelope_schema().write(*this);
}

tl::expected<Envelope, json::Error> Envelope::from_json(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  // Check first (repeats are known only while the document is intact), then move the payload out.
  auto env = envelope_schema().read(doc->value(), json::Ctx{&*doc});
  if (!env) return env;
  // This empties the document, so nothing after it may consult `doc`.
  json::Value root = std::move(*doc).take();
  take_payload(root, *env);
  return env;
}

tl::expected<Envelope, json::Error> Envelope::from_value(json::Value v) {
  return finish(std::move(v), json::Ctx{});
}

std::string HandshakeError::to_string() const {
  // Each kind fills only its own fields; the others hold defaults and are not shown.
  if (kind == Kind::IncompatibleVersion)
    return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
  return fmt::format("expected peer role {}, got {}", role_name(expected), role_name(got));
}

const json::Schema<Hello>& Hello::json_schema() {
  static const json::Schema<Hello> s{
      "Hello", {json::req("protocol_version", &Hello::protocol_version), json::req("role", &Hello::role)}};
  return s;
}

tl::expected<void, HandshakeError> Hello::validate(Role expected) const {
  // Only a lower bound: 0 is refused, while 2 passes. A peer that fails both tests is told about
  // its version.
  if (protocol_version < MIN_SUPPORTED_VERSION)
    return tl::make_unexpected(HandshakeError::incompatible_version(protocol_version));
  if (role != expected) return tl::make_unexpected(HandshakeError::unexpected_role(expected, role));
  return {};
}

const json::Schema<ErrorEvent>& ErrorEvent::json_schema() {
  static const json::Schema<ErrorEvent> s{
      "ErrorEvent",
      {json::req("message", &ErrorEvent::message), json::opt_omit("stream_id", &ErrorEvent::stream_id)}};
  return s;
}

Envelope error_envelope(std::string message) {
  // No stream id, which marks the error as not ending a net stream.
  return Envelope::make("error",
                        json::encode_or_die(ErrorEvent{std::move(message), std::nullopt}, "ErrorEvent"));
}

Envelope stream_error_envelope(std::uint64_t stream_id, std::string message) {
  return Envelope::make("error",
                        json::encode_or_die(ErrorEvent{std::move(message), stream_id}, "ErrorEvent"));
}

}  // namespace kiv::frame

namespace kiv::json {

tl::expected<frame::Role, Error> Codec<frame::Role>::read(const Value& v, const Ctx&) {
  // The index follows this list, with 0 for broker. The texts must match those of role_wire, which
  // does the writing.
  auto i = read_unit_enum(v, {"broker", "brain"});
  if (!i) return tl::make_unexpected(std::move(i.error()));
  return *i == 0 ? frame::Role::Broker : frame::Role::Brain;
}

}  // namespace kiv::json
