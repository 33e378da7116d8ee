// A store's pull turn: pulls into one store take turns, from the import of the received bundle to the
// end of its merges, so that no two of them touch one ref, index or worktree at once. The turn is an
// exclusive flock on REPO/kiv-pull.turn, so pulls in several processes on one home take turns as the
// threads of one process do, and a process that dies gives its turn up with its descriptors. Serving
// and receiving take no turn. Whoever takes the turn first heals the store (storeheal::heal_repo): with
// the turn held, no pull of ours is inside git.
//
// A pull waits for its turn at most its turn wait; then it fails, and the store is as it was.
//
// Thread-safety: a StoreTurn belongs to one thread; take() may be called from any threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/filelock.hpp"
#include "platform/ioerror.hpp"
#include "store/branchstore.hpp"
#include "store/storeheal.hpp"

namespace kiv::storeturn {

inline constexpr std::string_view TURN_FILE = "kiv-pull.turn";
inline constexpr std::chrono::milliseconds TURN_WAIT{120000};

// The error text when the turn did not come within `wait`.
std::string busy_text(const branchstore::BranchStore& bs, std::chrono::milliseconds wait);

class StoreTurn {
 public:
  // Waits up to `wait` for the store's turn, then heals it. Errors: TimedOut with busy_text; the lock
  // file's; the heal's (the turn is then given up).
  [[nodiscard]] static tl::expected<StoreTurn, IoError> take(const branchstore::BranchStore& bs,
                                                             std::chrono::milliseconds wait,
                                                             const storeheal::HealOptions& heal = {});
  // The turn only if it is free now, healed; absent when another holds it. Errors as take's.
  [[nodiscard]] static tl::expected<std::optional<StoreTurn>, IoError> try_take(
      const branchstore::BranchStore& bs, const storeheal::HealOptions& heal = {});

  // What the heal did when the turn was taken, one line each.
  const std::vector<std::string>& healed() const { return healed_; }

 private:
  static tl::expected<std::optional<StoreTurn>, IoError> take_by(
      const branchstore::BranchStore& bs, std::chrono::steady_clock::time_point deadline,
      const storeheal::HealOptions& heal);
  StoreTurn(FileLock lock, std::vector<std::string> healed)
      : lock_(std::move(lock)), healed_(std::move(healed)) {}

  FileLock lock_;
  std::vector<std::string> healed_;
};

}  // namespace kiv::storeturn
