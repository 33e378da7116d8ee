// The pseudo-terminal surface and its output reader: real programs on real terminals, and the cursor
// query matcher over hand-made chunks.
#include "term/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"
#include "term/reader.hpp"

namespace kiv::pty {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One read of a descriptor that may be non-blocking (the surface is), waiting for bytes when none are there.
ssize_t read_some(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

// Reads `n` bytes, or up to the end.
std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = read_some(fd, out.data() + got, n - got);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// Reads the session's surface to its end (EIO once the program and its descendants are gone).
std::string read_all(PtySession& s) {
  auto r = s.take_reader();
  EXPECT_TRUE(r);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read_some(r->get(), buf, sizeof buf);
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
    ssize_t n = read_some(reader->get(), buf, sizeof buf);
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
  auto writer = SurfaceWriter::open(process::Fd(out[1])).value();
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

// Before the reader waits, and when it ends, it has gone idle with every chunk handed on: the sink's owner
// relies on that to wake its consumers. Output still coming, or output and its end already there.
TEST(CursorQueries, ReaderGoesIdleOnceItsChunksAreHandedOn) {
  for (const bool ended_before_start : {false, true}) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process::Fd surface_w(in[1]), replies_r(out[0]);
    ASSERT_EQ(::write(surface_w.get(), "abc", 3), 3);
    if (ended_before_start) surface_w.reset();
    // Shared with the reader thread, which outlives this scope.
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      std::string bytes;
      std::vector<std::size_t> idle_at;  // what the sink had seen at each idle call
    };
    auto st = std::make_shared<Seen>();
    reader::spawn_pty_reader(
        process::Fd(in[0]), SurfaceWriter::open(process::Fd(out[1])).value(),
        [st](std::span<const std::uint8_t> chunk) {
          std::lock_guard lock(st->mu);
          st->bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        },
        [st] {
          std::lock_guard lock(st->mu);
          st->idle_at.push_back(st->bytes.size());
          st->cv.notify_all();
        });
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return !st->idle_at.empty(); });
    EXPECT_EQ(st->idle_at.front(), 3u) << ended_before_start;
    EXPECT_EQ(st->bytes, "abc") << ended_before_start;
    // Once the output ends the reader goes idle one last time.
    lock.unlock();
    surface_w.reset();
    lock.lock();
    const std::size_t calls = ended_before_start ? 1 : 2;
    st->cv.wait(lock, [&] { return st->idle_at.size() >= calls; });
    EXPECT_EQ(st->idle_at.back(), 3u) << ended_before_start;
  }
}

// A sink that does not return holds up the reader within the hand-off's bound: what the program writes
// past it stays in the terminal, where the program blocks.
TEST(CursorQueries, AStuckSinkStopsTheReaderWithinItsBound) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Fd surface_w(in[1]), replies_r(out[0]);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::size_t bytes = 0;
  };
  auto st = std::make_shared<Seen>();
  auto r = reader::spawn_pty_reader(process::Fd(in[0]), SurfaceWriter::open(process::Fd(out[1])).value(),
                                    [st](std::span<const std::uint8_t> chunk) {
                                      std::unique_lock lock(st->mu);
                                      st->cv.wait(lock, [&] { return st->open; });
                                      st->bytes += chunk.size();
                                      st->cv.notify_all();
                                    });
  // Write until the pipe stays full: a reader that kept reading would make room again.
  const std::string block(4096, 'x');
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(surface_w.get(), block.data(), block.size());
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      ASSERT_LT(written, std::size_t{64} << 20) << "the reader never stopped";
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{surface_w.get(), POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) break;
  }
  // The hand-off's chunks, the one the sink holds and the one the reader waits to hand on.
  EXPECT_LE(r.bytes_read->load(), (reader::HANDOFF_DEPTH + 2) * reader::READ_CHUNK);
  EXPECT_LT(r.bytes_read->load(), written);
  // Released, the sink gets every byte.
  surface_w.reset();
  std::unique_lock lock(st->mu);
  st->open = true;
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return st->bytes == written; });
}

// A sink that throws ends the reader, as it did when the reader called the sink itself: the reader lets
// go of the terminal instead of waiting for ever for room in the hand-off.
TEST(CursorQueries, AThrowingSinkEndsTheReader) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Fd surface_w(in[1]), replies_r(out[0]);
  (void)reader::spawn_pty_reader(process::Fd(in[0]), SurfaceWriter::open(process::Fd(out[1])).value(),
                                 [](std::span<const std::uint8_t>) { throw std::runtime_error("sink"); });
  // Written until the pipe breaks: a reader still waiting for the sink would leave it full for ever.
  const std::string block(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(surface_w.get(), block.data(), block.size());
    if (n < 0 && errno == EPIPE) break;
    if (n >= 0) continue;
    ASSERT_EQ(errno, EAGAIN);
    pollfd p{surface_w.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the reader never ended";
  }
}

