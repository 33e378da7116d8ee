// A session's attach rules, backlog replay and slow-client handling, driven without a pty: chunks are
// appended by hand, clients are ConnWriters over in-memory sinks that can stop reading, and the clock is
// the test's own.
#include "daemon/session/session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/msg.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/poll.hpp"
#include "support/tempdir.hpp"

namespace kiv::session {
namespace {

using attach::AttachIntent;
using attach::SubscribeOutcome;

// A client connection whose reading can be stopped: writes block while the gate is shut.
struct Client {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int blocked = 0;
    std::string bytes;
    std::vector<frame::Envelope> frames;
  };
  class Sink : public localsock::Writer {
   public:
    explicit Sink(std::shared_ptr<State> st) : st_(std::move(st)) {}
    tl::expected<void, IoError> write_all(const void* buf, std::size_t len) override {
      std::unique_lock lock(st_->mu);
      ++st_->blocked;
      st_->cv.notify_all();
      st_->cv.wait(lock, [&] { return st_->open; });
      --st_->blocked;
      st_->bytes.append(static_cast<const char*>(buf), len);
      while (st_->bytes.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(st_->bytes.data());
        const std::size_t n = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (st_->bytes.size() < 4 + n) break;
        st_->frames.push_back(*frame::Envelope::from_json(st_->bytes.substr(4, n)));
        st_->bytes.erase(0, 4 + n);
      }
      st_->cv.notify_all();
      return {};
    }
    tl::expected<void, IoError> flush() override { return {}; }

   private:
    std::shared_ptr<State> st_;
  };

  std::shared_ptr<State> st = std::make_shared<State>();
  ConnWriterRef w = std::make_shared<broker::ConnWriter>(std::make_unique<Sink>(st));

  void set_open(bool open) {
    std::lock_guard lock(st->mu);
    st->open = open;
    st->cv.notify_all();
  }
  // Waits until a writer thread is stuck on the shut gate.
  void wait_blocked() {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->blocked > 0; });
  }
  std::vector<frame::Envelope> wait_frames(std::size_t n) {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->frames.size() >= n; });
    return st->frames;
  }
  std::vector<frame::Envelope> frames() {
    std::lock_guard lock(st->mu);
    return st->frames;
  }
};

std::uint64_t seq_of(const frame::Envelope& e) {
  return e.payload["seq"].get<std::uint64_t>();
}

std::string data_of(const frame::Envelope& e) {
  auto b = msg::b64_decode(e.payload["data_b64"].get<std::string>());
  return b ? std::string(b->begin(), b->end()) : "?";
}

std::vector<std::uint8_t> chunk_of(std::uint64_t i) {
  std::string s = "chunk-" + std::to_string(i);
  return {s.begin(), s.end()};
}

// The output frame is written as text on the output path; it must be the very bytes the envelope gives.
TEST(SessionOutputFrame, TextIsTheEnvelopesJson) {
  std::vector<std::uint8_t> all(256), big(8192);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  struct Case {
    std::uint64_t session_id, seq;
    std::vector<std::uint8_t> chunk;
  };
  const Case cases[] = {
      {0, 0, {}},         {1, 0, {'a'}},
      {7, 1, {'a', 'b'}}, {42, 99, {'"', '\\', 0x1B}},
      {1, 5, all},        {~std::uint64_t{0}, ~std::uint64_t{0}, big},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg::output_frame_text(c.session_id, c.seq, c.chunk),
              msg::output_envelope(c.session_id, c.seq, c.chunk).to_json().value())
        << c.session_id << " " << c.seq << " " << c.chunk.size();
  }
}

