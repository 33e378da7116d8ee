/*
 * Converts registry records to and from JSON and searches them for instances. Instance, NodeLabel
 * and SubnetRegistry each have a schema listing their fields, and their Codec specializations at
 * the end only delegate to it; Status is coded by hand as one of a fixed set of names.
 * read_registry and render_registry enter through the codec of SubnetRegistry, which leads on to
 * the codecs of the records it holds. The lookups work on the decoded values and leave the
 * registry unchanged.
 */
#include "net/registry.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::registry {

namespace {

// The order must match the enumerators of Status, because both directions use the position:
// Suspended has the value 2 and is written as entry 2. Reordering one without the other would
// silently change the meaning of stored documents.
constexpr std::array<std::string_view, 4> STATUS_NAMES = {"Active", "Dormant", "Suspended", "Offline"};

// A field of a list that is left out when empty and reads as empty when missing.
template <class T>
json::Field<T> list_omit_empty(std::string_view name, std::vector<std::string> T::*member) {
  // Reading stays as json::def sets it up; only the writer is replaced, so that an empty list
  // leaves no member behind.
  auto f = json::def(name, member);
  // The writer lives on inside the schema after this call returns, so it captures an owned copy of
  // the name instead of the view.
  std::string key(name);
  f.write = [member, key](const T& x, json::Value& obj) {
    if (!(x.*member).empty()) obj[key] = json::Codec<std::vector<std::string>>::write(x.*member);
  };
  return f;
}

const json::Schema<Instance>& instance_schema() {
  // Built on the first call and shared afterwards; the language makes this initialisation safe
  // across threads. The order of the fields is part of the format, since a record may also be
  // given as an array in field order, so moving a line changes how such arrays are read.
  static const json::Schema<Instance> s{"Instance",
                                        {
                                            json::req("node", &Instance::node),
                                            json::req("status", &Instance::status),
                                            json::req("epoch", &Instance::epoch),
                                            json::opt_omit("resources", &Instance::resources),
                                            json::opt_omit("last_active_ms", &Instance::last_active_ms),
                                            list_omit_empty("shell_adapters", &Instance::shell_adapters),
                                            json::opt_omit("node_label", &Instance::node_label),
                                            json::opt_omit("machine_id", &Instance::machine_id),
                                            json::opt_omit("endpoint_type", &Instance::endpoint_type),
                                        }};
  return s;
}

const json::Schema<NodeLabel>& node_label_schema() {
  static const json::Schema<NodeLabel> s{"NodeLabel",
                                         {
                                             json::req("label", &NodeLabel::label),
                                             json::req("epoch", &NodeLabel::epoch),
                                         }};
  return s;
}

const json::Schema<SubnetRegistry>& registry_schema() {
  // Neither table has to be present: a missing one reads as an empty map.
  static const json::Schema<SubnetRegistry> s{"SubnetRegistry",
                                              {
                                                  json::def("by_id", &SubnetRegistry::by_id),
                                                  json::def("node_labels", &SubnetRegistry::node_labels),
                                              }};
  return s;
}

}  // namespace

std::string_view status_name(Status status) {
  // The index is not checked, so status must be one of the declared enumerators. The view points
  // at constant text and stays valid for the whole run.
  return STATUS_NAMES[static_cast<std::size_t>(status)];
}

std::vector<std::string> SubnetRegistry::keys() const {
  std::vector<std::string> out;
  out.reserve(by_id.size());
  for (const auto& [k, _] : by_id) out.push_back(k);
  return out;
}

std::vector<Instance> SubnetRegistry::instances_of(std::string_view key) const {
  // The map's default ordering compares std::string only, hence the temporary key.
  auto it = by_id.find(std::string(key));
  // The caller gets a copy, so changing it does not touch the registry. An absent key and a key
  // with an empty list give the same result.
  return it == by_id.end() ? std::vector<Instance>{} : it->second;
}

tl::expected<SubnetRegistry, json::Error> read_registry(std::string_view text) {
  return json::decode_text<SubnetRegistry>(text);
}

tl::expected<std::string, json::Error> render_registry(const SubnetRegistry& registry) {
  // An encoding error returns from here, so only a complete value is printed.
  KIV_TRY(const auto v, json::encode(registry));
  return json::dump_indented(v);
}

std::vector<std::string> find_rekeyed_instances(const SubnetRegistry& registry, const JoinerIntro& intro,
                                                std::string_view new_node) {
  // A vector with a linear search keeps the order of first sight, which a set would lose. If one
  // key lists n1 and n2 and the next lists n1 again, the result is n1, n2. Status and epoch play
  // no part, so Offline instances are found too.
  std::vector<std::string> out;
  for (const auto& [key, list] : registry.by_id) {
    for (const auto& inst : list) {
      if (inst.node == new_node) continue;
      // A missing label or machine id is no match, even when the intro's own text is empty.
      if (!inst.node_label || *inst.node_label != intro.label) continue;
      if (!inst.machine_id || *inst.machine_id != intro.machine_id) continue;
      if (std::find(out.begin(), out.end(), inst.node) == out.end()) out.push_back(inst.node);
    }
  }
  return out;
}

}  // namespace kiv::registry

namespace kiv::json {

tl::expected<registry::Status, Error> Codec<registry::Status>::read(const Value& v, const Ctx&) {
  // The type must be settled first, because get_ref below asks for the value as a string.
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  // The comparison is exact, including case: "Dormant" matches at index 1 and becomes Status 1,
  // while "dormant" falls through to the error, which carries the accepted names.
  for (std::size_t i = 0; i < registry::STATUS_NAMES.size(); ++i)
    if (s == registry::STATUS_NAMES[i]) return static_cast<registry::Status>(i);
  return tl::make_unexpected(unknown_variant(
      s, std::vector<std::string_view>(registry::STATUS_NAMES.begin(), registry::STATUS_NAMES.end())));
}

Value Codec<registry::Status>::write(registry::Status s) {
  // Uses the same table as read, so a written status reads back as the same value.
  return Value(std::string(registry::status_name(s)));
}

tl::expected<registry::Instance, Error> Codec<registry::Instance>::read(const Value& v, const Ctx& ctx) {
  return registry::instance_schema().read(v, ctx);
}
Value Codec<registry::Instance>::write(const registry::Instance& x) {
  return registry::instance_schema().write(x);
}

tl::expected<registry::NodeLabel, Error> Codec<registry::NodeLabel>::read(const Value& v, const Ctx& ctx) {
  return registry::node_label_schema().read(v, ctx);
}
Value Codec<registry::NodeLabel>::write(const registry::NodeLabel& x) {
  return registry::node_label_schema().write(x);
}

tl::expected<registry::SubnetRegistry, Error> Codec<registry::SubnetRegistry>::read(const Value& v,
                                                                                    const Ctx& ctx) {
  return registry::registry_schema().read(v, ctx);
}
Value Codec<registry::SubnetRegistry>::write(const registry::SubnetRegistry& x) {
  return registry::registry_schema().write(x);
}

}  // namespace kiv::json
