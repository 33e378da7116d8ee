/*
 * Turns the attach enums into their wire texts and back, using the enum value as an index into a
 * table of names. An outcome is written flat into an object the caller has already started and
 * read back from the same flat object; the first problem found is returned as a JSON error. The
 * intent takes the shorter way through its Codec at the end.
 */
#include "ipc/attach.hpp"

namespace kiv::attach {

namespace {
// Entries follow the order of AttachIntent, because the enum value is the index and an index read
// back is cast to the enum.
const std::vector<std::string_view> INTENTS{"viewer", "control", "take"};
// Same contract with SubscribeOutcome::Kind. The "4" in the index error text below is written by
// hand and goes with this table's size.
const std::vector<std::string_view> ROLES{"controller", "viewer", "busy_controlled", "took_control"};
}  // namespace

std::string_view intent_text(AttachIntent i) {
  return INTENTS[static_cast<std::size_t>(i)];
}

std::string_view role_text(SubscribeOutcome::Kind k) {
  return ROLES[static_cast<std::size_t>(k)];
}

void write_outcome(const SubscribeOutcome& o, json::Value& obj) {
  obj["role"] = std::string(role_text(o.kind));
  if (o.kind == SubscribeOutcome::Kind::BusyControlled) obj["by"] = o.by;
}

tl::expected<SubscribeOutcome, json::Error> read_outcome(const json::Value& obj, std::string_view skip) {
  auto role = obj.find("role");
  // `skip` names a member that belongs to the caller, so it counts as absent even if `obj` has it.
  if (skip == "role" || role == obj.end()) return tl::make_unexpected(json::missing_field("role"));
  std::size_t index = 0;
  const json::Value& r = *role;
  if (r.is_string()) {
    const auto& s = r.get_ref<const std::string&>();
    index = ROLES.size();
    for (std::size_t i = 0; i < ROLES.size(); ++i)
      if (ROLES[i] == s) index = i;
    if (index == ROLES.size()) return tl::make_unexpected(json::unknown_variant(s, ROLES));
  } else if (r.is_number_integer()) {
    // A value held as unsigned is not read as signed, so a huge one is not taken for a negative.
    // Index 3 passes; 4 and -1 are refused.
    bool negative = !r.is_number_unsigned() && r.get<std::int64_t>() < 0;
    if (negative || r.get<std::uint64_t>() >= ROLES.size())
      return tl::make_unexpected(json::invalid_value(json::describe(r), "variant index 0 <= i < 4"));
    index = r.get<std::size_t>();
  } else {
    return tl::make_unexpected(json::invalid_type(r, "variant identifier"));
  }
  SubscribeOutcome out;
  out.kind = static_cast<SubscribeOutcome::Kind>(index);
  if (out.kind == SubscribeOutcome::Kind::BusyControlled) {
    // With another role a `by` member is ignored, as operator== ignores it too.
    auto by = obj.find("by");
    if (skip == "by" || by == obj.end()) return tl::make_unexpected(json::missing_field("by"));
    KIV_TRY(out.by, json::Codec<std::string>::read(*by, json::Ctx{}));
  }
  return out;
}

}  // namespace kiv::attach

namespace kiv::json {

tl::expected<attach::AttachIntent, Error> Codec<attach::AttachIntent>::read(const Value& v, const Ctx&) {
  KIV_TRY(const auto i, read_unit_enum(v, attach::INTENTS));
  return static_cast<attach::AttachIntent>(i);
}

}  // namespace kiv::json
