// The result of one sync pull: the merge report of every branch received, and the branches the serving
// node refused. The pull itself belongs to the daemon; the report lives here so that reconcile, in the
// live layer, can read it.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/syncmerge.hpp"

namespace kiv::sync {

struct SyncPullReport {
  std::vector<syncmerge::ApplyReport> applied;  // in the order of the "done" record's refs
  std::vector<std::string> denied;              // in the order the "deny" records listed them

  // (branch, file) for every conflicted file of every applied branch, in report order.
  std::vector<std::pair<std::string, std::string>> conflicts() const;

  // SyncPullReport { applied: [ApplyReport { branch: "a-x", ... }], denied: [] }
  std::string debug() const;

  bool operator==(const SyncPullReport&) const = default;
};

// ApplyReport { branch: "a-x", accepted: [...], dropped: [...], conflicted: [...], merge_commit: None,
// adopted: false, skipped: [] }
std::string debug(const syncmerge::ApplyReport& report);

}  // namespace kiv::sync
