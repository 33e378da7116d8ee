// What a serving node lets a requesting node pull: per-mind sharing settings (`SharePolicy`), the inputs
// the serving node consults (`SyncGate`) and the rule itself (`is_ref_visible`). Only context branches are
// ever visible: "a-" plus a mind's name and "p-" plus a project's name, and only when that name passes the
// endpoint-name rule (a requester's branch names reach git, so nothing else gets that far).
//
// Thread-safety: plain values; the rule only reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/roster.hpp"

namespace kiv::share {

struct SharePolicy {
  std::map<std::string, bool> default_hidden;
  std::map<std::string, std::map<std::string, bool>> hidden;
  std::map<std::string, std::vector<std::string>> targets;

  // Makes `subnets` the mind's whole target list.
  void sync_to(std::string_view mind, std::vector<std::string> subnets);
  const std::vector<std::string>* sync_targets(std::string_view mind) const;
  // A value sets the mind's explicit flag for the subnet; none clears it (and an emptied mind entry).
  void set_hidden(std::string_view mind, std::string_view subnet, std::optional<bool> value);
  std::optional<bool> hidden_override(std::string_view mind, std::string_view subnet) const;
  bool mind_default_hidden(std::string_view mind) const;
  // The explicit flag; else hidden when the subnet hides new endpoints; else the mind's default.
  bool is_hidden(std::string_view mind, std::string_view subnet, bool hides_new_endpoints) const;
  // Not hidden there, and the subnet is among the mind's targets.
  bool is_shared_with(std::string_view mind, std::string_view subnet, bool hides_new_endpoints) const;

  bool operator==(const SharePolicy&) const = default;
};

struct SyncGate {
  std::vector<std::pair<std::string, bool>> subnets;  // (subnet name, hides new endpoints)
  roster::RosterStore roster;
  SharePolicy policy;
};

// A mind's branch: some subnet where the origin is an active member and the mind is shared. A project's
// branch: some subnet where the origin is an active member. Anything else: never.
bool is_ref_visible(const SyncGate& gate, std::string_view branch, std::string_view origin);

}  // namespace kiv::share
