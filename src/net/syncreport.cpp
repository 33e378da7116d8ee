/*
 * Renders the results of a pull and of a serve as text, and flattens a pull's conflicts into
 * pairs. The report's `debug` builds on `debug_apply_report`, and list fields go through
 * `debug_list`, so quoting and separators stay uniform. Nothing here changes a report.
 */
#include "net/syncreport.hpp"

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kiv::sync {

std::string debug_list(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // The separator goes before each element but the first, so no elements give "[]" and one gives
    // no comma.
    if (i) out += ", ";
    out += quote::debug_str(xs[i]);
  }
  return out + "]";
}

// A branch is repeated for each of its files: "a-x" with two conflicted files gives two pairs, and
// a report without conflicts adds none.
std::vector<std::pair<std::string, std::string>> SyncPullReport::conflicts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : applied)
    for (const auto& f : r.conflicted) out.emplace_back(r.branch, f);
  return out;
}

std::string debug_apply_report(const ApplyReport& r) {
  // Doubled braces are fmt's escape for literal ones. Both arms of the `merge_commit` choice must
  // be strings, hence the explicit `std::string("None")`.
  return fmt::format(
      "ApplyReport {{ branch: {}, accepted: {}, dropped: {}, conflicted: {}, merge_commit: {}, adopted: {}, "
      "skipped: {} }}",
      quote::debug_str(r.branch), debug_list(r.accepted), debug_list(r.dropped), debug_list(r.conflicted),
      r.merge_commit ? "Some(" + quote::debug_str(*r.merge_commit) + ")" : std::string("None"), r.adopted,
      debug_list(r.skipped));
}

std::string SyncPullReport::debug() const {
  std::string applied_text = "[";
  for (std::size_t i = 0; i < applied.size(); ++i) {
    if (i) applied_text += ", ";
    applied_text += debug_apply_report(applied[i]);
  }
  applied_text += "]";
  return fmt::format("SyncPullReport {{ applied: {}, denied: {}, unrequested: {} }}", applied_text,
                     debug_list(denied), debug_list(unrequested));
}

std::string SyncServeOutcome::debug() const {
  // One overload per alternative and no generic fallback, so a variant added to the outcome fails
  // to compile until it gets its text here.
  struct V {
    std::string operator()(const Sent& s) const {
      return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", s.bytes, debug_list(s.refs),
                         debug_list(s.denied));
    }
    std::string operator()(const UpToDate& u) const {
      return fmt::format("UpToDate {{ denied: {} }}", debug_list(u.denied));
    }
    std::string operator()(const Failed& f) const {
      return fmt::format("Failed({})", quote::debug_str(f.text));
    }
    std::string operator()(const Detached&) const { return "Detached"; }
  };
  return std::visit(V{}, value);
}

}  // namespace kiv::sync
