// Clients that stop reading: the connection writer's bounded queue and its drain signal, the slow-client
// rules of a session's viewers and controller on top of it, and a whole broker whose controller never
// reads while its program prints and ends.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/connwriter.hpp"
#include "daemon/broker/sockroom.hpp"
#include "daemon/session/session.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "support/captured_stderr.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/procwatch.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

// The kernel's default socket room, so a client that stops reading fills its socket and queue soon.
constexpr ConnLimits SMALL{64 * 1024, 16 * 1024, 0};

// A ConnWriter on one end of a socket pair; the test reads (or does not) at the other.
struct WriterPair {
  std::shared_ptr<ConnWriter> writer;
  localsock::Stream peer{-1};
  int fd = -1;  // the writer's end

  explicit WriterPair(ConnLimits limits = SMALL) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    fd = fds[0];
    auto [r, w] = localsock::Stream(fds[0]).split();
    writer = std::make_shared<ConnWriter>(std::move(w), limits);
    peer = localsock::Stream(fds[1]);
  }
};

// Counts drain signals; waits for the next one.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> listener() {
    return [this] {
      {
        std::lock_guard l(mu);
        ++n;
      }
      cv.notify_all();
    };
  }
  void wait_for(int count) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return n >= count; });
  }
  bool wait_for(int count, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return n >= count; });
  }
};

frame::Envelope numbered(int i) {
  return frame::Envelope::make("n", json::Value{{"i", i}, {"pad", std::string(1000, 'p')}});
}

TEST(ConnWriter, QueuesWhatTheSocketRefusesUpToItsBoundThenDrainsInOrder) {
  Signals drained;  // outlives the writer, whose close signals once more
  WriterPair p;
  p.writer->add_drain_listener(drained.listener());
  int accepted = 0;
  while (p.writer->send(numbered(accepted))) ++accepted;
  EXPECT_GE(p.writer->queued_bytes(), output_room(SMALL));
  EXPECT_LT(p.writer->queued_bytes(), output_room(SMALL) + 2000)
      << "one frame past the output's room at most";
  EXPECT_EQ(p.writer->send_checked(numbered(-1)), ConnWriter::Sent::Full);
  EXPECT_FALSE(p.writer->drained());
  {
    // The connection's own reply still finds room.
    const ConnWriter::ReplyScope replying(*p.writer);
    EXPECT_TRUE(p.writer->send(numbered(accepted)));
    ++accepted;
  }
  EXPECT_EQ(p.writer->send_checked(numbered(-1)), ConnWriter::Sent::Full);
  EXPECT_EQ(p.writer->send_past_bound(frame::Envelope::make("last", nullptr)), ConnWriter::Sent::Written);

  // The reply goes out ahead of the output queued before it, at the next frame boundary; the rest
  // leaves in order, the closing event last.
  const int reply = accepted - 1;
  int next = 0;
  bool reply_seen = false;
  for (int i = 0; i < accepted; ++i) {
    auto e = codec::read_frame(p.peer);
    ASSERT_TRUE(e) << e.error().message;
    const int got = e->payload["i"].get<int>();
    if (got == reply) {
      reply_seen = true;
      EXPECT_LT(next, reply - 1) << "the reply waited behind the queued output";
      continue;
    }
    ASSERT_EQ(got, next++) << "reply " << reply << " accepted " << accepted;
  }
  EXPECT_TRUE(reply_seen);
  EXPECT_EQ(codec::read_frame(p.peer)->kind, "last");
  drained.wait_for(1);
  p.writer->wait_drained();
  EXPECT_TRUE(p.writer->drained());
  EXPECT_TRUE(p.writer->send(numbered(0)));
  EXPECT_EQ(codec::read_frame(p.peer)->payload["i"], 0);
}

