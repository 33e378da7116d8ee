// Subnet registry records: the node instances known in one subnet, with their status and a few optional
// details, and a table of node labels. One registry is one JSON document; the file that holds it is read
// and written by the pairing host (daemon/pairhost/registryhost).
//
// Reading follows the strict JSON rules of the record layer: known members by exact name, a member given
// twice is refused, a record may also be given as an array of its members in field order. Other members
// are skipped, so a rewrite writes the known members only.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace kiv::registry {

enum class Status { Active, Dormant, Suspended, Offline };

// "Active", "Dormant", "Suspended", "Offline".
std::string_view status_name(Status status);

struct Instance {
  std::string node;
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;  // written only when not empty
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // The keys of `by_id`, ascending.
  std::vector<std::string> keys() const;
  // That key's list; empty when the key is absent.
  std::vector<Instance> instances_of(std::string_view key) const;

  bool operator==(const SubnetRegistry&) const = default;
};

// What a joining machine tells about itself.
struct JoinerIntro {
  std::string label;
  std::string machine_id;

  bool operator==(const JoinerIntro&) const = default;
};

// Parses and reads a registry document. Errors: syntax errors and the record texts ("invalid type: ...,
// expected struct Instance", "duplicate field `node`", "unknown variant `active`, expected one of ...").
[[nodiscard]] tl::expected<SubnetRegistry, json::Error> read_registry(std::string_view text);
// The pretty form: two-blank indentation, one member per line, no final line break. Errors: a text that
// is not UTF-8.
[[nodiscard]] tl::expected<std::string, json::Error> render_registry(const SubnetRegistry& registry);

// The nodes, other than `new_node`, registered with the intro's label and machine id (both present and
// equal), in key order then list order, each once.
std::vector<std::string> find_rekeyed_instances(const SubnetRegistry& registry, const JoinerIntro& intro,
                                                std::string_view new_node);

}  // namespace kiv::registry

namespace kiv::json {

template <>
struct Codec<registry::Status> {
  static tl::expected<registry::Status, Error> read(const Value& v, const Ctx& ctx);
  static Value write(registry::Status s);
};
template <>
struct Codec<registry::Instance> {
  static tl::expected<registry::Instance, Error> read(const Value& v, const Ctx& ctx);
  static Value write(const registry::Instance& x);
};
template <>
struct Codec<registry::NodeLabel> {
  static tl::expected<registry::NodeLabel, Error> read(const Value& v, const Ctx& ctx);
  static Value write(const registry::NodeLabel& x);
};
template <>
struct Codec<registry::SubnetRegistry> {
  static tl::expected<registry::SubnetRegistry, Error> read(const Value& v, const Ctx& ctx);
  static Value write(const registry::SubnetRegistry& x);
};

}  // namespace kiv::json
