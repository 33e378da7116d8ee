// The seed repository: one bare git repository holding a branch per context (mind or project), with a
// linked worktree per branch. Each operation is a fixed sequence of git commands. "Strict" commands must
// exit 0; "probes" turn the exit code into the answer and fail only when git cannot be run at all.
// Fetched heads from bundles land under refs/kiv-sync/BRANCH; no import moves a local branch.
//
// Thread-safety: holds only the repository path; call from any thread. Two operations on one worktree
// or ref at once are not coordinated here (git's lock files make one of them fail).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/gitstream.hpp"

namespace kiv::branchstore {

inline constexpr std::string_view SYNC_REF_PREFIX = "refs/kiv-sync/";
inline constexpr std::string_view AGENT_BRANCH_PREFIX = "a-";
inline constexpr std::string_view PROJECT_BRANCH_PREFIX = "p-";

// REPO/info/attributes, rewritten on every open: fetched ".gitattributes" files must not change how file
// bytes are checked out or committed (no line-end, encoding, filter or keyword conversion).
inline constexpr std::string_view ATTRIBUTES_TEXT =
    "* -text -filter -diff -merge -ident -working-tree-encoding\n";

// "a-" or "p-" followed by a name that passes the endpoint-name rule: the only branch names taken from
// another node's bundle.
bool is_context_branch(std::string_view name);

// Entries a tree listing may hold (directories counted where the listing walks them). A tree may name one
// subtree many times, each naming one many times again, so a small fetched tree can stand for billions of
// paths; a hundred thousand is far above any context tree (a listing of about 15 MB) and quick to walk.
inline constexpr std::size_t MAX_TREE_ENTRIES = 100'000;

// One entry of a tree listing: mode ("100644", "120000" for a link, ...), object type, object id, path.
struct TreeEntry {
  std::string mode;
  std::string type;
  std::string oid;
  std::string path;

  bool regular_file() const { return type == "blob" && (mode == "100644" || mode == "100755"); }
  bool operator==(const TreeEntry&) const = default;
};

// One branch asked for in a bundle, with the tip the requester already holds, if any.
struct BundleItem {
  std::string branch;
  std::optional<std::string> known_tip;
};

// A bundle that git writes as it is read. Its header was read, and its heads found to be exactly the
// branches it holds, before it was handed out; the header is the first bytes it gives.
class BundleStream {
 public:
  // The branches it holds, in item order.
  const std::vector<std::string>& branches() const { return branches_; }
  // Fills `buf` as far as the bundle goes; fewer bytes only at its end, 0 once there. Errors: git's
  // output as GitStream::read gives them.
  [[nodiscard]] tl::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  // After the end: whether git wrote the whole bundle. Errors: as GitStream::finish's; a bundle that git
  // did not finish is cut and must not be used.
  [[nodiscard]] tl::expected<void, IoError> finish() { return git_.finish(); }

 private:
  friend class BranchStore;
  BundleStream(gitrun::GitStream git, std::string start, std::vector<std::string> branches)
      : git_(std::move(git)), start_(std::move(start)), branches_(std::move(branches)) {}

  gitrun::GitStream git_;
  std::string start_;  // what was read to find the header end, given out first
  std::size_t start_off_ = 0;
  std::vector<std::string> branches_;
};

class BranchStore {
 public:
  // Opens the bare repository at `repo`, creating it (with parents) and its configuration unless its
  // HEAD, config, objects and refs and the autocrlf setting are all in place (a creation cut short runs
  // again, over what is there); REPO/info/attributes is made to hold ATTRIBUTES_TEXT either way. Errors:
  // directory creation, `git init`, the autocrlf setting or the attributes file's write.
  [[nodiscard]] static tl::expected<BranchStore, IoError> init_repo(const std::filesystem::path& repo);

  const std::filesystem::path& repo() const { return repo_; }

