/*
 * Maps agents and projects to context files that live in git worktrees, and keeps conflicting
 * versions beside them as artifacts. A caller opens the store, asks for a context path, which
 * makes the worktree on the way, edits that file itself, then commits through the matching commit
 * method. Names are checked before they become part of a directory or branch name, and links are
 * refused before a path is handed out. Conflict artifacts are found again purely by file name, so
 * recording, listing and clearing all depend on the same naming helpers.
 */
#include "store/contextstore.hpp"

#include <sodium.h>

#include <algorithm>
#include <system_error>

#include "platform/diag.hpp"
#include "platform/utf8.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/storeheal.hpp"
#include "store/storeturn.hpp"

namespace kiv::contextstore {

namespace fs = std::filesystem;

namespace {

// A ".conflicts" entry that is a link (or a file) would send artifact writes and removals elsewhere.
bool conflicts_dir_usable(const fs::path& dir) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a directory is not taken for a
  // directory. An absent entry passes, which lets the first conflict create it.
  auto st = fs::symlink_status(dir, ec);
  return !fs::exists(st) || fs::is_directory(st);
}

// The caller writes the context file with plain file calls, which follow links: a link on the way
// (a member directory, or the file itself) would carry the write out of the store, uncommitted.
tl::expected<void, IoError> no_link(const fs::path& p) {
  std::error_code ec;
  // A path that does not exist yet is no link and passes, so a context file can be checked before
  // its first write.
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidData, "link on the way to a context file: " + p.string()));
  }
  return {};
}

}  // namespace

