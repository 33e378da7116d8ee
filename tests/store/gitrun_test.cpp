#include "store/gitrun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/gitstream.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::gitrun {
namespace {

using namespace std::chrono_literals;

// A git "!" alias runs a shell line as git's child, which gives full control of what git prints.
std::vector<std::string> shell_alias(const std::string& line) {
  return {"-c", "alias.t=!" + line, "t"};
}

TEST(GitRun, CapturesBothStreamsAndExitCode) {
  auto out = run_git_with(shell_alias("printf 'o\\000ut'; printf 'err\\n' >&2; exit 1"), std::nullopt,
                          std::nullopt, GIT_TIMEOUT);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout, std::string("o\0ut", 4));
  EXPECT_EQ(out->stderr, "err\n");
  EXPECT_EQ(out->code, 1);
  EXPECT_FALSE(out->success());
}

TEST(GitRun, FeedsInputAndSetsIdentity) {
  // Empty input still opens a pipe: hash-object reads an empty file.
  auto empty = run_git({"hash-object", "--stdin"}, std::nullopt, std::string());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->stdout_text(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  auto abc = run_git({"hash-object", "--stdin"}, std::nullopt, std::string("abc"));
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->stdout_text(), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");

  auto env = run_git(shell_alias("printf '%s|%s|%s|%s|%s' \"$GIT_AUTHOR_NAME\" \"$GIT_AUTHOR_EMAIL\" "
                                 "\"$GIT_COMMITTER_NAME\" \"$GIT_COMMITTER_EMAIL\" \"$GIT_TERMINAL_PROMPT\""),
                     std::nullopt, std::nullopt);
  ASSERT_TRUE(env);
  const std::string email(GIT_USER_EMAIL);
  EXPECT_EQ(env->stdout, "kiv-core|" + email + "|kiv-core|" + email + "|0");
}

TEST(GitRun, NonUtf8StderrIsEmpty) {
  auto args = shell_alias("printf 'bad \\377\\n' >&2; exit 2");
  auto out = run_git_with(args, std::nullopt, std::nullopt, GIT_TIMEOUT);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr, "");
  auto failed = run_git(args, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "git -c alias.t=!printf 'bad \\377\\n' >&2; exit 2 t failed (exit Some(2)): ");
}

TEST(GitRun, FailureNamesCommandCodeAndTrimmedStderr) {
  kiv::test::TempDir dir;
  const std::string repo = dir.path().string();
  auto out = run_git({"-C", repo, "rev-parse", "--verify", "nope"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::Other);
  EXPECT_EQ(out.error().message, "git -C " + repo +
                                     " rev-parse --verify nope failed (exit Some(128)): "
                                     "fatal: not a git repository (or any of the parent directories): .git");

  // A signal ends the child without an exit code.
  auto killed = run_git(shell_alias("exec >/dev/null 2>&1; kill -9 $PPID"), std::nullopt, std::nullopt);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message,
            "git -c alias.t=!exec >/dev/null 2>&1; kill -9 $PPID t failed (exit None): ");
}

TEST(GitRun, TimeOutKillsTheGroupAndNamesFirstArgument) {
  kiv::test::TempDir dir;
  const auto pidfile = dir / "pid";
  auto out = run_git_with(shell_alias("echo $$ > '" + pidfile.string() + "'; sleep 30"), std::nullopt,
                          std::nullopt, 1500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(out.error().message, "git \"-c\" timed out after 1.5s");

  // git's own child, the shell, went with it (gone, or a zombie waiting for its new parent). The limit
  // leaves a loaded machine time to start the shell.
  const std::string pid = kiv::test::read_file(pidfile);
  ASSERT_FALSE(pid.empty()) << "the shell had not started at the deadline";
  EXPECT_TRUE(kiv::test::process_gone(std::stoi(pid)));

  // A 0 limit has passed before git can exit, however fast it is. An empty list names the empty text.
  auto empty = run_git_with({}, std::nullopt, std::nullopt, 0ns);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "git \"\" timed out after 0ns");
}

