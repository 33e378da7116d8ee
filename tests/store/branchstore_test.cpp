#include "store/branchstore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/gitrun.hpp"
#include "support/tempdir.hpp"

namespace kiv::branchstore {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// Makes every git start fail, to show that an operation runs no command.
class NoGit {
 public:
  NoGit() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
  ~NoGit() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir empty_;
  std::string old_;
};

std::string git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  auto out = gitrun::run_git(args, std::nullopt, std::nullopt);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

// A failure throws, which fails the test.
BranchStore open(const fs::path& repo) {
  return BranchStore::init_repo(repo).value();
}

TEST(BranchStore, InitCreatesOnceAndConfigures) {
  TempDir dir;
  const auto repo = dir / "deep/.seed.git";
  auto bs = open(repo);
  EXPECT_EQ(bs.repo(), repo);
  EXPECT_TRUE(fs::exists(repo / "HEAD"));
  EXPECT_EQ(git(repo, {"config", "core.autocrlf"}), "false");
  EXPECT_EQ(git(repo, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(read_file(repo / "info/attributes"), ATTRIBUTES_TEXT);
  NoGit no_git;
  // A repository made without the attributes file gets it on the next open, with no git run.
  fs::remove(repo / "info/attributes");
  EXPECT_TRUE(BranchStore::init_repo(repo));
  EXPECT_EQ(read_file(repo / "info/attributes"), ATTRIBUTES_TEXT);
  EXPECT_FALSE(BranchStore::init_repo(dir / "other"));
}

// A creation cut short (disk or inodes full during `git init`, or before the settings) runs again on the
// next open, over what is there, and the store then works.
TEST(BranchStore, CreationCutShortRunsAgain) {
  struct Case {
    const char* what;
    bool made;  // a whole creation ran before the cut
    std::function<void(const fs::path&)> cut;
  };
  const Case cases[] = {
      {"only HEAD written", false,
       [](const fs::path& repo) {
         fs::create_directories(repo);
         write_file(repo / "HEAD", "ref: refs/heads/master\n");
       }},
      {"autocrlf never set", true,
       [](const fs::path& repo) {
         git(repo, {"config", "--unset", "core.autocrlf"});
       }},
      {"no objects directory", true, [](const fs::path& repo) { fs::remove_all(repo / "objects"); }},
      {"no config", true, [](const fs::path& repo) { fs::remove(repo / "config"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto repo = dir / "r.git";
    if (c.made) open(repo);
    c.cut(repo);
    auto bs = BranchStore::init_repo(repo);
    ASSERT_TRUE(bs) << bs.error().message;
    EXPECT_EQ(git(repo, {"config", "core.autocrlf"}), "false");
    EXPECT_TRUE(bs->ensure_branch("a-vantu"));
    EXPECT_TRUE(bs->tip("a-vantu").value());
  }
}

// Two stores seeding one branch at once make different root commits: unrelated histories.
TEST(BranchStore, SeedCommitsDifferFromStoreToStore) {
  TempDir dir;
  auto a = open(dir / "a.git");
  auto b = open(dir / "b.git");
  ASSERT_TRUE(a.ensure_branch("a-vantu"));
  ASSERT_TRUE(b.ensure_branch("a-vantu"));
  const auto ta = a.tip("a-vantu").value().value();
  const auto tb = b.tip("a-vantu").value().value();
  EXPECT_NE(ta, tb);
  ASSERT_TRUE(a.bundle_create(dir / "b.bundle", {{"a-vantu", std::nullopt}}));
  ASSERT_TRUE(b.import_bundle(dir / "b.bundle"));
  EXPECT_EQ(b.merge_base(ta, tb).value(), std::nullopt);
}

TEST(BranchStore, SeedBranchAndProbes) {
  TempDir dir;
  auto bs = open(dir / "r.git");
  EXPECT_EQ(bs.tip("a-vantu").value(), std::nullopt);
  EXPECT_FALSE(bs.has_branch("a-vantu").value());
  ASSERT_TRUE(bs.ensure_branch("a-vantu"));
  auto seed = bs.tip("a-vantu").value();
  ASSERT_TRUE(seed);
  EXPECT_EQ(git(dir / "r.git", {"log", "-1", "--format=%P|%T|%s|%an <%ae>|%cn", *seed}),
            std::string("|") + kEmptyTree + "|seed a-vantu|kiv-core <" + std::string(gitrun::GIT_USER_EMAIL) +
                ">|kiv-core");
  EXPECT_EQ(bs.list_files(*seed).value(), std::vector<std::string>{});
  ASSERT_TRUE(bs.ensure_branch("a-vantu"));
  EXPECT_EQ(bs.tip("a-vantu").value(), seed);

  EXPECT_TRUE(bs.has_branch("a-vantu").value());
  EXPECT_TRUE(bs.has_commit(*seed).value());
  EXPECT_FALSE(bs.has_commit(kEmptyTree).value());  // a tree, not a commit
  EXPECT_FALSE(bs.has_commit("0123456789012345678901234567890123456789").value());
  EXPECT_TRUE(bs.is_ancestor(*seed, *seed).value());
  EXPECT_FALSE(bs.is_ancestor(*seed, "nope").value());
  EXPECT_EQ(bs.show_file(*seed, "missing.md").value(), std::nullopt);

  // A strict command's failure carries the runner's text.
  auto bad = bs.create_branch("b", "nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "git -C " + (dir / "r.git").string() +
                " branch b nope failed (exit Some(128)): fatal: not a valid object name: 'nope'");
}

// Tips are read from git's ref files where they are plain: the loose ref over the packed line, no line
// and no file for an absent branch. A symbolic ref is left to git.
TEST(BranchStore, TipsFromLooseAndPackedRefs) {
  TempDir dir;
  const fs::path repo = dir / "r.git";
  auto bs = open(repo);
  ASSERT_TRUE(bs.ensure_branch("a-vantu"));
  ASSERT_TRUE(bs.ensure_branch("p-kiv"));
  const auto v1 = bs.tip("a-vantu").value().value();
  const auto p1 = bs.tip("p-kiv").value().value();
  git(repo, {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(repo / "refs/heads/a-vantu"));
  const auto v2 = git(repo, {"commit-tree", kEmptyTree, "-p", v1, "-m", "two"});
  git(repo, {"update-ref", "refs/heads/a-vantu", v2});  // loose again, the packed line still v1
  {
    NoGit no_git;
    EXPECT_EQ(bs.tip("a-vantu").value(), v2);
    EXPECT_EQ(bs.tip("p-kiv").value(), p1);
    EXPECT_EQ(bs.tip("a-other").value(), std::nullopt);
    EXPECT_TRUE(bs.has_branch("p-kiv").value());
    EXPECT_FALSE(bs.has_branch("a-other").value());
  }
  fs::remove(repo / "packed-refs");
  {
    NoGit no_git;
    EXPECT_EQ(bs.tip("p-kiv").value(), std::nullopt);
  }
  git(repo, {"symbolic-ref", "refs/heads/a-alias", "refs/heads/a-vantu"});
  EXPECT_EQ(bs.tip("a-alias").value(), v2);
  {
    NoGit no_git;
    EXPECT_FALSE(bs.tip("a-alias"));  // asked git, which cannot start
  }
}

TEST(BranchStore, WorktreeCommitAndKanjiPaths) {
  TempDir dir;
  auto bs = open(dir / "r.git");
  const auto wt = dir / "agents/漢字ミンド";
  ASSERT_TRUE(bs.add_worktree("a-漢字ミンド", wt));
  ASSERT_TRUE(fs::exists(wt / ".git"));

  write_file(wt / "live-context.md", "one\r\n");
  write_file(wt / "メンバー/ファイル.md", std::string("bin\0\xff", 5));
  auto c1 = bs.commit_worktree(wt, {}, "write");
  ASSERT_TRUE(c1 && *c1) << (c1 ? "no commit" : c1.error().message);
  EXPECT_EQ(bs.tip("a-漢字ミンド").value(), *c1);
  EXPECT_EQ(bs.list_files(**c1).value(),
            (std::vector<std::string>{"live-context.md", "メンバー/ファイル.md"}));
  EXPECT_EQ(bs.show_file(**c1, "メンバー/ファイル.md").value(), std::string("bin\0\xff", 5));
  EXPECT_EQ(bs.show_file(**c1, "live-context.md").value(), "one\r\n");  // no line-end conversion

  EXPECT_EQ(bs.commit_worktree(wt, {}, "again").value(), std::nullopt);
  EXPECT_EQ(bs.tip("a-漢字ミンド").value(), *c1);

  fs::remove(wt / "live-context.md");
  auto c2 = bs.commit_worktree(wt, {}, "delete");
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ(bs.list_files(**c2).value(), std::vector<std::string>{"メンバー/ファイル.md"});
  EXPECT_TRUE(bs.is_ancestor(**c1, **c2).value());
  EXPECT_FALSE(bs.is_ancestor(**c2, **c1).value());

  // An existing checkout is reused without running git.
  NoGit no_git;
  EXPECT_TRUE(bs.add_worktree("a-other", wt));
}

TEST(BranchStore, MergeCommitJoinsUnrelatedHistoriesAndFastForward) {
  TempDir dir;
  auto bs = open(dir / "r.git");
  ASSERT_TRUE(bs.ensure_branch("a-x"));
  ASSERT_TRUE(bs.add_worktree("a-y", dir / "y"));
  write_file(dir / "y/f.md", "from y");
  auto other = bs.commit_worktree(dir / "y", {}, "y").value();
  ASSERT_TRUE(other);

  ASSERT_TRUE(bs.add_worktree("a-x", dir / "x"));
  const auto head = bs.tip("a-x").value().value();
  auto merged = bs.merge_commit(dir / "x", *other, "sync merge a-x <- 12345678");
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(bs.tip("a-x").value(), *merged);
  EXPECT_EQ(git(dir / "r.git", {"log", "-1", "--format=%P|%s", *merged}),
            head + " " + *other + "|sync merge a-x <- 12345678");
  EXPECT_EQ(git(dir / "x", {"status", "--porcelain"}), "");

  // y is behind x now: a fast-forward brings in x's commit; the reverse is refused.
  ASSERT_TRUE(bs.merge_ff_only(dir / "y", *merged));
  EXPECT_EQ(bs.tip("a-y").value(), *merged);
  write_file(dir / "x/g.md", "g");
  ASSERT_TRUE(bs.commit_worktree(dir / "x", {}, "g").value());
  write_file(dir / "y/h.md", "h");
  auto yh = bs.commit_worktree(dir / "y", {}, "h").value();
  auto ff = bs.merge_ff_only(dir / "x", *yh);
  ASSERT_FALSE(ff);
  EXPECT_NE(ff.error().message.find("git merge --ff-only " + *yh + " failed (exit Some(128)): "),
            std::string::npos)
      << ff.error().message;
}

TEST(BranchStore, BundlesMoveBranchesBetweenRepositories) {
  TempDir dir;
  auto a = open(dir / "a.git");
  auto b = open(dir / "b.git");
  ASSERT_TRUE(a.add_worktree("p-kiv", dir / "pk"));
  write_file(dir / "pk/m/project-context.md", "p1");
  const auto p1 = a.commit_worktree(dir / "pk", {}, "proj").value().value();
  ASSERT_TRUE(a.ensure_branch("a-vantu"));
  const auto v0 = a.tip("a-vantu").value().value();

  // Every item skipped: no command, no file.
  const auto none = dir / "none.bundle";
  EXPECT_EQ(a.bundle_create(none, {{"a-missing", std::nullopt}, {"a-vantu", v0}}).value(),
            std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(none));

  // A known tip this repository does not hold sends the branch whole: b can import it with nothing.
  const auto full = dir / "full.bundle";
  EXPECT_EQ(a.bundle_create(full, {{"p-kiv", std::nullopt},
                                   {"a-vantu", std::string("0123456789012345678901234567890123456789")},
                                   {"a-missing", std::nullopt}})
                .value(),
            (std::vector<std::string>{"p-kiv", "a-vantu"}));
  auto got = b.import_bundle(full);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"a-vantu", v0}, {"p-kiv", p1}}));
  EXPECT_EQ(git(dir / "b.git", {"rev-parse", "refs/kiv-sync/p-kiv"}), p1);
  EXPECT_FALSE(b.has_branch("p-kiv").value());  // no local branch moves

  // A held known tip leaves the old history out: an empty repository cannot take that bundle.
  write_file(dir / "pk/m/project-context.md", "p2");
  const auto p2 = a.commit_worktree(dir / "pk", {}, "proj").value().value();
  const auto thin = dir / "thin.bundle";
  EXPECT_EQ(a.bundle_create(thin, {{"p-kiv", p1}}).value(), std::vector<std::string>{"p-kiv"});
  EXPECT_EQ(b.import_bundle(thin).value(), (std::map<std::string, std::string>{{"p-kiv", p2}}));
  auto c = open(dir / "c.git");
  EXPECT_FALSE(c.import_bundle(thin));
  // A known tip that is a revision expression rather than an object id counts as not held.
  const auto whole = dir / "whole.bundle";
  EXPECT_EQ(a.bundle_create(whole, {{"p-kiv", std::string("p-kiv~1")}}).value(),
            std::vector<std::string>{"p-kiv"});
  EXPECT_EQ(c.import_bundle(whole).value(), (std::map<std::string, std::string>{{"p-kiv", p2}}));

  // A known tip held here past our tip (fetched, not yet merged): that branch is left out, the others
  // still travel; when every branch is left out, there is no bundle.
  ASSERT_TRUE(a.add_worktree("a-vantu", dir / "av"));
  write_file(dir / "av/x.md", "v1");
  const auto v1 = a.commit_worktree(dir / "av", {}, "mind").value().value();
  const auto p3 = git(dir / "a.git", {"commit-tree", kEmptyTree, "-p", p2, "-m", "later"});
  const auto mixed = dir / "mixed.bundle";
  EXPECT_EQ(a.bundle_create(mixed, {{"a-vantu", v0}, {"p-kiv", p3}}).value(),
            std::vector<std::string>{"a-vantu"});
  EXPECT_EQ(b.import_bundle(mixed).value(), (std::map<std::string, std::string>{{"a-vantu", v1}}));
  const auto ahead = dir / "ahead.bundle";
  EXPECT_EQ(a.bundle_create(ahead, {{"a-vantu", v1}, {"p-kiv", p3}}).value(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ahead));

  // Heads outside refs/heads/ are not imported.
  git(dir / "a.git", {"tag", "t1", p1});
  const auto tagged = dir / "tagged.bundle";
  git(dir / "a.git", {"bundle", "create", tagged.string(), "refs/tags/t1", "p-kiv"});
  EXPECT_EQ(c.import_bundle(tagged).value(), (std::map<std::string, std::string>{{"p-kiv", p2}}));
}

void expect_fsck_clean(const fs::path& repo) {
  auto out = gitrun::run_git({"-C", repo.string(), "fsck", "--full"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stderr.find("error"), std::string::npos) << out->stderr;
}

// Bundles made with plain git: heads with names no context branch has, cut and damaged files.
TEST(BranchStore, ImportChecksHeadNamesAndRefusesDamagedBundles) {
  TempDir dir;
  auto a = open(dir / "a.git");
  auto b = open(dir / "b.git");
  const fs::path ra = dir / "a.git";
  ASSERT_TRUE(a.ensure_branch("a-z"));
  const auto x = a.tip("a-z").value().value();
  for (const char* name : {"a-x/y", "main", "a-a.b", "p-"}) git(ra, {"branch", name, x});
  const auto bundle = [&](const std::string& name, std::vector<std::string> heads) {
    const auto file = dir / name;
    heads.insert(heads.begin(), {"bundle", "create", file.string()});
    git(ra, heads);
    return file;
  };
  const auto refs = [&] {
    return git(dir / "b.git", {"for-each-ref", "--format=%(refname)", "refs/kiv-sync/"});
  };

  // Only context branch names are fetched; the bad ones block neither the others nor a later "a-x".
  auto mixed = b.import_bundle(bundle("mixed.bundle", {"a-x/y", "main", "a-a.b", "p-", "a-z"}));
  ASSERT_TRUE(mixed) << mixed.error().message;
  EXPECT_EQ(*mixed, (std::map<std::string, std::string>{{"a-z", x}}));
  const auto only_bad = bundle("bad-names.bundle", {"a-x/y", "main"});
  git(ra, {"branch", "-D", "a-x/y"});
  git(ra, {"branch", "a-x", x});
  auto later = b.import_bundle(bundle("later.bundle", {"a-x"}));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(*later, (std::map<std::string, std::string>{{"a-x", x}}));
  EXPECT_EQ(refs(), "refs/kiv-sync/a-x\nrefs/kiv-sync/a-z");

  const auto good = bundle("good.bundle", {"a-x", "a-z"});
  const std::string good_bytes = read_file(good);
  const auto header_end = good_bytes.find("\n\n");
  ASSERT_NE(header_end, std::string::npos);
  // The second head points at an object the pack does not hold.
  std::string bad_second = good_bytes;
  bad_second.replace(bad_second.find(x, bad_second.find("refs/heads/a-x")), x.size(), std::string(40, '1'));
  std::string garbage = good_bytes;
  garbage.replace(garbage.find(x), x.size(), "zzzz");

  struct Case {
    std::string bytes;
    std::string text;  // the whole error text after the bundle's name, or empty: git's fetch error
  };
  const std::vector<Case> cases = {
      {good_bytes.substr(0, 30), "it lists no branch heads"},
      {read_file(only_bad), "no branch head has a context branch name (\"a-x/y\", \"main\")"},
      {garbage, "error: unrecognized header: zzzz refs/heads/a-x (19)"},
      {bad_second, ""},
      {good_bytes.substr(0, header_end + 2 + 16), ""},  // the pack cut short
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh repository each: objects a failed fetch left behind would let a later one succeed.
    const auto repo = dir / ("c" + std::to_string(i) + ".git");
    auto c = open(repo);
    const auto file = dir / ("damaged" + std::to_string(i) + ".bundle");
    write_file(file, cases[i].bytes);
    auto r = c.import_bundle(file);
    ASSERT_FALSE(r) << i;
    if (!cases[i].text.empty()) {
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << i;
      EXPECT_EQ(r.error().message, "bundle " + file.string() + " cannot be imported: " + cases[i].text) << i;
    }
    // Nothing half-imported: no head of the bundle, the first included.
    EXPECT_EQ(git(repo, {"for-each-ref", "refs/kiv-sync/"}), "") << i;
    expect_fsck_clean(repo);
  }
  expect_fsck_clean(dir / "b.git");
}

}  // namespace
}  // namespace kiv::branchstore
