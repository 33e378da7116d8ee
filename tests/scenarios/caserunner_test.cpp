/*
 * Runs the case runner inside the test process, giving it a case table, arguments and two string
 * streams, then checks the exit status, the printed text and which cases really ran. Fixture
 * supplies a table whose bodies record their own names, so selection is judged by execution and
 * not only by the printed counts. The tests cover filters, the output formats, listing, refused
 * command lines and help. The last one uses bodies that wait for each other to prove that cases
 * overlap in time.
 */
#include "caserunner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace kiv::caserunner {
namespace {

// A small table: two passing cases, one failing check, one stray exception.
struct Fixture {
  // Guards ran, because the runner may execute several case bodies at once on different threads.
  std::mutex mu;
  std::set<std::string> ran;
  std::vector<Case> cases;

  // The case bodies copy mark, and mark holds this fixture's address. A copied or moved Fixture
  // would therefore have cases that still write to the old object's ran.
  Fixture() {
    auto mark = [this](const std::string& n) {
      std::lock_guard<std::mutex> lock(mu);
      ran.insert(n);
    };
    cases = {
        {"alpha_sync", [=] { mark("alpha_sync"); }},
        {"alpha_torn", [=] { mark("alpha_torn"); }},
        {"beta_check",
         [=] {
           // The name is recorded before the failure is raised, so a failing case still counts as
           // having run.
           mark("beta_check");
           fail("status: Io(\"refused\")");
         }},
        {"gamma_throw",
         [=] {
           mark("gamma_throw");
           throw std::runtime_error("boom");
         }},
    };
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  // Names in ran add up over calls on one fixture and are not cleared here, so a test that
  // compares ran needs a fresh Fixture for each command line.
  Run run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = caserunner::run(cases, args, out, err);
    return {code, out.str(), err.str()};
  }
};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // When there is no newline, rfind gives npos and adding 1 wraps to 0, so the whole text is
  // returned. For "a\nb\n" the loop leaves "a\nb", the newline is at 1, and the result is "b".
  return t.substr(t.rfind('\n') + 1);
}

TEST(CaseRunner, SelectionAndExitStatus) {
  struct Row {
    std::vector<std::string> args;
    std::set<std::string> ran;
    int code;
    std::string last;
  };
  // A bare argument selects by substring and --skip removes by substring, while --exact makes both
  // compare whole names. In the fifth row "gamma" therefore no longer skips gamma_throw: only
  // alpha_sync is left out, three cases run, and the two failing ones give 101. Choosing no case
  // at all counts as success with exit 0.
  const Row rows[] = {
      {{}, {"alpha_sync", "alpha_torn", "beta_check", "gamma_throw"}, 101, "2 passed, 2 failed"},
      {{"alpha"}, {"alpha_sync", "alpha_torn"}, 0, "2 passed, 0 failed"},
      {{"alpha", "--skip", "torn"}, {"alpha_sync"}, 0, "1 passed, 0 failed"},
      {{"alpha", "--exact"}, {}, 0, "0 passed, 0 failed"},
      {{"--exact", "beta_check"}, {"beta_check"}, 101, "0 passed, 1 failed"},
      {{"--skip=alpha_sync", "--exact", "--skip", "gamma"},
       {"alpha_torn", "beta_check", "gamma_throw"},
       101,
       "1 passed, 2 failed"},
      {{"--test-threads", "1", "gamma"}, {"gamma_throw"}, 101, "0 passed, 1 failed"},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto r = f.run(row.args);
    EXPECT_EQ(f.ran, row.ran) << testing::PrintToString(row.args);
    EXPECT_EQ(r.code, row.code) << testing::PrintToString(row.args);
    EXPECT_EQ(last_line(r.out), row.last) << r.out;
  }
}

TEST(CaseRunner, FailureMessagesAppearInEveryFormat) {
  Fixture f;
  auto pretty = f.run({"--format", "pretty"});
  EXPECT_NE(pretty.out.find("case beta_check ... FAILED"), std::string::npos) << pretty.out;
  EXPECT_NE(pretty.out.find("case alpha_sync ... ok"), std::string::npos);
  EXPECT_NE(pretty.out.find("status: Io(\"refused\")"), std::string::npos);
  EXPECT_NE(pretty.out.find("boom"), std::string::npos);

  auto terse = f.run({"--format=terse", "--test-threads=1"});
  // One thread makes the order of the marks predictable: the two passing cases come first in the
  // table, then the two failing ones.
  EXPECT_NE(terse.out.find("..FF\n"), std::string::npos) << terse.out;
  EXPECT_EQ(last_line(terse.out), "2 passed, 2 failed");

  // In json format every line is one JSON object, the closing counts included.
  auto json = f.run({"--format", "json", "beta"});
  std::istringstream lines(json.out);
  std::string line;
  bool saw_failed = false;
  nlohmann::json last;
  while (std::getline(lines, line)) {
    // parse throws on malformed text, which fails the test. After the loop, last holds the closing
    // line.
    last = nlohmann::json::parse(line);
    EXPECT_TRUE(last.is_object()) << line;
    // The closing suite line also carries the event "failed", so the type is needed to tell a
    // failed case from a failed run.
    if (last["type"] == "test" && last["event"] == "failed") {
      saw_failed = true;
      EXPECT_EQ(last["name"], "beta_check");
      EXPECT_EQ(last["message"], "status: Io(\"refused\")");
    }
  }
  EXPECT_TRUE(saw_failed) << json.out;
  // The whole object is compared, so an extra key would fail too. The elapsed time differs from
  // run to run and is therefore taken from the output itself.
  EXPECT_EQ(last, (nlohmann::json{{"type", "suite"},
                                  {"event", "failed"},
                                  {"passed", 0},
                                  {"failed", 1},
                                  {"exec_time", last["exec_time"]}}))
      << json.out;
}

