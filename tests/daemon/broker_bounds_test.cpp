// Careless and hostile local clients against one broker with small injected bounds: each case starts its
// clients, shows that the bound they meet holds, and that a normal client beside them is served while
// they are there and after they are gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/msg.hpp"
#include "platform/diag.hpp"
#include "support/fake_nethost.hpp"
#include "support/poll.hpp"
#include "support/tempdir.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::RunningBroker;

constexpr std::size_t CAP = 12;
constexpr std::size_t FRAME_BOUND = std::size_t{1} << 20;

using test::framed;

using test::input_payload;
using test::spawn_payload;

// Reads until an envelope of `kind` comes, counting the output bytes passed on the way.
struct Until {
  frame::Envelope env;
  std::size_t output_frames = 0;
};
Until read_until(RawConn& c, const std::string& kind) {
  Until u;
  for (;;) {
    auto e = c.read();
    if (!e) {
      u.env = frame::Envelope::make("read-failed", json::Value(e.error().message));
      return u;
    }
    if (e->kind == kind) {
      u.env = std::move(*e);
      return u;
    }
    if (e->kind == "output") ++u.output_frames;
  }
}

// True when the broker closes the connection, with nothing sent or only the refusal.
bool closed_by_broker(RawConn& c) {
  for (;;) {
    auto e = c.read();
    if (!e)
      return e.error().kind == IoErrorKind::UnexpectedEof || e.error().kind == IoErrorKind::ConnectionReset;
  }
}

// Sends what the socket takes now, never waiting: a hostile client's bytes beyond that stay unsent.
void send_some(RawConn& c, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n =
        ::send(c.stream.native_handle(), bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The first part of a request announcing `declared` bytes, `sent` bytes long.
std::string unfinished_frame(std::uint32_t declared, std::size_t sent) {
  std::string part = std::string{static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                                 static_cast<char>(declared >> 8), static_cast<char>(declared)} +
                     R"({"protocol_version":1,"kind":"x","payload":")";
  part.resize(sent, 'a');
  return part;
}

struct Tweaks {
  ReadDeadlines deadlines{300ms, 300ms};
  ConnLimits conn_limits;
  RefusalBounds refusals;
};

class BoundedBroker {
 public:
  explicit BoundedBroker(Tweaks t = {}) : b_(nullptr, {}, options(t, fail_threads_)) {}

  static node::BrokerOptions options(const Tweaks& t, const std::shared_ptr<std::atomic<bool>>& fail) {
    node::BrokerOptions o;
    o.conn_limits = t.conn_limits;
    o.bounds.max_connections = CAP;
    o.bounds.deadlines = t.deadlines;
    o.bounds.unfinished_frame_bytes = FRAME_BOUND;
    o.bounds.refusals = t.refusals;
    o.bounds.start_thread = [fail](std::function<void()> body) {
      if (fail->load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    };
    return o;
  }

  // The normal client asks for the session list and gets it.
  void normal_is_served() {
    normal.send("sessions", "null");
    ASSERT_EQ(read_until(normal, "sessions-reply").env.kind, "sessions-reply");
  }
  // The sessions the normal client is shown.
  json::Value sessions() {
    normal.send("sessions", "null");
    return read_until(normal, "sessions-reply").env.payload["sessions"];
  }
  // Waits until only the normal client's connection is left (connections end on their own threads).
  bool back_to_one() {
    return test::poll_until([&] { return b_.broker->open_connections() == 1; }, 20s);
  }
  RawConn open(bool hello = true) { return RawConn::open(b_.name, hello); }
  Broker& broker() { return *b_.broker; }
  void fail_threads(bool on) { fail_threads_->store(on); }

 private:
  std::shared_ptr<std::atomic<bool>> fail_threads_ = std::make_shared<std::atomic<bool>>(false);
  RunningBroker b_;

 public:
  RawConn normal = RawConn::open(b_.name);
};

// A connection refused at the door: the "error" event with `why`, then the end.
void expect_refused(RawConn c, std::string_view why) {
  EXPECT_EQ(c.next(), fmt::format(R"(error {{"message":"{}"}})", why));
  EXPECT_TRUE(closed_by_broker(c));
}

struct Case {
  const char* name;
  std::function<void(BoundedBroker&)> hostile;  // runs the hostile clients, the normal one served meanwhile
};

const Case kCases[] = {
    {"many idle connections",
     [](BoundedBroker& b) {
       std::vector<RawConn> idle;
       for (std::size_t i = 1; i < CAP; ++i) idle.push_back(b.open());
       b.normal_is_served();
       ASSERT_TRUE(test::poll_until([&] { return b.broker().open_connections() == CAP; }, 20s));
       for (int i = 0; i < 3; ++i) expect_refused(b.open(/*hello=*/false), TOO_MANY_CONNECTIONS);
       b.normal_is_served();
       idle.clear();
       ASSERT_TRUE(b.back_to_one());
       RawConn again = b.open();
       EXPECT_EQ(again.request("brain-restart", "null"), R"(brain-restarted {"honored":false})");
     }},
    {"connections that never send hello",
     [](BoundedBroker& b) {
       std::vector<RawConn> silent;
       for (std::size_t i = 1; i < CAP; ++i) silent.push_back(b.open(/*hello=*/false));
       b.normal_is_served();
       // The hello deadline ends every one of them, with nothing sent.
       for (auto& c : silent) EXPECT_TRUE(closed_by_broker(c));
       ASSERT_TRUE(b.back_to_one());
     }},
    {"a half-sent hello and a half-sent request",
     [](BoundedBroker& b) {
       RawConn no_hello = b.open(/*hello=*/false);
       const std::string hello =
           framed(R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})");
       ASSERT_TRUE(no_hello.stream.write_all(hello.data(), hello.size() - 3));
       RawConn half = b.open();
       const std::string req = framed(R"({"protocol_version":1,"kind":"sessions","payload":null})");
       ASSERT_TRUE(half.stream.write_all(req.data(), 6));
       b.normal_is_served();
       EXPECT_TRUE(closed_by_broker(no_hello));
       EXPECT_TRUE(closed_by_broker(half));
     }},
    {"a connection whose thread cannot start",
     [](BoundedBroker& b) {
       b.fail_threads(true);
       for (int i = 0; i < 3; ++i) expect_refused(b.open(/*hello=*/false), NO_CONNECTION_THREAD);
       b.fail_threads(false);
       b.normal_is_served();
       RawConn again = b.open();
       EXPECT_EQ(again.request("brain-restart", "null"), R"(brain-restarted {"honored":false})");
     }},
    {"unfinished large frames",
     [](BoundedBroker& b) {
       // Each announces a 16 MiB request and sends up to 600 KiB of it: together far more than the bound.
       std::vector<RawConn> big;
       for (int i = 0; i < 6; ++i) {
         big.push_back(b.open());
         send_some(big.back(), unfinished_frame(16u << 20, 600 * 1024));
       }
       b.normal_is_served();
       EXPECT_LE(b.broker().unfinished_frame_bytes(), FRAME_BOUND);
       // The frame deadline ends each of them; what they held is given back.
       for (auto& c : big) EXPECT_TRUE(closed_by_broker(c));
       ASSERT_TRUE(b.back_to_one());
       EXPECT_EQ(b.broker().unfinished_frame_bytes(), 0u);
     }},
};

TEST(BrokerBounds, HostileClientsMeetTheirBoundsWhileANormalClientIsServed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundedBroker b;
    b.normal_is_served();
    c.hostile(b);
    b.normal_is_served();
    EXPECT_TRUE(b.back_to_one());
  }
}

