#include "store/storeheal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/gitrun.hpp"
#include "store/storeturn.hpp"
#include "store/syncimport.hpp"
#include "support/tempdir.hpp"
#include "support/versioned.hpp"

namespace kiv::storeheal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contextstore::ContextStore;
using kiv::test::TempDir;
using kiv::test::write_file;
using test::versioned;

const HealOptions NO_AGE{0ms};

struct Store {
  TempDir dir{"kiv-storeheal"};
  ContextStore store = ContextStore::open(dir / "store").value();
  const fs::path repo = store.branch_store().repo();
  const fs::path worktree = dir / "store" / "agents" / "m";

  std::string write_agent(const std::string& bytes, const std::string& file = "live-context.md") {
    (void)store.agent_context_path("m").value();
    write_file(worktree / file, bytes);
    return store.commit_agent("m", "write").value().value();
  }
  std::string tip() const { return store.branch_store().tip("a-m").value().value(); }
  std::string status() const {
    return gitrun::run_git({"status", "--porcelain", "--untracked-files=all"}, worktree, std::nullopt)
        .value()
        .stdout;
  }
  std::vector<std::string> heal(const HealOptions& o = NO_AGE) const {
    auto lines = heal_repo(store.branch_store(), o);
    EXPECT_TRUE(lines) << lines.error().message;
    return lines.value_or(std::vector<std::string>{});
  }
};

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Lock and temporary files nobody holds open go once old enough; one held open stays.
TEST(StoreHeal, LeftLocksAndTemporaryPacksGoWhileOnesHeldOpenStay) {
  Store s;
  s.write_agent(versioned("a:1", "one"));
  const fs::path admin = s.repo / "worktrees" / "m";
  const std::vector<fs::path> left = {admin / "index.lock",
                                      s.repo / "refs" / "heads" / "a-m.lock",
                                      s.repo / "packed-refs.lock",
                                      s.repo / "objects" / "maintenance.lock",
                                      s.repo / "objects" / "pack" / "tmp_pack_x1",
                                      s.repo / "objects" / "ab" / "tmp_obj_x2"};
  for (const auto& p : left) write_file(p, "left");
  const fs::path held = s.repo / "refs" / "heads" / "a-n.lock";
  write_file(held, "held");
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  EXPECT_EQ(s.heal().size(), left.size());
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(held)) << "a lock a live process holds open was removed";
  ::close(fd);
  const auto lines = s.heal();
  EXPECT_TRUE(has_line(lines, "refs/heads/a-n.lock")) << lines.size();
  EXPECT_FALSE(fs::exists(held));

  // One younger than the age is waited for until it has the age, then looked at again.
  write_file(admin / "index.lock", "fresh");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.heal(HealOptions{200ms}).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(fs::exists(admin / "index.lock"));
}

