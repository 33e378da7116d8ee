// The IPC message envelope, the hello record and its check, and the "error" answer record.
//
// Every frame body is one `Envelope` written as compact JSON with its members in the order
// protocol_version, kind, payload. On reading, a member the envelope repeats is refused, while the
// payload is kept as a JSON value (a member repeated inside it keeps its last value) and read into its
// record later by whoever knows the kind.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace kiv::frame {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;       // sent in every envelope and hello
inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;  // lowest hello version accepted
inline constexpr std::size_t MAX_FRAME_LEN = 16777216;     // largest legal frame body, in bytes

// The peer role of the IPC: on the wire "broker" / "brain", in messages "Broker" / "Brain".
enum class Role { Broker, Brain };

std::string_view role_wire(Role r);  // "broker", "brain"
std::string_view role_name(Role r);  // "Broker", "Brain"

// One IPC message.
struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  json::Value payload;  // null for kinds without a record

  // Envelope::new: protocol version 1, the kind copied, the payload moved in.
  static Envelope make(std::string_view kind, json::Value payload);
  // Deep copy (kind and payload), for sending one event to many receivers.
  Envelope clone() const { return *this; }

  // Compact JSON text: {"protocol_version":1,"kind":"...","payload":...}. Fails only when a text in
  // the envelope is not valid UTF-8.
  [[nodiscard]] tl::expected<std::string, json::Error> to_json() const;
  // Appends the same text to `out`; on failure `out` is left holding part of it.
  [[nodiscard]] std::optional<json::Error> append_json(std::string& out) const;
  // The JSON value of the envelope (members in field order).
  json::Value to_value() const;

  // Reads one envelope from a frame body: an object (other members ignored, a repeated member refused)
  // or the positional form [protocol_version, kind, payload]. `protocol_version` (u32) and `kind`
  // (string) are required; an absent payload is null. Errors are the JSON layer's texts.
  [[nodiscard]] static tl::expected<Envelope, json::Error> from_json(std::string_view text);
  // Same rules from a JSON value (no repeats to detect there).
  [[nodiscard]] static tl::expected<Envelope, json::Error> from_value(json::Value v);

  bool operator==(const Envelope& o) const {
    return protocol_version == o.protocol_version && kind == o.kind && json::equal(payload, o.payload);
  }
};

// Appends the text Envelope::append_json writes for an envelope of `kind` carrying `payload`, without
// making the envelope (so without copying the payload). On failure `out` is left holding part of it.
[[nodiscard]] std::optional<json::Error> append_envelope_json(
    std::string_view kind, const json::Value& payload, std::string& out,
    std::uint32_t protocol_version = PROTOCOL_VERSION);

// A failed hello check. Display texts:
//   IncompatibleVersion: "peer protocol version {peer} below minimum supported {min_supported}"
//   UnexpectedRole:      "expected peer role {expected}, got {got}" (capitalised role names)
struct HandshakeError {
  enum class Kind { IncompatibleVersion, UnexpectedRole };
  Kind kind = Kind::IncompatibleVersion;
  std::uint32_t peer = 0;
  std::uint32_t min_supported = MIN_SUPPORTED_VERSION;
  Role expected = Role::Brain;
  Role got = Role::Brain;

  static HandshakeError incompatible_version(std::uint32_t peer) {
    return HandshakeError{Kind::IncompatibleVersion, peer, MIN_SUPPORTED_VERSION, Role::Brain, Role::Brain};
  }
  static HandshakeError unexpected_role(Role expected, Role got) {
    return HandshakeError{Kind::UnexpectedRole, 0, MIN_SUPPORTED_VERSION, expected, got};
  }
  std::string to_string() const;
  bool operator==(const HandshakeError&) const = default;
};

// The payload of the "hello" envelope.
struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }  // Hello::new
  // Tests in order: version below MIN_SUPPORTED_VERSION, then a role other than `expected`.
  [[nodiscard]] tl::expected<void, HandshakeError> validate(Role expected) const;

  bool operator==(const Hello&) const = default;
  static const json::Schema<Hello>& json_schema();
};

// The payload of the "error" envelope.
struct ErrorEvent {
  std::string message;
  // The net stream the error ends, for an error a stream's subscriber gets ahead of its end; left out
  // otherwise.
  std::optional<std::uint64_t> stream_id;

  bool operator==(const ErrorEvent&) const = default;
  static const json::Schema<ErrorEvent>& json_schema();
};

// Envelope::new("error", ErrorEvent{message}); stops with "ErrorEvent serializes" if it cannot convert.
Envelope error_envelope(std::string message);
// The "error" event of a net stream whose end came with an error.
Envelope stream_error_envelope(std::uint64_t stream_id, std::string message);

}  // namespace kiv::frame

namespace kiv::json {
// "broker" / "brain"; any other text: "unknown variant `x`, expected `broker` or `brain`".
template <>
struct Codec<frame::Role> {
  static tl::expected<frame::Role, Error> read(const Value& v, const Ctx& ctx);
  static Value write(frame::Role r) { return Value(std::string(frame::role_wire(r))); }
};
}  // namespace kiv::json
