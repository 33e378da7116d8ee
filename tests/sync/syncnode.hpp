// What the sync tests' nodes share, whichever network host links them: a directory of their own, a
// context store in it, and the writes and reads the tests make of that store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/contextstore.hpp"
#include "store/gitrun.hpp"
#include "support/tempdir.hpp"
#include "support/versioned.hpp"

namespace kiv::test {

struct StoreNode {
  TempDir dir;
  contextstore::ContextStore store;

  explicit StoreNode(const std::string& dir_prefix)
      : dir(dir_prefix), store(contextstore::ContextStore::open(dir / "store").value()) {}

  void write_agent(const std::string& mind, const std::string& bytes) {
    write_file(store.agent_context_path(mind).value(), bytes);
    ASSERT_TRUE(store.commit_agent(mind, "write"));
  }
  void write_project(const std::string& project, const std::string& bytes) {
    write_file(store.project_context_path(project, "vantu").value(), bytes);
    ASSERT_TRUE(store.commit_project(project, "write"));
  }
  std::optional<std::string> tip(const std::string& branch) const {
    return store.branch_store().tip(branch).value();
  }
  // The refs under refs/kiv-sync/, "NAME COMMIT" per line.
  std::string sync_refs() const {
    return gitrun::run_git({"--git-dir", store.branch_store().repo().string(), "for-each-ref",
                            "--format=%(refname) %(objectname)", "refs/kiv-sync/"},
                           std::nullopt, std::nullopt)
        .value()
        .stdout;
  }
  std::filesystem::path scratch() const { return dir / "scratch"; }
};

}  // namespace kiv::test
