/*
 * Holds who belongs to which subnet as two flat lists, members and tombstones, and moves them to
 * and from JSON. The lists are independent: a removal adds a tombstone and leaves the member
 * record in place, so a node is active when it is in the first list and not in the second. Lookups
 * are linear scans. Changes stay in memory until save or save_to is called.
 */
#include "store/roster.hpp"

#include <algorithm>

#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::roster {

namespace fs = std::filesystem;

const json::Schema<RosterEntry>& RosterEntry::json_schema() {
  using T = RosterEntry;
  static const json::Schema<T> s{
      "RosterEntry",
      {json::req("pubkey_hex", &T::pubkey_hex), json::req("subnet", &T::subnet),
       json::req("label", &T::label), json::req("machine_id", &T::machine_id),
       json::opt_omit("address", &T::address), json::req("last_seen", &T::last_seen),
       json::req("lease_epoch", &T::lease_epoch)}};
  return s;
}

const json::Schema<Tombstone>& Tombstone::json_schema() {
  using T = Tombstone;
  static const json::Schema<T> s{"Tombstone",
                                 {json::req("pubkey_hex", &T::pubkey_hex), json::req("subnet", &T::subnet),
                                  json::req("stamp", &T::stamp)}};
  return s;
}

const json::Schema<RosterStore>& RosterStore::json_schema() {
  using T = RosterStore;
  // read_guard is not listed here, so it is not written out: it describes one load, not the
  // roster.
  static const json::Schema<T> s{
      "RosterStore", {json::def("members", &T::members), json::def("tombstones", &T::tombstones)}};
  return s;
}

RosterStore RosterStore::load() {
  return load_from(perch::roster_path());
}

RosterStore RosterStore::load_from(const fs::path& path) {
  return atomic::load_json_record<RosterStore>(path);
}

tl::expected<void, RosterError> RosterStore::save() const {
  return save_to(perch::roster_path());
}

tl::expected<void, RosterError> RosterStore::save_to(const fs::path& path) const {
  // Just the message text crosses over; any other detail of the IoError is dropped.
  return atomic::save_json_record(path, *this).map_error([](const IoError& e) {
    return RosterError{RosterError::Kind::Io, e.message};
  });
}

UpsertOutcome RosterStore::upsert_member(RosterEntry entry) {
  RosterEntry* found = find_member(entry.subnet, entry.pubkey_hex);
  if (found == nullptr) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // With a stored epoch of 5, an incoming 4 or 5 is Kept, while a 6 replaces the whole record,
  // label and address included.
  if (entry.lease_epoch > found->lease_epoch) {
    *found = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Kept;
}

void RosterStore::record_member(std::string_view subnet, std::string_view pubkey_hex, std::string label,
                                std::string machine_id, std::optional<json::Value> address,
                                std::string last_seen, std::uint64_t lease_epoch) {
  // Fields are filled by position, pubkey_hex before subnet, while the parameters come the other
  // way round; both are strings, so a swap would still compile. The copies are made before the old
  // record is overwritten, so the views may point into it.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet),  std::move(label), std::move(machine_id),
                    std::move(address),      std::move(last_seen), lease_epoch};
  if (RosterEntry* found = find_member(subnet, pubkey_hex)) {
    *found = std::move(entry);
  } else {
    members.push_back(std::move(entry));
  }
}

const RosterEntry* RosterStore::find_member(std::string_view subnet, std::string_view pubkey_hex) const {
  for (const RosterEntry& m : members) {
    if (m.subnet == subnet && m.pubkey_hex == pubkey_hex) return &m;
  }
  return nullptr;
}

RosterEntry* RosterStore::find_member(std::string_view subnet, std::string_view pubkey_hex) {
  // as_const picks the const overload; without it this would call itself without end. The pointer
  // goes stale once members grows.
  return const_cast<RosterEntry*>(std::as_const(*this).find_member(subnet, pubkey_hex));
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
}

bool RosterStore::is_active_member(std::string_view subnet, std::string_view pubkey_hex) const {
  // upsert_member and record_member do not look at tombstones, so a node added again stays
  // inactive until clear_tombstone is called.
  return find_member(subnet, pubkey_hex) != nullptr && !is_tombstoned(subnet, pubkey_hex);
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::move(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  std::size_t before = tombstones.size();
  tombstones.erase(
      std::remove_if(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; }),
      tombstones.end());
  return tombstones.size() < before;
}

RosterStore RosterStore::subset_for_subnet(std::string_view subnet) const {
  // The two lists are copied; read_guard keeps its default.
  RosterStore out;
  for (const RosterEntry& m : members) {
    if (m.subnet == subnet) out.members.push_back(m);
  }
  for (const Tombstone& t : tombstones) {
    if (t.subnet == subnet) out.tombstones.push_back(t);
  }
  return out;
}

}  // namespace kiv::roster