TEST(SessionAttach, RulesInOrder) {
  BrokerSession s(7, 16, "", 24, 80);
  Client a, b, c, d, e, f;
  s.attach_controller(a.w, std::nullopt, 0);  // the spawner
  struct Step {
    Client* who;
    AttachIntent intent;
    std::optional<std::string> by;
    SubscribeOutcome want;
    std::optional<std::string> controller_after;
  };
  const Step steps[] = {
      // A labelled requester replaces an unlabelled controller at once, untold.
      {&b, AttachIntent::Control, "b", SubscribeOutcome::controller(), "b"},
      {&c, AttachIntent::Take, "c", SubscribeOutcome::took_control(), "c"},
      {&d, AttachIntent::Control, "d", SubscribeOutcome::busy_controlled("c"), "c"},
      // No label against a labelled controller: a viewer.
      {&f, AttachIntent::Control, std::nullopt, SubscribeOutcome::viewer(), "c"},
      {&e, AttachIntent::Take, "c", SubscribeOutcome::controller(), "c"},
      {&d, AttachIntent::Viewer, "d", SubscribeOutcome::viewer(), "c"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.attach(st.who->w, 0, st.intent, st.by), st.want) << (st.by ? *st.by : "(none)");
    EXPECT_EQ(s.controller_by(), st.controller_after);
  }
  EXPECT_TRUE(s.is_controller(e.w));
  EXPECT_EQ(s.viewer_count(), 2u);
  // B was told who displaced it; A, replaced by a label, was not.
  auto got = b.wait_frames(1);
  EXPECT_EQ(got[0].kind, "displaced");
  EXPECT_EQ(got[0].payload["by"], "c");
  EXPECT_TRUE(a.frames().empty());

  // The viewer cap holds for every way in as a viewer: the viewer intent with or without a label, and
  // an unlabelled control or take request against a labelled controller.
  std::vector<Client> many(30);
  for (std::size_t i = 0; i < many.size(); ++i) {
    const auto intent = i % 2 == 0 ? AttachIntent::Viewer : AttachIntent::Control;
    EXPECT_EQ(s.attach(many[i].w, 0, intent, std::nullopt), SubscribeOutcome::viewer());
  }
  EXPECT_EQ(s.viewer_count(), 32u);
  Client extra;
  const struct {
    AttachIntent intent;
    std::optional<std::string> by;
  } past_cap[] = {{AttachIntent::Viewer, "x"},
                  {AttachIntent::Viewer, std::nullopt},
                  {AttachIntent::Control, std::nullopt},
                  {AttachIntent::Take, std::nullopt}};
  for (const auto& p : past_cap) {
    EXPECT_EQ(s.attach(extra.w, 0, p.intent, p.by), SubscribeOutcome::busy_controlled("viewer cap reached"));
    EXPECT_EQ(s.viewer_count(), 32u);
  }

  // Detaching a connection frees what it held; detaching it again finds nothing; a freed viewer place
  // can be taken again.
  s.detach_conn(e.w);
  s.detach_conn(e.w);
  EXPECT_FALSE(s.has_controller());
  s.detach_conn(f.w);
  EXPECT_EQ(s.viewer_count(), 31u);
  EXPECT_EQ(s.attach(extra.w, 0, AttachIntent::Viewer, std::nullopt), SubscribeOutcome::viewer());
  EXPECT_EQ(s.viewer_count(), 32u);
}

TEST(SessionBacklog, ReplayFromAFullLog) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  const auto full_log = [] {
    auto s = std::make_unique<BrokerSession>(1, 4096, "", 24, 80);
    for (std::uint64_t i = 0; i < 4196; ++i) s->append(chunk_of(i));
    return s;
  };
  struct Case {
    std::uint64_t from;
    std::uint64_t first, count;
  };
  const Case cases[] = {{0, 100, 4096}, {2000, 2000, 2196}, {4195, 4195, 1}, {5000, 0, 0}};
  for (const auto& c : cases) {
    auto s = full_log();
    ASSERT_EQ(s->log().chunks.front()->seq, 100u);
    Client v, ctl;
    s->add_viewer(v.w, c.from);
    s->attach_controller(ctl.w, std::nullopt, c.from);
    s->append(chunk_of(4196));  // a live chunk follows the replay without a gap or a repeat
    s->wake_writers();
    auto got = v.wait_frames(1 + c.count + 1);
    ASSERT_EQ(got[0].kind, "size") << c.from;
    EXPECT_EQ(got[0].payload["rows"], 24);
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(seq_of(got[1 + i]), c.first + i) << c.from;
    EXPECT_EQ(seq_of(got.back()), 4196u);
    EXPECT_EQ(data_of(got.back()), "chunk-4196");
    auto cgot = ctl.wait_frames(c.count + 1);
    ASSERT_EQ(cgot.size(), c.count + 1);
    if (c.count > 0) {
      EXPECT_EQ(seq_of(cgot.front()), c.first);
    }
    EXPECT_EQ(seq_of(cgot.back()), 4196u);
  }
}

// Output offers wake the writer threads once a batch is full, and the reader's idle call wakes them for
// the rest: every chunk reaches every attachment either way.
TEST(SessionOutputWake, BatchesAndIdleWakeEveryWriter) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  auto s = std::make_shared<LockedSession>(2, 4096, "", 24, 80);
  Client ctl, viewer;
  {
    MutexLock lock(s->mu);
    s->s.attach_controller(ctl.w, std::nullopt, 0);
    s->s.add_viewer(viewer.w, 0);
  }
  std::uint64_t next = 0;
  for (const std::size_t burst : {OUTPUT_WAKE_BATCH, std::size_t{1}, OUTPUT_WAKE_BATCH - 1}) {
    const bool full = burst == OUTPUT_WAKE_BATCH;
    for (std::size_t i = 0; i < burst; ++i) pty_output_sink(s, chunk_of(next++));
    if (!full) pty_output_idle(s);
    const auto got = ctl.wait_frames(next);
    ASSERT_EQ(got.size(), next) << burst;
    EXPECT_EQ(seq_of(got.back()), next - 1) << burst;
    EXPECT_EQ(seq_of(viewer.wait_frames(1 + next).back()), next - 1) << burst;
  }
}

