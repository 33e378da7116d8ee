// A session's input path below the commands: the queue depth and commit deadline variables, the
// bounded queue with its backpressure record, and the inject worker with real translation programs.
#include "daemon/session/inject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "store/info.hpp"
#include "store/nodeid.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::inject {
namespace {

using input::InputWriter;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Stands in for the terminal: records what the writer thread writes, optionally holding it at a gate.
// Shared with the writer thread, which may outlive the test.
struct Terminal {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  bool gate_open = true;
  int entered = 0;

  static std::shared_ptr<Terminal> make(bool gate_open = true) {
    auto t = std::make_shared<Terminal>();
    t->gate_open = gate_open;
    return t;
  }
  static input::PtyWrite writer_of(const std::shared_ptr<Terminal>& t) {
    return [t](std::span<const std::uint8_t> b) {
      std::unique_lock lock(t->mu);
      ++t->entered;
      t->cv.notify_all();
      t->cv.wait(lock, [&] { return t->gate_open; });
      t->got.append(b.begin(), b.end());
      t->cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return pred(); });
  }
  bool wait_got(const std::string& want) {
    return wait([&] { return got == want; });
  }
  void open_gate() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(InputVariables, DepthAndDeadlineParse) {
  const struct {
    std::optional<std::string> value;
    std::size_t depth;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {std::nullopt, 4096, 5000ms},
      {"0", 4096, 0ms},
      {"abc", 4096, 5000ms},
      {" 16", 4096, 5000ms},
      {"16 ", 4096, 5000ms},
      {"16", 16, 16ms},
      {"+16", 16, 16ms},
      {"-16", 4096, 5000ms},
      {"", 4096, 5000ms},
      {"++1", 4096, 5000ms},
      // Past the cap, and past 64 bits: a number still, so the capped deadline; the depth has no cap.
      {"1099511627777", 1099511627777, 1099511627776ms},
      {"18446744073709551616", 4096, 1099511627776ms},
      {"99999999999999999999999", 4096, 1099511627776ms},
      {"99999999999999999999999x", 4096, 5000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input::parse_queue_depth(c.value), c.depth) << c.value.value_or("<unset>");
    EXPECT_EQ(parse_commit_deadline(c.value), c.deadline) << c.value.value_or("<unset>");
  }
}

TEST(InputQueue, FullQueueDropsAndTheRecordFollowsOnlyTransitions) {
  const std::string record = R"({"id":"m","started":"t","pid":1,"session_id":"s","state":"running")";
  const auto dir = *perch::mind_dir("mind-backpressure");
  std::filesystem::create_directories(dir);
  test::write_file(dir / "info.json", record + "}");
  const auto flag = [&] { return info::read_info(dir)->input_backpressure; };

  auto term = Terminal::make(false);
  auto w = InputWriter::start(Terminal::writer_of(term), "mind-backpressure", {.depth = 2});
  EXPECT_TRUE(input::write_input(*w, bytes("c0")));
  ASSERT_TRUE(term->wait([&] { return term->entered == 1; }));  // c0 is stuck at the terminal
  EXPECT_TRUE(input::write_input(*w, bytes("c1")));
  EXPECT_TRUE(input::write_input(*w, bytes("c2")));
  EXPECT_FALSE(input::write_input(*w, bytes("c3")));
  EXPECT_TRUE(w->backpressure());
  EXPECT_EQ(flag(), true);

  // Still full: no transition, so the record is not written again.
  test::write_file(dir / "info.json", record + "}");
  EXPECT_FALSE(input::write_input(*w, bytes("c4")));
  EXPECT_EQ(flag(), std::nullopt);

  test::write_file(dir / "info.json", record + R"(,"input_backpressure":true})");
  term->open_gate();
  ASSERT_TRUE(term->wait_got("c0c1c2"));
  EXPECT_TRUE(input::write_input(*w, bytes("c5")));
  EXPECT_FALSE(w->backpressure());
  EXPECT_EQ(flag(), std::nullopt);
  EXPECT_TRUE(term->wait_got("c0c1c2c5"));
}

// Logs every record it reads; answers an event by typing its envelope and pressing F1 (no bytes) and
// Enter, plus a text command that carries `commit` (not a commit), and answers operator input with "+"
// and a commit whose value is false.
std::string committing_program(const test::TempDir& dir) {
  return test::write_script(
      dir, "commits.sh",
      "while IFS= read -r line; do\n"
      "  printf '%s\\n' \"$line\" >>\"" +
          (dir / "records").string() +
          "\"\n"
          "  case \"$line\" in\n"
          "    *'\"type\":\"event\"'*) env=${line#*'\"envelope\":\"'}; env=${env%'\"}'}\n"
          "      printf '{\"text\":\"%s\"}\\n{\"key\":\"F1\"}\\n{\"key\":\"enter\"}\\n"
          "{\"text\":\"\",\"commit\":true}\\n' \"$env\" ;;\n"
          "    *'\"type\":\"input\"'*) printf '{\"text\":\"+\"}\\n{\"commit\":false}\\n' ;;\n"
          "  esac\n"
          "done\n");
}

// The byte bound counts the chunk being written, and a chunk larger than the bound never fits. A stop
// frees what is queued, makes the write in progress return and ends the thread.
TEST(InputQueue, ByteBoundAndStop) {
  const std::size_t threads = test::thread_count();
  auto term = Terminal::make(false);
  auto w = InputWriter::start(Terminal::writer_of(term), "", {.depth = 64, .bytes = 8},
                              [term] { term->open_gate(); });
  EXPECT_TRUE(input::write_input(*w, bytes("abcd")));
  ASSERT_TRUE(term->wait([&] { return term->entered == 1; }));  // held at the terminal
  EXPECT_TRUE(input::write_input(*w, bytes("efgh")));
  EXPECT_FALSE(input::write_input(*w, bytes("i")));
  EXPECT_EQ(w->queued_bytes(), 8u);
  term->open_gate();
  ASSERT_TRUE(term->wait_got("abcdefgh"));
  ASSERT_TRUE(test::poll_until([&] { return w->queued_bytes() == 0; }, 20s));
  EXPECT_FALSE(input::write_input(*w, bytes("123456789")));
  EXPECT_TRUE(input::write_input(*w, bytes("12345678")));
  ASSERT_TRUE(term->wait_got("abcdefgh12345678"));

  auto held = Terminal::make(false);
  auto w2 = InputWriter::start(Terminal::writer_of(held), "", {.depth = 64}, [held] { held->open_gate(); });
  EXPECT_TRUE(input::write_input(*w2, bytes("c0")));
  ASSERT_TRUE(held->wait([&] { return held->entered == 1; }));
  EXPECT_TRUE(input::write_input(*w2, bytes("c1")));
  w2->stop();
  EXPECT_EQ(w2->offer(bytes("c2")), session::Offer::Closed);
  w.reset();  // the last reference: a stop as well
  EXPECT_TRUE(test::poll_until([&] { return test::thread_count() <= threads; }, 20s));
  EXPECT_EQ(w2->queued_bytes(), 0u);
  EXPECT_EQ(held->text(), "c0");  // c1 was dropped, never written
}

TEST(InjectWorker, CommitFlowHoldsOperatorInputUntilTheJobEnds) {
  ::setenv("KIV_INJECT_COMMIT_DEADLINE_MS", "60000", 1);
  test::TempDir dir("kiv-inject");
  auto term = Terminal::make();
  auto w = InputWriter::start(Terminal::writer_of(term), "", {.depth = 64});
  auto h = start_translation("mind-t", w, committing_program(dir));
  ASSERT_TRUE(h);
  const TranslationHandleRef& t = *h;

  EXPECT_FALSE(dispatch_input(t, bytes("early")));  // no job yet: the floor is closed
  ASSERT_TRUE(input::write_input(*w, bytes("early")));
  ASSERT_EQ(t->jobs.try_send("one"), session::Offer::Accepted);
  ASSERT_TRUE(term->wait_got("earlyone\r"));
  // The job has not committed: operator input is held, in arrival order.
  EXPECT_TRUE(dispatch_input(t, bytes("op1")));
  EXPECT_TRUE(dispatch_input(t, bytes("op2")));
  ASSERT_TRUE(t->process->send(translation::ToBinary::input()));
  ASSERT_TRUE(term->wait_got("earlyone\r+op1op2"));
  // Input after the commit goes after what was held (straight, or by the flush still running).
  if (!dispatch_input(t, bytes("op3"))) {
    ASSERT_TRUE(input::write_input(*w, bytes("op3")));
  }
  ASSERT_TRUE(term->wait_got("earlyone\r+op1op2op3"));

  // The translation lives on: the next job opens the floor again.
  ASSERT_EQ(t->jobs.try_send("two"), session::Offer::Accepted);
  ASSERT_TRUE(term->wait_got("earlyone\r+op1op2op3two\r"));
  EXPECT_TRUE(dispatch_input(t, bytes("op4")));
  ASSERT_TRUE(t->process->send(translation::ToBinary::input()));
  ASSERT_TRUE(term->wait_got("earlyone\r+op1op2op3two\r+op4"));
  EXPECT_FALSE(t->is_faulted());

  const std::string node = nodeid::machine_label().value_or("");
  ::unsetenv("KIV_INJECT_COMMIT_DEADLINE_MS");
  EXPECT_EQ(test::read_file(dir / "records"), R"({"type":"init","endpoint_id":"mind-t","node":")" + node +
                                                  "\"}\n" +
                                                  R"({"type":"event","envelope":"one"})"
                                                  "\n"
                                                  R"({"type":"input"})"
                                                  "\n"
                                                  R"({"type":"event","envelope":"two"})"
                                                  "\n"
                                                  R"({"type":"input"})"
                                                  "\n");
}

