#include "store/indexstat.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/gitrun.hpp"
#include "support/tempdir.hpp"

namespace kiv::indexstat {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

std::string git(const fs::path& dir, std::vector<std::string> args, std::optional<std::string> input = {}) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto out = gitrun::run_git(args, std::nullopt, input);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Sets a file's modification time, `seconds` from its current one.
void shift_mtime(const fs::path& p, int seconds) {
  const struct stat st = lstat_of(p);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A linked worktree of a bare repository, as the store makes them, with files added to its index.
struct Worktree {
  TempDir dir{"kiv-index"};
  fs::path repo = dir / "repo.git";
  fs::path wt = dir / "wt";

  Worktree() {
    git(dir.path(), {"init", "-q", "--bare", repo.string()});
    const std::string seed = git(repo, {"commit-tree", git(repo, {"mktree"}, ""), "-m", "seed"});
    git(repo, {"branch", "main", seed});
    git(repo, {"worktree", "add", "-q", wt.string(), "main"});
    for (const char* name : {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "sub/g.md"})
      write_file(wt / name, std::string("bytes of ") + name + "\n");
    git(wt, {"add", "-A"});
    settle();
  }
  fs::path index() const { return repo / "worktrees/wt/index"; }
  // The index's time moves past every entry, so none of them is racy.
  void settle() const { shift_mtime(index(), 10); }
  std::optional<std::string> blob(const std::string& path) const {
    const auto index = IndexStat::read(wt, 40);
    EXPECT_TRUE(index);
    if (!index) return std::nullopt;
    return index->unchanged_blob(path, lstat_of(wt / path));
  }
  std::string git_blob(const std::string& path) const { return git(wt, {"hash-object", path}); }
};

// The index vouches for a file only while its stat data is what git recorded and was not racy.
TEST(IndexStat, VouchesOnlyForFilesGitSawAsTheyAre) {
  Worktree w;
  struct Case {
    const char* path;
    std::function<void(Worktree&)> change;
    bool vouched;
  };
  const std::vector<Case> cases = {
      {"a.md", [](Worktree&) {}, true},
      {"sub/g.md", [](Worktree&) {}, true},
      // Same size, new bytes, the old time put back: the change time still tells.
      {"b.md",
       [](Worktree& w) {
         const struct stat before = lstat_of(w.wt / "b.md");
         write_file(w.wt / "b.md", "BYTES OF b.md\n");
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (w.wt / "b.md").c_str(), times, 0), 0);
       },
       false},
      {"c.md", [](Worktree& w) { shift_mtime(w.wt / "c.md", -5); }, false},
      {"d.md",
       [](Worktree& w) { fs::permissions(w.wt / "d.md", fs::perms::owner_exec, fs::perm_options::add); },
       false},
      {"e.md",
       [](Worktree& w) {
         git(w.wt, {"update-index", "--assume-unchanged", "e.md"});
       },
       false},
      // A conflict's stages: no single version to vouch for.
      {"f.md",
       [](Worktree& w) {
         const std::string id = w.git_blob("f.md");
         git(w.wt, {"update-index", "--index-info"},
             "0 " + std::string(40, '0') + "\tf.md\n100644 " + id + " 1\tf.md\n100644 " + id + " 2\tf.md\n");
       },
       false},
  };
  for (const auto& c : cases) c.change(w);
  w.settle();
  for (const auto& c : cases) {
    const auto got = w.blob(c.path);
    if (c.vouched) {
      EXPECT_EQ(got, w.git_blob(c.path)) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
  const auto index = IndexStat::read(w.wt, 40);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->unchanged_blob("new.md", lstat_of(w.wt / "a.md")), std::nullopt);
  EXPECT_EQ(index->unchanged_blob("sub", lstat_of(w.wt / "sub")), std::nullopt);

  // Racy: the index written in the same tick as the file was last changed.
  const struct stat a = lstat_of(w.wt / "a.md");
  struct timespec times[2] = {a.st_atim, a.st_ctim};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.index().c_str(), times, 0), 0);
  EXPECT_EQ(w.blob("a.md"), std::nullopt);
}

// Only the forms git writes by default are read; anything else gives no index at all.
TEST(IndexStat, OtherFormsAreNotRead) {
  struct Case {
    const char* what;
    std::function<void(Worktree&)> change;
  };
  const std::vector<Case> cases = {
      {"version 4",
       [](Worktree& w) {
         git(w.wt, {"update-index", "--index-version", "4"});
       }},
      {"split index",
       [](Worktree& w) {
         git(w.wt, {"update-index", "--split-index"});
       }},
      {"bad checksum",
       [](Worktree& w) {
         std::string bytes = read_file(w.index());
         bytes[bytes.size() - 1] ^= 1;
         write_file(w.index(), bytes);
       }},
      {"cut short",
       [](Worktree& w) {
         std::string bytes = read_file(w.index());
         write_file(w.index(), bytes.substr(0, bytes.size() / 2));
       }},
      {"no index", [](Worktree& w) { fs::remove(w.index()); }},
  };
  for (const auto& c : cases) {
    Worktree w;
    ASSERT_TRUE(IndexStat::read(w.wt, 40)) << c.what;
    EXPECT_FALSE(IndexStat::read(w.wt, 41)) << c.what;
    c.change(w);
    EXPECT_FALSE(IndexStat::read(w.wt, 40)) << c.what;
  }
}

}  // namespace
}  // namespace kiv::indexstat
