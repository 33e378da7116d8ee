// The pseudo-terminal surface and its output reader: real programs on real terminals, and the cursor
// query matcher over hand-made chunks.
#include "term/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/tempdir.hpp"
#include "term/reader.hpp"

namespace kiv::pty {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the session's surface to its end (EIO once the program and its descendants are gone).
std::string read_all(PtySession& s) {
  auto r = s.take_reader();
  EXPECT_TRUE(r);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(r->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

PtySessionRef sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {},
                 std::optional<std::string> cwd = std::nullopt) {
  auto s = open_pty_session(PtyCommand{"/bin/sh", {"-c", script}, std::move(cwd), std::move(env)}, 24, 80);
  EXPECT_TRUE(s) << s.error().to_string();
  return *s;
}

TEST(Pty, ProgramRunsOnItsOwnControllingTerminal) {
  test::TempDir dir;
  auto s =
      sh("read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo leader-ok;"
         "echo x > /dev/tty && echo ctty-ok; stty size; echo \"$FOO\"; pwd; for f in /proc/$$/fd/*; do echo "
         "\"fd:$(readlink $f)\"; done;"
         "exit 3",
         {{"FOO", "from-request"}}, dir.path().string());
  ASSERT_TRUE(s->pid());
  const std::string out = read_all(*s);
  EXPECT_NE(out.find("leader-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("ctty-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_NE(out.find("from-request"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.path().filename().string()), std::string::npos) << out;
  // The terminal reaches the program as its three standard streams only: no master, no extra slave.
  std::size_t terminals = 0;
  for (std::size_t at = out.find("fd:"); at != std::string::npos; at = out.find("fd:", at + 1)) {
    const std::string target = out.substr(at + 3, out.find('\r', at) - at - 3);
    if (target.find("/dev/pts/") == 0 || target.find("ptmx") != std::string::npos) ++terminals;
  }
  EXPECT_EQ(terminals, 3u) << out;
  auto code = s->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(*s->wait(), 3);
}

TEST(Pty, KillResizeAndWrite) {
  auto s = sh("stty -echo; read -r line; echo \"got:$line\"; stty size; sleep 60");
  auto reader = s->take_reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(s->take_reader().error().to_string(), "the surface reader was already taken");
  ASSERT_TRUE(s->resize(30, 100));
  ASSERT_TRUE(s->write(bytes_of("hello\r")));
  std::string out;
  char buf[4096];
  while (out.find("30 100") == std::string::npos) {
    ssize_t n = ::read(reader->get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  s->kill();
  auto code = s->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + 9);
  s->kill();  // already ended and reaped: no failure, no signal to a stranger
}

TEST(Pty, StartFailures) {
  auto missing = open_pty_session(PtyCommand{"/nonexistent/kiv-prog", {}, std::nullopt, {}}, 24, 80);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to spawn a child under the pty: No such file or directory (os error 2)");
  auto nul =
      open_pty_session(PtyCommand{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, std::nullopt, {}}, 24, 80);
  ASSERT_FALSE(nul);
  EXPECT_EQ(
      nul.error().to_string(),
      "failed to spawn a child under the pty: invalid encoding for command line argument \"echo a\\0b\"");
  // Resolution passes a name found nowhere on unchanged.
  auto unresolved = spawn_pty_program("kiv-no-such-program-here", {}, std::nullopt, {}, 24, 80);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, PtyError::Kind::Spawn);
}

TEST(CursorQueries, Matcher) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::size_t> counts;
  };
  const Case cases[] = {
      {{"ab\x1b[6ncd"}, {1}},
      {{"ab\x1b[", "6ncd"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"[6n"}, {0}},
      {{"\x1b[6\x1b[6n"}, {1}},
      {{"\x1b[6n\x1b[6n"}, {2}},
      {{"\x1b[5n\x1b[6"}, {0}},
  };
  for (const auto& c : cases) {
    std::uint8_t state = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(reader::count_cursor_queries(state, bytes_of(c.reads[i])), c.counts[i])
          << c.reads[0] << " read " << i;
    }
  }
}

// The reader over a pipe: queries are answered through the writer, also when split across reads, and
// every chunk reaches the sink unchanged.
TEST(CursorQueries, ReaderAnswersAndPassesChunksOn) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Fd surface_w(in[1]), replies_r(out[0]);
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  bool ended = false;
  auto writer = std::make_shared<SurfaceWriter>(process::Fd(out[1]));
  auto r = reader::spawn_pty_reader(process::Fd(in[0]), writer, [&](std::span<const std::uint8_t> chunk) {
    std::lock_guard lock(mu);
    seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if (seen.size() >= 14) ended = true;
    cv.notify_all();
  });
  writer.reset();
  auto put = [&](const std::string& s, std::size_t total) {
    ASSERT_EQ(::write(surface_w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= total; });
  };
  put("ab\x1b[6ncd", 8);
  put("\x1b[", 10);
  put("6nxx", 14);
  surface_w.reset();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
    EXPECT_EQ(seen, "ab\x1b[6ncd\x1b[6nxx");
  }
  std::string replies(12, '\0');
  ASSERT_EQ(::read(replies_r.get(), replies.data(), replies.size()), 12);
  EXPECT_EQ(replies, "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(r.cursor_replies->load(), 2u);
}

}  // namespace
}  // namespace kiv::pty
