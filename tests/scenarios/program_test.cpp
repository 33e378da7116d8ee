// The scenario program as a user runs it: one run of the three scenarios, runs with one case's check
// turned around, runs stopped by a signal, and what every run leaves behind (temporary directories,
// socket files, processes).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "caserunner.hpp"
#include "harness.hpp"
#include "platform/process.hpp"
#include "scenarios.hpp"
#include "stopsignal.hpp"
#include "support/poll.hpp"
#include "support/tempdir.hpp"

namespace kiv::scenarios {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;
  std::vector<std::string> temp_left;    // what the run left in its TMPDIR
  std::vector<std::string> socket_left;  // what it left in its socket directory
  bool children_left = false;            // a descendant outlived it
};

// Runs a program with a TMPDIR and a socket directory of its own. This process adopts the program's
// orphans, so a descendant that outlives the program shows up as a child of ours.
ProgramRun run_program(const std::string& program, std::vector<std::pair<std::string, std::string>> env = {},
                       std::vector<std::string> args = {}) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::TempDir tmp("kiv-prog-tmp"), run_dir("kiv-prog-run");
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env_set = {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", run_dir.path().string()}};
  for (auto& e : env) cmd.env_set.push_back(std::move(e));
  process::RunOptions opts;
  opts.timeout = std::chrono::minutes(4);
  auto r = process::run(cmd, opts);
  ProgramRun out;
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return out;
  }
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->output_cut) << "a descendant kept the program's output open";
  out.code = r->status.code.value_or(-1);
  out.out = r->out;
  out.err = r->err;
  out.lines = lines_of(r->out);
  out.temp_left = entries(tmp.path());
  out.socket_left = entries(run_dir.path() / "kiv-core");
  int st = 0;
  errno = 0;
  out.children_left = !(::waitpid(-1, &st, WNOHANG) == -1 && errno == ECHILD);
  return out;
}

std::string case_line(const std::string& name, bool ok) {
  return "case " + name + " ... " + (ok ? "ok" : "FAILED");
}

bool has_line(const ProgramRun& r, const std::string& line) {
  return std::count(r.lines.begin(), r.lines.end(), line) == 1;
}

void expect_nothing_left(const ProgramRun& r) {
  EXPECT_EQ(r.temp_left, std::vector<std::string>{}) << "temporary directories left behind";
  EXPECT_EQ(r.socket_left, std::vector<std::string>{}) << "socket files left behind";
  EXPECT_FALSE(r.children_left) << "a child process outlived the program";
}

const std::vector<std::string> kNames = {CONCURRENT_WRITES, TORN_PULL, TWO_TIER};

TEST(Program, RunsTheThreeScenariosAndLeavesNothingBehind) {
  ProgramRun r = run_program(KIV_SCENARIOS_BIN);
  EXPECT_EQ(r.code, 0) << r.out;
  for (const auto& n : kNames) EXPECT_TRUE(has_line(r, case_line(n, true))) << r.out;
  ASSERT_GE(r.lines.size(), 3u) << r.out;
  EXPECT_EQ(r.lines.back(), "3 passed, 0 failed");
  EXPECT_EQ(r.lines[r.lines.size() - 2].rfind("result: ok. finished in ", 0), 0u) << r.out;
  expect_nothing_left(r);
}

// One case's chosen check is turned around: that case fails with its message, the others pass.
TEST(Program, ABrokenCheckFailsOnlyItsCaseWithItsMessage) {
  struct Row {
    std::string name;
    std::string message;
  };
  const Row rows[] = {
      {TWO_TIER, "assertion `left == right` failed: tips converge"},
      {TORN_PULL, "torn pull touched nothing"},
      {CONCURRENT_WRITES, "assertion `left == right` failed: the mind converges"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramRun r = run_program(KIV_SCENARIOS_BROKEN_BIN, {{"KIV_BROKEN_CHECK", row.name}});
    EXPECT_EQ(r.code, caserunner::kExitFailed);
    for (const auto& n : kNames) EXPECT_TRUE(has_line(r, case_line(n, n != row.name))) << r.out;
    EXPECT_NE(r.out.find("---- " + row.name + " ----\n" + row.message), std::string::npos) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "2 passed, 1 failed");
    expect_nothing_left(r);
  }
}

// TMPDIR as a user may have it: missing, or named by bytes that are not UTF-8.
TEST(Program, ATemporaryDirectoryIsUsedOrNamedWhenItCannotBe) {
  test::TempDir base("kiv-prog-base");
  const fs::path odd = base / "\xff\xfe-tmp";
  fs::create_directory(odd);
  const std::string missing = (base / "missing").string();
  ProgramRun bad = run_program(KIV_SCENARIOS_BIN, {{"TMPDIR", missing}});
  EXPECT_EQ(bad.code, caserunner::kExitFailed);
  EXPECT_NE(bad.err.find("cannot make a temporary directory " + missing +
                         "/kiv-scenarios-home-XXXXXX under TMPDIR=" + missing +
                         ": No such file or directory (os error 2)"),
            std::string::npos)
      << bad.err;

  ProgramRun r = run_program(KIV_SCENARIOS_BIN, {{"TMPDIR", odd.native()}});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "3 passed, 0 failed");
  EXPECT_EQ(entries(odd), std::vector<std::string>{});
  EXPECT_EQ(entries(base.path()), (std::vector<std::string>{"\xff\xfe-tmp"}));
}

