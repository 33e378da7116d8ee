// The subnet roster: which nodes belong to which subnet ("roster.json" in the identity directory), with
// tombstones that mark members as removed.
//
// A plain value: load it, read or change it, save it. Members and tombstones are keyed by the pair
// (pubkey_hex, subnet), compared byte for byte; lookups take the first match in list order. Operations
// take the subnet first and the node id second, the reverse of the record's field order.
//
// Loading never fails. A missing file is an empty roster; a file whose text does not decode is set aside
// ("roster.json.corrupt-<unix seconds>") before loading as empty, so a later save cannot destroy it; a file
// that exists but could not be read stays where it is, and the roster loaded from it refuses to save over it.
//
// Thread-safety: a plain value owned by its caller; nothing locks the file (the last save wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "store/atomic.hpp"

namespace kiv::roster {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // an endpoint address, kept as given
  std::string last_seen;
  std::uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
  static const json::Schema<RosterEntry>& json_schema();
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
  static const json::Schema<Tombstone>& json_schema();
};

enum class UpsertOutcome { Inserted, Replaced, Kept };

struct RosterError {
  enum class Kind { Io };
  Kind kind = Kind::Io;
  std::string text;

  std::string to_string() const { return "roster store io: " + text; }
  bool operator==(const RosterError&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  atomic::ReadGuard read_guard;  // set when the file loaded from could not be read

  // load_from(perch::roster_path()).
  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path);
  // Errors: Io with the directory creation's, the JSON writer's or write_atomic's text; Io naming the read
  // failure when `path` is the file this roster was loaded from and it could not be read.
  [[nodiscard]] tl::expected<void, RosterError> save() const;
  [[nodiscard]] tl::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  // Appends a new key; replaces an existing member only for a strictly greater lease_epoch.
  UpsertOutcome upsert_member(RosterEntry entry);
  // Appends, or replaces the existing member whatever either lease_epoch is.
  void record_member(std::string_view subnet, std::string_view pubkey_hex, std::string label,
                     std::string machine_id, std::optional<json::Value> address, std::string last_seen,
                     std::uint64_t lease_epoch);
  // The first member with the key, or null.
  const RosterEntry* find_member(std::string_view subnet, std::string_view pubkey_hex) const;
  RosterEntry* find_member(std::string_view subnet, std::string_view pubkey_hex);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // A member with no tombstone.
  bool is_active_member(std::string_view subnet, std::string_view pubkey_hex) const;
  // Appends a tombstone unless the key already has one (the first stamp stays).
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string stamp);
  // Removes every tombstone of the key; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);
  // Copies of the members and tombstones of one subnet, in stored order.
  RosterStore subset_for_subnet(std::string_view subnet) const;

  bool operator==(const RosterStore&) const = default;
  static const json::Schema<RosterStore>& json_schema();
};

}  // namespace kiv::roster
