// The subnets this node belongs to ("subnet.json" in the identity directory), each with its 20-byte seed
// (the members' shared secret) and its epoch.
//
// A plain value: load it, read or change it, save it. Records are keyed by name, byte for byte; lookups
// take the first match. The file holds secrets: it is written 0600 in a 0700 identity directory.
//
// Loading never fails. A missing file is an empty store; a file whose text does not decode is set aside
// ("subnet.json.corrupt-<unix seconds>", one diagnostic line) before loading as empty, so a later save
// cannot destroy the seeds it holds; a file that exists but could not be read stays where it is (one
// diagnostic line), and the store loaded from it refuses to save over it.
//
// Thread-safety: a plain value owned by its caller; nothing locks the file (the last save wins).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "store/atomic.hpp"

namespace kiv::subnet {

using SubnetSeed = std::array<std::uint8_t, 20>;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;  // 40 lower-case hex digits
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;  // decimal Unix seconds
  bool hide_new_endpoints = false;

  // The 20 bytes of seed_hex; none unless it is exactly 40 hex digits (either case).
  std::optional<SubnetSeed> seed() const;

  bool operator==(const SubnetRecord&) const = default;
  static const json::Schema<SubnetRecord>& json_schema();
};

struct SubnetError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind = Kind::Io;
  std::string text;  // the subnet's name, or the failure's text for Io

  std::string to_string() const;
  bool operator==(const SubnetError&) const = default;
};

// Whole seconds since 1970 in decimal; "0" for a time before that.
std::string unix_seconds_text(std::chrono::system_clock::time_point t);

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  atomic::ReadGuard read_guard;  // set when the file loaded from could not be read

  // load_from(perch::subnet_path()).
  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);
  // Errors: Io with the directory creation's, the JSON writer's or write_atomic's text; Io naming the read
  // failure when `path` is the file this store was loaded from and it could not be read.
  [[nodiscard]] tl::expected<void, SubnetError> save() const;
  [[nodiscard]] tl::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  // The first record with the name, or null.
  const SubnetRecord* find(std::string_view name) const;
  const std::vector<SubnetRecord>& records() const { return subnets; }
  // Appends a new record created now. Errors: AlreadyExists (the store is unchanged).
  [[nodiscard]] tl::expected<SubnetRecord, SubnetError> push_record(std::string_view name,
                                                                    const SubnetSeed& seed,
                                                                    std::uint64_t epoch);

  bool operator==(const SubnetStore&) const = default;
  static const json::Schema<SubnetStore>& json_schema();
};

}  // namespace kiv::subnet