// SIGINT, SIGTERM and SIGHUP at three moments of a run: as soon as the run has its home, once nodes
// listen, and after a first case has finished (one case at a time, so two are still running). Each
// ends the run with 128 + the signal, soon, and nothing of it is left.
TEST(Program, ASignalEndsTheRunAndLeavesNothingBehind) {
  enum class Moment { HomeMade, NodesListen, ACaseFinished };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const Moment moments[] = {Moment::HomeMade, Moment::NodesListen, Moment::ACaseFinished};
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (int sig : signals) {
    for (Moment at : moments) {
      SCOPED_TRACE(::testing::Message() << "signal " << sig << " at moment " << static_cast<int>(at));
      test::TempDir tmp("kiv-prog-tmp"), run_dir("kiv-prog-run");
      process::Command cmd;
      cmd.program = KIV_SCENARIOS_BIN;
      if (at == Moment::ACaseFinished) cmd.args = {"--test-threads", "1"};
      cmd.env_set = {{"TMPDIR", tmp.path().string()}, {"XDG_RUNTIME_DIR", run_dir.path().string()}};
      cmd.stdout_mode = process::Stdio::Pipe;
      auto child = process::Child::spawn(cmd);
      ASSERT_TRUE(child) << child.error().message;
      process::Fd out = child->take_stdout();
      std::string seen;
      bool reached = false;
      switch (at) {
        case Moment::HomeMade:
          // By name: a sanitizer's runtime may put a file of its own there first.
          reached = test::eventually([&] {
            for (const auto& e : entries(tmp.path()))
              if (e.rfind("kiv-scenarios-home-", 0) == 0) return true;
            return false;
          });
          break;
        case Moment::NodesListen:
          reached = test::eventually([&] { return !entries(run_dir / "kiv-core").empty(); });
          break;
        case Moment::ACaseFinished:
          for (char buf[512]; seen.find("case ") == std::string::npos;) {
            const ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
          }
          reached = seen.find("case ") != std::string::npos && seen.find(" passed, ") == std::string::npos;
          break;
      }
      EXPECT_TRUE(reached) << seen;
      ASSERT_EQ(::kill(child->pid(), sig), 0);
      // The run ends within its grace and a little more; the limit is far past that.
      process::Fd exit_fd = process::open_pidfd(child->pid());
      pollfd p{exit_fd.get(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, static_cast<int>((stopsignal::GRACE * 4).count())), 1) << "still running";
      auto status = child->wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 128 + sig);
      EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{}) << "temporary directories left behind";
      EXPECT_EQ(entries(run_dir / "kiv-core"), std::vector<std::string>{}) << "socket files left behind";
      // What the program killed may come to this process as the dead orphan of a dead parent.
      EXPECT_TRUE(test::eventually([] {
        int st = 0;
        pid_t r;
        while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
        }
        return r == -1 && errno == ECHILD;
      })) << "a child outlived the program";
    }
  }
}

// In json format every line of the program's output is one JSON object, the closing counts too; a
// command line it refuses exits 2, distinct from a failed case, and leaves nothing either.
TEST(Program, JsonOutputParsesLineByLineAndUsageErrorsExit2) {
  ProgramRun r = run_program(KIV_SCENARIOS_BIN, {}, {"--format", "json"});
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_FALSE(r.lines.empty());
  for (const auto& line : r.lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
  }
  auto last = nlohmann::json::parse(r.lines.back(), nullptr, false);
  ASSERT_TRUE(last.is_object()) << r.out;
  EXPECT_EQ(last.value("type", ""), "suite") << r.out;
  EXPECT_EQ(last.value("passed", -1), 3) << r.out;
  EXPECT_EQ(last.value("failed", -1), 0) << r.out;
  expect_nothing_left(r);

  ProgramRun bad = run_program(KIV_SCENARIOS_BIN, {}, {"--exact=no"});
  EXPECT_EQ(bad.code, caserunner::kExitUsage) << bad.out;
  EXPECT_EQ(bad.out, "");
  expect_nothing_left(bad);
}

TEST(Program, ListsTheCasesInAscendingOrder) {
  std::ostringstream out, err;
  EXPECT_EQ(caserunner::run(table(), {"--list"}, out, err), 0);
  std::vector<std::string> want;
  for (const auto& n : kNames) want.push_back(n + ": test");
  EXPECT_TRUE(std::is_sorted(kNames.begin(), kNames.end()));
  EXPECT_EQ(lines_of(out.str()), want);
}

TEST(Harness, ABrokerThatNeverListensFailsTheConnection) {
  try {
    (void)harness::connect_brain("kiv-daemon-d6c-nobody-listens.sock");
    ADD_FAILURE() << "connected to nobody";
  } catch (const caserunner::CaseFailure& e) {
    EXPECT_STREQ(e.what(), "brain could not connect");
  }
}

// A pull that fails before it opens its stream is reported by its own error, at once, not as a stream
// that never came.
TEST(Harness, APullThatFailsEarlyReportsItsOwnError) {
  std::string failure;
  {
    harness::ScenarioDir tmp;
    auto nodes = harness::start_node_pair(tmp);
    auto sides = nodes.b_from_a;
    test::write_file(tmp / "a-file", "x");
    sides.requester_store = tmp / "a-file" / "store";  // no store can be made under a file
    try {
      (void)harness::pull_once(sides, {"a-x"}, share::SyncGate{});
    } catch (const caserunner::CaseFailure& e) {
      failure = e.what();
    }
  }
  harness::clean_up_process();
  EXPECT_EQ(failure.rfind("pull thread: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("Not a directory"), std::string::npos) << failure;
}

}  // namespace
}  // namespace kiv::scenarios