// A merge cut short is put back file by file to the commit it started from; the user's own edits stay.
TEST(StoreHeal, CutMergeIsPutBackToTheBranchKeepingUncommittedEdits) {
  Store s;
  s.write_agent(versioned("a:1", "notes"), "notes.md");
  const std::string local = s.write_agent(versioned("a:1", "one"));
  const std::string one = versioned("a:1", "one");
  // The fetched commit, two files changed and one added.
  write_file(s.worktree / "live-context.md", versioned("a:2", "two, and much longer than one"));
  write_file(s.worktree / "added.md", versioned("a:2", "added"));
  const std::string fetched = s.store.commit_agent("m", "write").value().value();
  ASSERT_TRUE(gitrun::run_git({"update-ref", "refs/kiv-sync/a-m", fetched}, s.worktree, std::nullopt));
  ASSERT_TRUE(gitrun::run_git({"reset", "-q", "--hard", local}, s.worktree, std::nullopt));
  const std::string two = versioned("a:2", "two, and much longer than one");
  // A merge from `from` that makes its changes and never returns: its mark outlives it.
  const fs::path mark_file = s.repo / MERGE_MARKS_DIR / "a-m";
  const auto cut_merge = [&](const std::string& from, const std::function<void()>& changes) {
    auto mark = MergeMark::set(s.repo, "a-m", s.worktree, from, fetched);
    ASSERT_TRUE(mark) << mark.error().message;
    changes();
    fs::copy_file(mark_file, s.dir / "mark");
    { auto gone = std::move(*mark); }
    fs::rename(s.dir / "mark", mark_file);
  };

  struct Case {
    const char* name;
    std::string live;  // what the cut left in live-context.md
    bool added_left;   // the fetched new file is there
    std::string edit;  // a file the user wrote and did not commit ("" none)
    std::string expect_live;
  };
  const std::vector<Case> cases = {
      {"fetched version written", two, true, "", one},
      {"torn by a cut checkout", two.substr(0, 20), false, "", one},
      {"emptied", "", true, "", one},
      {"the user's edit of the file", versioned("a:1,u:1", "mine"), false, "", versioned("a:1,u:1", "mine")},
      {"the user's edit of another file", two, true, versioned("u:1", "draft"), one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gitrun::run_git({"reset", "-q", "--hard", local}, s.worktree, std::nullopt));
    ASSERT_TRUE(gitrun::run_git({"clean", "-q", "-f", "-d"}, s.worktree, std::nullopt));
    cut_merge(local, [&] {
      write_file(s.worktree / "live-context.md", c.live);
      if (c.added_left) write_file(s.worktree / "added.md", versioned("a:2", "added"));
      write_file(s.worktree / ".kiv-merge-1-0", "temp");
      if (!c.edit.empty()) write_file(s.worktree / "draft.md", c.edit);
      write_file(s.repo / "worktrees" / "m" / "index.lock", "");
    });
    const auto lines = s.heal();
    EXPECT_TRUE(has_line(lines, "was cut short"));
    EXPECT_EQ(test::read_file(s.worktree / "live-context.md"), c.expect_live);
    EXPECT_FALSE(fs::exists(s.worktree / "added.md"));
    EXPECT_FALSE(fs::exists(s.worktree / ".kiv-merge-1-0"));
    EXPECT_EQ(s.tip(), local);
    std::string expect_status;
    if (c.expect_live != one) expect_status += " M live-context.md\n";
    if (!c.edit.empty()) expect_status += "?? draft.md\n";
    EXPECT_EQ(s.status(), expect_status);
    if (!c.edit.empty()) {
      EXPECT_EQ(test::read_file(s.worktree / "draft.md"), c.edit);
    }
    EXPECT_TRUE(fs::is_empty(s.repo / MERGE_MARKS_DIR));
  }

  // A mark whose branch moved belongs to a merge that landed: nothing is put back.
  cut_merge(std::string(local.size(), '0'), [&] { write_file(s.worktree / "live-context.md", two); });
  EXPECT_FALSE(has_line(s.heal(), "cut short"));
  EXPECT_EQ(test::read_file(s.worktree / "live-context.md"), two);
}

// A pull's received bundle is its own while the pull lives; a dead pull's, and a dead serve's, go.
TEST(StoreHeal, ScratchOfPullsAndServesThatAreGoneIsRemoved) {
  TempDir dir("kiv-storeheal-scratch");
  auto live = claim_scratch(dir / "recv-pull-1.bundle");
  ASSERT_TRUE(live) << live.error().message;
  write_file(dir / "recv-pull-2.bundle", "a dead pull's");
  write_file(dir / "serve-pull-3-999999999-0.bundle", "a dead serve's");
  write_file(dir / "serve-pull-3-999999999-1.bundle.lock", "a dead serve's");
  const std::string mine = "serve-pull-4-" + std::to_string(::getpid()) + "-0.bundle";
  write_file(dir / mine, "a live serve's");

  EXPECT_EQ(heal_scratch(dir.path()).size(), 3u);
  EXPECT_TRUE(fs::exists(dir / "recv-pull-1.bundle"));
  EXPECT_TRUE(fs::exists(dir / mine));
  EXPECT_FALSE(fs::exists(dir / "recv-pull-2.bundle"));

  auto again = claim_scratch(dir / "recv-pull-1.bundle");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  live = tl::unexpected(IoError());
  // The name of a pull that died is claimed afresh.
  EXPECT_TRUE(claim_scratch(dir / "recv-pull-1.bundle"));
}

// Pulls take turns: a second taker waits, gets the turn once the first lets go, and fails with the
// busy text when its wait runs out first.
TEST(StoreTurn, ASecondPullWaitsForTheTurnAndAWaitThatRunsOutFails) {
  Store s;
  const auto& bs = s.store.branch_store();
  auto first = storeturn::StoreTurn::take(bs, 1s, NO_AGE);
  ASSERT_TRUE(first) << first.error().message;
  auto busy = storeturn::StoreTurn::take(bs, 20ms, NO_AGE);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(busy.error().message, storeturn::busy_text(bs, 20ms));
  EXPECT_FALSE(storeturn::StoreTurn::try_take(bs, NO_AGE).value().has_value());

  std::thread later([&] {
    auto second = storeturn::StoreTurn::take(bs, 10s, NO_AGE);
    EXPECT_TRUE(second) << second.error().message;
  });
  // Released only once the second taker is provably waiting would need /proc/locks; letting go at once
  // shows the wait ends with the turn either way.
  first = tl::unexpected(IoError());
  later.join();
  EXPECT_TRUE(storeturn::StoreTurn::try_take(bs, NO_AGE).value().has_value());
}

}  // namespace
}  // namespace kiv::storeheal