// A pipe whose write end holds exactly `capacity()` bytes: it stands in for a terminal's input side.
struct NarrowPipe {
  process::Fd r, w;
  NarrowPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = process::Fd(fds[0]);
    w = process::Fd(fds[1]);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  }
  std::size_t capacity() const { return static_cast<std::size_t>(::fcntl(w.get(), F_GETPIPE_SZ)); }
};

// Spins (without sleeping) until `cond` holds; for a state another thread reaches without announcing it.
template <class Pred>
bool until(Pred cond) {
  for (int i = 0; i < 100000000 && !cond(); ++i) std::this_thread::yield();
  return cond();
}

TEST(SurfaceWriter, RepliesNeverWaitAndUnitsNeverInterleave) {
  NarrowPipe p;
  const std::size_t cap = p.capacity();
  const int r = p.r.get();
  auto sw = SurfaceWriter::open(std::move(p.w)).value();

  // A reply larger than the room goes out in part and is finished before the input chunk that follows.
  const std::string reply(cap + 100, 'r');
  EXPECT_TRUE(sw->try_write(bytes_of(reply)));
  EXPECT_TRUE(sw->pending());
  EXPECT_FALSE(sw->try_write(bytes_of("x")));  // unfinished, and no room: dropped
  tl::expected<void, IoError> wrote;
  std::thread input([&] { wrote = sw->write_all(bytes_of("input")); });
  EXPECT_EQ(read_exact(r, cap + 105), reply + "input");
  input.join();
  EXPECT_TRUE(wrote);

  // An input chunk waiting for room: a reply is dropped at once rather than waiting behind it, and goes
  // out once the terminal has room again.
  const std::string big(3 * cap, 'a');
  input = std::thread([&] { wrote = sw->write_all(bytes_of(big)); });
  ASSERT_TRUE(until([&] { return sw->pending(); }));
  EXPECT_FALSE(sw->try_write(bytes_of("reply")));
  EXPECT_EQ(read_exact(r, big.size()), big);
  input.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(sw->try_write(bytes_of("reply")));
  EXPECT_EQ(read_exact(r, 5), "reply");

  // Closing ends a wait for room and fails every later write.
  ASSERT_TRUE(sw->try_write(bytes_of(std::string(cap, 'f'))));
  input = std::thread([&] { wrote = sw->write_all(bytes_of("never")); });
  ASSERT_TRUE(until([&] { return sw->pending(); }));
  sw->close();
  input.join();
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message, "surface writer closed");
  EXPECT_FALSE(sw->try_write(bytes_of("x")));
  EXPECT_FALSE(sw->write_all(bytes_of("x")));
  EXPECT_EQ(read_exact(r, cap), std::string(cap, 'f'));
}

// Replies to a terminal whose input side is full are dropped: the queries still count, and every chunk
// of output still reaches the sink.
TEST(CursorQueries, ReaderKeepsPassingOutputOnWhenRepliesFindNoRoom) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  process::Fd surface_w(in[1]);
  NarrowPipe replies;
  const std::size_t cap = replies.capacity();
  const int replies_r = replies.r.get();
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  std::string queries;
  for (std::size_t i = 0; i < cap; ++i) queries += "\x1b[6n";  // replies: 6 bytes each, far past the room
  queries += "END";
  auto r = reader::spawn_pty_reader(process::Fd(in[0]), SurfaceWriter::open(std::move(replies.w)).value(),
                                    [&](std::span<const std::uint8_t> chunk) {
                                      std::lock_guard lock(mu);
                                      seen.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                                      cv.notify_all();
                                    });
  std::thread feed([&] {
    ASSERT_EQ(::write(surface_w.get(), queries.data(), queries.size()), static_cast<ssize_t>(queries.size()));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() == queries.size(); });
    EXPECT_EQ(seen, queries);
  }
  feed.join();
  surface_w.reset();
  EXPECT_EQ(r.cursor_replies->load(), cap);
  std::string got = read_exact(replies_r, cap);
  std::string whole;
  while (whole.size() < got.size()) whole += "\x1b[1;1R";
  EXPECT_EQ(got, whole.substr(0, got.size()));
}

}  // namespace
}  // namespace kiv::pty