// A failure whose message holds bytes that are not UTF-8 (a file's or git's output) is still one JSON line.
TEST(CaseRunner, JsonLinesHoldAnyMessageBytes) {
  const std::vector<Case> cases = {
      {"bytes", [] { throw std::runtime_error("got \xff\xfe\x80 from the file"); }}};
  std::ostringstream out, err;
  EXPECT_EQ(caserunner::run(cases, {"--format", "json"}, out, err), 101);
  std::istringstream lines(out.str());
  std::string line;
  bool saw_failed = false;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    if (j["event"] == "failed" && j["type"] == "test") {
      saw_failed = true;
      // Each of the three invalid bytes becomes one U+FFFD replacement character, and the valid
      // text around them is unchanged.
      EXPECT_EQ(j["message"], "got \ufffd\ufffd\ufffd from the file");
    }
  }
  EXPECT_TRUE(saw_failed) << out.str();
}

TEST(CaseRunner, ListRunsNothing) {
  Fixture f;
  auto r = f.run({"--list", "alpha"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "alpha_sync: test\nalpha_torn: test\n");
  EXPECT_TRUE(f.ran.empty());
}

// What each command line is taken for: refused ones exit 2 with their reason and run nothing.
TEST(CaseRunner, CommandLines) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err;  // a fragment of standard error ("" when it stays empty)
    std::set<std::string> ran;
  };
  const std::set<std::string> alpha = {"alpha_sync", "alpha_torn"};
  // A thread count must be plain digits, so "+3" is refused although it reads as a number. A count
  // too large for 64 bits is still accepted and the chosen cases run. Flags refuse any attached
  // value, even "yes", and --help wins over a filter, so nothing runs.
  const Row rows[] = {
      {{"--test-threads", "0"}, 2, "--test-threads must be a whole number of 1 or more (got 0)", {}},
      {{"--test-threads", "x"}, 2, "(got x)", {}},
      {{"--test-threads=+3"}, 2, "(got +3)", {}},
      {{"--test-threads="}, 2, "(got )", {}},
      {{"--test-threads"}, 2, "option --test-threads needs a number", {}},
      {{"--test-threads", "9999999", "alpha"}, 0, "", alpha},
      {{"--test-threads=99999999999999999999999", "alpha"}, 0, "", alpha},
      {{"--format", "xml"}, 2, "must be pretty, terse or json (got xml)", {}},
      {{"--format="}, 2, "(got )", {}},
      {{"--bogus"}, 2, "unrecognized option: --bogus", {}},
      {{"-x"}, 2, "unrecognized option: -x", {}},
      {{"--skip"}, 2, "option --skip needs a pattern", {}},
      {{"--skip="}, 2, "option --skip needs a pattern", {}},
      {{"--exact=no", "alpha"}, 2, "option --exact takes no value (got --exact=no)", {}},
      {{"--exact=yes", "alpha_sync"}, 2, "option --exact takes no value", {}},
      {{"--list=x"}, 2, "option --list takes no value", {}},
      {{"--help=1"}, 2, "option --help takes no value", {}},
      {{"alpha", "--help"}, 0, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    Fixture f;
    auto r = f.run(row.args);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_EQ(f.ran, row.ran);
    if (row.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

// --help names every option, every format and every exit status.
TEST(CaseRunner, HelpDescribesEveryOptionAndStatus) {
  Fixture f;
  auto r = f.run({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* word : {"FILTER", "--exact", "--skip PATTERN", "--test-threads N", "--format",
                           "pretty:", "terse:", "json:", "--list", "-h, --help", "0 every chosen case passed",
                           "101 a case failed", "2 a usage error"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  EXPECT_EQ(kExitUsage, 2);
  EXPECT_EQ(kExitFailed, 101);
}

TEST(CaseRunner, CasesRunConcurrentlyOnTheirOwnThreads) {
  // Three cases that each wait until all three have started: they finish only if they run at once.
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto body = [&] {
    {
      // The lock ends with this block. Held through the wait below, it would keep the other bodies
      // from reaching the counter, and none would see three.
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    started.fetch_add(1);
    // The deadline turns a runner that works one case at a time into a reported failure instead of
    // an endless wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 3) {
      if (std::chrono::steady_clock::now() > deadline) fail("cases did not run concurrently");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::vector<Case> cases = {{"a", body}, {"b", body}, {"c", body}};
  std::ostringstream out, err;
  EXPECT_EQ(run(cases, {"--test-threads", "3"}, out, err), 0) << out.str();
  // All three threads are alive together while they wait, so no id can be reused and three
  // distinct ids mean three threads.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(ids.count(std::this_thread::get_id()), 1u);
}

}  // namespace
}  // namespace kiv::caserunner
