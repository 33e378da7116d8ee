// SyncPullReport: what one sync pull brought in: a merge report per received branch and the branches the
// serving node refused. Reconcile and the scenarios read the conflicted files from it.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/syncmerge.hpp"

namespace kiv::sync {

using syncmerge::ApplyReport;

struct SyncPullReport {
  std::vector<ApplyReport> applied;  // in the order of the "done" record's refs
  std::vector<std::string> denied;   // in the order the "deny" records listed them
  // Branches the serving node sent although the request did not ask for them; never imported or merged.
  std::vector<std::string> unrequested;

  // (branch, file) for every conflicted file, report by report, in each report's order.
  std::vector<std::pair<std::string, std::string>> conflicts() const;
  // Field by field: SyncPullReport { applied: [ApplyReport { branch: "a-x", ... }], denied: [...], ... }
  std::string debug() const;

  bool operator==(const SyncPullReport&) const = default;
};

// ApplyReport { branch: "a-x", accepted: [...], dropped: [...], conflicted: [...], merge_commit: None,
// adopted: false, skipped: [...] }
std::string debug_apply_report(const ApplyReport& r);

// ["a", "b"]: each text in its debug form.
std::string debug_list(const std::vector<std::string>& xs);

}  // namespace kiv::sync
