#include "store/gitrun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(GitRun, MissingCwdFailsAtStart) {
  kiv::test::TempDir dir;
  auto out = run_git_with({"--version"}, dir / "missing", std::nullopt, GIT_TIMEOUT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::NotFound);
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
