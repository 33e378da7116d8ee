// Session commands over a real broker: spawn, listing, kill and exit, attach over the wire, resize,
// cursor queries (also with the program's input side full), and that sessions leave nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/msg.hpp"
#include "support/captured_stderr.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"
#include "support/tempdir.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

using test::RawConn;
using test::RunningBroker;

using test::input_payload;
using test::listed;
using test::spawn_payload;

// Reads envelopes until one of `kind` arrives (any, for the empty kind), collecting the decoded output
// on the way. A read failure gives an envelope of kind "read-failed".
struct Reader {
  explicit Reader(RawConn& conn) : c(conn) {}
  RawConn& c;
  std::string output;
  std::vector<frame::Envelope> seen;
  frame::Envelope until(const std::string& kind) {
    for (;;) {
      auto e = c.read();
      if (!e) return frame::Envelope::make("read-failed", json::Value(e.error().message));
      seen.push_back(*e);
      if (e->kind == "output") {
        auto b = msg::b64_decode(e->payload["data_b64"].get<std::string>());
        output.append(b->begin(), b->end());
      }
      if (e->kind == kind || kind.empty()) return *e;
    }
  }
  // Reads until the collected output holds `text`.
  bool output_has(const std::string& text) {
    while (output.find(text) == std::string::npos) {
      if (until("output").kind != "output") return false;
    }
    return true;
  }
};

// Descriptors a session could hold on to: everything but the sockets and journals of the brokers and
// clients that earlier tests left to close on their own threads.
std::size_t open_descriptors(bool terminals_only = false) {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char buf[256] = {};
    if (e->d_name[0] == '.' || ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf - 1) <= 0) continue;
    const std::string target = buf;
    if (terminals_only) {
      n += target == "/dev/ptmx" || target.rfind("/dev/pts/", 0) == 0;
    } else if (target.rfind("socket:", 0) != 0 && target.find("effects.log") == std::string::npos) {
      ++n;
    }
  }
  ::closedir(d);
  return terminals_only ? n : n - 1;  // less the directory being read
}

// Megabytes of input for a program that never reads: far more than a terminal takes.
void back_up_input(RawConn& c, Reader& r, std::uint64_t sid) {
  const std::string mib(1 << 20, 'x');
  for (std::uint64_t op = 0; op < 4; ++op) {
    c.send("input", input_payload(sid, mib, op));
    ASSERT_EQ(r.until("applied").kind, "applied");
  }
}

TEST(SessionCommands, SpawnListKillAndExit) {
  RunningBroker b(nullptr);
  RawConn a = RawConn::open(b.name), v = RawConn::open(b.name);
  Reader ra(a);
  EXPECT_EQ(a.request("sessions", "null"), R"(sessions-reply {"sessions":[]})");

  a.send("spawn", spawn_payload("echo first; exec sleep 60", R"("endpoint":"mind-a")"));
  auto spawned = ra.until("spawned");
  EXPECT_EQ(spawned.payload["session_id"], 1);
  EXPECT_TRUE(spawned.payload["pid"].is_number());
  // The spawner is the controller from the start: output from seq 0 reaches it.
  EXPECT_TRUE(ra.output_has("first"));
  for (const auto& e : ra.seen) {
    if (e.kind == "output") {
      EXPECT_EQ(e.payload["seq"], 0);
      break;
    }
  }

  // A program that cannot start takes no id and is not listed.
  a.send("spawn", R"({"program":"/nonexistent/kiv-prog","rows":24,"cols":80})");
  auto failed = ra.until("error");
  EXPECT_EQ(failed.payload["message"],
            "spawn failed: failed to spawn a child under the pty: No such file or directory (os error 2)");
  a.send("spawn", spawn_payload("exec sleep 60"));
  EXPECT_EQ(ra.until("spawned").payload["session_id"], 2);

  EXPECT_EQ(v.request("subscribe", R"({"session_id":1,"from_seq":1,"intent":"control","by":"ops"})"),
            R"(subscribed {"session_id":1,"role":"controller"})");
  EXPECT_EQ(
      v.request("sessions", "null"),
      R"(sessions-reply {"sessions":[{"session_id":1,"endpoint":"mind-a","resume_seq":1,"controller_by":"ops"},)"
      R"({"session_id":2,"endpoint":"","resume_seq":0,"controller_by":null}]})");

  // Kill answers nothing; every attached client gets "exit".
  Reader rv(v);
  v.send("subscribe", R"({"session_id":2,"from_seq":0,"intent":"viewer"})");
  EXPECT_EQ(rv.until("subscribed").payload["role"], "viewer");
  v.send("kill", R"({"session_id":2})");
  auto exit_v = rv.until("exit");
  EXPECT_EQ(exit_v.payload["session_id"], 2);
  EXPECT_EQ(exit_v.payload["code"], 128 + 9);
  EXPECT_EQ(ra.until("exit").payload["session_id"], 2);
  ASSERT_TRUE(test::poll_until([&] { return listed(v) == std::vector<std::uint64_t>{1}; }, 2s));
  // (A late "size" for the viewer may still be on its way; the readers skip such events.)
  for (const char* kind : {"kill", "resize", "subscribe"}) {
    v.send(kind, R"({"session_id":2,"rows":1,"cols":1,"from_seq":0})");
    EXPECT_EQ(rv.until("error").payload["message"], "no such session 2") << kind;
  }
  v.send("kill", R"({"session":1})");
  EXPECT_EQ(rv.until("error").payload["message"], "bad kill payload: missing field `session_id`");
  v.send("kill", R"({"session_id":1})");
  EXPECT_EQ(rv.until("exit").payload["session_id"], 1);
}

