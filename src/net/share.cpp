/*
 * Answers whether a requesting origin may see a branch, and keeps the per-mind settings behind
 * that answer. `is_ref_visible` goes through the gate's subnets, keeps those where the origin is
 * an active member and, for "a-" branches, asks the policy about each one. The policy then needs
 * two things to agree: the mind is not hidden in that subnet, and its target list names the
 * subnet. The setters change the same maps that the queries read, with no lock here.
 */
#include "net/share.hpp"

#include <algorithm>

#include "store/branchstore.hpp"

namespace kiv::share {

namespace {

// These maps use the default `std::less<std::string>`, which cannot look up a `string_view`, hence
// the temporary string. Being a template, it gives const callers a const iterator and `set_hidden`
// one it can erase with.
template <class Map>
auto find(Map& m, std::string_view key) {
  return m.find(std::string(key));
}

}  // namespace

void SharePolicy::sync_to(std::string_view mind, std::vector<std::string> subnets) {
  targets[std::string(mind)] = std::move(subnets);
}

// The pointer leads into `targets`, so a later `sync_to` for the same mind changes the list behind
// it. A mind set to an empty list yields a non-null pointer.
const std::vector<std::string>* SharePolicy::sync_targets(std::string_view mind) const {
  auto it = find(targets, mind);
  return it == targets.end() ? nullptr : &it->second;
}

void SharePolicy::set_hidden(std::string_view mind, std::string_view subnet, std::optional<bool> value) {
  if (value) {
    hidden[std::string(mind)][std::string(subnet)] = *value;
    return;
  }
  auto it = find(hidden, mind);
  if (it == hidden.end()) return;
  it->second.erase(std::string(subnet));
  // Without this, a flag set and then cleared would leave an empty inner map, and the defaulted
  // `operator==` would tell the policy from one never touched.
  if (it->second.empty()) hidden.erase(it);
}

std::optional<bool> SharePolicy::hidden_override(std::string_view mind, std::string_view subnet) const {
  auto it = find(hidden, mind);
  if (it == hidden.end()) return std::nullopt;
  auto jt = find(it->second, subnet);
  if (jt == it->second.end()) return std::nullopt;
  return jt->second;
}

bool SharePolicy::mind_default_hidden(std::string_view mind) const {
  auto it = find(default_hidden, mind);
  return it != default_hidden.end() && it->second;
}

bool SharePolicy::is_hidden(std::string_view mind, std::string_view subnet, bool hides_new_endpoints) const {
  // This tests whether a flag exists, not its value: a stored false returns false here and so
  // overrides both defaults below.
  if (auto flag = hidden_override(mind, subnet)) return *flag;
  if (hides_new_endpoints) return true;
  return mind_default_hidden(mind);
}

bool SharePolicy::is_shared_with(std::string_view mind, std::string_view subnet,
                                 bool hides_new_endpoints) const {
  if (is_hidden(mind, subnet, hides_new_endpoints)) return false;
  const auto* list = sync_targets(mind);
  return list != nullptr && std::find(list->begin(), list->end(), subnet) != list->end();
}

bool is_ref_visible(const SyncGate& gate, std::string_view branch, std::string_view origin) {
  if (!branchstore::is_context_branch(branch)) return false;
  // Relies on the check above: both accepted prefixes, "a-" and "p-", are two characters, so "a-x"
  // gives "x".
  std::string_view name = branch.substr(2);
  bool mind = branch.starts_with("a-");
  for (const auto& [subnet, hides] : gate.subnets) {
    if (!gate.roster.is_active_member(subnet, origin)) continue;
    // A subnet that does not share the mind only moves the loop on, so a mind hidden in one subnet
    // can still be visible through another.
    if (!mind || gate.policy.is_shared_with(name, subnet, hides)) return true;
  }
  return false;
}

}  // namespace kiv::share
