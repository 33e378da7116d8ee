// Merge plan: what a sync merge does with a fetched branch, decided from the trees and the bytes alone
// (no repository, no worktree): which fetched entries may be taken, which version of each file wins by
// the version vectors of the provenance headers, which become conflict artifacts, and when git's own
// fast-forward may stand in for the writes. syncmerge reads the inputs and carries the plan out.
//
// Fetched paths and bytes come from another node: is_safe_branch_path and takes() are the checks that
// keep them inside the worktree and out of git's own files.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/branchstore.hpp"
#include "store/provenance.hpp"

namespace kiv::syncmerge {

// The artifact directory as the prefix of the branch paths inside it.
inline constexpr std::string_view ARTIFACT_DIR_PREFIX = ".conflicts/";

enum class MergeDecision { TakeRemote, KeepLocal, Conflict };

// No local header: TakeRemote. Else by compare(remote, local): Ahead TakeRemote, Behind KeepLocal,
// Equal and Concurrent Conflict. Source, time and node take no part.
MergeDecision merge_decision(const std::optional<provenance::ProvenanceHeader>& local,
                             const provenance::ProvenanceHeader& remote);

// The bytes as UTF-8 (invalid sequences replaced), read for a header.
std::optional<provenance::ProvenanceHeader> header_of_bytes(std::string_view bytes);
// header_of_bytes, or a header with an empty vector.
provenance::ProvenanceHeader parse_entry(std::string_view bytes);

// The first path P of `known` (ascending) such that `name` begins with flatten_rel_path(P) ".".
std::optional<std::string> artifact_origin(const std::set<std::string>& known, std::string_view name);

// Whether a fetched tree path may be read and written under a worktree: relative, no empty, "." or
// ".." component, no ".git" component in any letter case, no NUL; not ".conflicts" itself, and nothing
// deeper than one level inside it (artifacts are plain files directly in it).
bool is_safe_branch_path(std::string_view path);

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

}  // namespace kiv::syncmerge
