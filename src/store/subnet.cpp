/*
 * Keeps subnet records in memory and moves them to and from a JSON file through the atomic
 * helpers. Changes such as push_record touch only the loaded value, so they are lost unless the
 * caller saves afterwards.
 */
#include "store/subnet.hpp"

#include <fmt/format.h>

#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::subnet {

namespace fs = std::filesystem;

const json::Schema<SubnetRecord>& SubnetRecord::json_schema() {
  using T = SubnetRecord;
  static const json::Schema<T> s{
      "SubnetRecord",
      {json::req("name", &T::name), json::req("seed_hex", &T::seed_hex), json::req("epoch", &T::epoch),
       json::opt_omit("prev_seed_hex", &T::prev_seed_hex), json::opt_omit("user", &T::user),
       json::req("created", &T::created), json::def("hide_new_endpoints", &T::hide_new_endpoints)}};
  return s;
}

const json::Schema<SubnetStore>& SubnetStore::json_schema() {
  using T = SubnetStore;
  static const json::Schema<T> s{"SubnetStore", {json::def("subnets", &T::subnets)}};
  return s;
}

// A failed decode may leave the array partly filled, so it is dropped and none is returned.
std::optional<SubnetSeed> SubnetRecord::seed() const {
  SubnetSeed out{};
  if (!identity::hex_decode_into(seed_hex, out)) return std::nullopt;
  return out;
}

std::string SubnetError::to_string() const {
  switch (kind) {
    case Kind::AlreadyExists:
      return "subnet already exists: " + text;
    case Kind::NotFound:
      return "subnet not found: " + text;
    case Kind::Io:
      return "subnet store io: " + text;
  }
  return text;
}

std::string unix_seconds_text(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The unrounded count is tested because the cast truncates toward zero: 1.9 s gives "1", while
  // -1.5 s would otherwise give "-1".
  if (t.time_since_epoch().count() < 0) return "0";
  return fmt::format("{}", secs);
}

SubnetStore SubnetStore::load() {
  return load_from(perch::subnet_path());
}

SubnetStore SubnetStore::load_from(const fs::path& path) {
  return atomic::load_json_record<SubnetStore>(path);
}

tl::expected<void, SubnetError> SubnetStore::save() const {
  return save_to(perch::subnet_path());
}

tl::expected<void, SubnetError> SubnetStore::save_to(const fs::path& path) const {
  // The seeds are secrets.
  return atomic::save_json_record(path, *this, atomic::FileMode::Secret).map_error([](const IoError& e) {
    // Only the message survives here; the IoError's own kind is lost to callers.
    return SubnetError{SubnetError::Kind::Io, e.message};
  });
}

// The pointer aims into the vector, so adding or removing records can leave it dangling; copy the
// record to keep it.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const SubnetRecord& r : subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

tl::expected<SubnetRecord, SubnetError> SubnetStore::push_record(std::string_view name,
                                                                 const SubnetSeed& seed,
                                                                 std::uint64_t epoch) {
  // Checked before anything is built, which keeps names unique among records added here; a loaded
  // file is not checked for duplicates.
  if (find(name) != nullptr) {
    return tl::unexpected(SubnetError{SubnetError::Kind::AlreadyExists, std::string(name)});
  }
  SubnetRecord rec;
  rec.name = std::string(name);
  rec.seed_hex = identity::hex_encode(std::span<const std::uint8_t>(seed));
  rec.epoch = epoch;
  rec.created = unix_seconds_text(std::chrono::system_clock::now());
  subnets.push_back(std::move(rec));
  // Returns a copy of the stored record, since rec has been moved from; changing that copy does
  // not change the store.
  return subnets.back();
}

}  // namespace kiv::subnet