// Batches of frames fill the socket, are cut by a short write and queued from there; their frames meet
// the bound one by one, so a batch stops short of it, as single sends do (the room kept for replies
// depends on it), and the reader gets every accepted frame once, in order. A batch is larger
// than what one socket write moves at a time, so the cut falls inside a frame with more behind it.
TEST(ConnWriter, BatchesGoInOrderAcrossShortWritesAndStopAtTheBound) {
  WriterPair p;
  constexpr std::size_t PER_BATCH = 40;
  int accepted = 0;
  for (;;) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < PER_BATCH; ++i)
      texts.push_back(*numbered(accepted + static_cast<int>(i)).to_json());
    const std::vector<std::string_view> bodies(texts.begin(), texts.end());
    std::size_t n = 0;
    const auto sent = p.writer->send_texts(bodies, n);
    accepted += static_cast<int>(n);
    if (sent == ConnWriter::Sent::Full) {
      EXPECT_LT(n, PER_BATCH);
      break;
    }
    ASSERT_EQ(sent, ConnWriter::Sent::Written);
    ASSERT_EQ(n, PER_BATCH);
  }
  EXPECT_GE(p.writer->queued_bytes(), output_room(SMALL));
  EXPECT_LT(p.writer->queued_bytes(), output_room(SMALL) + 2000)
      << "one frame past the output's room at most";
  for (int i = 0; i < accepted; ++i) {
    auto e = codec::read_frame(p.peer);
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_EQ(e->payload["i"], i);
  }
  p.writer->wait_drained();
  EXPECT_TRUE(p.writer->send(numbered(-1)));
  EXPECT_EQ(codec::read_frame(p.peer)->payload["i"], -1);
}

// The room the kernel granted a writer's socket.
int send_room(int fd) {
  int room = 0;
  socklen_t len = sizeof room;
  return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len) == 0 ? room : -1;
}