  [[nodiscard]] tl::expected<bool, IoError> has_branch(std::string_view branch) const;
  [[nodiscard]] tl::expected<bool, IoError> has_commit(std::string_view rev) const;
  // Yes also when a and b are the same commit; no when either is absent.
  [[nodiscard]] tl::expected<bool, IoError> is_ancestor(std::string_view a, std::string_view b) const;
  // A best common ancestor of a and b (one git run answers both ancestry questions: it is a when a is an
  // ancestor of b); absent when they share no history.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> merge_base(std::string_view a,
                                                                             std::string_view b) const;
  // The branch's commit id, absent when the branch does not exist.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> tip(std::string_view branch) const;
  // Every file of the revision's tree by full path ("/" between levels), in git's order.
  [[nodiscard]] tl::expected<std::vector<std::string>, IoError> list_files(std::string_view rev) const;
  // list_files with each entry's mode, type and object id. Errors: git's; kind InvalidData "tree lists
  // more than N entries" past `max_entries`, or git's "wrote more than N bytes" when the listing's text
  // passes what so many entries with paths of a few hundred bytes would take (git is then ended).
  [[nodiscard]] tl::expected<std::vector<TreeEntry>, IoError> list_entries(
      std::string_view rev, std::size_t max_entries = MAX_TREE_ENTRIES) const;
  // The file's bytes at the revision, absent when git cannot show it.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> show_file(std::string_view rev,
                                                                            std::string_view path) const;
  [[nodiscard]] tl::expected<void, IoError> create_branch(std::string_view branch,
                                                          std::string_view start) const;
  // Creates the branch at a root "seed BRANCH" commit over the empty tree when it does not exist. The
  // message's body is a random token, so seed commits of one branch differ from store to store.
  [[nodiscard]] tl::expected<void, IoError> ensure_branch(std::string_view branch) const;
  // Checks the branch out into `dir` (creating the branch and dir's parent first); nothing at all when
  // DIR/.git exists.
  [[nodiscard]] tl::expected<void, IoError> add_worktree(std::string_view branch,
                                                         const std::filesystem::path& dir) const;
  // Stages `paths` (everything when empty) and commits; absent when nothing was staged.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> commit_worktree(
      const std::filesystem::path& worktree, const std::vector<std::string>& paths,
      std::string_view message) const;
  [[nodiscard]] tl::expected<void, IoError> merge_ff_only(const std::filesystem::path& worktree,
                                                          std::string_view rev) const;
  // Stages everything and commits it with parents (worktree head, other), built with plumbing so that
  // unrelated histories are never refused. `head`, when the caller knows it, saves reading it; the
  // head is moved only while it still holds that commit. Returns the new commit id.
  [[nodiscard]] tl::expected<std::string, IoError> merge_commit(
      const std::filesystem::path& worktree, std::string_view other, std::string_view message,
      const std::optional<std::string>& head = std::nullopt) const;
  // Writes a bundle of the items' branches and returns the branches put in, in item order; empty, with no
  // file written, when every item is skipped. A branch missing here is skipped, and so is one whose tip
  // is the known tip or in its history; a known tip held here leaves its history out. A known tip that
  // is not a full object id counts as not held.
  // A head in the written file that is not one of the branches put in fails it, kind InvalidData,
  // "the bundle names a head that was not asked for: REF" (the file is removed). `one_run_first`: false
  // when bundle_stream has just tried that run.
  [[nodiscard]] tl::expected<std::vector<std::string>, IoError> bundle_create(
      const std::filesystem::path& file, const std::vector<BundleItem>& items,
      bool one_run_first = true) const;
  // The usual pull's bundle (every known tip an older commit of its branch) from one git run, read as
  // git writes it: nullopt, with git ended, when it is not that (nothing to send, git refused, or the
  // header names other heads than the items' branches); bundle_create then makes it with
  // `one_run_first` false. Errors: none beyond reading the branch tips.
  [[nodiscard]] tl::expected<std::optional<BundleStream>, IoError> bundle_stream(
      const std::vector<BundleItem>& items) const;
  // The commit ids the bundle's header names for its refs/heads/ heads with context branch names, by
  // branch name: what import_bundle would return, read without git. Empty when the header cannot be read.
  std::map<std::string, std::string> bundle_heads(const std::filesystem::path& file) const;
  // Fetches the refs/heads/ heads of the bundle whose names pass is_context_branch into refs/kiv-sync/,
  // all in one transaction (all or none), and returns branch name to fetched commit id. Heads with other
  // names are left out, and so are heads missing from `only` when it is given (nothing is fetched when
  // no head is left). Errors, kind InvalidData, "bundle FILE cannot be imported: " followed by git's
  // verification failure, "it lists no branch heads" or "no branch head has a context branch name
  // (NAMES)"; then git's errors of the fetch, unchanged.
  [[nodiscard]] tl::expected<std::map<std::string, std::string>, IoError> import_bundle(
      const std::filesystem::path& file,
      const std::optional<std::set<std::string>>& only = std::nullopt) const;

 private:
  explicit BranchStore(std::filesystem::path repo) : repo_(std::move(repo)) {}

  std::vector<std::string> repo_args(std::initializer_list<std::string_view> rest) const;

  // A branch to bundle: its tip here, and whether the requester's known tip is an object id other than it.
  struct BundlePick {
    const BundleItem* item;
    std::string tip;
    bool thin;
  };
  // The items with a tip here that the requester does not already hold as its tip.
  tl::expected<std::vector<BundlePick>, IoError> bundle_picks(const std::vector<BundleItem>& items) const;
  // The one git run of the usual pull, writing to `target` ("-" for standard output).
  std::vector<std::string> one_run_args(const std::string& target,
                                        const std::vector<BundlePick>& picks) const;

  std::filesystem::path repo_;
};

}  // namespace kiv::branchstore
