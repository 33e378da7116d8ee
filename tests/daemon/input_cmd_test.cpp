// The input commands over a real broker: operator input with its exactly-once answer, injected input by
// endpoint (raw, through a translation program, and raw again after a fault), the malformed requests, a
// flood from two brains against a program that reads slowly, the byte bound of the queue, and a
// translation program that never reads.
#include "daemon/session/input_cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/brain.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::input_cmd {
namespace {

using namespace std::chrono_literals;

using brain::BrainEvent;
using test::RunningBroker;

std::string b64(std::string_view s) {
  return msg::b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A brain client that collects its session's output while it waits for other events.
struct Brain {
  brain::BrainClient c;
  std::string output;

  explicit Brain(const std::string& name) : c(brain::BrainClient::connect(name).value()) {}

  void send(std::string_view kind, const json::Value& payload) {
    if (!c.send(kind, payload)) throw std::runtime_error("send failed");
  }
  // The next event that is not output (nor a viewer's "size").
  BrainEvent next() {
    for (;;) {
      auto e = c.next_event();
      if (!e) throw std::runtime_error("read failed: " + e.error().message);
      if (e->is<BrainEvent::Output>()) {
        const auto& d = e->as<BrainEvent::Output>().data;
        output.append(d.begin(), d.end());
      } else if (!e->is<BrainEvent::Size>()) {
        return *e;
      }
    }
  }
  // Kills the session and waits for its end.
  void kill(std::uint64_t sid) {
    send("kill", json::Value{{"session_id", sid}});
    while (!next().is<BrainEvent::Exit>()) {
    }
  }
  bool output_has(const std::string& text) {
    while (output.find(text) == std::string::npos) {
      auto e = c.next_event();
      if (!e) return false;
      if (e->is<BrainEvent::Output>()) {
        const auto& d = e->as<BrainEvent::Output>().data;
        output.append(d.begin(), d.end());
      }
    }
    return true;
  }
  std::uint64_t spawn(const std::string& script, const std::string& endpoint = "",
                      std::optional<std::string> translation = std::nullopt) {
    json::Value p = json::Value::object();
    p["program"] = "sh";
    p["args"] = script.empty() ? json::Value::array() : json::Value::array({"-c", script});
    p["rows"] = 24;
    p["cols"] = 200;
    p["endpoint"] = endpoint;
    if (translation) p["translation_binary"] = *translation;
    send("spawn", p);
    return next().as<BrainEvent::Spawned>().session_id;
  }
  void input(std::uint64_t sid, std::string_view data, std::optional<std::uint64_t> op_id, bool ack = true) {
    json::Value p = json::Value::object();
    p["session_id"] = sid;
    p["data_b64"] = b64(data);
    if (op_id) p["op_id"] = *op_id;
    p["ack"] = ack;
    send("input", p);
  }
  // "endpoint-injected"'s `delivered`.
  bool inject(const std::string& endpoint, std::string_view data) {
    send("endpoint-input", json::Value{{"endpoint", endpoint}, {"data_b64", b64(data)}});
    auto e = next();
    const auto& env = e.as<BrainEvent::Other>().envelope;
    EXPECT_EQ(env.kind, "endpoint-injected");
    EXPECT_EQ(env.payload["endpoint"], endpoint);
    return env.payload["delivered"].get<bool>();
  }
  std::string error_of(std::string_view kind, const std::string& payload) {
    send(kind, json::Value::parse(payload));
    auto e = next();
    return e.is<BrainEvent::Error>() ? e.as<BrainEvent::Error>().message : "not an error";
  }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(InputCommand, OperatorInputIsAppliedOnceAndSeenByEveryAttachedBrain) {
  RunningBroker b(nullptr);
  Brain a(b.name), v(b.name);
  const std::uint64_t sid = a.spawn("");  // an interactive sh
  v.send("subscribe", json::Value{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});

  // The terminal echoes the command line; only the shell's answer holds the sum.
  a.input(sid, "echo hi$((40+1))\r", 7);
  auto applied = a.next();
  ASSERT_TRUE(applied.is<BrainEvent::Applied>());
  EXPECT_EQ(applied.as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 7, true}));
  EXPECT_TRUE(a.output_has("hi41"));
  EXPECT_TRUE(v.output_has("hi41"));

  // The repeat writes nothing and says so; without ack, or without op_id, nothing is answered.
  a.input(sid, "echo hi$((40+1))\r", 7);
  EXPECT_EQ(a.next().as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 7, false}));
  a.input(sid, "echo one$((40+2))\r", 8, false);
  a.input(sid, "echo two$((40+3))\r", std::nullopt, true);
  a.input(sid, "echo bye$((40+4))\r", 9);
  EXPECT_EQ(a.next().as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 9, true}));
  ASSERT_TRUE(a.output_has("bye44"));
  EXPECT_EQ(count_of(a.output, "hi41"), 1u);
  EXPECT_EQ(count_of(a.output, "one42"), 1u);
  EXPECT_LT(a.output.find("two43"), a.output.find("bye44"));
  EXPECT_TRUE(v.output_has("bye44"));
  EXPECT_EQ(count_of(v.output, "hi41"), 1u);

  const struct {
    const char* kind;
    const char* payload;
    std::string message;
  } bad[] = {
      {"input", R"({"session_id":"x","data_b64":""})",
       "bad input payload: invalid type: string \"x\", expected u64"},
      {"input", R"({"session_id":99,"data_b64":"!!"})", "bad input base64: Invalid symbol 33, offset 0."},
      {"input", R"({"session_id":99,"data_b64":"aGk="})", "no such session 99"},
      {"endpoint-input", R"({"endpoint":"e"})", "bad endpoint-input payload: missing field `data_b64`"},
      {"endpoint-input", R"({"endpoint":"e","data_b64":"a"})",
       "bad endpoint-input base64: Invalid input length: 1"},
  };
  for (const auto& c : bad) EXPECT_EQ(a.error_of(c.kind, c.payload), c.message) << c.payload;
  a.send("kill", json::Value{{"session_id", sid}});
}

