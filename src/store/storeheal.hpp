// Healing a store after a process that worked on it died part-way (killed, or the machine lost power):
// what it left is removed or put back, so that the next pull or write finds the store as a finished or
// a never-started operation would have left it.
//
// - Git's lock files (REPO/*.lock, REPO/refs/**.lock, REPO/worktrees/*/*.lock, REPO/objects/info/*.lock)
//   and the temporary files of an index-pack (REPO/objects/pack/tmp_*) go when no process has them open
//   and they are at least `lock_age` old. Git holds such a file open from its creation until it renames
//   or removes it, except a ref lock between its write and its rename, a moment well under a second:
//   the age covers that moment. The caller holds the store's pull turn (storeturn.hpp), so no pull of
//   ours is inside git here; a write beside it holds its file open or is younger than the age. Loose
//   objects' temporaries (REPO/objects/XX/tmp_obj_*) go by the same rule, looked for when the store is
//   opened or when anything else was healed.
// - A merge of a fetched branch marks what it does (MergeMark) before it changes its worktree and
//   drops the mark once the branch holds the result. A mark whose branch still points at the commit the
//   merge started from was cut short: the worktree is put back to that commit file by file. A file that
//   holds the fetched version, a part of it (git writes a file from its start) or nothing, or a merge's
//   own temporary file, is the cut merge's doing; any other difference is the user's uncommitted edit
//   (callers write context files and commit them later) and is kept as it is.
// - A worktree whose creation was cut short (git leaves REPO/worktrees/NAME/locked until it has checked
//   the branch out; nothing of ours locks a worktree otherwise) is completed the same way against its
//   branch's tip, or unregistered when it never got its ".git" file, so the next use makes it afresh.
// - Scratch bundles of a pull that is gone (see claim_scratch) and of a serve whose process no longer
//   runs are removed.
// Every removal or restoration is told as one diagnostic line, also returned to the caller.
//
// Thread-safety: heal_repo needs the store's pull turn; claim_scratch and heal_scratch may run anywhere at
// any time. A MergeMark belongs to one merge.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "store/branchstore.hpp"

namespace kiv::storeheal {

// REPO/kiv-merging/BRANCH: the marks of merges under way.
inline constexpr std::string_view MERGE_MARKS_DIR = "kiv-merging";
// The prefix of syncmerge's temporary files beside the files it writes.
inline constexpr std::string_view MERGE_TEMP_PREFIX = ".kiv-merge-";

struct HealOptions {
  // How old a lock or temporary file nobody holds open must be to count as left behind.
  std::chrono::milliseconds lock_age{1000};
  // Look for loose objects' temporaries even when nothing else was left (every object directory is read).
  bool loose_objects = false;
};

// The mark of one merge, from set() until the MergeMark goes (also when the merge fails: only a merge
// that never returns leaves its mark). Written without a sync, as the merge's own files are.
class MergeMark {
 public:
  // Marks that `worktree` of `branch` is about to take the fetched commit `fetched` over the local
  // commit `local`. Errors: the file system's.
  [[nodiscard]] static tl::expected<MergeMark, IoError> set(const std::filesystem::path& repo,
                                                            std::string_view branch,
                                                            const std::filesystem::path& worktree,
                                                            std::string_view local, std::string_view fetched);
  MergeMark(MergeMark&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
  MergeMark& operator=(MergeMark&&) = delete;
  MergeMark(const MergeMark&) = delete;
  MergeMark& operator=(const MergeMark&) = delete;
  ~MergeMark();

 private:
  explicit MergeMark(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

// Heals the repository and the worktrees of cut merges and cut worktree creations, as above. Returns a
// line for each thing healed. Errors: the file system's and git's, met while putting a worktree back
// (what was healed before stays).
[[nodiscard]] tl::expected<std::vector<std::string>, IoError> heal_repo(const branchstore::BranchStore& bs,
                                                                        const HealOptions& options = {});

// Creates the scratch file `path` exclusively and holds an exclusive flock on it for the returned
// descriptor's life (opened for reading and writing), so heal_scratch can tell a live pull's file from
// a dead one's. A file of that name already there is removed first when no live holder locks it.
// Errors: the file system's; AlreadyExists when a live holder has the name.
[[nodiscard]] tl::expected<process::Fd, IoError> claim_scratch(const std::filesystem::path& path);

// Removes from `dir` the received bundles ("recv-*.bundle") that no live pull holds locked and the serve
// bundles ("serve-ID-PID-N.bundle" and git's ".lock" of one) whose process PID no longer runs. Returns a
// line for each removal; what cannot be looked at is left alone.
std::vector<std::string> heal_scratch(const std::filesystem::path& dir);

}  // namespace kiv::storeheal
