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
// directory's place are refused on first contact and skipped otherwise. Fetched versions the worktree
// does not already hold are read in one git run per merge.
//
// Thread-safety: no lock; one merge per store at a time (the caller runs one pull at a time). A merge
// asks git for the commits' ancestry on a thread of its own and waits for it before it returns.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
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

// Merges the fetched commit `fetched` (an id the import returned for `branch`) into the local branch.
// Errors: those of branch_dir (before anything is touched), "fetched branch NAME holds an unsafe path
// \"P\"" (kind InvalidData, first contact only, before anything is made: a path skipped otherwise), and
// every git or file-system error unchanged; work done before an error stays.
[[nodiscard]] tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                              std::string_view branch,
                                                              std::string_view fetched);

}  // namespace kiv::syncmerge