TEST(EndpointInputCommand, ReachesTheFirstSessionOfItsEndpointThroughTranslationThenRaw) {
  // Each job reads its deadline when it starts: a long one while the translator must answer in time on
  // a loaded machine, a short one for the job it never commits.
  ::setenv("KIV_INJECT_COMMIT_DEADLINE_MS", "20000", 1);
  test::CapturedStderr err;
  test::TempDir dir("kiv-endpoint-input");
  // Types the envelope and Enter and commits, except for "stall", which it never commits.
  const std::string translator = test::write_script(
      dir, "translator.sh",
      "while IFS= read -r line; do\n"
      "  case \"$line\" in\n"
      "    *'\"envelope\":\"stall\"'*) ;;\n"
      "    *'\"type\":\"event\"'*) env=${line#*'\"envelope\":\"'}; env=${env%'\"}'}\n"
      "      printf '{\"text\":\"%s\"}\\n{\"key\":\"enter\"}\\n{\"commit\":true}\\n' \"$env\" ;;\n"
      "  esac\n"
      "done\n");
  const std::string echo_lines = "stty -echo; echo ready; while IFS= read -r l; do echo \"got:$l\"; done";
  RunningBroker b(nullptr);
  Brain first(b.name), second(b.name), translated(b.name);
  const std::uint64_t s1 = first.spawn(echo_lines, "mind-e");
  const std::uint64_t s2 = second.spawn(echo_lines, "mind-e");
  const std::uint64_t s3 = translated.spawn(echo_lines, "mind-t", translator);
  ASSERT_TRUE(first.output_has("ready"));
  ASSERT_TRUE(second.output_has("ready"));
  ASSERT_TRUE(translated.output_has("ready"));

  EXPECT_TRUE(first.inject("mind-e", "ping\r"));
  EXPECT_FALSE(first.inject("mind-nobody", "ping\r"));
  EXPECT_TRUE(first.output_has("got:ping\r\n"));
  // Whatever went to the second session is written before this marker.
  second.input(s2, "marker\r", 1);
  EXPECT_TRUE(second.next().is<BrainEvent::Applied>());
  ASSERT_TRUE(second.output_has("got:marker\r\n"));
  EXPECT_EQ(second.output.find("ping"), std::string::npos) << second.output;
  EXPECT_LT(s1, s2);

  EXPECT_TRUE(translated.inject("mind-t", "hello"));
  EXPECT_TRUE(translated.output_has("got:hello\r\n"));
  ::setenv("KIV_INJECT_COMMIT_DEADLINE_MS", "200", 1);
  EXPECT_TRUE(translated.inject("mind-t", "stall"));
  ASSERT_TRUE(err.wait_for("TRANSLATION_FAULT:", 20s));
  EXPECT_TRUE(translated.inject("mind-t", "raw\r"));
  EXPECT_TRUE(translated.output_has("got:raw\r\n"));
  EXPECT_EQ(translated.output.find("stall"), std::string::npos);
  const std::string text = err.text();
  EXPECT_NE(text.find("ENDPOINT_INJECT:mind-e (5 bytes, idle-direct — activity not yet gated)\n"),
            std::string::npos);
  EXPECT_NE(text.find("ENDPOINT_INJECT:mind-t (5 bytes → translation binary)\n"), std::string::npos);
  EXPECT_NE(text.find("ENDPOINT_INJECT:mind-t (4 bytes, idle-direct — activity not yet gated)\n"),
            std::string::npos);
  ::unsetenv("KIV_INJECT_COMMIT_DEADLINE_MS");
  // Sessions outlive the broker: left running, they would hold their terminals for the later tests.
  first.kill(s1);
  second.kill(s2);
  translated.kill(s3);
}