TEST(InjectWorker, NoCommitByTheDeadlineFaultsAfterFlushingTheFloor) {
  test::TempDir dir("kiv-inject");
  const std::string program = test::write_script(
      dir, "types.sh",
      "while IFS= read -r line; do\n"
      "  case \"$line\" in *'\"type\":\"event\"'*) printf '{\"text\":\"inj\"}\\n' ;; esac\n"
      "done\n");
  const std::string timed_out =
      "WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) → no commit → flush+fault";
  const std::string elapsed =
      "WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault";
  const struct {
    const char* deadline_ms;
    std::vector<std::string> traces;  // any of them (a loaded machine may pass the deadline between commands)
  } cases[] = {
      {"200", {timed_out, elapsed}},
      {"0", {elapsed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline_ms);
    ::setenv("KIV_INJECT_COMMIT_DEADLINE_MS", c.deadline_ms, 1);
    test::CapturedStderr err;
    auto term = Terminal::make();
    auto w = InputWriter::start(Terminal::writer_of(term), "", {.depth = 64});
    auto h = start_translation("mind-f", w, program);
    ASSERT_TRUE(h);
    const TranslationHandleRef& t = *h;
    ASSERT_EQ(t->jobs.try_send("x"), session::Offer::Accepted);
    if (std::string(c.deadline_ms) != "0") {
      ASSERT_TRUE(term->wait_got("inj"));
      // Held while the job still runs, else written straight; after the injected bytes either way.
      if (!dispatch_input(t, bytes("held"))) {
        ASSERT_TRUE(input::write_input(*w, bytes("held")));
      }
      EXPECT_TRUE(term->wait_got("injheld"));
    }
    ASSERT_TRUE(test::poll_until([&] { return t->is_faulted(); }, 20s));
    // The worker has ended: operator input passes straight on and jobs are refused.
    ASSERT_TRUE(test::poll_until([&] { return t->jobs.try_send("late") == session::Offer::Closed; }, 20s));
    EXPECT_FALSE(dispatch_input(t, bytes("after")));
    const std::string text = err.text();
    EXPECT_TRUE(std::any_of(c.traces.begin(), c.traces.end(), [&](const std::string& l) {
      return text.find(l) != std::string::npos;
    })) << text;
    EXPECT_NE(text.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
                        "reverting to raw inject\n"),
              std::string::npos)
        << text;
    EXPECT_LT(text.find("flush_inject_floor: enqueued"), text.find("TRANSLATION_FAULT")) << text;
  }
  ::unsetenv("KIV_INJECT_COMMIT_DEADLINE_MS");
}