TEST(SessionCommands, ResizeAndCursorQueries) {
  RunningBroker b(nullptr);
  RawConn a = RawConn::open(b.name), v = RawConn::open(b.name);
  Reader ra(a), rv(v);
  // The program asks for the cursor position, once whole and once split across two writes, reads the
  // replies raw, then reports every size change.
  a.send("spawn", spawn_payload("stty raw -echo; printf '\\033[6n'; head -c 6 | tr '\\033' E; echo;"
                                "printf '\\033['; sleep 0.2; printf '6n'; head -c 6 | tr '\\033' F; echo;"
                                "trap 'stty size' WINCH; echo ready; while :; do sleep 1 & wait; done"));
  EXPECT_TRUE(ra.output_has("ready"));
  EXPECT_NE(ra.output.find("E[1;1R"), std::string::npos) << ra.output;
  EXPECT_NE(ra.output.find("F[1;1R"), std::string::npos) << ra.output;

  v.send("subscribe", R"({"session_id":1,"from_seq":999999,"intent":"viewer"})");
  EXPECT_EQ(rv.until("subscribed").payload["role"], "viewer");
  // A viewer's first event is the current size, even with nothing to replay (the reply may come first).
  if (rv.seen.size() == 1) rv.until("size");
  const auto& first = rv.seen[0].kind == "size" ? rv.seen[0] : rv.seen.at(1);
  EXPECT_EQ(first.kind, "size");
  EXPECT_EQ(first.payload["rows"], 24);
  EXPECT_EQ(
      v.request("resize", R"({"session_id":1,"rows":40,"cols":100})"),
      R"(error {"message":"resize is controller-exclusive: only the interactive controller may resize"})");
  a.send("resize", R"({"session_id":1,"rows":40,"cols":100})");
  auto size = rv.until("size");
  EXPECT_EQ(size.payload["rows"], 40);
  EXPECT_EQ(size.payload["cols"], 100);
  EXPECT_TRUE(ra.output_has("40 100"));
  for (const auto& e : ra.seen) EXPECT_NE(e.kind, "size");
  a.send("kill", R"({"session_id":1})");
  EXPECT_EQ(ra.until("exit").kind, "exit");
}

TEST(SessionCommands, ClientLeavingKeepsTheSessionRunning) {
  RunningBroker b(nullptr);
  RawConn v = RawConn::open(b.name);
  {
    RawConn a = RawConn::open(b.name);
    Reader ra(a);
    a.send("spawn", spawn_payload("echo ready; read -r x; echo \"in:$x\"; exec sleep 60"));
    // Output may come before "spawned"; only "spawned" says the session is in the table.
    EXPECT_EQ(ra.until("spawned").kind, "spawned");
    EXPECT_TRUE(ra.output_has("ready"));
  }
  Reader rv(v);
  v.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
  EXPECT_EQ(rv.until("subscribed").payload["role"], "viewer");
  // The spawner's slot is freed by its clean-up: a new unlabelled control request gets it.
  ASSERT_TRUE(test::poll_until(
      [&] {
        RawConn c = RawConn::open(b.name);
        Reader rc(c);
        c.send("subscribe", R"({"session_id":1,"from_seq":0})");
        return rc.until("subscribed").payload["role"] == "controller";
      },
      2s));
  {
    // An unknown id is no error, is not answered and leaves no line on standard error.
    test::CapturedStderr err;
    v.send("unsubscribe", R"({"session_id":77})");
    v.send("kill", R"({"session_id":1})");
    EXPECT_EQ(rv.until("exit").kind, "exit");
    EXPECT_EQ(err.text(), "");
  }
}

