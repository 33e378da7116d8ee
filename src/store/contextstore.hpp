// The context store: minds' and projects' context files on disk, one git branch and one linked worktree
// per context, in one seed repository. Layout under ROOT:
//   .seed.git                              the bare repository of every branch
//   agents/MIND/live-context.md            branch a-MIND, path live-context.md
//   projects/PROJECT/MEMBER/project-context.md   branch p-PROJECT, path MEMBER/project-context.md
//   WORKTREE/.conflicts/ARTIFACT           conflict artifacts, tracked in the branch like any file
// An artifact is named after the conflicted file's flattened branch path, ".", the first four bytes of
// the SHA-256 of its content in hex, and ".md"; it holds the conflicting version as fetched.
// Names (MIND, PROJECT, MEMBER) follow the endpoint-name rule.
//
// Thread-safety: no lock; callers work on one context from one thread at a time (git's lock files make
// one of two colliding operations fail). Pulls into the store take turns (storeturn.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/branchstore.hpp"

namespace kiv::contextstore {

inline constexpr std::string_view SEED_REPO_DIR = ".seed.git";
inline constexpr std::string_view AGENTS_DIR = "agents";
inline constexpr std::string_view PROJECTS_DIR = "projects";
inline constexpr std::string_view AGENT_FILE = "live-context.md";
inline constexpr std::string_view PROJECT_FILE = "project-context.md";
inline constexpr std::string_view CONFLICTS_DIR = ".conflicts";
inline constexpr std::string_view AGENT_BRANCH_PREFIX = branchstore::AGENT_BRANCH_PREFIX;
inline constexpr std::string_view PROJECT_BRANCH_PREFIX = branchstore::PROJECT_BRANCH_PREFIX;

// Every "/" and "\" of a branch path replaced by "_".
std::string flatten_rel_path(std::string_view path);
// flatten_rel_path(path) "." 8-hex-digits ".md".
std::string artifact_name(std::string_view path, std::string_view content);
// Whether the artifact file name belongs to the branch path (a plain prefix test).
bool artifact_belongs_to(std::string_view artifact, std::string_view path);

class ContextStore {
 public:
  // Opens (creating when absent) ROOT/.seed.git and, unless a pull holds the store's turn, heals it
  // (storeheal.hpp; a heal that fails is told as a diagnostic line). No worktree is made. Errors: those
  // of init_repo.
  [[nodiscard]] static tl::expected<ContextStore, IoError> open(const std::filesystem::path& root);

  const branchstore::BranchStore& branch_store() const { return branch_store_; }
  const std::filesystem::path& root() const { return root_; }

  // Errors: kind InvalidInput with the endpoint-name rule's text.
  [[nodiscard]] static tl::expected<void, IoError> check_name(std::string_view name);

  // ROOT/agents/MIND/live-context.md, after making sure the worktree exists (the file is not created).
  // Errors: the name's, git's, and kind InvalidData "link on the way to a context file: PATH" when the
  // file is a link (a write through it would land outside the store).
  [[nodiscard]] tl::expected<std::filesystem::path, IoError> agent_context_path(std::string_view mind) const;
  // ROOT/projects/PROJECT/MEMBER/project-context.md; the worktree and the member directory are made.
  // Errors as for agent_context_path, also when the member directory is a link.
  [[nodiscard]] tl::expected<std::filesystem::path, IoError> project_context_path(
      std::string_view project, std::string_view member) const;
  // Commits everything in the context's worktree; absent when nothing changed. A worktree that was
  // never made fails with git's start failure.
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> commit_agent(
      std::string_view mind, std::string_view message) const;
  [[nodiscard]] tl::expected<std::optional<std::string>, IoError> commit_project(
      std::string_view project, std::string_view message) const;

  // Stores `content` as an artifact of the branch path `path` (an existing one of that name is kept) and
  // commits the worktree. Returns the artifact's path. Errors: file system, git, or kind InvalidData when
  // WORKTREE/.conflicts is not a real directory (a link would lead the write elsewhere).
  [[nodiscard]] tl::expected<std::filesystem::path, IoError> record_conflict(
      const std::filesystem::path& worktree, std::string_view path, std::string_view content) const;
  // Artifact paths, of `path` only when given, sorted; empty when WORKTREE/.conflicts cannot be read or
  // is not a real directory.
  std::vector<std::filesystem::path> conflict_versions(const std::filesystem::path& worktree,
                                                       std::optional<std::string_view> path) const;
  // Removes the artifacts of `path` and commits "conflict resolved: PATH"; the number removed (0: no
  // commit). Errors: the first removal failure (nothing committed), or git's.
  [[nodiscard]] tl::expected<std::size_t, IoError> clear_conflicts(const std::filesystem::path& worktree,
                                                                   std::string_view path) const;

 private:
  ContextStore(branchstore::BranchStore bs, std::filesystem::path root)
      : branch_store_(std::move(bs)), root_(std::move(root)) {}

  branchstore::BranchStore branch_store_;
  std::filesystem::path root_;
};

}  // namespace kiv::contextstore
