/*
 * Runs real child processes through AdapterRuntime and checks what comes back. Most tests build a
 * manifest in memory with one psyche_resume role whose command is the step-driven helper program,
 * then call a bounded run or a detached spawn and compare output, exit code, error or process
 * state. The bounded tests cover large streams, input, environment, failures and time limits,
 * including processes left behind by the child. Timing tests repeat with a doubled limit where a
 * loaded machine could spoil a short one. The last two tests compare duration and error texts
 * without starting a process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/runtime.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::runtime {
namespace {

using namespace std::chrono_literals;

// The build must define this macro as the helper's path. One test compares it with a resolved
// /proc link, so it has to be absolute and free of symbolic links.
const std::string kHelper = KIV_RUNTIME_TEST_HELPER;

// A helper invocation as a command template.
std::string helper(const std::string& steps) {
  // The quotes keep a path with spaces together as one word when the command template is split.
  // The steps stay unquoted, so each word becomes its own argument.
  return "\"" + kHelper + "\" " + steps;
}

manifest::SessionRole role_of(std::string command) {
  manifest::SessionRole r;
  r.command = std::move(command);
  return r;
}

// The manifest is used without validation, so its adapter fields can stay at their defaults. Only
// psyche_resume is declared, which lets tests use "self" as an undeclared role.
AdapterRuntime runtime_with(manifest::SessionRole psyche_resume) {
  manifest::Manifest m;
  m.session.psyche_resume = std::move(psyche_resume);
  return AdapterRuntime{std::move(m)};
}

// Must produce the same bytes as the helper's own pattern function: byte i is 'a' + i % 26, so
// five bytes are "abcde" and byte 26 is 'a' again. Changing one without the other breaks the
// output comparisons.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Waits up to two seconds for a pid file. The helper writes the number and then a newline, so a
// text without the final newline may be cut short and is not parsed. Returns -1 if no complete
// file appears.
pid_t read_pid(const std::filesystem::path& f) {
  pid_t pid = -1;
  test::poll_until(
      [&] {
        const std::string text = test::read_file(f);
        if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
        return pid != -1;
      },
      2s, 10ms);
  return pid;
}

TEST(AdapterRuntimeRole, LooksUpDeclaredRolesByExactName) {
  manifest::Manifest m;
  m.session.self = role_of("self-cmd");
  m.session.psyche_resume = role_of("resume-cmd");
  AdapterRuntime rt{std::move(m)};
  auto found = rt.role("psyche_resume");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->command, "resume-cmd");

  AdapterRuntime only_resume = runtime_with(role_of("x"));
  // Near misses of declared names: wrong case, a table that is not a session role, a hyphen for
  // the underscore, and the empty name. None may match, and the error repeats the name as given.
  for (const char* name : {"Self", "shell", "psyche-resume", ""}) {
    auto r = rt.role(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), std::string("manifest declares no [session.") + name + "] role");
  }
  auto self = only_resume.role("self");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().kind(), RuntimeError::Kind::UnknownRole);
  // A run with an unknown role must report the same error as the lookup.
  auto run = only_resume.run_bounded("self", {}, 5s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().debug(), "UnknownRole(\"self\")");
}

TEST(RunBounded, CollectsOutputAndExitCode) {
  // Far more than a pipe holds, so the child blocks unless the runner keeps reading. With "both",
  // the child alternates 4 KiB pieces between the streams, and a runner that drained one stream to
  // its end before the other would deadlock. With "cat", it must also read while it is still
  // writing input.
  const std::string big = pattern(3'000'000);
  struct Case {
    std::string steps;
    // No value and an empty string differ: without a value the child's stdin is the null device,
    // while an empty string gives it a pipe that ends at once.
    std::optional<std::string> input;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"exit 3", std::nullopt, "", "", 3},
      {"print hello err 5", std::nullopt, "hello\n", "abcde", 0},
      {"bad err 3", std::nullopt, "", "abc", 0},  // invalid UTF-8 empties its own stream only
      {"both 3000000", std::nullopt, big, big, 0},
      {"err 2000000 out 2000000", std::nullopt, pattern(2'000'000), pattern(2'000'000), 0},
      {"cat", std::string("fed \xC3\xA9 input"), "fed \xC3\xA9 input", "", 0},
      {"cat", big, big, "", 0},
      {"stdin-kind cat", std::string(), "pipe\n", "", 0},  // empty input: a pipe at end at once
      {"stdin-kind", std::nullopt, "null\n", "", 0},
      {"exit 0", big, "", "", 0},  // never reads its input
  };
  for (const auto& c : cases) {
    AdapterRuntime one = runtime_with(role_of(helper(c.steps)));
    auto r = one.run_bounded_with_input("psyche_resume", {}, 20s, c.input);
    ASSERT_TRUE(r.has_value()) << c.steps << ": " << r.error().to_string();
    // Compares with == inside EXPECT_TRUE so that a failure prints the size and not megabytes of
    // text.
    EXPECT_TRUE(r->stdout == c.out) << c.steps << ": stdout of " << r->stdout.size() << " bytes";
    EXPECT_TRUE(r->stderr == c.err) << c.steps << ": stderr of " << r->stderr.size() << " bytes";
    EXPECT_EQ(r->status_code, c.code) << c.steps;
    EXPECT_EQ(r->succeeded(), c.code == 0) << c.steps;
  }
}

TEST(RunBounded, EnvironmentEditsAndWorkingDirectory) {
  ::setenv("KIV_T_REMOVED", "present", 1);
  ::setenv("KIV_T_GUARD", "old", 1);
  ::setenv("KIV_T_KEPT", "kept", 1);
  test::TempDir dir;
  auto role = role_of(helper("env KIV_T_REMOVED env KIV_T_GUARD env KIV_T_KEPT cwd"));
  // The guard variable is both removed and named as the recursion guard. The expected value is 1,
  // neither "old" nor "<unset>", so the guard must be set after the removals.
  role.env_remove = {"KIV_T_REMOVED", "KIV_T_GUARD"};
  role.recursion_guard_env = "KIV_T_GUARD";
  // The working directory is a template too, filled from the same substitutions as the command.
  role.cwd = "{root}/sub";
  std::filesystem::create_directory(dir / "sub");
  auto r = runtime_with(role).run_bounded("psyche_resume", {{"root", dir.path().string()}}, 20s);
  ::unsetenv("KIV_T_REMOVED");
  ::unsetenv("KIV_T_GUARD");
  ::unsetenv("KIV_T_KEPT");
  // The variables are cleared above, before this first fatal check, so a failed run does not leave
  // them set for later tests in the same process.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The helper prints what getcwd returns, which has symbolic links resolved. The expected path is
  // resolved in the same way in case the temporary directory lies behind a link.
  auto real = std::filesystem::canonical(dir / "sub").string();
  EXPECT_EQ(r->stdout, "<unset>\n1\nkept\n" + real + "\n");
}

TEST(RunBounded, Failures) {
  test::TempDir dir;
  struct Case {
    std::string command;
    std::optional<std::string> cwd;
    RuntimeError::Kind kind;
    std::string text;  // the display text's start
  };
  // A missing key is reported with the unfilled template that contains it, and for the working
  // directory that is the directory's template, though the text still says "command". A program
  // given by path and one searched on PATH must fail with the same system error.
  const Case cases[] = {
      {helper("print {who}"), std::nullopt, RuntimeError::Kind::MissingKey,
       "no value for substitution key {who} in command: " + helper("print {who}")},
      {helper("cwd"), "{where}", RuntimeError::Kind::MissingKey,
       "no value for substitution key {where} in command: {where}"},
      {" \t", std::nullopt, RuntimeError::Kind::EmptyCommand, "command template produced an empty command"},
      {(dir / "no-such-program").string(), std::nullopt, RuntimeError::Kind::Spawn,
       "failed to spawn session: No such file or directory (os error 2)"},
      {"kiv-no-such-program-on-path", std::nullopt, RuntimeError::Kind::Spawn,
       "failed to spawn session: No such file or directory (os error 2)"},
      {helper("cwd"), (dir / "absent").string(), RuntimeError::Kind::Spawn, "failed to spawn session: "},
  };
  for (const auto& c : cases) {
    auto role = role_of(c.command);
    role.cwd = c.cwd;
    auto r = runtime_with(role).run_bounded("psyche_resume", {}, 5s);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().kind(), c.kind) << c.command;
    // Compares only as many characters as the case supplies. The absent directory case gives just
    // the common prefix, leaving the system's reason open, and a failure prints the full text.
    EXPECT_EQ(r.error().to_string().substr(0, c.text.size()), c.text) << r.error().to_string();
  }
}

// The helper must have started its grandchild before the limit for the kill to be seen; under load it
// may not have, so the run is repeated with a doubled limit until it has (a pid file written whole).
TEST(RunBounded, TimeoutKillsTheWholeGroup) {
  test::TempDir dir;
  const auto pidfile = dir / "grandchild.pid";
  // The helper and its grandchild both sleep for ten seconds. The grandchild is forked by the
  // helper and stays in its process group, so killing the helper alone would leave it running.
  const std::string steps = "print started grandchild 10000 {pidfile} sleep 10000";
  AdapterRuntime rt = runtime_with(role_of(helper(steps)));
  pid_t grandchild = -1;
  for (std::chrono::milliseconds limit = 300ms; grandchild <= 0 && limit <= 20s; limit *= 2) {
    // Removes the file of the previous attempt, or its old pid could be taken for this run's
    // grandchild.
    std::filesystem::remove(pidfile);
    const auto start = std::chrono::steady_clock::now();
    auto r =
        rt.run_bounded_with_input("psyche_resume", {{"pidfile", pidfile.string()}}, limit, std::string("x"));
    // The three seconds allow for killing and collecting the processes, while still showing that
    // the call ends soon after the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 3s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Timeout);
    EXPECT_EQ(r.error().to_string(), "bounded invocation timed out after " + format_duration(limit) +
                                         " (killed): \"" + kHelper + "\" print started grandchild 10000 " +
                                         pidfile.string() + " sleep 10000");
    // Reads the file once, since the writer has been killed by now and waiting would not complete
    // it. An incomplete file leaves the pid at -1 and the loop tries a longer limit.
    const std::string text = test::read_file(pidfile);
    if (!text.empty() && text.back() == '\n') grandchild = static_cast<pid_t>(std::stol(text));
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::process_gone(grandchild));
}

TEST(RunBounded, ZeroTimeout) {
  auto slow = runtime_with(role_of(helper("sleep 10000"))).run_bounded("psyche_resume", {}, 0s);
  ASSERT_FALSE(slow.has_value());
  // The 40 characters compared end with the opening bracket, so what follows it is not checked.
  EXPECT_EQ(slow.error().to_string().substr(0, 40), "bounded invocation timed out after 0ns (");
}

// The helper must have exited before the limit; under load it may not have, so the run is repeated
// with a doubled limit while it timed out.
TEST(RunBounded, GrandchildHoldingOutputCannotHangTheRun) {
  test::TempDir dir;
  const auto pidfile = dir / "grandchild.pid";
  // The helper exits with 4 while its grandchild still holds the inherited stdout. A runner that
  // waited for the end of that stream would sit there for the grandchild's ten seconds, although
  // the role itself has finished.
  AdapterRuntime rt = runtime_with(role_of(helper("print done grandchild 10000 {pidfile} exit 4")));
  // Starts as a timeout error so that the result exists outside the loop and the last attempt can
  // be checked after it.
  tl::expected<RoleOutput, RuntimeError> r = tl::unexpected(RuntimeError::Timeout("", 0ns));
  for (std::chrono::milliseconds limit = 400ms; limit <= 20s; limit *= 2) {
    const auto start = std::chrono::steady_clock::now();
    r = rt.run_bounded("psyche_resume", {{"pidfile", pidfile.string()}}, limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 3s);
    // Only a timeout is worth another attempt. Success ends the loop, and so does a different
    // error, which the assertion below then reports.
    if (r || r.error().kind() != RuntimeError::Kind::Timeout) break;
  }
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->stdout, "done\n");
  EXPECT_EQ(r->status_code, 4);
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  // The run must also end the leftover grandchild, even though the role exited by itself within
  // the limit.
  EXPECT_TRUE(test::process_gone(grandchild));
}

TEST(RunBounded, MockManifestMergeTurn) {
  // The command holds double quotes inside a TOML literal string. Splitting must keep the quoted
  // words as one argument, because sh -c takes just the next argument as its script and would
  // otherwise run a bare echo.
  const char* text =
      "[adapter]\n"
      "name=\"mock\"\n"
      "version=\"1\"\n"
      "min_kiv_core_version=\"1\"\n"
      "\n"
      "[session.psyche_resume]\n"
      "command='sh -c \"echo MERGED: kept-from-A kept-from-B\"'\n";
  auto m = manifest::Manifest::from_toml(text);
  ASSERT_TRUE(m.has_value()) << m.error().debug();
  AdapterRuntime rt{std::move(*m)};
  // A prompt far larger than a pipe holds, which the command never reads.
  auto r = rt.run_bounded_with_input("psyche_resume", {}, 30s, pattern(4'000'000));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->stdout, "MERGED: kept-from-A kept-from-B\n");
  EXPECT_TRUE(r->succeeded());
}

TEST(SpawnDetached, LeavesTheRoleRunning) {
  AdapterRuntime rt = runtime_with(role_of(helper("sleep 10000")));
  auto child = rt.spawn_detached_child("psyche_resume", {});
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(static_cast<pid_t>(child->pid), child->child.pid());
  auto exited = child->child.has_exited();
  ASSERT_TRUE(exited.has_value());
  EXPECT_FALSE(*exited);
  // The test owns this child, so it kills it and then waits, which also collects the exit status.
  ASSERT_TRUE(child->child.kill().has_value());
  auto status = child->child.wait();
  ASSERT_TRUE(status.has_value());
  // A process ended by a signal has no exit code.
  EXPECT_FALSE(status->code.has_value());

  auto pid = rt.spawn_detached("psyche_resume", {});
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  // Still running once it runs the role's program, not merely before it got that far.
  const auto exe = "/proc/" + std::to_string(*pid) + "/exe";
  const auto runs_helper = [&] {
    // The error_code overload returns an empty path when the link cannot be read, so a process
    // that is already gone gives false and not an exception.
    std::error_code ec;
    return std::filesystem::read_symlink(exe, ec) == std::filesystem::path(kHelper);
  };
  test::poll_until(runs_helper, 5s);
  // Checks again because the poll's result is not used; this is where running out of time becomes
  // a failure.
  EXPECT_TRUE(runs_helper());
  // Signal 0 delivers nothing and only asks whether the process exists and may be signalled.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
  // A session id equal to the pid means that the role leads its own session, and so its own
  // process group. That is why the pid can serve as the group id in the killpg below.
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
  ::killpg(static_cast<pid_t>(*pid), SIGKILL);
  EXPECT_TRUE(test::process_gone(static_cast<pid_t>(*pid)));

  auto missing = rt.spawn_detached("self", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), RuntimeError::Kind::UnknownRole);
}

TEST(FormatDuration, Notation) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The unit is the largest in which the value is at least 1, so 999 stays in ns while 1500 ns
  // becomes 1.5µs. Fractions keep the digits they need and drop trailing zeros: 1'000'000'001 ns
  // needs all nine places. Zero falls through to ns.
  const Case cases[] = {
      {30s, "30s"},
      {1500ms, "1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {250ms, "250ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {12us, "12\u00B5s"},
      {nanoseconds(1'500), "1.5\u00B5s"},
      {nanoseconds(999), "999ns"},
      {0s, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(RuntimeErrorText, DisplayAndDebug) {
  struct Case {
    RuntimeError e;
    const char* display;
    const char* debug;
  };
  // The display form inserts names and commands as they are, while the debug form quotes them and
  // names the fields. Code 2 is ENOENT, whose system message appears in both forms.
  const Case cases[] = {
      {RuntimeError::MissingKey("k", "run {k}"), "no value for substitution key {k} in command: run {k}",
       "MissingKey { key: \"k\", command: \"run {k}\" }"},
      {RuntimeError::EmptyCommand(), "command template produced an empty command", "EmptyCommand"},
      {RuntimeError::UnknownRole("self"), "manifest declares no [session.self] role",
       "UnknownRole(\"self\")"},
      {RuntimeError::Spawn(IoError::from_errno(2)),
       "failed to spawn session: No such file or directory (os error 2)",
       "Spawn(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {RuntimeError::Timeout("agent --go", 30s),
       "bounded invocation timed out after 30s (killed): agent --go",
       "Timeout { command: \"agent --go\", after: 30s }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kiv::runtime
