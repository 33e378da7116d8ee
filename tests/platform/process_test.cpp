#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::process {
namespace {

using namespace std::chrono_literals;

Command sh(const std::string& script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

RunOptions within(std::chrono::nanoseconds timeout, std::optional<std::string> input = std::nullopt) {
  RunOptions o;
  o.timeout = timeout;
  o.input = std::move(input);
  return o;
}

// True once `pid` has disappeared entirely (reaped), polling up to two seconds.
bool reaped(pid_t pid) {
  return test::poll_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 2s, 10ms);
}

TEST(ProcessRun, ResultsOfOrdinaryRuns) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string out, err;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"printf out; printf err >&2; exit 7", std::nullopt, "out", "err", 7, std::nullopt},
      {"kill -9 $$", std::nullopt, "", "", std::nullopt, 9},
      {"cat", std::string("in\0put", 6), std::string("in\0put", 6), "", 0, std::nullopt},
      {"cat", std::nullopt, "", "", 0, std::nullopt},
      {"exit 0", std::string(4 << 20, 'x'), "", "", 0, std::nullopt},  // input never read
      // Two megabytes to standard error before any output: both pipes must be drained at once.
      {"head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero", std::nullopt, std::string(3'000'000, '\0'),
       std::string(2'000'000, '\0'), 0, std::nullopt},
      {"kill -PIPE $$", std::nullopt, "", "", std::nullopt, SIGPIPE},  // SIGPIPE is default in the child
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(sh(c.script), within(20s, c.input));
    // A finished child returns at once, not at the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.script;
    ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message;
    EXPECT_TRUE(r->out == c.out) << c.script << ": " << r->out.size() << " bytes";
    EXPECT_TRUE(r->err == c.err) << c.script << ": " << r->err.size() << " bytes";
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_FALSE(r->timed_out || r->output_cut) << c.script;
  }
}

