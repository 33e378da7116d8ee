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
// Thread-safety: no lock; one merge per store at a time (the caller runs one pull at a time). prepare()
// and read_ahead() only read the worktree and objects through a git run, so a pull may run them on
// another thread beside the import (which touches refs/kiv-sync alone) and hand their result to
// apply_branch.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/blobbatch.hpp"
#include "store/contextstore.hpp"
#include "store/provenance.hpp"

namespace kiv::syncmerge {

enum class MergeDecision { TakeRemote, KeepLocal, Conflict };

// No local header: TakeRemote. Else by compare(remote, local): Ahead TakeRemote, Behind KeepLocal,
// Equal and Concurrent Conflict. Source, time and node take no part.
MergeDecision merge_decision(const std::optional<provenance::ProvenanceHeader>& local,
                             const provenance::ProvenanceHeader& remote);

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

// The bytes as UTF-8 (invalid sequences replaced), read for a header.
std::optional<provenance::ProvenanceHeader> header_of_bytes(std::string_view bytes);
// header_of_bytes, or a header with an empty vector.
provenance::ProvenanceHeader parse_entry(std::string_view bytes);

// ROOT/agents/REST for "a-REST", ROOT/projects/REST for "p-REST". Errors, kind InvalidInput: "not a
// context branch: NAME" without either prefix; the endpoint-name rule's text when REST breaks it.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> branch_dir(const std::filesystem::path& root,
                                                                      std::string_view branch);

// The first path P of `known` (ascending) such that `name` begins with flatten_rel_path(P) ".".
std::optional<std::string> artifact_origin(const std::set<std::string>& known, std::string_view name);

// Whether a fetched tree path may be read and written under a worktree: relative, no empty, "." or
// ".." component, no ".git" component in any letter case, no NUL; not ".conflicts" itself, and nothing
// deeper than one level inside it (artifacts are plain files directly in it).
bool is_safe_branch_path(std::string_view path);

// ---- The plan: what a merge does, decided from the trees and the bytes alone ----

// Whether a fetched entry may be taken at all: a plain file (a link would lead the node's own later
// writes wherever it points) at a safe path.
bool takes(const branchstore::TreeEntry& entry);

// First contact (no local branch): git would check the whole fetched tree out, so one entry that is not
// taken refuses the branch before anything is made. Error, kind InvalidData: "fetched branch NAME holds
// an unsafe path \"P\"".
[[nodiscard]] tl::expected<void, IoError> check_adoption(std::string_view branch,
                                                         const std::vector<branchstore::TreeEntry>& entries);

// Whether the worktree's bytes at the entry's path already are the fetched version, so git need not be
// asked for it: the same git object id, or any artifact there (artifacts are named by their content).
bool held_locally(const branchstore::TreeEntry& entry, const std::optional<std::string>& mine);

// The paths an artifact may belong to: the taken paths of the fetched tree and the local branch's paths
// outside the artifact directory.
std::set<std::string> known_paths(const std::vector<branchstore::TreeEntry>& fetched,
                                  const std::vector<std::string>& local_files);

// Whether the per-file rules need the header of the file an artifact belongs to: a fetched artifact that
// the worktree does not hold.
bool needs_origin(std::string_view path, bool held_mine);

// One fetched file as the per-file rules see it.
struct FileCase {
  std::string_view path;
  std::optional<std::string_view> mine;  // the worktree's bytes; none when no plain file is there
  std::string_view theirs;               // the fetched bytes
  // For a fetched artifact the worktree lacks: the header of the local file it belongs to, if that file
  // was found, read and has one.
  std::optional<provenance::ProvenanceHeader> origin_header;
};

// What the per-file rules make of the fetched files, each list in tree order. The bytes are views of the
// cases' `theirs`.
struct FilePlan {
  std::vector<std::pair<std::string, std::string_view>> accept;    // written over the local file
  std::vector<std::pair<std::string, std::string_view>> conflict;  // kept beside it as an artifact
  std::vector<std::string> dropped;  // the local version already covers the fetched one
  bool operator==(const FilePlan&) const = default;
};
FilePlan plan_files(const std::vector<FileCase>& files);

// When git's own fast-forward may stand in for the writes and the merge commit: the local commit is
// behind the fetched one and every fetched version is taken as it is (nothing dropped, conflicted or
// skipped, or git's checkout would bring it in).
bool fast_forwards(const FilePlan& plan, bool any_skipped, bool local_behind);

// Whether the version `accepted` taken for a file settles that file's artifact holding `artifact`: it is
// ahead of it.
bool settles(const provenance::VersionVector& accepted, std::string_view artifact);

// What a merge of a branch that has a worktree can make ready while the fetch that brings its commit
// still runs: its cat-file run started, and the blob id of each local file the worktree's index lists
// (from its stat data where the index vouches for it, else read and hashed). A file written after it
// was looked at here counts as a write during the merge (it may or may not be seen).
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
// "git \"-C\" wrote more than N bytes" (kind InvalidData, before anything is made), and every git or
// file-system error unchanged; work done before an error stays. `prepared`, when given, comes from prepare()
// of the same branch, made before the fetch, and read_ahead() for `fetched`, if that read anything.
[[nodiscard]] tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                              std::string_view branch,
                                                              std::string_view fetched,
                                                              Prepared prepared = {});

}  // namespace kiv::syncmerge
