// The results of the two sides of a sync pull. SyncPullReport: what one pull brought in: a merge report
// per received branch and the branches the serving node refused; reconcile and the scenarios read the
// conflicted files from it. SyncServeOutcome: how one serve ended when it did not fail.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/oneof.hpp"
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

// The variants of a serve's outcome.
struct Sent {
  std::uint64_t bytes = 0;
  std::vector<std::string> refs;
  std::vector<std::string> denied;
  bool operator==(const Sent&) const = default;
};
struct UpToDate {
  std::vector<std::string> denied;
  bool operator==(const UpToDate&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Detached {
  bool operator==(const Detached&) const = default;
};

struct SyncServeOutcome : OneOf<sync::Sent, sync::UpToDate, sync::Failed, sync::Detached> {
  using Sent = sync::Sent;
  using UpToDate = sync::UpToDate;
  using Failed = sync::Failed;
  using Detached = sync::Detached;

  // Sent { bytes: 12, refs: ["a-x"], denied: [] }, UpToDate { denied: [] }, Failed("..."), Detached
  std::string debug() const;
  bool operator==(const SyncServeOutcome&) const = default;
};

// ApplyReport { branch: "a-x", accepted: [...], dropped: [...], conflicted: [...], merge_commit: None,
// adopted: false, skipped: [...] }
std::string debug_apply_report(const ApplyReport& r);

// ["a", "b"]: each text in its debug form.
std::string debug_list(const std::vector<std::string>& xs);

}  // namespace kiv::sync
