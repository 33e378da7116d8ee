// How a client asks to attach to a session (`AttachIntent`) and how the attach came out
// (`SubscribeOutcome`), with their JSON forms.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace kiv::attach {

// The `intent` of a "subscribe" request; JSON "viewer", "control" (the default), "take".
enum class AttachIntent { Viewer, Control, Take };

std::string_view intent_text(AttachIntent i);

// The result of an attach. On the wire it is the member `role` ("controller", "viewer",
// "busy_controlled", "took_control") and, for BusyControlled only, the member `by`.
struct SubscribeOutcome {
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // BusyControlled only: the holder's `by` label, or "viewer cap reached"

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }

  bool operator==(const SubscribeOutcome& o) const {
    return kind == o.kind && (kind != Kind::BusyControlled || by == o.by);
  }
};

std::string_view role_text(SubscribeOutcome::Kind k);

// Adds `role` (and `by`) to `obj`, after whatever it holds already.
void write_outcome(const SubscribeOutcome& o, json::Value& obj);

// Reads the outcome from the members of `obj`, skipping `skip` (the member that is not the outcome's).
// Errors: "missing field `role`", "unknown variant `x`, expected one of `controller`, `viewer`,
// `busy_controlled`, `took_control`", "invalid value: integer `9`, expected variant index 0 <= i < 4",
// "invalid type: ..., expected variant identifier", "missing field `by`", and the string type error of
// `by`.
[[nodiscard]] tl::expected<SubscribeOutcome, json::Error> read_outcome(const json::Value& obj,
                                                                       std::string_view skip);

}  // namespace kiv::attach

namespace kiv::json {
// A string, or an object of one member whose value is null; "string or map" otherwise.
template <>
struct Codec<attach::AttachIntent> {
  static tl::expected<attach::AttachIntent, Error> read(const Value& v, const Ctx& ctx);
  static Value write(attach::AttachIntent i) { return Value(std::string(attach::intent_text(i))); }
};
}  // namespace kiv::json
