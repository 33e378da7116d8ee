// The last address at which each peer met in pairing was reached ("peer-addrs.json" in the identity
// directory), keyed by the peer's node id, so the node has somewhere to dial it later.
//
// A plain value. Loading never fails: a missing file is empty; one whose text does not decode is set aside
// ("peer-addrs.json.corrupt-<unix seconds>") first, so `remember` cannot destroy it; one that exists but
// could not be read stays where it is, and the store loaded from it refuses to save over it.
//
// Thread-safety: a plain value owned by its caller; nothing locks the file (overlapping `remember` calls can
// drop each other's address).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/json.hpp"
#include "store/atomic.hpp"

namespace kiv::peeraddrs {

struct PeerAddrStore {
  // node id (64 lower-case hex digits, not checked) -> endpoint address as given; keys in byte order.
  std::map<std::string, json::Value> addrs;
  atomic::ReadGuard read_guard;  // set when the file loaded from could not be read

  // perch::home()/"identity"/"peer-addrs.json".
  static std::filesystem::path default_path();
  static PeerAddrStore load_from(const std::filesystem::path& path);
  // Errors: the directory creation's error, the JSON writer's (kind Other) or write_atomic's; the read
  // failure, named, when `path` is the file this store was loaded from and it could not be read.
  [[nodiscard]] tl::expected<void, IoError> save_to(const std::filesystem::path& path) const;
  // Sets the peer's address; false (and nothing changed) when it already equals the stored one, object
  // members compared by name.
  bool insert(const std::string& node_id, json::Value address);
  // Loads, inserts and saves only when the map changed. Errors: the save's (a file that could not be read
  // is never replaced).
  [[nodiscard]] static tl::expected<void, IoError> remember(const std::filesystem::path& path,
                                                            const std::string& node_id, json::Value address);

  bool operator==(const PeerAddrStore&) const = default;
  static const json::Schema<PeerAddrStore>& json_schema();
};

}  // namespace kiv::peeraddrs
