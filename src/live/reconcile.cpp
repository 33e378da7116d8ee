/*
 * Merges the versions of a context file that a pull left in conflict. reconcile_after_pull checks
 * the election, sets role files aside and passes the other conflicts to
 * reconcile_context_conflicts. That function joins the local body and the artifact bodies into one
 * prompt, runs a turn on it, cleans the answer and writes it back with a vector merged from the
 * versions' headers. Artifacts are cleared after the write has gone through, so a failed turn or a
 * suppressed write leaves them in place for a later call.
 */
#include "live/reconcile.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "live/context.hpp"
#include "platform/diag.hpp"
#include "platform/quote.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"
#include "store/provenance.hpp"
#include "store/syncmerge.hpp"

namespace kiv::reconcile {

namespace fs = std::filesystem;
using provenance::VersionVector;

namespace {

// The answer becomes the file's content, hence the demand for a bare body; strip_code_fence still
// takes off a marker line or fence that the agent adds anyway.
constexpr std::string_view INSTRUCTION =
    "RECONCILE_CONTEXT_CONFLICT: concurrent versions of one of your context files follow. Merge them into a "
    "single coherent file that preserves every fact and intention worth keeping from BOTH; prefer specifics "
    "over summaries; drop exact duplicates. Output ONLY the merged file body — no commentary, no code "
    "fences, "
    "no marker line.";
constexpr std::string_view FENCE = "```";

// The text brings its own leading space, so a version without a time gives a plain "=== LOCAL
// VERSION ===", and one routed at 1700 gives "=== LOCAL VERSION (written ~epoch-ms 1700, hint
// only) ===".
std::string hint(std::optional<std::uint64_t> routed_at_ms) {
  return routed_at_ms ? fmt::format(" (written ~epoch-ms {}, hint only)", *routed_at_ms) : std::string();
}

tl::expected<std::string, IoError> read_text(const fs::path& path) {
  auto bytes = atomic::read_file(path);
  if (!bytes) return bytes;
  if (!utf8::valid(*bytes))
    return tl::unexpected(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

// Compares the whole last path component, split at either kind of slash: "notes/live-role.md"
// matches, "my-live-role.md" does not.
bool is_role_file(std::string_view file) {
  auto slash = file.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return last == ROLE_FILE;
}

}  // namespace

std::string reconcile_prompt(std::string_view file, std::string_view local_body,
                             std::optional<std::uint64_t> local_routed_at_ms,
                             const std::vector<RemoteVersion>& remotes) {
  std::string out(INSTRUCTION);
  out += "\n\n";
  out += fmt::format("FILE: {}\n\n", file);
  out += fmt::format("=== LOCAL VERSION{} ===\n", hint(local_routed_at_ms));
  out += unicode::trim_end(local_body);
  out += "\n\n";
  for (std::size_t i = 0; i < remotes.size(); ++i) {
    out += fmt::format("=== REMOTE VERSION {}{} ===\n", i + 1, hint(remotes[i].routed_at_ms));
    out += unicode::trim_end(remotes[i].body);
    out += "\n\n";
  }
  return out;
}

std::optional<std::string> strip_code_fence(std::string_view output) {
  std::string_view text = unicode::trim(output);
  // The header goes first because the fence test below looks only at the start of the text. A
  // header with no line after it leaves nothing, which ends as no body.
  if (provenance::parse_header(text)) {
    auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : unicode::trim(text.substr(nl + 1));
  }
  if (text.starts_with(FENCE)) {
    text.remove_prefix(FENCE.size());
    // Whatever follows the opening fence on its line, such as a language tag, is dropped too:
    // "```md\nA\n```" becomes "A\n```", then "A\n", then "A". Without a line break only the fence
    // itself goes, so "```abc```" gives "abc".
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    if (text.size() >= FENCE.size() && text.substr(text.size() - FENCE.size()) == FENCE)
      text.remove_suffix(FENCE.size());
    text = unicode::trim(text);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

ReconcileOutcome ReconcileOutcome::Reconciled(std::size_t cleared) {
  ReconcileOutcome o(Kind::Reconciled);
  o.cleared_ = cleared;
  return o;
}

ReconcileOutcome ReconcileOutcome::TurnFailed(turn::TurnError error) {
  ReconcileOutcome o(Kind::TurnFailed);
  o.error_ = std::move(error);
  return o;
}

std::string ReconcileOutcome::debug() const {
  switch (kind_) {
    case Kind::NoConflict:
      return "NoConflict";
    case Kind::Reconciled:
      return fmt::format("Reconciled {{ cleared: {} }}", cleared_);
    case Kind::TurnFailed:
      return "TurnFailed(" + (error_ ? error_->debug() : std::string()) + ")";
    case Kind::WriteSuppressed:
      return "WriteSuppressed";
    // Handled after the switch, so that the function ends in a return on every path.
    case Kind::RoleExcluded:
      break;
  }
  return "RoleExcluded";
}

std::string debug(const ReconcileEntry& entry) {
  return "(" + quote::debug_str(std::get<0>(entry)) + ", " + quote::debug_str(std::get<1>(entry)) + ", " +
         std::get<2>(entry).debug() + ")";
}

// A smaller name does not beat a better status: with "b" and "c" Active and "a" in some other
// state than Offline, "b" is elected. "a" would win only if no instance were Active.
bool is_elected(const std::vector<registry::Instance>& instances, std::string_view self_node) {
  auto least_where = [&](auto pred) -> std::optional<std::string_view> {
    std::optional<std::string_view> least;
    // The loop variable must stay a reference: `least` is a view into the instance's own node
    // string and outlives the iteration.
    for (const auto& i : instances)
      if (pred(i.status) && (!least || std::string_view(i.node) < *least)) least = i.node;
    return least;
  };
  if (auto a = least_where([](registry::Status s) { return s == registry::Status::Active; }))
    return *a == self_node;
  if (auto n = least_where([](registry::Status s) { return s != registry::Status::Offline; }))
    return *n == self_node;
  return true;
}

tl::expected<ReconcileOutcome, IoError> reconcile_context_conflicts(const runtime::RoleRunner& runner,
                                                                    const contextstore::ContextStore& store,
                                                                    const ConflictRequest& req) {
  const auto artifacts = store.conflict_versions(req.dir, std::string_view(req.file));
  if (artifacts.empty()) return ReconcileOutcome::NoConflict();

  const fs::path local_path = req.dir / req.file;
  // A failed read of the local file is not an error here. Empty text takes its place, and the
  // remote versions still go to the turn.
  auto local_text = read_text(local_path);
  auto local = provenance::split_header(local_text ? *local_text : std::string());
  VersionVector merged = local.header ? local.header->vector : VersionVector{};

  std::vector<RemoteVersion> remotes;
  for (const auto& artifact : artifacts) {
    // An unreadable artifact ends the call before the turn, so no merge is written that lacks one
    // of the versions.
    KIV_TRY(const auto text, read_text(artifact));
    auto split = provenance::split_header(text);
    std::optional<std::uint64_t> routed;
    // A version without a header still adds its body to the prompt, but nothing to the vector and
    // no time hint.
    if (split.header) {
      merged = VersionVector::merge(merged, split.header->vector);
      routed = split.header->routed_at_ms;
    }
    remotes.push_back(RemoteVersion{std::move(split.body), routed});
  }

  const auto prompt = reconcile_prompt(
      req.file, local.body, local.header ? std::optional(local.header->routed_at_ms) : std::nullopt, remotes);
  auto output = turn::run_psyche_turn(runner, req.keys, prompt, req.turn_timeout);
  if (!output) {
    // The log line has to come before the return, which moves the error out of `output`.
    diag::linef("RECONCILE_TURN_FAILED:{}: {} (artifacts preserved)", req.file, output.error().to_string());
    return ReconcileOutcome::TurnFailed(std::move(output.error()));
  }
  auto body = strip_code_fence(*output);
  // The turn itself rejects blank output only. An answer such as an empty fence passes there,
  // becomes empty here and is reported as the same kind of error.
  if (!body) return ReconcileOutcome::TurnFailed(turn::TurnError::EmptyOutput());

  KIV_TRY(const auto written,
          context::write_context_file(local_path, *body, provenance::ProvenanceSource::Llm, req.now_ms,
                                      req.precedence_window_ms, merged));
  if (written.kind == context::WriteOutcome::Kind::Suppressed) return ReconcileOutcome::WriteSuppressed();

  // Clearing waits for the write, so an error up to this point leaves the artifacts to be merged
  // again.
  KIV_TRY(const std::size_t cleared, store.clear_conflicts(req.dir, req.file));
  // clear_conflicts commits on its own, so this usually finds nothing left to commit.
  KIV_TRY(store.branch_store().commit_worktree(req.dir, {},
                                               fmt::format("reconcile: {} (cleared {})", req.file, cleared)));
  diag::linef("RECONCILE_MERGED:{} (cleared {} artifact(s))", req.file, cleared);
  return ReconcileOutcome::Reconciled(cleared);
}

tl::expected<std::vector<ReconcileEntry>, IoError> reconcile_after_pull(
    const runtime::RoleRunner& runner, const contextstore::ContextStore& store,
    const sync::SyncPullReport& report, const ReconcileOptions& options) {
  std::vector<ReconcileEntry> out;
  if (!is_elected(options.instances, options.self_node)) return out;
  for (auto& [branch, file] : report.conflicts()) {
    // Tested before the branch directory is looked up: a conflicted role file gets an entry in the
    // result, but no turn, and its artifacts are not touched.
    if (is_role_file(file)) {
      out.emplace_back(branch, file, ReconcileOutcome::RoleExcluded());
      continue;
    }
    KIV_TRY(auto dir, syncmerge::branch_dir(store.root(), branch));
    // Filled by position, so the order must follow the fields of ConflictRequest. The two
    // millisecond values have the same type, and swapping them would still compile.
    ConflictRequest req{std::move(dir),      file, options.now_ms, options.precedence_window_ms, options.keys,
                        options.turn_timeout};
    // A failed turn comes back as an outcome and the loop goes on to the next conflict; an I/O
    // error leaves the function.
    KIV_TRY(auto outcome, reconcile_context_conflicts(runner, store, req));
    out.emplace_back(branch, file, std::move(outcome));
  }
  return out;
}

}  // namespace kiv::reconcile