// Two brains send numbered lines at once, each line with an op id, retrying a line the full queue
// dropped. The program does not read until the queue has refused a line, then echoes every line.
TEST(InputCommand, FloodFromTwoBrainsLosesNoAcknowledgedChunkAndKeepsTheirOrder) {
  constexpr int kPerBrain = 5000;
  constexpr int kMaxAttempts = 1000000;  // per line; far beyond what a draining program needs
  test::TempDir dir("kiv-flood");
  const auto fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto mind = *perch::mind_dir("mind-flood");
  std::filesystem::create_directories(mind);
  test::write_file(mind / "info.json",
                   R"({"id":"m","started":"t","pid":1,"session_id":"s","state":"running"})");

  test::CapturedStderr quiet;  // two trace lines per chunk
  ::setenv("KIV_INPUT_QUEUE_DEPTH", "8", 1);
  RunningBroker b(nullptr);
  Brain a(b.name), c(b.name);
  const std::uint64_t sid = a.spawn("stty -echo; echo ready; read go <'" + fifo.string() +
                                        "'; while IFS= read -r l; do printf '%s\\n' \"$l\"; done",
                                    "mind-flood");
  ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
  ASSERT_TRUE(a.output_has("ready\r\n"));

  std::atomic<bool> refused{false};
  std::atomic<bool> sent_all{false};
  std::atomic<int> bad_answers{0};
  auto flood = [&](Brain& br, char tag, std::uint64_t op_base) {
    for (int n = 0; n <= kPerBrain; ++n) {
      const std::string line =
          n == kPerBrain ? std::string(1, tag) + "-end\n" : fmt::format("{}{}\n", tag, n);
      for (int attempt = 0;; ++attempt) {
        if (attempt == kMaxAttempts) {
          ++bad_answers;
          return;
        }
        br.input(sid, line, op_base + n);
        auto e = br.next();
        if (e.is<BrainEvent::Applied>() && e.as<BrainEvent::Applied>().applied_now) break;
        if (e.is<BrainEvent::Error>() &&
            e.as<BrainEvent::Error>().message == "input enqueue failed: input queue full") {
          refused = true;
          continue;
        }
        ++bad_answers;
        return;
      }
    }
  };
  std::thread tc([&] { flood(c, 'b', 1000000); });
  std::thread release([&] {
    while (!refused && !sent_all) std::this_thread::yield();
    std::ofstream(fifo) << "go\n";
  });
  flood(a, 'a', 0);
  tc.join();
  sent_all = true;
  ASSERT_EQ(bad_answers, 0);
  ASSERT_TRUE(a.output_has("a-end\r\n"));
  ASSERT_TRUE(a.output_has("b-end\r\n"));
  release.join();
  EXPECT_TRUE(refused);

  // Every line arrived once, each brain's in the order it sent them.
  int next_a = 0, next_b = 0;
  std::size_t start = a.output.find("ready\r\n") + 7;
  for (std::size_t end; (end = a.output.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string l = a.output.substr(start, end - start);
    if (l == "a-end" || l == "b-end") continue;
    int& next = l[0] == 'a' ? next_a : next_b;
    ASSERT_EQ(l, fmt::format("{}{}", l[0], next)) << "line " << l;
    ++next;
  }
  EXPECT_EQ(next_a, kPerBrain);
  EXPECT_EQ(next_b, kPerBrain);
  // The last accepted line lowered the flag that the refusals raised.
  EXPECT_EQ(info::read_info(mind)->input_backpressure, std::nullopt);
  a.send("kill", json::Value{{"session_id", sid}});
}

// A chunk that would pass the queue's byte bound is refused as by a full queue, and its key stays pending.
TEST(InputCommand, AChunkPastTheByteBoundIsRefusedAsByAFullQueue) {
  ::setenv("KIV_INPUT_QUEUE_BYTES", "1024", 1);
  RunningBroker b(nullptr);
  Brain a(b.name);
  const std::uint64_t sid =
      a.spawn("stty -echo; echo ready; while IFS= read -r l; do echo \"len:${#l}\"; done");
  ::unsetenv("KIV_INPUT_QUEUE_BYTES");
  ASSERT_TRUE(a.output_has("ready"));
  a.input(sid, std::string(1025, 'x'), 1);
  auto refused = a.next();
  ASSERT_TRUE(refused.is<BrainEvent::Error>());
  EXPECT_EQ(refused.as<BrainEvent::Error>().message, "input enqueue failed: input queue full");
  a.input(sid, std::string(1023, 'y') + "\r", 1);
  EXPECT_EQ(a.next().as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 1, true}));
  EXPECT_TRUE(a.output_has("len:1023\r\n"));
  a.send("kill", json::Value{{"session_id", sid}});
}

