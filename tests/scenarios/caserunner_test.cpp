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
  std::mutex mu;
  std::set<std::string> ran;
  std::vector<Case> cases;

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
  Run run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = caserunner::run(cases, args, out, err);
    return {code, out.str(), err.str()};
  }
};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

TEST(CaseRunner, SelectionAndExitStatus) {
  struct Row {
    std::vector<std::string> args;
    std::set<std::string> ran;
    int code;
    std::string last;
  };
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
  EXPECT_NE(terse.out.find("..FF\n"), std::string::npos) << terse.out;
  EXPECT_EQ(last_line(terse.out), "2 passed, 2 failed");

  auto json = f.run({"--format", "json", "beta"});
  std::istringstream lines(json.out);
  std::string line;
  bool saw_failed = false, saw_suite = false;
  while (std::getline(lines, line)) {
    if (line == "0 passed, 1 failed") continue;
    auto j = nlohmann::json::parse(line);  // every other line is a JSON object
    if (j["type"] == "test" && j["event"] == "failed") {
      saw_failed = true;
      EXPECT_EQ(j["name"], "beta_check");
      EXPECT_EQ(j["message"], "status: Io(\"refused\")");
    }
    if (j["type"] == "suite" && j["event"] == "failed") saw_suite = j["failed"] == 1 && j["passed"] == 0;
  }
  EXPECT_TRUE(saw_failed && saw_suite) << json.out;
  EXPECT_EQ(last_line(json.out), "0 passed, 1 failed");
}

TEST(CaseRunner, ListRunsNothing) {
  Fixture f;
  auto r = f.run({"--list", "alpha"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "alpha_sync: test\nalpha_torn: test\n");
  EXPECT_TRUE(f.ran.empty());
}

TEST(CaseRunner, BadOptionsFail) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--test-threads", "0"},
                                        {"--test-threads", "x"},
                                        {"--format", "xml"},
                                        {"--bogus"},
                                        {"--skip"}}) {
    Fixture f;
    auto r = f.run(args);
    EXPECT_EQ(r.code, 101) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("error: "), std::string::npos);
    EXPECT_TRUE(f.ran.empty());
  }
}

TEST(CaseRunner, CasesRunConcurrentlyOnTheirOwnThreads) {
  // Three cases that each wait until all three have started: they finish only if they run at once.
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto body = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    started.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 3) {
      if (std::chrono::steady_clock::now() > deadline) fail("cases did not run concurrently");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::vector<Case> cases = {{"a", body}, {"b", body}, {"c", body}};
  std::ostringstream out, err;
  EXPECT_EQ(run(cases, {"--test-threads", "3"}, out, err), 0) << out.str();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(ids.count(std::this_thread::get_id()), 1u);
}

}  // namespace
}  // namespace kiv::caserunner