// What the kernel holds of what a writer's socket took and its client has not read.
std::size_t socket_holds(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// One client that reads nothing, with the default bounds: all it holds in the broker (its writer's queue,
// output and replies together, a stream's replay among the replies: the subscribe that replays is served
// on the connection's thread, and the subscriber offers each chunk as a receipted send until one is
// refused) stays within the queue's bound, and its socket within the room replies may give it. Replies
// sent while nothing is queued take that room at once, on the replying thread.
TEST(ConnWriter, AClientThatReadsNothingHoldsNoMoreThanItsBoundAndItsSocket) {
  constexpr std::size_t KIB = std::size_t{1} << 10, MIB = std::size_t{1} << 20;
  const ConnLimits limits;
  // The most the socket holds: what the kernel grants the reply room, and one write's allowance past it.
  std::size_t socket_most = 0;
  {
    WriterPair scratch(ConnLimits{limits.max_queued, limits.low_water, limits.reply_send_room});
    socket_most = static_cast<std::size_t>(std::max(send_room(scratch.fd), 0)) + 64 * KIB;
  }
  enum class Reply { Plain, Replay };
  struct Case {
    const char* what;
    std::size_t frame;
    bool replies_first;
    Reply reply;
  };
  const Case cases[] = {
      {"64 KiB frames, output first", 64 * KIB, false, Reply::Plain},
      {"1 MiB frames, output first", MIB, false, Reply::Plain},
      {"64 KiB frames, replies first", 64 * KIB, true, Reply::Plain},
      {"1 MiB frames, replies first", MIB, true, Reply::Plain},
      {"a replay of 64 KiB chunks behind output", 64 * KIB, false, Reply::Replay},
      {"a replay of 1 MiB chunks, then output", MIB, true, Reply::Replay},
  };
  for (const Case& c : cases) {
    WriterPair p(limits);
    const std::string body =
        *frame::Envelope::make("n", json::Value{{"pad", std::string(c.frame, 'p')}}).to_json();
    const auto fill_output = [&] {
      while (p.writer->send_text(body)) {
      }
    };
    const auto fill_replies = [&] {
      const ConnWriter::ReplyScope replying(*p.writer);
      ConnWriter::Receipt r;
      while (c.reply == Reply::Replay ? p.writer->send_text_receipted(body, r) == ConnWriter::Sent::Written
                                      : p.writer->send_text(body)) {
      }
    };
    std::size_t most = 0, most_queued = 0;
    const auto look = [&] {
      most_queued = std::max(most_queued, p.writer->queued_bytes());
      most = std::max(most, p.writer->queued_bytes() + socket_holds(p.fd));
    };
    for (const bool replies : {c.replies_first, !c.replies_first, c.replies_first}) {
      replies ? fill_replies() : fill_output();
      look();
    }
    EXPECT_LE(most_queued, limits.max_queued) << c.what;
    EXPECT_LE(most, limits.max_queued + socket_most) << c.what;
    EXPECT_LE(most, 11 * MIB) << c.what << ": " << most_queued << " queued";
  }
}

// A client that reads steadily is heard of while it reads: room comes back within a short stretch of its
// reads, not once the socket's whole kernel buffer has emptied. A stream's subscriber waits for that room,
// and the peer's sends measure their progress by what it lets through.
TEST(ConnWriter, RoomComesBackWithinAShortStretchOfASteadyReadersReads) {
  Signals room;
  WriterPair p(ConnLimits{});
  const auto id = p.writer->add_drain_listener(room.listener(), ConnWriter::Wake::Room);
  const std::string body =
      *frame::Envelope::make("n", json::Value{{"pad", std::string(std::size_t{64} << 10, 'p')}}).to_json();
  std::size_t accepted = 0;
  while (p.writer->send_text(body)) ++accepted;
  // The most a reader takes before the writer must have seen it read.
  constexpr std::size_t WITHIN = std::size_t{1} << 20;
  std::size_t frames_read = 0;
  for (; frames_read * body.size() < WITHIN; ++frames_read) ASSERT_TRUE(codec::read_frame(p.peer));
  EXPECT_TRUE(room.wait_for(1, 2s)) << "no room after the client read " << frames_read * body.size()
                                    << " bytes";
  p.writer->remove_drain_listener(id);
  for (; frames_read < accepted; ++frames_read) ASSERT_TRUE(codec::read_frame(p.peer));
  p.writer->wait_drained();
}

// A reply sent while the client's socket and queue are full of output goes out next: its client reads at
// most what the socket held and the rest of the frame under way before it. With the default room that is
// under half a second's reading at 1.9 MB/s.
TEST(ConnWriter, AReplyWaitsOnlyForWhatTheSocketHolds) {
  WriterPair p(ConnLimits{});
  const std::string body =
      *frame::Envelope::make("n", json::Value{{"pad", std::string(std::size_t{64} << 10, 'p')}}).to_json();
  while (p.writer->send_text(body)) {
  }
  int capacity = 0;
  socklen_t len = sizeof capacity;
  ASSERT_EQ(::getsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &capacity, &len), 0);
  {
    const ConnWriter::ReplyScope replying(*p.writer);
    ASSERT_TRUE(p.writer->send(frame::Envelope::make("reply", nullptr)));
  }
  std::size_t before = 0;
  for (;;) {
    auto e = codec::read_frame(p.peer);
    ASSERT_TRUE(e) << e.error().message;
    if (e->kind == "reply") break;
    before += body.size() + 4;
  }
  EXPECT_LE(before, static_cast<std::size_t>(capacity) + body.size() + 4);
  EXPECT_LT(before, 950'000u) << "the socket holds " << capacity << " bytes";
}

// The room the kernel grants when `room` is asked, where that is well above what `limits` ask; none where
// it caps socket room too low for a larger room to show.
std::optional<std::size_t> larger_room_granted(const ConnLimits& limits, std::size_t room) {
  WriterPair larger(ConnLimits{limits.max_queued, limits.low_water, room});
  WriterPair normal(limits);
  if (send_room(larger.fd) < send_room(normal.fd) + (128 << 10)) return std::nullopt;
  return static_cast<std::size_t>(send_room(larger.fd));
}

// A reply larger than the output's room goes into the socket at once, on the replying thread, while its
// client reads nothing yet; the socket keeps the output's room, so output sent after it waits in the queue.
TEST(ConnWriter, ALargeReplyGoesInAtOnceAndOutputKeepsItsRoom) {
  const ConnLimits limits;
  // Where the kernel grants no more room for replies than for output, there is nothing to see.
  const auto reply_room = larger_room_granted(limits, limits.reply_send_room);
  if (!reply_room) GTEST_SKIP() << "the kernel caps socket room";
  WriterPair p(limits);
  const int capacity = send_room(p.fd);
  ASSERT_GT(capacity, 0);
  // More than the output's room takes, with the kernel's allowance past it; less than the reply room.
  const std::size_t big = (static_cast<std::size_t>(capacity) + *reply_room) / 2;
  {
    const ConnWriter::ReplyScope replying(*p.writer);
    ASSERT_TRUE(p.writer->send(frame::Envelope::make("reply", json::Value{{"pad", std::string(big, 'r')}})));
  }
  EXPECT_EQ(p.writer->queued_bytes(), 0u) << "the reply waits for the flusher";
  ASSERT_TRUE(p.writer->send(frame::Envelope::make("out", json::Value{{"pad", std::string(big, 'o')}})));
  EXPECT_GT(p.writer->queued_bytes(), 0u) << "output took the reply's room";
  EXPECT_EQ(send_room(p.fd), capacity);
  EXPECT_EQ(codec::read_frame(p.peer)->kind, "reply");
  EXPECT_EQ(codec::read_frame(p.peer)->kind, "out");
  p.writer->wait_drained();
}

// One client, two senders: a flood that offers again as soon as it may (as a stream's subscriber does)
// and a session's viewer. The client reads steadily and the session prints a chunk for every few
// KiB the client reads, far more chunks than the viewer may have queued: the viewer gets every chunk, in
// order, is never evicted, and the flood keeps flowing.
TEST(ConnWriter, AViewerBesideAFloodOnItsClientGetsItsTurns) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  WriterPair p;
  session::LockedSession s(7, 64, "", 24, 80, session::SessionTiming{});
  {
    MutexLock l(s.mu);
    s.s.add_viewer(p.writer, 0);
  }
  // The flood refills the queue from its wake-up itself, the moment it may.
  std::atomic<bool> stop{false};
  const std::string flood = *numbered(-1).to_json();
  const auto refill = [&] {
    while (!stop.load() && p.writer->send_text(flood)) {
    }
  };
  const auto id = p.writer->add_drain_listener(refill, ConnWriter::Wake::Room);
  refill();

  constexpr std::uint64_t CHUNKS = 3 * session::VIEWER_QUEUE_CAPACITY;
  constexpr std::size_t READ_PER_CHUNK = 4 << 10;
  const std::vector<std::uint8_t> chunk(200, 'o');
  codec::FrameDecoder dec;
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::uint64_t appended = 0, next = 0;
  std::size_t read_since = 0, flood_frames = 0;
  bool evicted = false;
  while (next < CHUNKS && !evicted) {
    if (appended < CHUNKS && read_since >= READ_PER_CHUNK) {
      read_since = 0;
      MutexLock l(s.mu);
      (void)s.s.append(chunk);
      s.s.wake_writers();
      ++appended;
    }
    if (appended == CHUNKS) stop.store(true);
    auto e = codec::read_frame_socket(p.peer.native_handle(), dec, until);
    ASSERT_TRUE(e) << e.error().message << " after " << next << " of " << appended << " chunks";
    read_since += e->payload.dump().size();
    if (e->kind == "n") ++flood_frames;
    if (e->kind == "viewer_evicted") evicted = true;
    if (e->kind != "output") continue;
    ASSERT_EQ(e->payload["seq"], next);
    ++next;
  }
  p.writer->remove_drain_listener(id);
  EXPECT_FALSE(evicted) << "after " << next << " chunks";
  EXPECT_EQ(next, CHUNKS);
  EXPECT_GT(flood_frames * flood.size(), CHUNKS * READ_PER_CHUNK / 2) << "the flood went on";
  MutexLock l(s.mu);
  EXPECT_EQ(s.s.viewer_count(), 1u);
}

