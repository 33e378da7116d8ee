/*
 * Takes the store's exclusive pull turn and heals the store before handing the turn out. The
 * waiting and the immediate form both go through take_by and differ only in the deadline they pass
 * and in how they report a missed turn.
 */
#include "store/storeturn.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "store/gitrun.hpp"

namespace kiv::storeturn {

tl::expected<std::optional<StoreTurn>, IoError> StoreTurn::take_by(
    const branchstore::BranchStore& bs, std::chrono::steady_clock::time_point deadline,
    const storeheal::HealOptions& heal) {
  // The lock comes first because heal_repo needs the turn held. If the heal fails, the early
  // return destroys the local lock.
  KIV_TRY(auto lock, FileLock::acquire_within(bs.repo() / TURN_FILE, deadline));
  // A missed deadline is an empty value, not an error, and nothing has been healed.
  if (!lock) return std::optional<StoreTurn>();
  KIV_TRY(auto healed, storeheal::heal_repo(bs, heal));
  return std::optional<StoreTurn>(StoreTurn(std::move(*lock), std::move(healed)));
}

std::string busy_text(const branchstore::BranchStore& bs, std::chrono::milliseconds wait) {
  return fmt::format("store {} busy: no pull turn within {}, another pull is still importing or merging",
                     utf8::lossy(bs.repo().native()), gitrun::compact_duration(wait));
}

tl::expected<StoreTurn, IoError> StoreTurn::take(const branchstore::BranchStore& bs,
                                                 std::chrono::milliseconds wait,
                                                 const storeheal::HealOptions& heal) {
  // The wait bounds only the lock; the heal runs after it, unbounded by this deadline.
  KIV_TRY(auto turn, take_by(bs, std::chrono::steady_clock::now() + wait, heal));
  if (!turn) return tl::unexpected(IoError(IoErrorKind::TimedOut, busy_text(bs, wait)));
  return std::move(*turn);
}

tl::expected<std::optional<StoreTurn>, IoError> StoreTurn::try_take(const branchstore::BranchStore& bs,
                                                                    const storeheal::HealOptions& heal) {
  // A deadline already in the past leaves no time to wait.
  return take_by(bs, std::chrono::steady_clock::time_point::min(), heal);
}

}  // namespace kiv::storeturn