// A start that fails says what was looked for: the directory, or git and the PATH searched.
// Output read as git writes it: whole and in order past the pipe's size, with git's failure text after
// what it wrote; the time bound counts only the waits for git, not a slow reader's pauses; a git that
// stays silent past it is ended with its group.
TEST(GitStream, ReadsAsGitWritesAndBoundsOnlyGitsTime) {
  struct Case {
    const char* name;
    std::string line;
    std::chrono::nanoseconds timeout;
    std::chrono::milliseconds reader_pause;  // after the first read
    std::size_t bytes;                       // of "y\n" lines
    std::string error;                       // of finish or read; empty: success
  };
  const std::vector<Case> cases = {
      {"more than the pipe holds", "yes | head -c 3000000", GIT_TIMEOUT, 0ms, 3000000, ""},
      {"a reader slower than the bound", "yes | head -c 3000000", 1s, 1500ms, 3000000, ""},
      {"a failure after output", "yes | head -c 100000; echo boom >&2; exit 3", GIT_TIMEOUT, 0ms, 100000,
       "git -c alias.t=!yes | head -c 100000; echo boom >&2; exit 3 t failed (exit Some(3)): boom"},
      {"silence past the bound", "echo $$ > PIDFILE; sleep 30", 1500ms, 0ms, 0,
       "git \"-c\" timed out after 1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::TempDir dir;
    const auto pidfile = dir / "pid";
    std::string line = c.line;
    if (auto at = line.find("PIDFILE"); at != std::string::npos)
      line.replace(at, 7, "'" + pidfile.string() + "'");
    auto git = GitStream::start(shell_alias(line), std::nullopt, c.timeout);
    ASSERT_TRUE(git) << git.error().message;
    std::string got;
    std::vector<std::uint8_t> buf(65536);
    tl::expected<void, IoError> ended;
    for (bool first = true;; first = false) {
      auto n = git->read(buf);
      if (!n) {
        ended = tl::unexpected(n.error());
        break;
      }
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (*n < buf.size()) {
        ended = git->finish();
        break;
      }
      if (first) std::this_thread::sleep_for(c.reader_pause);
    }
    EXPECT_EQ(got.size(), c.bytes);
    EXPECT_EQ(got.find_first_not_of("y\n"), std::string::npos);
    if (c.error.empty()) {
      EXPECT_TRUE(ended) << ended.error().message;
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().message, c.error);
    }
    const std::string pid = kiv::test::read_file(pidfile);
    if (!pid.empty()) {
      EXPECT_TRUE(kiv::test::process_gone(std::stoi(pid)));
    }
  }
}

TEST(GitRun, StartFailuresNameWhatWasMissing) {
  kiv::test::TempDir dir;
  auto out = run_git_with({"--version"}, dir / "missing", std::nullopt, GIT_TIMEOUT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(out.error().message,
            "cannot start git in " + (dir / "missing").string() + ": No such file or directory (os error 2)");

  const std::string old_path = std::getenv("PATH");
  const std::string empty = (dir / "empty").string();
  ::setenv("PATH", (empty + ":/nonexistent").c_str(), 1);
  auto none = run_git({"--version"}, std::nullopt, std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(none.error().message, "cannot start git (searched PATH=" + empty +
                                      ":/nonexistent): No such file or directory (os error 2)");
}

// The user's git setup, as a hook, an editor's terminal or a developer's configuration leaves it: a
// foreign repository named by GIT_DIR and its kin, and global and system files that sign, run failing
// hooks, convert line endings and ignore every file. None of it reaches a run.
TEST(GitRun, NothingOfTheUsersGitSetupReachesARun) {
  kiv::test::TempDir dir;
  const auto foreign = dir / "foreign";
  ASSERT_TRUE(run_git({"init", "-q", foreign.string()}, std::nullopt, std::nullopt));
  ASSERT_TRUE(run_git({"-C", foreign.string(), "commit", "-q", "--allow-empty", "-m", "mine"}, std::nullopt,
                      std::nullopt));
  const auto refs = [&] {
    return run_git({"-C", foreign.string(), "for-each-ref"}, std::nullopt, std::nullopt).value().stdout;
  };
  const std::string foreign_refs = refs();

  const auto mark = dir / "mark";
  const auto failing = dir / "fail";
  kiv::test::write_file(failing, "#!/bin/sh\necho \"$0\" >> '" + mark.string() + "'\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "hooks");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "prepare-commit-msg"})
    std::filesystem::create_symlink(failing, dir / "hooks" / hook);
  const std::string config = "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = " + failing.string() +
                             "\n[core]\n\thooksPath = " + (dir / "hooks").string() +
                             "\n\tautocrlf = true\n\tfsmonitor = " + failing.string() +
                             "\n[init]\n\tdefaultBranch = trunk\n";
  kiv::test::write_file(dir / "home/.gitconfig", config);
  kiv::test::write_file(dir / "system.gitconfig", config);
  kiv::test::write_file(dir / "home/.config/git/ignore", "*\n");
  kiv::test::write_file(dir / "home/.config/git/attributes", "* text eol=crlf\n");

  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
      {"GIT_CONFIG_SYSTEM", (dir / "system.gitconfig").string()},
      {"GIT_DIR", (foreign / ".git").string()},
      {"GIT_WORK_TREE", foreign.string()},
      {"GIT_INDEX_FILE", (foreign / ".git/index").string()},
      {"GIT_OBJECT_DIRECTORY", (foreign / ".git/objects").string()},
      {"GIT_CONFIG_PARAMETERS", "'user.name'='someone'"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "commit.gpgSign"},
      {"GIT_CONFIG_VALUE_0", "true"},
      {"GIT_AUTHOR_DATE", "@0 +0000"},
      {"GIT_DEFAULT_HASH", "sha256"},
  };
  for (const auto& [name, value] : hostile) ::setenv(name.c_str(), value.c_str(), 1);
  const auto repo = dir / "own";
  auto init = run_git({"init", "-q", repo.string()}, std::nullopt, std::nullopt);
  kiv::test::write_file(repo / "f.md", "a\n");
  auto add = run_git({"-C", repo.string(), "add", "-A"}, std::nullopt, std::nullopt);
  auto commit = run_git({"-C", repo.string(), "commit", "-q", "-m", "x"}, std::nullopt, std::nullopt);
  auto show = run_git({"-C", repo.string(), "log", "-1", "--format=%an %ad|%T", "--date=unix"}, std::nullopt,
                      std::nullopt);
  auto head = run_git({"-C", repo.string(), "symbolic-ref", "HEAD"}, std::nullopt, std::nullopt);
  for (const auto& [name, value] : hostile) ::unsetenv(name.c_str());

  ASSERT_TRUE(init) << init.error().message;
  ASSERT_TRUE(add) << add.error().message;
  ASSERT_TRUE(commit) << commit.error().message;
  ASSERT_TRUE(show && head);
  // The file went in unconverted (the tree of "f.md" holding "a\n"), under the fixed identity and today.
  const std::string line = show->stdout_text();
  EXPECT_EQ(line.substr(0, line.find(' ')), GIT_USER_NAME);
  EXPECT_NE(line.substr(line.find(' ') + 1, 2), "0|");
  EXPECT_EQ(line.substr(line.find('|') + 1), "04dad164e5f239b6b98a2ac2a18896edf33a72e0");
  EXPECT_EQ(head->stdout_text(), "refs/heads/master");
  EXPECT_FALSE(std::filesystem::exists(mark)) << kiv::test::read_file(mark);
  EXPECT_EQ(refs(), foreign_refs);
}

// Housekeeping a run sets off (here a second pack over a limit of one) is done when the run returns:
// a detached gc would go on behind the store's back, outside its time-out, holding the store's locks.
TEST(GitRun, HousekeepingEndsWithItsRun) {
  kiv::test::TempDir dir;
  const std::string repo = (dir / "r").string();
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo});
    auto out = run_git(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(out) << out.error().message;
  };
  ASSERT_TRUE(run_git({"init", "-q", repo}, std::nullopt, std::nullopt));
  for (const char* m : {"one", "two"}) {
    git({"-c", "gc.auto=0", "commit", "-q", "--allow-empty", "-m", m});
    git({"-c", "gc.auto=0", "repack", "-q"});
  }
  git({"config", "gc.autoPackLimit", "1"});
  const auto packs = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "r" / ".git" / "objects" / "pack"))
      n += e.path().extension() == ".pack";
    return n;
  };
  ASSERT_EQ(packs(), 2u);
  git({"commit", "-q", "--allow-empty", "-m", "three"});
  EXPECT_EQ(packs(), 1u) << "the housekeeping was left running";
  EXPECT_FALSE(std::filesystem::exists(dir / "r" / ".git" / "gc.pid"));
}