// The flusher's look at a socket that stays full: it writes what fits once a useful write fits, and
// looks less and less often while the client reads nothing.
TEST(ConnWriter, AFullSocketIsLookedAtMoreRarelyUntilAUsefulWriteFits) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  constexpr std::size_t KIB = std::size_t{1} << 10;
  struct Case {
    const char* what;
    std::size_t capacity, unread;
    std::chrono::milliseconds waited;
    SocketLook want;
  };
  const Case cases[] = {
      {"the client read half a MiB", 2 * MIB, 3 * MIB / 2, 80ms, {MIB / 2, FULL_SOCKET_LOOK}},
      {"it read less than a write's worth", 2 * MIB, 2 * MIB - 32 * KIB, 80ms, {0, 160ms}},
      {"it reads nothing: the looks space out",
       2 * MIB,
       2 * MIB,
       FULL_SOCKET_LOOK_MOST,
       {0, FULL_SOCKET_LOOK_MOST}},
      {"past the buffer, as the kernel allows", 2 * MIB, 2 * MIB + 64 * KIB, 10ms, {0, 20ms}},
      {"a small socket takes a small write", 208 * KIB, 178 * KIB, 10ms, {30 * KIB, FULL_SOCKET_LOOK}},
      {"the kernel said nothing of the socket", 0, 0, 10ms, {0, 20ms}},
  };
  for (const Case& c : cases) {
    const SocketLook got = look_at_full_socket(c.capacity, c.unread, c.waited);
    EXPECT_EQ(got.write, c.want.write) << c.what;
    EXPECT_EQ(got.next, c.want.next) << c.what;
  }
}