// An "event" record larger than what the program may leave unread cannot be sent: the job faults at once,
// not at its deadline.
TEST(InjectWorker, AnEventPastTheProgramsInputBoundFaults) {
  test::CapturedStderr err;
  test::TempDir dir("kiv-inject");
  const std::string deaf = test::write_script(dir, "deaf.sh", "exec sleep 60\n");
  ::setenv("KIV_INPUT_QUEUE_BYTES", "256", 1);
  auto w = InputWriter::start(Terminal::writer_of(Terminal::make()), "", {.depth = 4});
  auto h = start_translation("mind-d", w, deaf);
  ::unsetenv("KIV_INPUT_QUEUE_BYTES");
  ASSERT_TRUE(h);
  ASSERT_EQ((*h)->jobs.try_send(std::string(300, 'x')), session::Offer::Accepted);
  ASSERT_TRUE(test::poll_until([&] { return (*h)->is_faulted(); }, 20s));
  EXPECT_TRUE(
      err.has("TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n"))
      << err.text();
  EXPECT_TRUE(test::process_gone((*h)->process->pid()));  // stopped: killed once its grace ran out
}

TEST(InjectWorker, MissingProgramDegradesAtOnce) {
  test::CapturedStderr err;
  auto w = InputWriter::start(Terminal::writer_of(Terminal::make()), "", {.depth = 4});
  EXPECT_FALSE(start_translation("mind-m", w, "/nonexistent/kiv-translator"));
  EXPECT_TRUE(
      err.has("TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: No such file or directory (os error "
              "2) — degrading to raw inject\n"))
      << err.text();
}

}  // namespace
}  // namespace kiv::inject