// A mind directory with a session record, so the info.json fields can be watched.
std::filesystem::path mind_with_record(const std::string& name) {
  auto dir = perch::mind_dir(name);
  std::filesystem::create_directories(*dir);
  test::write_file(*dir / "info.json",
                   R"({"id":"m","started":"t","pid":1,"session_id":"s","state":"running"})");
  EXPECT_TRUE(info::read_info(*dir));
  return *dir;
}

// Appends chunks [from, to) through the output sink, letting `keeps_up` catch up every 100 chunks (the
// reader goes idle before each wait).
void feed(const SessionRef& s, std::uint64_t from, std::uint64_t to, Client& keeps_up,
          std::size_t frames_before) {
  for (std::uint64_t i = from; i < to; ++i) {
    pty_output_sink(s, chunk_of(i));
    if ((i + 1) % 100 == 0 || i + 1 == to) {
      pty_output_idle(s);
      keeps_up.wait_frames(frames_before + (i + 1 - from));
    }
  }
}

TEST(SessionSlowClients, ViewerThatStopsReadingIsEvicted) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  const auto dir = mind_with_record("mind-slow-viewer");
  auto s = std::make_shared<LockedSession>(3, 4096, "mind-slow-viewer", 24, 80);
  Client ctl, fast, slow;
  {
    MutexLock lock(s->mu);
    s->s.attach_controller(ctl.w, std::nullopt, 0);
    s->s.add_viewer(fast.w, 0);
    slow.set_open(false);
    s->s.add_viewer(slow.w, 0);
    s->s.publish_viewer_count();
  }
  EXPECT_EQ(info::read_info(dir)->viewer_count, 2u);
  slow.wait_blocked();  // stuck writing its "size"; its queue of 256 fills next
  feed(s, 0, 300, fast, 1);
  {
    MutexLock lock(s->mu);
    EXPECT_EQ(s->s.viewer_count(), 1u);
  }
  EXPECT_EQ(info::read_info(dir)->viewer_count, 1u);
  EXPECT_EQ(ctl.wait_frames(300).size(), 300u);

  slow.set_open(true);
  auto got = slow.wait_frames(1 + 256 + 1);
  EXPECT_EQ(got.front().kind, "size");
  for (std::uint64_t i = 0; i < 256; ++i) ASSERT_EQ(seq_of(got[1 + i]), i);
  EXPECT_EQ(got.back().kind, "viewer_evicted");
  EXPECT_EQ(got.back().payload["session_id"], 3);
}

TEST(SessionSlowClients, ControllerThatStopsReadingLosesChunksThenIsDropped) {
  const test::CapturedStderr quiet;  // a trace line for every chunk
  const auto dir = mind_with_record("mind-slow-ctl");
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  SessionTiming timing;
  timing.now = [now] { return Clock::time_point(std::chrono::nanoseconds(now->load())); };
  auto s = std::make_shared<LockedSession>(4, 8192, "mind-slow-ctl", 24, 80, timing);
  Client ctl, viewer;
  ctl.set_open(false);
  {
    MutexLock lock(s->mu);
    s->s.attach_controller(ctl.w, "ops", 0);
    s->s.add_viewer(viewer.w, 0);
  }
  EXPECT_EQ(info::read_info(dir)->driven_by, "ops");
  feed(s, 0, 1, viewer, 1);
  ctl.wait_blocked();  // the writer holds chunk 0; the queue takes 4096 more
  feed(s, 1, 4097, viewer, 2);
  now->store(std::chrono::nanoseconds(std::chrono::milliseconds(4999)).count());
  feed(s, 4097, 4098, viewer, 4098);  // refused, but not yet stalled long enough
  {
    MutexLock lock(s->mu);
    EXPECT_TRUE(s->s.has_controller());
  }
  now->store(std::chrono::nanoseconds(std::chrono::seconds(5)).count());
  feed(s, 4098, 4099, viewer, 4099);
  {
    MutexLock lock(s->mu);
    EXPECT_FALSE(s->s.has_controller());
  }
  EXPECT_EQ(info::read_info(dir)->driven_by, std::nullopt);

  // Once it reads again it gets what it had accepted, and its mark stops at the first chunk it missed.
  ctl.set_open(true);
  auto got = ctl.wait_frames(4097);
  for (std::uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(seq_of(got[i]), i);
  auto resume_seq = [&s] {
    MutexLock lock(s->mu);
    return s->s.resume_seq();
  };
  test::poll_until([&] { return resume_seq() == 4097; }, std::chrono::seconds(2));
  EXPECT_EQ(resume_seq(), 4097u);
}

}  // namespace
}  // namespace kiv::session