// The socket's room follows how fast its client reads: a quarter of a second of its reading, in steps
// that double, never below the room a slow reader's replies are held to nor above the fast reader's.
TEST(ConnWriter, TheSocketsRoomFollowsTheReader) {
  constexpr std::size_t KIB = std::size_t{1} << 10;
  constexpr std::size_t LEAST = 256 * KIB, MOST = 1024 * KIB;
  struct Case {
    const char* what;
    std::uint64_t read;
    std::chrono::nanoseconds over;
    std::size_t least, most, want;
  };
  const Case cases[] = {
      {"it read nothing", 0, 10ms, LEAST, MOST, LEAST},
      {"a controller reading 1.9 MB/s", 19'000, 10ms, LEAST, MOST, LEAST},
      {"5 MB/s: one step up", 50'000, 10ms, LEAST, MOST, 2 * LEAST},
      {"a fast reader, held to the most", 512 * KIB, 1ms, LEAST, MOST, MOST},
      {"no room to grow", 512 * KIB, 1ms, LEAST, LEAST, LEAST},
      {"no time passed", 512 * KIB, 0ms, LEAST, MOST, LEAST},
  };
  for (const Case& c : cases) EXPECT_EQ(room_for_reader(c.read, c.over, c.least, c.most), c.want) << c.what;
}

// The room grows while a client reads fast with output waiting for it, and goes back to a slow reader's
// once it stops reading with output still queued, and once its queue stayed empty a while.
TEST(ConnWriter, TheSocketsRoomGrowsForAFastReaderAndGoesBack) {
  ConnLimits limits;
  limits.idle_room_back = 20ms;
  if (!larger_room_granted(limits, limits.fast_reader_room)) GTEST_SKIP() << "the kernel caps socket room";
  WriterPair p(limits);
  const int least = send_room(p.fd);
  const std::string body =
      *frame::Envelope::make("n", json::Value{{"pad", std::string(std::size_t{64} << 10, 'p')}}).to_json();
  constexpr int FRAMES = 96;  // 6 MiB, within the queue's bound
  const auto fill = [&] {
    for (int i = 0; i < FRAMES; ++i) ASSERT_TRUE(p.writer->send_text(body));
  };
  struct Case {
    const char* what;
    int read_first;  // frames read fast before the client stops
  };
  for (const Case c :
       {Case{"it stops with output queued", FRAMES / 2}, Case{"its queue stays empty", FRAMES}}) {
    fill();
    int most = least;
    for (int i = 0; i < c.read_first; ++i) {
      ASSERT_TRUE(codec::read_frame(p.peer)) << c.what;
      most = std::max(most, send_room(p.fd));
    }
    EXPECT_GT(most, least) << c.what << ": the room never grew for a fast reader";
    EXPECT_TRUE(test::eventually([&] { return send_room(p.fd) == least; }))
        << c.what << ": " << send_room(p.fd);
    for (int i = c.read_first; i < FRAMES; ++i) ASSERT_TRUE(codec::read_frame(p.peer)) << c.what;
  }
  p.writer->wait_drained();
}

TEST(ConnWriter, AGonePeerOrACloseRefusesEverythingAndWakesTheListeners) {
  struct Case {
    const char* what;
    bool peer_leaves;  // else the writer is closed
  };
  for (const Case c : {Case{"peer leaves", true}, Case{"writer closed", false}}) {
    Signals drained;
    WriterPair p;
    const auto id = p.writer->add_drain_listener(drained.listener());
    while (p.writer->send(numbered(0))) {
    }
    if (c.peer_leaves) {
      p.peer.shutdown();
    } else {
      p.writer->close();
    }
    drained.wait_for(1);
    EXPECT_TRUE(p.writer->closed()) << c.what;
    EXPECT_EQ(p.writer->queued_bytes(), 0u) << c.what;
    EXPECT_EQ(p.writer->send_checked(numbered(0)), ConnWriter::Sent::Failed) << c.what;
    EXPECT_EQ(p.writer->send_past_bound(numbered(0)), ConnWriter::Sent::Failed) << c.what;
    p.writer->remove_drain_listener(id);
  }
}

// A viewer or controller whose client never reads: the session's output goes on, and the attachment
// meets its rule (the viewer is evicted and told so last; the controller, with no stall allowance, is
// dropped), leaving no writer thread behind.
TEST(SlowClientRules, ViewerEvictedAndControllerDroppedWhileOutputGoesOn) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  for (const bool viewer : {true, false}) {
    const std::size_t threads_before = test::thread_count();
    {
      WriterPair p;
      session::SessionTiming timing;
      timing.stall_limit = std::chrono::seconds(0);
      session::LockedSession s(7, 64, "", 24, 80, timing);
      {
        MutexLock l(s.mu);
        if (viewer) {
          s.s.add_viewer(p.writer, 0);
        } else {
          s.s.attach_controller(p.writer, std::nullopt, 0);
        }
      }
      const std::vector<std::uint8_t> chunk(1000, 'o');
      int appended = 0;
      for (bool attached = true; attached && appended < 100000; ++appended) {
        MutexLock l(s.mu);
        auto [stalled, generation] = s.s.append(chunk);
        if (stalled) s.s.drop_stalled_controller(generation);
        attached = viewer ? s.s.viewer_count() > 0 : s.s.has_controller();
      }
      ASSERT_LT(appended, 100000) << (viewer ? "viewer" : "controller") << " never let go";
      if (viewer) {
        // What was queued arrives in order, then the eviction notice.
        std::uint64_t next = 0;
        for (;;) {
          auto e = codec::read_frame(p.peer);
          ASSERT_TRUE(e) << e.error().message;
          if (e->kind == "viewer_evicted") break;
          if (e->kind != "output") continue;
          ASSERT_EQ(e->payload["seq"], next);
          ++next;
        }
      }
    }
    EXPECT_TRUE(test::poll_until([&] { return test::thread_count() == threads_before; }, 2s))
        << test::thread_count() << " threads, " << threads_before << " before";
  }
}

// A session that ends while its viewer's or controller's client stays connected and reads nothing: the
// writer waits for that client at most the stall limit, then ends and lets go of the rest, so nothing is
// held for a client that never reads. What it wrote comes in order; a viewer is told last that it was
// evicted.
TEST(SlowClientRules, AnEndedSessionsWriterWaitsForAClientThatNeverReadsAtMostTheStallLimit) {
  const test::CapturedStderr quiet;
  constexpr int CHUNKS = 100;  // far past the socket and queue, within a viewer's queue of 256
  for (const bool viewer : {true, false}) {
    WriterPair p;
    session::SessionTiming timing;
    timing.stall_limit = 50ms;
    std::optional<session::LockedSession> s;
    s.emplace(7, 4 * CHUNKS, "", 24, 80, timing);
    {
      MutexLock l(s->mu);
      if (viewer) {
        s->s.add_viewer(p.writer, 0);
      } else {
        s->s.attach_controller(p.writer, std::nullopt, 0);
      }
      const std::vector<std::uint8_t> chunk(4000, 'o');
      for (int i = 0; i < CHUNKS; ++i) (void)s->s.append(chunk);
      s->s.wake_writers();
    }
    s.reset();  // the session ends; its writer still holds the connection
    ASSERT_TRUE(test::poll_until([&] { return p.writer.use_count() == 1; }, 5s))
        << (viewer ? "viewer" : "controller") << " writer still waits";

    ASSERT_EQ(p.writer->send_past_bound(frame::Envelope::make("mark", json::Value())),
              ConnWriter::Sent::Written);
    std::uint64_t next = 0;
    std::vector<std::string> after;
    for (;;) {
      auto e = codec::read_frame(p.peer);
      ASSERT_TRUE(e) << e.error().message;
      if (e->kind == "mark") break;
      if (e->kind == "output" && after.empty()) {
        ASSERT_EQ(e->payload["seq"], next);
        ++next;
      } else if (e->kind != "size") {
        after.push_back(e->kind);
      }
    }
    EXPECT_LT(next, std::uint64_t{CHUNKS}) << "the client read nothing, yet all of it was written";
    EXPECT_EQ(after, viewer ? std::vector<std::string>{"viewer_evicted"} : std::vector<std::string>{});
  }
}

using test::listed;

frame::Envelope until(test::RawConn& c, const std::string& kind) {
  for (;;) {
    auto e = c.read();
    if (!e) return frame::Envelope::make("read-failed", json::Value(e.error().message));
    if (e->kind == kind) return *e;
  }
}

// The spawner (the controller) reads nothing while its program prints 600 kB and ends: a viewer still gets
// "exit" and the session leaves the table; the spawner, once it reads, finds its replies and "exit";
// nothing is left once the clients go. 600 kB is some three times what the spawner's socket and bounded
// queue take, and some 150 chunks, well within what a viewer may have queued (256) when the program
// outruns it: a viewer that falls that far behind is evicted, rightly, and never gets "exit".
TEST(SlowClientRules, AControllerThatNeverReadsHoldsUpNoOne) {
  const test::CapturedStderr quiet;
  node::BrokerOptions options;
  options.conn_limits = SMALL;
  test::RunningBroker b(nullptr, {}, options);
  const std::size_t threads_before = test::thread_count();
  const std::size_t fds_before = test::open_fd_count();
  {
    test::RawConn stuck = test::RawConn::open(b.name);
    test::RawConn v = test::RawConn::open(b.name);
    json::Value spawn{
        {"program", "sh"},
        {"args", json::Value::array({"-c", "read -r x; head -c 600000 /dev/zero | tr '\\0' x; exit 3"})},
        {"rows", 24},
        {"cols", 80}};
    stuck.send("spawn", json::dump_compact(spawn).value());
    // The viewer attaches once the session is listed; the program waits for a line before it prints.
    ASSERT_TRUE(test::poll_until([&] { return listed(v) == std::vector<std::uint64_t>{1}; }, 2s));
    v.send("subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer"})");
    EXPECT_EQ(until(v, "subscribed").payload["role"], "viewer");
    stuck.send("input", R"({"session_id":1,"data_b64":"Z28K"})");
    const auto exit = until(v, "exit");
    ASSERT_EQ(exit.kind, "exit");
    EXPECT_EQ(exit.payload["code"], 3);
    EXPECT_TRUE(test::poll_until([&] { return listed(v).empty(); }, 2s));
    // Once it reads, the stalled client finds everything it was answered and told, and is served again
    // (its reply ahead of what was queued for it).
    stuck.send("sessions", "null");
    bool spawned = false, exited = false, answered = false;
    while (!(spawned && exited && answered)) {
      auto e = stuck.read();
      ASSERT_TRUE(e) << e.error().message;
      spawned |= e->kind == "spawned";
      exited |= e->kind == "exit";
      answered |= e->kind == "sessions-reply";
    }
    EXPECT_TRUE(spawned);
    EXPECT_TRUE(exited);
  }
  // At most as many as before: a thread of the broker's start may still be ending when they are counted.
  EXPECT_TRUE(test::poll_until([&] { return test::thread_count() <= threads_before; }, 2s))
      << test::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(test::poll_until([&] { return test::open_fd_count() == fds_before; }, 2s))
      << test::open_fd_count() << " descriptors, " << fds_before << " before";
}

}  // namespace
}  // namespace kiv::broker