TEST(SessionCommands, ProgramsThatEndAtOnceLeaveNothingBehind) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  RunningBroker b(nullptr);
  RawConn a = RawConn::open(b.name);
  Reader ra(a);
  // Sessions of earlier tests in this process may still be closing down.
  ASSERT_TRUE(test::poll_until([] { return open_descriptors(true) == 0; }, 2s));
  const std::size_t before = open_descriptors();
  // Each spawn is answered and each program's end reported, in either order ("exit" may come first).
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) a.send("spawn", R"({"program":"true","rows":24,"cols":80})");
  int spawned = 0, exited = 0;
  while (spawned < kCycles || exited < kCycles) {
    auto e = ra.until("");
    ASSERT_NE(e.kind, "read-failed");
    spawned += e.kind == "spawned";
    exited += e.kind == "exit";
  }
  EXPECT_EQ(spawned, kCycles);
  ASSERT_TRUE(test::poll_until([&] { return listed(a).empty(); }, 2s));
  EXPECT_TRUE(test::poll_until([&] { return open_descriptors() == before; }, 2s))
      << open_descriptors() << " descriptors, " << before << " before\n"
      << [] {
           std::string all;
           DIR* d = ::opendir("/proc/self/fd");
           while (dirent* e = ::readdir(d)) {
             char buf[256] = {};
             if (::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf - 1) > 0) all += std::string(buf) + " ";
           }
           ::closedir(d);
           return all;
         }();
}

// The bytes this process has allocated. Only the plain build's allocator is seen: under a sanitizer the
// figure stays near zero and the comparison below holds trivially.
std::size_t allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A program that never reads, killed with megabytes of input queued for it: its threads, the queued bytes
// and the terminal's descriptors all go with it.
TEST(SessionCommands, KilledUnderBackedUpInputLeavesNothingBehind) {
  RunningBroker b(nullptr);
  RawConn a = RawConn::open(b.name);
  Reader ra(a);
  ASSERT_TRUE(test::poll_until([] { return open_descriptors(true) == 0; }, 2s));
  (void)listed(a);  // the connection's thread is running
  const std::size_t fds = open_descriptors();
  const std::size_t threads = test::thread_count();
  a.send("spawn", spawn_payload("stty raw -echo; echo ready; exec sleep 60"));
  ASSERT_TRUE(ra.output_has("ready"));
  const std::size_t allocated = allocated_bytes();
  back_up_input(a, ra, 1);

  a.send("kill", R"({"session_id":1})");
  ASSERT_EQ(ra.until("exit").kind, "exit");
  EXPECT_TRUE(test::poll_until([&] { return test::thread_count() <= threads; }, 20s))
      << test::thread_count() << " threads, " << threads << " before";
  EXPECT_TRUE(test::poll_until([&] { return open_descriptors() <= fds && open_descriptors(true) == 0; }, 20s))
      << open_descriptors() << " descriptors, " << fds << " before";
  EXPECT_LT(allocated_bytes(), allocated + (std::size_t{1} << 20))
      << allocated_bytes() << " bytes allocated, " << allocated << " before the input";
}

// A program that asks for the cursor position over and over and never reads its input, with and without
// input queued for it: the replies that find no room are dropped, and all its output reaches the
// controller and a viewer, each read on a thread of its own.
TEST(SessionCommands, CursorQueriesWithAFullInputSideNeverHoldUpOutput) {
  test::TempDir dir("kiv-cursor");
  RunningBroker b(nullptr);
  RawConn a = RawConn::open(b.name), v = RawConn::open(b.name);
  const struct {
    const char* name;
    bool backed_up;
  } cases[] = {{"queued input", true}, {"no input", false}};
  std::uint64_t sid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++sid;
    Reader ra(a), rv(v);
    const auto fifo = dir / fmt::format("go{}", sid);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 32,768 queries in one string (128 KiB, written in few pieces, so the viewer's queue holds them):
    // 192 KiB of replies, far past what the terminal's input side holds.
    a.send("spawn",
           spawn_payload("stty raw -echo; q=$(printf '\\033[6n'); for i in $(seq 15); do q=$q$q; done;"
                         "echo ready; read go <'" +
                         fifo.string() + "'; printf '%s' \"$q\"; echo done; exec sleep 60"));
    ASSERT_EQ(ra.until("spawned").payload["session_id"], sid);
    ASSERT_TRUE(ra.output_has("ready"));
    v.send("subscribe", fmt::format(R"({{"session_id":{},"from_seq":0,"intent":"viewer"}})", sid));
    ASSERT_EQ(rv.until("subscribed").payload["role"], "viewer");
    if (c.backed_up) back_up_input(a, ra, sid);
    bool viewer_done = false;
    std::thread viewer([&] { viewer_done = rv.output_has("done"); });
    std::ofstream(fifo) << "go\n";
    EXPECT_TRUE(ra.output_has("done"));
    viewer.join();
    EXPECT_TRUE(viewer_done);
    a.send("kill", fmt::format(R"({{"session_id":{}}})", sid));
    EXPECT_EQ(rv.until("exit").kind, "exit");
    EXPECT_EQ(ra.until("exit").kind, "exit");
  }
}

}  // namespace
}  // namespace kiv::broker
