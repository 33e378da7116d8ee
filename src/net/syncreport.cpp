#include "net/syncreport.hpp"

#include "platform/quote.hpp"

namespace kiv::sync {

namespace {

std::string debug_list(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote::debug_str(xs[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SyncPullReport::conflicts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : applied)
    for (const auto& file : r.conflicted) out.emplace_back(r.branch, file);
  return out;
}

std::string debug(const syncmerge::ApplyReport& r) {
  std::string out = "ApplyReport { branch: " + quote::debug_str(r.branch);
  out += ", accepted: " + debug_list(r.accepted);
  out += ", dropped: " + debug_list(r.dropped);
  out += ", conflicted: " + debug_list(r.conflicted);
  out += ", merge_commit: " + (r.merge_commit ? "Some(" + quote::debug_str(*r.merge_commit) + ")" : "None");
  out += std::string(", adopted: ") + (r.adopted ? "true" : "false");
  out += ", skipped: " + debug_list(r.skipped);
  return out + " }";
}

std::string SyncPullReport::debug() const {
  std::string out = "SyncPullReport { applied: [";
  for (std::size_t i = 0; i < applied.size(); ++i) {
    if (i > 0) out += ", ";
    out += sync::debug(applied[i]);
  }
  return out + "], denied: " + debug_list(denied) + " }";
}

}  // namespace kiv::sync