// True once the broker has closed its end of `c` altogether (not only shut its writing half).
bool let_go(RawConn& c) {
  pollfd p{c.stream.native_handle(), 0, 0};
  return ::poll(&p, 1, 20000) == 1 && (p.revents & POLLHUP) != 0;
}

// Clients refused at the cap that said hello and went on: each reads its refusal and a clean end, not a
// reset, and is let go when it closes, after the linger when it stays, or once it sent the drain bound;
// meanwhile the door stays open to everyone else.
TEST(BrokerBounds, ARefusedClientReadsWhyWhateverItSentAndIsLetGoInTime) {
  Tweaks t;
  t.refusals = RefusalBounds{300ms, 64 << 10, 64};
  BoundedBroker b(t);
  std::vector<RawConn> idle;
  for (std::size_t i = 1; i < CAP; ++i) idle.push_back(b.open());
  ASSERT_TRUE(test::poll_until([&] { return b.broker().open_connections() == CAP; }, 20s));

  const std::string refusal = fmt::format(R"(error {{"message":"{}"}})", TOO_MANY_CONNECTIONS);
  RawConn stays = b.open();
  stays.send("sessions", "null");
  EXPECT_EQ(stays.next(), refusal);
  RawConn floods = b.open();
  send_some(floods, unfinished_frame(1u << 20, 256 << 10));
  for (int i = 0; i < 3; ++i) {
    RawConn asked = b.open();
    asked.send("sessions", "null");
    EXPECT_EQ(asked.next(), refusal);
    auto end = asked.read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof) << end.error().message;
  }
  b.normal_is_served();
  EXPECT_TRUE(let_go(floods)) << "past the drain bound";
  EXPECT_TRUE(let_go(stays)) << "after the linger";
  idle.clear();
  ASSERT_TRUE(b.back_to_one());
}

TEST(BrokerBounds, UnfinishedFramesPauseAtTheBoundAndGiveItBackWhenTheirClientsLeave) {
  BoundedBroker b(Tweaks{{20s, 20s}, {}, {}});
  std::vector<RawConn> big;
  for (int i = 0; i < 8; ++i) {
    big.push_back(b.open());
    send_some(big.back(), unfinished_frame(15u << 20, 400 * 1024));
  }
  // Readers beyond the bound wait; a small request of another client is read all the same, as it needs
  // no more than the room each reader has of its own.
  ASSERT_TRUE(test::poll_until([&] { return b.broker().unfinished_frame_bytes() == FRAME_BOUND; }, 20s));
  for (int i = 0; i < 5; ++i) b.normal_is_served();
  EXPECT_EQ(b.broker().unfinished_frame_bytes(), FRAME_BOUND);
  big.clear();  // paused or not, their readers end as they leave and give back what they held
  ASSERT_TRUE(b.back_to_one());
  EXPECT_EQ(b.broker().unfinished_frame_bytes(), 0u);
}