// A translation program that never reads: once its input is full, "input" is still served for every
// client, the translation faults as for a failed write, and injected input is then written raw.
TEST(EndpointInputCommand, TranslationThatNeverReadsFaultsWithoutHoldingUpAnyClient) {
  test::CapturedStderr err;
  test::TempDir dir("kiv-deaf");
  const auto pid_file = dir / "pid";
  const std::string deaf =
      test::write_script(dir, "deaf.sh", "echo $$ >'" + pid_file.string() + "'; exec sleep 60\n");
  ::setenv("KIV_INPUT_QUEUE_BYTES", "4096", 1);  // also what the program may leave unread
  RunningBroker b(nullptr);
  Brain a(b.name), c(b.name);
  const std::uint64_t sid =
      a.spawn("stty -echo; echo ready; while IFS= read -r l; do echo \"got:$l\"; done", "mind-deaf", deaf);
  ::unsetenv("KIV_INPUT_QUEUE_BYTES");
  ASSERT_TRUE(a.output_has("ready"));
  // Each "input" sends the program an "input" record of 17 bytes: far more of them than its pipe and the
  // bound hold.
  for (int i = 0; i < 10000; ++i) a.input(sid, "", std::nullopt);
  c.input(sid, "", 1);
  EXPECT_EQ(c.next().as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 1, true}));
  a.input(sid, "", 2);
  EXPECT_EQ(a.next().as<BrainEvent::Applied>(), (msg::AppliedEvent{sid, 2, true}));
  ASSERT_TRUE(err.wait_for(
      "TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n", 20s));
  EXPECT_TRUE(c.inject("mind-deaf", "raw\r"));
  EXPECT_TRUE(a.output_has("got:raw\r\n"));
  EXPECT_TRUE(err.has("ENDPOINT_INJECT:mind-deaf (4 bytes, idle-direct — activity not yet gated)\n"));
  ASSERT_TRUE(
      test::poll_until([&] { return test::read_file(pid_file).find('\n') != std::string::npos; }, 20s));
  EXPECT_TRUE(test::process_gone(std::stoi(test::read_file(pid_file))));  // stopped by the fault
  a.send("kill", json::Value{{"session_id", sid}});
}

}  // namespace
}  // namespace kiv::input_cmd