TEST(GitRun, TextForms) {
  GitOutput o;
  o.stdout = " abc\n";
  EXPECT_EQ(o.stdout_text(), "abc");
  o.stdout = "";
  EXPECT_EQ(o.stdout_text(), "");
  o.stdout = "a\xff\n";
  EXPECT_EQ(o.stdout_text(), "a\uFFFD");
  o.stdout = "a\xF0\x9F\x98\n";  // one sequence cut short, one replacement
  EXPECT_EQ(o.stdout_text(), "a\uFFFD");

  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> durations = {
      {30s, "30s"},       {1500ms, "1.5s"},    {300ms, "300ms"},
      {1250us, "1.25ms"}, {12us, "12\u00b5s"}, {7ns, "7ns"}};
  for (const auto& [d, text] : durations) EXPECT_EQ(compact_duration(d), text);
  EXPECT_EQ(timeout_text({"-C", "/x"}, 30s), "git \"-C\" timed out after 30s");
  EXPECT_EQ(timeout_text({"a\"b\\c\n"}, 30s), "git \"a\\\"b\\\\c\\n\" timed out after 30s");
}

// Some failures are told on standard output only; standard error still comes first when it has text.
TEST(GitRun, FailureTextFallsBackToStdout) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf ' only out \\n'; exit 1", "only out"},
      {"printf out; printf ' err ' >&2; exit 1", "err"},
  };
  for (const auto& [line, detail] : cases) {
    const auto args = shell_alias(line);
    auto out = run_git(args, std::nullopt, std::nullopt);
    ASSERT_FALSE(out) << line;
    EXPECT_EQ(out.error().message, "git -c alias.t=!" + line + " t failed (exit Some(1)): " + detail);
  }

  // git's own case: a commit with nothing to commit.
  kiv::test::TempDir dir;
  ASSERT_TRUE(run_git({"init", "-q", dir.path().string()}, std::nullopt, std::nullopt));
  auto empty = run_git({"commit", "-m", "conflict: x"}, dir.path(), std::nullopt);
  ASSERT_FALSE(empty);
  const std::string head = "git commit -m conflict: x failed (exit Some(1)): ";
  EXPECT_EQ(empty.error().message.substr(0, head.size()), head);
  EXPECT_NE(empty.error().message.find("nothing to commit"), std::string::npos) << empty.error().message;
}

}  // namespace
}  // namespace kiv::gitrun
