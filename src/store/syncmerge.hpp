// Sync merge: brings a context branch fetched from another node (under refs/kiv-sync) into the local
// branch of the same name, file by file, by the version vectors of the files' provenance headers. It
// never runs git's content merge: a branch seen for the first time is adopted whole, a fetched commit
// that adds nothing changes nothing, a fetched version that is ahead replaces the local file, one that
// is behind is dropped, and one that is concurrent (or equal in vector but different in bytes) is kept
// beside the local file as a conflict artifact. The result is a fast-forward or a merge commit with both
// commits as parents, so the fetched commit is always part of the local history afterwards.
//
// Fetched branch names and trees come from another node: a branch whose name after "a-"/"p-" breaks
// the endpoint-name rule is refused before any path is formed; entries that are not plain files (links
// above all) and paths that could lead out of the worktree, into git's own files or into the artifact
// directory's place are refused on first contact and skipped otherwise. The fetched tree and the fetched
// versions the worktree does not already hold are read through one git run per merge.
//
// Before it changes the worktree a merge marks what it does (storeheal::MergeMark) until the branch holds
// the result, so that a merge cut short is put back by the store's next heal.
//
// Thread-safety: no lock; one merge per store at a time: the caller holds the store's pull turn
// (storeturn.hpp). prepare()
// and read_ahead() only read the worktree and objects through a git run, so a pull may run them on
// another thread beside the import (which touches refs/kiv-sync alone) and hand their result to
// apply_branch.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/blobbatch.hpp"
#include "store/contextstore.hpp"

namespace kiv::syncmerge {

struct ApplyReport {
  std::string branch;
  std::vector<std::string> accepted;    // branch paths whose fetched version became the local one
  std::vector<std::string> dropped;     // fetched versions the local version already covers
  std::vector<std::string> conflicted;  // fetched versions stored as conflict artifacts
  std::optional<std::string> merge_commit;
  bool adopted = false;
  // Fetched paths left alone: entries that are not plain files (a link, a submodule), paths that fail
  // is_safe_branch_path, and paths with a linked directory on the way.
  std::vector<std::string> skipped;

  bool operator==(const ApplyReport&) const = default;
};

// ROOT/agents/REST for "a-REST", ROOT/projects/REST for "p-REST". Errors, kind InvalidInput: "not a
// context branch: NAME" without either prefix; the endpoint-name rule's text when REST breaks it.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> branch_dir(const std::filesystem::path& root,
                                                                      std::string_view branch);

// What a merge reads of the fetched commit before it decides anything: read_ahead makes it as soon as
// the fetch has brought the commit's objects, which is a while before the fetch ends.
struct FetchedRead {
  std::string commit;
  blobbatch::BlobBatch head;  // the commit, then its tree
  std::vector<branchstore::TreeEntry> entries;
  std::vector<std::size_t> wanted;                  // entries whose fetched version the rules need
  std::vector<std::optional<std::string>> mine_of;  // the worktree's bytes for each of `wanted`
  std::vector<std::string> skipped;                 // paths the merge leaves alone
  blobbatch::BlobBatch blobs;                       // the fetched versions of `wanted`, in order
};

// What a merge of a branch that has a worktree can make ready while the fetch that brings its commit
// still runs: its cat-file run started, and the blob id of each local file the worktree's index lists
// (from its stat data where the index vouches for it, else read and hashed). A file written after it
// was looked at here counts as a write during the merge (it may or may not be seen).
struct Prepared {
  std::optional<blobbatch::CatFile> cat;
  std::map<std::string, std::string, std::less<>> held;  // branch path -> blob id of the local file
  std::optional<FetchedRead> read;
};
// Never fails: whatever cannot be made ready is left for apply_branch to do itself.
Prepared prepare(const contextstore::ContextStore& store, std::string_view branch);

// Reads the fetched commit `fetched` of `branch` through the prepared cat-file run, which it then ends,
// while the fetch that brings it may still run (it only reads objects, and git makes them readable before
// the fetch updates any ref). False when the commit is not there yet, so that a later call may read it;
// true when there is nothing more to try: read, or left to apply_branch (no prepared run, or anything
// went wrong, which apply_branch then meets and tells itself).
bool read_ahead(Prepared& prepared, const contextstore::ContextStore& store, std::string_view branch,
                std::string_view fetched);

// Merges the fetched commit `fetched` (an id the import returned for `branch`) into the local branch.
// Errors: those of branch_dir (before anything is touched), "fetched branch NAME holds an unsafe path
// \"P\"" (kind InvalidData, first contact only, before anything is made: a path skipped otherwise), and
// "tree lists more than N entries" or, for a tree deeper than the walk goes, git's listing cut off with
// "git \"-C\" wrote more than N bytes" (kind InvalidData, before anything is made), every git error
// unchanged, and file-system errors as IoError::at_path names them; work done before an error stays.
// `prepared`, when given, comes from prepare() of the same branch, made before the fetch, and read_ahead()
// for `fetched`, if that read anything.
[[nodiscard]] tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                              std::string_view branch,
                                                              std::string_view fetched,
                                                              Prepared prepared = {});

}  // namespace kiv::syncmerge
