// Reconcile after a pull: on the node elected from the subnet registry, every context file the pull left
// in conflict is merged through one psyche turn, written as a new llm version whose vector covers every
// merged version, and its conflict artifacts are cleared. A node that is not elected does nothing and
// keeps its artifacts. Also the merge prompt and the cleaning of the agent's output.
//
// Thread-safety: no lock; one call handles its conflicts one after another on the calling thread, each
// psyche turn blocking it up to the turn time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "live/turn.hpp"
#include "net/registry.hpp"
#include "net/syncreport.hpp"
#include "platform/ioerror.hpp"
#include "runtime/runtime.hpp"
#include "store/contextstore.hpp"

namespace kiv::reconcile {

inline constexpr std::string_view ROLE_FILE = "live-role.md";

// One conflicting version as read from a conflict artifact.
struct RemoteVersion {
  std::string body;                           // without the provenance header line
  std::optional<std::uint64_t> routed_at_ms;  // from the header, when there is one

  bool operator==(const RemoteVersion&) const = default;
};

// The merge prompt for `file` (relative to its worktree): the fixed instruction, the file, the local
// version, then each remote version numbered from 1; bodies lose trailing white space only.
std::string reconcile_prompt(std::string_view file, std::string_view local_body,
                             std::optional<std::uint64_t> local_routed_at_ms,
                             const std::vector<RemoteVersion>& remotes);

// The agent's output as a file body: trimmed, without a leading provenance header line and without an
// enclosing code fence; none when nothing remains.
std::optional<std::string> strip_code_fence(std::string_view output);

struct ReconcileOptions {
  std::vector<registry::Instance> instances;  // only node and status are read
  std::string self_node;
  std::uint64_t now_ms = 0;
  std::uint64_t precedence_window_ms = 0;
  runtime::SubstitutionMap keys;
  std::chrono::nanoseconds turn_timeout{0};
};

struct ConflictRequest {
  std::filesystem::path dir;  // the branch's worktree
  std::string file;           // relative to dir, as the pull report gives it
  std::uint64_t now_ms = 0;
  std::uint64_t precedence_window_ms = 0;
  runtime::SubstitutionMap keys;
  std::chrono::nanoseconds turn_timeout{0};
};

class ReconcileOutcome {
 public:
  enum class Kind { NoConflict, Reconciled, TurnFailed, WriteSuppressed, RoleExcluded };

  static ReconcileOutcome NoConflict() { return ReconcileOutcome(Kind::NoConflict); }
  static ReconcileOutcome Reconciled(std::size_t cleared);
  static ReconcileOutcome TurnFailed(turn::TurnError error);
  static ReconcileOutcome WriteSuppressed() { return ReconcileOutcome(Kind::WriteSuppressed); }
  static ReconcileOutcome RoleExcluded() { return ReconcileOutcome(Kind::RoleExcluded); }

  Kind kind() const { return kind_; }
  std::size_t cleared() const { return cleared_; }                             // Reconciled
  const std::optional<turn::TurnError>& turn_error() const { return error_; }  // TurnFailed

  // NoConflict, Reconciled { cleared: 1 }, TurnFailed(<TurnError debug>), WriteSuppressed, RoleExcluded.
  std::string debug() const;

 private:
  explicit ReconcileOutcome(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t cleared_ = 0;
  std::optional<turn::TurnError> error_;
};

// (branch, file, outcome), one per conflict of the pull report.
using ReconcileEntry = std::tuple<std::string, std::string, ReconcileOutcome>;

// ("a-vantu", "live-context.md", Reconciled { cleared: 1 })
std::string debug(const ReconcileEntry& entry);

// The least node (byte order) among the Active instances, else among those not Offline, must be
// `self_node`; with neither, every node is elected.
bool is_elected(const std::vector<registry::Instance>& instances, std::string_view self_node);

// One conflicted file. Errors: reading an artifact, writing the merged file (epoch or file), clearing
// the artifacts, committing. Turn failures are outcomes.
[[nodiscard]] tl::expected<ReconcileOutcome, IoError> reconcile_context_conflicts(
    const runtime::RoleRunner& runner, const contextstore::ContextStore& store,
    const ConflictRequest& request);

// Every conflict of the pull, in report order, when this node is elected; an empty list otherwise.
// Errors: the first I/O error met, including a branch that is not a context branch; the outcomes gathered
// before it are dropped (their effects on disk stay).
[[nodiscard]] tl::expected<std::vector<ReconcileEntry>, IoError> reconcile_after_pull(
    const runtime::RoleRunner& runner, const contextstore::ContextStore& store,
    const sync::SyncPullReport& report, const ReconcileOptions& options);

}  // namespace kiv::reconcile