std::string flatten_rel_path(std::string_view path) {
  std::string out(path);
  // Without separators the result is one file name: "ann/project-context.md" becomes
  // "ann_project-context.md".
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

std::string artifact_name(std::string_view path, std::string_view content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  // Four digest bytes give eight hex digits. The name depends only on path and content, so the
  // same version recorded twice maps to the same file.
  return flatten_rel_path(path) + "." + identity::hex_encode(std::span<const std::uint8_t>(digest, 4)) +
         ".md";
}

bool artifact_belongs_to(std::string_view artifact, std::string_view path) {
  // The closing dot ends the path part: "a.md" matches "a.md.0011aabb.md" but not
  // "a.mdx.0011aabb.md".
  const std::string prefix = flatten_rel_path(path) + ".";
  return artifact.starts_with(prefix);
}

tl::expected<ContextStore, IoError> ContextStore::open(const fs::path& root) {
  KIV_TRY(auto bs, branchstore::BranchStore::init_repo(root / SEED_REPO_DIR));
  // Healed on the way in, unless a pull holds the turn (it healed the store when it took it). A store
  // that cannot be healed opens all the same: its pulls heal again, and fail with the reason.
  storeheal::HealOptions heal;
  heal.loose_objects = true;
  // The turn lives only as long as this if statement, so it is gone before bs is moved into the
  // returned store.
  if (auto turn = storeturn::StoreTurn::try_take(bs, heal); !turn)
    diag::linef("store {}: not healed: {}", utf8::lossy(bs.repo().native()), turn.error().message);
  return ContextStore(std::move(bs), root);
}

tl::expected<void, IoError> ContextStore::check_name(std::string_view name) {
  auto ok = identity::validate_endpoint_id(name);
  if (!ok) return tl::unexpected(IoError(IoErrorKind::InvalidInput, ok.error().to_string()));
  return {};
}

tl::expected<fs::path, IoError> ContextStore::agent_context_path(std::string_view mind) const {
  KIV_TRY(check_name(mind));
  const fs::path worktree = root_ / AGENTS_DIR / fs::path(std::string(mind));
  // The worktree must come first, since the link check below inspects a file inside it.
  KIV_TRY(branch_store_.add_worktree(std::string(AGENT_BRANCH_PREFIX) + std::string(mind), worktree));
  KIV_TRY(no_link(worktree / AGENT_FILE));
  return worktree / AGENT_FILE;
}

tl::expected<fs::path, IoError> ContextStore::project_context_path(std::string_view project,
                                                                   std::string_view member) const {
  KIV_TRY(check_name(project));
  KIV_TRY(check_name(member));
  const fs::path worktree = root_ / PROJECTS_DIR / fs::path(std::string(project));
  const fs::path member_dir = worktree / fs::path(std::string(member));
  KIV_TRY(branch_store_.add_worktree(std::string(PROJECT_BRANCH_PREFIX) + std::string(project), worktree));
  // Checked before create_dirs, which could otherwise accept a link to a directory, and the file
  // check below sees only the last path component.
  KIV_TRY(no_link(member_dir));
  KIV_TRY(create_dirs(member_dir));
  KIV_TRY(no_link(member_dir / PROJECT_FILE));
  return member_dir / PROJECT_FILE;
}

tl::expected<std::optional<std::string>, IoError> ContextStore::commit_agent(std::string_view mind,
                                                                             std::string_view message) const {
  KIV_TRY(check_name(mind));
  return branch_store_.commit_worktree(root_ / AGENTS_DIR / fs::path(std::string(mind)), {}, message);
}

tl::expected<std::optional<std::string>, IoError> ContextStore::commit_project(
    std::string_view project, std::string_view message) const {
  KIV_TRY(check_name(project));
  return branch_store_.commit_worktree(root_ / PROJECTS_DIR / fs::path(std::string(project)), {}, message);
}

tl::expected<fs::path, IoError> ContextStore::record_conflict(const fs::path& worktree, std::string_view path,
                                                              std::string_view content) const {
  const fs::path dir = worktree / CONFLICTS_DIR;
  if (!conflicts_dir_usable(dir)) {
    return tl::unexpected(IoError(IoErrorKind::InvalidData, "not a directory: " + dir.string()));
  }
  KIV_TRY(create_dirs(dir));
  const std::string name = artifact_name(path, content);
  const fs::path file = dir / name;
  std::error_code ec;
  // Any existing entry, even a dangling link, counts as present here and is left alone.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    KIV_TRY(atomic::write_atomic(file, utf8::lossy(content)));
  }
  // Runs even when the artifact was already there, so a retry commits a file whose earlier commit
  // failed.
  KIV_TRY(branch_store_.commit_worktree(worktree, {}, "conflict: " + std::string(path) + " (" + name + ")"));
  return file;
}

std::vector<fs::path> ContextStore::conflict_versions(const fs::path& worktree,
                                                      std::optional<std::string_view> path) const {
  std::vector<fs::path> out;
  const fs::path dir = worktree / CONFLICTS_DIR;
  // An absent directory gets past this test and ends at the iterator's error below, also with an
  // empty list.
  if (!conflicts_dir_usable(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The lossy name serves only for matching; the returned path keeps its original bytes.
    const std::string name = utf8::lossy(it->path().filename().native());
    if (path && !artifact_belongs_to(name, *path)) continue;
    out.push_back(it->path());
  }
  // Directory iteration has no specified order, so sorting keeps the result stable between calls.
  std::sort(out.begin(), out.end());
  return out;
}

tl::expected<std::size_t, IoError> ContextStore::clear_conflicts(const fs::path& worktree,
                                                                 std::string_view path) const {
  const auto artifacts = conflict_versions(worktree, path);
  if (artifacts.empty()) return 0;
  for (const auto& a : artifacts) {
    std::error_code ec;
    fs::remove(a, ec);
    // Artifacts removed before the failure stay removed but uncommitted; a later call that removes
    // the rest commits them together. One that has already vanished sets no error and still counts
    // in the result.
    if (ec) return tl::unexpected(IoError::at_path("remove", a, ec.value()));
  }
  KIV_TRY(branch_store_.commit_worktree(worktree, {}, "conflict resolved: " + std::string(path)));
  return artifacts.size();
}

}  // namespace kiv::contextstore