TEST(BrokerBounds, EveryViewerCountsAgainstTheCap) {
  BoundedBroker b;
  RawConn ctl = b.open();
  ctl.send("spawn", spawn_payload("exec sleep 60"));
  const auto sid = read_until(ctl, "spawned").env.payload["session_id"].get<std::uint64_t>();
  EXPECT_EQ(ctl.request("subscribe", fmt::format(R"({{"session_id":{},"from_seq":0,"by":"ops"}})", sid)),
            fmt::format(R"(subscribed {{"session_id":{},"role":"controller"}})", sid));
  // One connection asks again and again, as a viewer and as an unlabelled controller.
  RawConn many = b.open();
  std::size_t viewers = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    const char* intent = i % 3 == 0 ? "viewer" : i % 3 == 1 ? "control" : "take";
    many.send("subscribe", fmt::format(R"({{"session_id":{},"from_seq":0,"intent":"{}"}})", sid, intent));
    const auto got = read_until(many, "subscribed").env;
    if (got.payload["role"] == "viewer") ++viewers;
    if (got.payload["role"] == "busy_controlled" && got.payload["by"] == "viewer cap reached") ++refused;
  }
  EXPECT_EQ(viewers, 32u);
  EXPECT_EQ(refused, 48u);
  b.normal_is_served();
  ctl.send("kill", fmt::format(R"({{"session_id":{}}})", sid));
  EXPECT_EQ(read_until(ctl, "exit").env.kind, "exit");
}

// A controller that stops reading while its program prints at full speed: its requests are still read
// and served once its output has backed up, and its Ctrl-C stops the program.
TEST(BrokerBounds, AControllerWhoseOutputBacksUpIsStillHeard) {
  BoundedBroker b(Tweaks{{20s, 20s}, ConnLimits{64 * 1024, 16 * 1024, 0}, {}});
  const test::TempDir dir{"kiv-bounds"};
  const auto mark = dir / "printed";
  RawConn ctl = b.open();
  // The program says when it has printed far more than the controller's socket and queue hold.
  ctl.send("spawn",
           spawn_payload(fmt::format("trap 'exit 7' INT; i=0; while :; do echo 0123456789abcdef0123456789; "
                                     "i=$((i+1)); if [ $i -eq 20000 ]; then : >'{}'; fi; done",
                                     mark.string())));
  const auto sid = read_until(ctl, "spawned").env.payload["session_id"].get<std::uint64_t>();
  ASSERT_TRUE(test::poll_until([&] { return std::filesystem::exists(mark); }, 20s));
  for (std::uint64_t op = 0; op < 4; ++op) ctl.send("input", input_payload(sid, op == 3 ? "\x03" : "x", op));
  // The program stops while the controller still reads nothing.
  EXPECT_TRUE(test::poll_until([&] { return b.sessions().empty(); }, 20s));
  b.normal_is_served();
  EXPECT_EQ(read_until(ctl, "applied").env.kind, "applied");
}

// Standard error that nobody reads: output goes on to the end, other clients are served, and what could
// not be written is counted.
TEST(BrokerBounds, AnUnreadStandardErrorHoldsUpNoOne) {
  BoundedBroker b;
  ASSERT_TRUE(diag::flush());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
  diag::set_queue_bytes(4096);
  const int saved = ::dup(2);
  ::dup2(p[1], 2);
  ::close(p[1]);
  const std::uint64_t dropped_before = diag::dropped_lines();

  RawConn ctl = b.open();
  b.normal_is_served();
  // 8 MB of output, each chunk of it a diagnostic line: far more than the pipe and the queue hold.
  // The mark after the output says all of it came: the exit may overtake the last chunks on their way.
  ctl.send("spawn", spawn_payload("head -c 8000000 /dev/zero | tr '\\0' z; echo; echo ALL-OUT; exit 3"));
  b.normal_is_served();
  std::string tail;
  std::size_t bytes = 0;
  bool exited = false, all_out = false;
  while (!exited || !all_out) {
    auto e = ctl.read();
    ASSERT_TRUE(e) << e.error().message;
    if (e->kind == "output") {
      auto data = *msg::b64_decode(e->payload["data_b64"].get<std::string>());
      bytes += data.size();
      tail.append(data.begin(), data.end());
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      all_out = all_out || tail.find("ALL-OUT") != std::string::npos;
    }
    exited = exited || e->kind == "exit";
  }
  EXPECT_GE(bytes, 8000000u);
  EXPECT_GT(diag::dropped_lines(), dropped_before);

  // Someone reads at last: what was kept goes out, then the count of what was not.
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(diag::flush());
  diag::set_queue_bytes(256 * 1024);
  ::dup2(saved, 2);
  ::close(saved);
  reader.join();
  ::close(p[0]);
  EXPECT_NE(got.find("WEDGE_TRACE: dropped "), std::string::npos);
}

}  // namespace
}  // namespace kiv::broker