TEST(ProcessRun, DeadlineEndsTheGroup) {
  struct Case {
    std::string script;
    bool timed_out, output_cut;
    std::optional<int> code;
  };
  const Case cases[] = {
      // Still running at the deadline: killed with its background job.
      {"sleep 30 & echo $!; sleep 30", true, false, std::nullopt},
      // Exited, but its background job holds standard output: the job is killed and reading stops.
      {"sleep 30 & echo $!; exit 5", false, true, 5},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The limit leaves a loaded machine time to run the script up to its exit.
    auto r = run(sh(c.script), within(1500ms, std::string("unread")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.script;
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r->output_cut, c.output_cut) << c.script;
    EXPECT_EQ(r->status.code, c.code) << c.script;
    ASSERT_FALSE(r->out.empty()) << c.script;
    EXPECT_TRUE(test::process_gone(static_cast<pid_t>(std::stol(r->out)))) << c.script;
  }
  // A limit of zero or less has passed before the child starts: even one that exits at once times out
  // (it may have exited before the kill reached it, so only the one that sleeps must show the signal).
  for (const char* script : {"sleep 30", "exit 0"}) {
    for (std::chrono::nanoseconds limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
      auto zero = run(sh(script), within(limit));
      ASSERT_TRUE(zero.has_value());
      EXPECT_TRUE(zero->timed_out) << script;
      if (std::string_view(script) == "sleep 30") {
        EXPECT_EQ(zero->status.signal, SIGKILL);
      }
    }
  }
}

// Standard output past the bound ends the child and its group at once, long before its deadline; output
// up to the bound is taken whole.
TEST(ProcessRun, OutputBoundEndsTheGroup) {
  const struct {
    std::string script;
    bool overflowed;
  } cases[] = {
      {"head -c 100000 /dev/zero", false},
      {"sleep 30 & echo $!; exec cat /dev/zero", true},
  };
  for (const auto& c : cases) {
    RunOptions o = within(20s);
    o.max_out = 100'000;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(sh(c.script), o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.script;
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->overflowed, c.overflowed) << c.script;
    EXPECT_FALSE(r->timed_out) << c.script;
    if (!c.overflowed) {
      EXPECT_EQ(r->out, std::string(100'000, '\0'));
      continue;
    }
    EXPECT_LE(r->out.size(), 100'000u + 64 * 1024) << c.script;
    EXPECT_EQ(r->status.signal, SIGKILL) << c.script;
    EXPECT_TRUE(test::process_gone(static_cast<pid_t>(std::stol(r->out)))) << c.script;
  }
}

TEST(ProcessSpawn, EnvironmentDirectoryAndProgramPath) {
  ::setenv("KIV_P_DROP", "x", 1);
  ::setenv("KIV_P_KEEP", "keep", 1);
  test::TempDir dir;
  Command c = sh("echo \"${KIV_P_DROP-unset} ${KIV_P_KEEP-unset} ${KIV_P_NEW-unset} $(pwd)\"");
  c.env_remove = {"KIV_P_DROP", "KIV_P_NEW"};
  c.env_set = {{"KIV_P_NEW", "1"}};  // set after the removals
  c.cwd = dir.path().string();
  // A relative program path with a "/" stays relative to our directory, not the child's.
  c.program = std::filesystem::relative("/bin/sh").string();
  ASSERT_NE(c.program.find('/'), std::string::npos);
  auto r = run(c, within(20s));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "unset keep 1 " + std::filesystem::canonical(dir.path()).string() + "\n");

  Command clean = sh("echo \"${KIV_P_KEEP-unset} $A\"");
  clean.program = "/bin/sh";
  clean.env_clear = true;
  clean.env_set = {{"A", "a"}};
  auto rc = run(clean, within(20s));
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(rc->out, "unset a\n");
  ::unsetenv("KIV_P_DROP");
  ::unsetenv("KIV_P_KEEP");
}

TEST(ProcessSpawn, Failures) {
  test::TempDir dir;
  Command on_path;
  on_path.program = "kiv-no-such-program";
  Command by_path;
  by_path.program = (dir / "absent").string();
  Command bad_cwd = sh("true");
  bad_cwd.cwd = (dir / "absent").string();
  Command bad_name = sh("true");
  bad_name.env_set = {{"A=B", "c"}};
  const std::pair<Command, IoErrorKind> cases[] = {
      {on_path, IoErrorKind::NotFound},
      {by_path, IoErrorKind::NotFound},
      {bad_cwd, IoErrorKind::NotFound},
      {bad_name, IoErrorKind::InvalidInput},
  };
  for (const auto& [cmd, kind] : cases) {
    auto r = Child::spawn(cmd);
    ASSERT_FALSE(r.has_value()) << cmd.program;
    EXPECT_EQ(r.error().kind, kind) << cmd.program << ": " << r.error().message;
  }
}

TEST(ProcessSpawn, PipesDoNotLeakIntoOtherChildren) {
  Command holder = sh("sleep 30");
  holder.stdin_mode = holder.stdout_mode = holder.stderr_mode = Stdio::Pipe;
  auto held = Child::spawn(holder);
  ASSERT_TRUE(held.has_value());
  Fd in = held->take_stdin(), out = held->take_stdout();
  ASSERT_TRUE(in && out);
  // The listing's own descriptors are 0 to 2 and the one ls opens on the directory.
  auto r = run(sh("ls /proc/self/fd"), within(20s));
  ASSERT_TRUE(r.has_value());
  for (int fd : {in.get(), out.get()}) {
    EXPECT_EQ(("\n" + r->out).find("\n" + std::to_string(fd) + "\n"), std::string::npos) << r->out;
  }
  ASSERT_TRUE(held->kill().has_value());
  auto status = held->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessChild, ExitTestKillAndReaping) {
  Command c = sh("sleep 30 & echo $!; wait");
  c.stdout_mode = Stdio::Pipe;
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  Fd out = child->take_stdout();
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t job = static_cast<pid_t>(std::stol(line));
  ASSERT_TRUE(child->kill().has_value());  // the whole group, background job included
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->code.has_value());
  EXPECT_TRUE(test::process_gone(job));
  EXPECT_TRUE(child->kill().has_value());  // an emptied group after the reap is no error

  // A released child is collected by the reaper, never left a zombie.
  auto quick = Child::spawn(sh("exit 0"));
  ASSERT_TRUE(quick.has_value());
  const pid_t pid = quick->release();
  EXPECT_TRUE(reaped(pid));
  {
    auto dropped = Child::spawn(sh("exit 0"));
    ASSERT_TRUE(dropped.has_value());
    const pid_t dropped_pid = dropped->pid();
    dropped = Child::spawn(sh("exit 0"));  // move-assigning over a child releases it too
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(reaped(dropped_pid));
  }
}

}  // namespace
}  // namespace kiv::process
