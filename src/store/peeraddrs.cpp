/*
 * Keeps a map of peer addresses in step with a JSON file through the atomic record helpers. A
 * lasting change runs load, insert, save, and insert's result decides whether the save happens.
 */
#include "store/peeraddrs.hpp"

#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::peeraddrs {

namespace fs = std::filesystem;

const json::Schema<PeerAddrStore>& PeerAddrStore::json_schema() {
  using T = PeerAddrStore;
  // Built on the first call and shared afterwards; "addrs" is the key in the file and must keep
  // matching files already saved.
  static const json::Schema<T> s{"PeerAddrStore", {json::def("addrs", &T::addrs)}};
  return s;
}

fs::path PeerAddrStore::default_path() {
  return perch::home() / "identity" / "peer-addrs.json";
}

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) {
  return atomic::load_json_record<PeerAddrStore>(path);
}

tl::expected<void, IoError> PeerAddrStore::save_to(const fs::path& path) const {
  return atomic::save_json_record(path, *this);
}

bool PeerAddrStore::insert(const std::string& node_id, json::Value address) {
  auto it = addrs.find(node_id);
  if (it != addrs.end() && json::equal(it->second, address)) return false;
  addrs.insert_or_assign(node_id, std::move(address));
  return true;
}

tl::expected<void, IoError> PeerAddrStore::remember(const fs::path& path, const std::string& node_id,
                                                    json::Value address) {
  PeerAddrStore store = load_from(path);
  // An unchanged address counts as success and leaves the file unwritten.
  if (!store.insert(node_id, std::move(address))) return {};
  return store.save_to(path);
}

}  // namespace kiv::peeraddrs
