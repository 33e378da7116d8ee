// Two network hosts over a link like a user's at counts and moments past the default suite's: hundreds
// of streams at once over a lossy link, messages both ways through an outage at each moment of a
// connection's life (its handshake, its seed proof, mid-message, the last acknowledgement), and readers
// that come late, read slowly or leave mid-read. They take minutes at the real operation bound, so they
// are disabled; run them with
//   build/default/bin/kiv_daemon_tests --gtest_also_run_disabled_tests --gtest_filter='HostsOverALossyLink.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "daemon/nethost/nethostquic.hpp"
#include "daemon/node/node.hpp"
#include "ipc/codec.hpp"
#include "platform/base64.hpp"
#include "support/impairedlink.hpp"
#include "support/poll.hpp"

namespace kiv::nethost::hunt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client writer that keeps every frame it is handed.
class Keep final : public localsock::Writer {
 public:
  struct Seen {
    std::mutex mu;
    std::vector<frame::Envelope> frames;
  };
  explicit Keep(std::shared_ptr<Seen> s) : s_(std::move(s)) {}
  tl::expected<void, IoError> write_all(const void*, std::size_t) override { return {}; }
  tl::expected<void, IoError> flush() override { return {}; }
  tl::expected<void, IoError> write_all2(const void*, std::size_t, const void* b, std::size_t blen) override {
    std::lock_guard lk(s_->mu);
    s_->frames.push_back(*frame::Envelope::from_json(std::string_view(static_cast<const char*>(b), blen)));
    return {};
  }

 private:
  std::shared_ptr<Seen> s_;
};

struct Reader {
  std::shared_ptr<Keep::Seen> seen = std::make_shared<Keep::Seen>();
  ConnWriterRef writer = std::make_shared<broker::ConnWriter>(std::make_unique<Keep>(seen));
  std::string bytes() {
    std::string got;
    std::lock_guard lk(seen->mu);
    for (const auto& f : seen->frames) {
      if (f.kind != "net-stream-data") continue;
      auto b = base64::b64_decode(f.payload["data_b64"].get<std::string>());
      if (b) got.append(b->begin(), b->end());
    }
    return got;
  }
  std::optional<std::string> error() {
    std::lock_guard lk(seen->mu);
    for (const auto& f : seen->frames)
      if (f.kind == "error") return f.payload["message"].get<std::string>();
    return std::nullopt;
  }
  bool ended() {
    std::lock_guard lk(seen->mu);
    return !seen->frames.empty() && seen->frames.back().kind == "net-stream-eof";
  }
};

std::vector<std::uint8_t> counted(std::uint32_t tag, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto word = static_cast<std::uint32_t>(i);
    std::memcpy(out.data() + i, &tag, 4);
    std::memcpy(out.data() + i + 4, &word, 4);
  }
  return out;
}

// `got` is a whole message of counted(tag, n) for the tag it starts with.
bool whole(const std::string& got, std::size_t n) {
  if (got.size() != n || n < 4) return false;
  std::uint32_t tag = 0;
  std::memcpy(&tag, got.data(), 4);
  const auto want = counted(tag, n);
  return got == std::string(want.begin(), want.end());
}

NetHostConfig config() {
  auto cfg = node::loopback_config();
  cfg.loopback_shortcuts = false;
  return cfg;
}

struct Pair {
  std::shared_ptr<QuicNetHost> host = *QuicNetHost::start(config());
  std::shared_ptr<QuicNetHost> member = *QuicNetHost::start(config());
  std::unique_ptr<test::ImpairedLink> link;
  explicit Pair(const test::PathSettings& path)
      : link(std::make_unique<test::ImpairedLink>(test::v4_addr(member->local_addr()),
                                                  test::v4_addr(host->local_addr()), path)) {}
  ~Pair() {
    member->shutdown();
    host->shutdown();
  }
  nlohmann::ordered_json host_via_link() { return test::via(host->local_addr(), link->b_for_a()); }
};

// Subscribes a reader to every record `host` lists that it has not seen, until `stop`.
class Subscribing {
 public:
  Subscribing(QuicNetHost& host, std::set<std::uint64_t> skip = {}) : host_(host), seen_(std::move(skip)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& r : host_.list_streams().streams) {
          std::lock_guard lk(mu_);
          if (!seen_.insert(r.stream_id).second) continue;
          auto& rd = readers_[r.stream_id];
          if (!host_.subscribe_stream(r.stream_id, rd.writer, 0)) readers_.erase(r.stream_id);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Subscribing() {
    stop_ = true;
    thread_.join();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu_);
    return f(readers_);
  }

 private:
  QuicNetHost& host_;
  std::mutex mu_;
  std::set<std::uint64_t> seen_;
  std::map<std::uint64_t, Reader> readers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// More streams at once than the connection's stream credit, over a lossy link: every message arrives
// whole and no send fails.
TEST(HostsOverALossyLink, DISABLED_HundredsOfStreamsAtOnceAllArriveWhole) {
  struct Case {
    const char* name;
    test::PathSettings path;
    int streams;
    std::size_t each;
  };
  const Case cases[] = {{"250 x 64 KiB at 5% / 25 ms", {.loss = 0.05, .delay = 25ms}, 250, 64u << 10},
                        {"400 x 16 KiB at 10% / 50 ms", {.loss = 0.10, .delay = 50ms}, 400, 16u << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.path);
    auto d = p.member->dial(p.host_via_link());
    ASSERT_TRUE(d) << d.error().message;
    Subscribing subs(*p.host);
    std::atomic<int> failed{0};
    std::vector<std::string> why(c.streams);
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < c.streams; ++i) {
      senders.emplace_back([&, i] {
        auto s = p.member->open_stream(d->conn_id);
        if (!s) {
          why[i] = "open: " + s.error().message;
          ++failed;
          return;
        }
        auto sent = p.member->send_stream(*s, counted(i, c.each), true);
        if (!sent) {
          why[i] = "send: " + sent.error().message;
          ++failed;
        }
      });
    }
    for (auto& t : senders) t.join();
    for (const auto& w : why)
      if (!w.empty()) ADD_FAILURE() << w;
    const bool all = test::poll_until(
        [&] {
          return subs.with([&](auto& rs) {
            int done = 0;
            for (auto& [id, r] : rs) done += r.ended() ? 1 : 0;
            return done >= c.streams;
          });
        },
        240s);
    std::printf("%s: %.1f s, %d failed sends\n", c.name,
                std::chrono::duration<double>(Clock::now() - t0).count(), failed.load());
    subs.with([&](auto& rs) {
      int whole_ones = 0, ended = 0;
      for (auto& [id, r] : rs) {
        ended += r.ended() ? 1 : 0;
        whole_ones += whole(r.bytes(), c.each) ? 1 : 0;
        if (auto e = r.error()) ADD_FAILURE() << "stream " << id << ": " << *e;
      }
      EXPECT_EQ(whole_ones, c.streams) << ended << " ended";
      return 0;
    });
    EXPECT_TRUE(all);
  }
}

// A 4 MiB message each way on one connection while the link goes down for most of the bound at one
// moment of the connection's life: the dial, the seed proof, mid-message, or once the reader has every
// byte (the sender's last acknowledgements): each message arrives whole and every operation succeeds.
TEST(HostsOverALossyLink, DISABLED_MessagesBothWaysSurviveAnOutageAtEachMoment) {
  const auto outage = std::getenv("KIV_HUNT_OUTAGE_MS")
                          ? std::chrono::milliseconds(std::stoul(std::getenv("KIV_HUNT_OUTAGE_MS")))
                          : 8000ms;
  enum class At { Handshake, SeedProof, MidMessage, LastAck };
  struct Case {
    const char* name;
    At at;
  };
  const Case cases[] = {{"the handshake", At::Handshake},
                        {"the seed proof", At::SeedProof},
                        {"mid-message", At::MidMessage},
                        {"the last acknowledgement", At::LastAck}};
  constexpr std::size_t MESSAGE = 4u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("outage of {} ms at {}", outage.count(), c.name));
    Pair p({.loss = 0.01, .delay = 25ms});
    const auto t0 = Clock::now();
    std::thread cutter;
    if (c.at == At::Handshake) p.link->down_for(outage);
    if (c.at == At::SeedProof) {
      // The handshake's packets are few: the link goes once the first of the proof's has crossed.
      cutter = std::thread([&] {
        test::poll_until([&] { return p.link->stats(test::ImpairedLink::BtoA).delivered >= 6; }, 10s);
        p.link->down_for(outage);
      });
    }
    auto d = p.member->dial(p.host_via_link());
    if (cutter.joinable()) cutter.join();
    if (!d) {
      ADD_FAILURE() << "dial after " << std::chrono::duration<double>(Clock::now() - t0).count()
                    << " s: " << d.error().message;
      continue;
    }
    auto out = p.member->open_stream(d->conn_id);
    ASSERT_TRUE(out) << out.error().message;
    std::string send_error;
    std::thread sender([&] {
      if (auto s = p.member->send_stream(*out, counted(1, MESSAGE), true); !s) send_error = s.error().message;
    });
    Reader at_host;
    std::uint64_t far = 0;
    ASSERT_TRUE(test::poll_until(
        [&] {
          for (const auto& r : p.host->list_streams().streams) far = r.stream_id;
          return far != 0;
        },
        30s));
    ASSERT_TRUE(p.host->subscribe_stream(far, at_host.writer, 0));
    // The answer goes back on the same stream.
    std::string answer_error;
    std::thread answerer([&] {
      if (auto s = p.host->send_stream(far, counted(2, MESSAGE), true); !s) answer_error = s.error().message;
    });
    Reader at_member;
    ASSERT_TRUE(p.member->subscribe_stream(*out, at_member.writer, 0));
    if (c.at == At::MidMessage) {
      test::poll_until([&] { return at_host.bytes().size() >= MESSAGE / 2; }, 60s);
      p.link->down_for(outage);
    }
    if (c.at == At::LastAck) {
      test::poll_until([&] { return at_host.ended() && at_member.ended(); }, 60s);
      p.link->down_for(outage);
    }
    const bool done = test::poll_until([&] { return at_host.ended() && at_member.ended(); }, 90s);
    sender.join();
    answerer.join();
    std::printf("outage of %lld ms at %s: %.1f s\n", static_cast<long long>(outage.count()), c.name,
                std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_TRUE(done);
    EXPECT_EQ(send_error, "");
    EXPECT_EQ(answer_error, "");
    EXPECT_FALSE(at_host.error()) << *at_host.error();
    EXPECT_FALSE(at_member.error()) << *at_member.error();
    const auto want1 = counted(1, MESSAGE), want2 = counted(2, MESSAGE);
    EXPECT_TRUE(at_host.bytes() == std::string(want1.begin(), want1.end())) << at_host.bytes().size();
    EXPECT_TRUE(at_member.bytes() == std::string(want2.begin(), want2.end())) << at_member.bytes().size();
    p.host->unsubscribe_stream(far, at_host.writer);
    p.member->unsubscribe_stream(*out, at_member.writer);
  }
}

// Readers over a lossy link that come late (after the message has waited in the host), read slowly
// (their writer takes a frame now and then), or leave mid-read: the late and slow ones get every byte,
// the sender's later messages on the connection still go, and what the one that left held is released.
TEST(HostsOverALossyLink, DISABLED_LateSlowAndLeavingReadersOverALossyLink) {
  Pair p({.loss = 0.05, .delay = 25ms});
  auto d = p.member->dial(p.host_via_link());
  ASSERT_TRUE(d) << d.error().message;
  constexpr std::size_t MESSAGE = 3u << 20;
  std::vector<std::uint64_t> ids;
  std::vector<std::thread> senders;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    auto s = p.member->open_stream(d->conn_id);
    ASSERT_TRUE(s) << s.error().message;
    ids.push_back(*s);
    senders.emplace_back([&, i, id = *s] {
      if (auto r = p.member->send_stream(id, counted(i, MESSAGE), true); !r) errors[i] = r.error().message;
    });
  }
  std::vector<std::uint64_t> far;
  ASSERT_TRUE(test::poll_until(
      [&] {
        far.clear();
        for (const auto& r : p.host->list_streams().streams) far.push_back(r.stream_id);
        return far.size() == 3;
      },
      30s));
  std::sort(far.begin(), far.end());
  std::this_thread::sleep_for(5s);  // the late reader comes after the messages waited
  Reader late, leaving;
  ASSERT_TRUE(p.host->subscribe_stream(far[0], late.writer, 0));
  ASSERT_TRUE(p.host->subscribe_stream(far[1], leaving.writer, 0));
  ASSERT_TRUE(test::poll_until([&] { return leaving.bytes().size() >= (1u << 20); }, 60s));
  p.host->unsubscribe_stream(far[1], leaving.writer);
  // The slow reader: subscribes, takes what came, leaves, comes back from where it was.
  std::string slow;
  std::uint64_t next = 0;
  const auto t0 = Clock::now();
  while (slow.size() < MESSAGE && Clock::now() - t0 < 120s) {
    Reader r;
    ASSERT_TRUE(p.host->subscribe_stream(far[2], r.writer, next));
    std::this_thread::sleep_for(300ms);
    p.host->unsubscribe_stream(far[2], r.writer);
    std::lock_guard lk(r.seen->mu);
    for (const auto& f : r.seen->frames) {
      if (f.kind != "net-stream-data") continue;
      const auto seq = f.payload["seq"].get<std::uint64_t>();
      if (seq != next) continue;
      auto b = base64::b64_decode(f.payload["data_b64"].get<std::string>());
      slow.append(b->begin(), b->end());
      ++next;
    }
  }
  ASSERT_TRUE(test::poll_until([&] { return late.ended(); }, 60s));
  for (auto& t : senders) t.join();
  // The host numbers its records as their first bytes come, so a record's message is the one its tag names.
  EXPECT_TRUE(whole(late.bytes(), MESSAGE)) << late.bytes().size();
  EXPECT_TRUE(whole(slow, MESSAGE)) << slow.size();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[2], "");
  // A later exchange on the same connection still goes.
  auto again = p.member->open_stream(d->conn_id);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(p.member->send_stream(*again, counted(9, 3000), true));
  Subscribing subs(*p.host, {far.begin(), far.end()});
  EXPECT_TRUE(test::poll_until(
      [&] { return subs.with([](auto& rs) { return !rs.empty() && rs.begin()->second.ended(); }); }, 30s));
  p.host->unsubscribe_stream(far[0], late.writer);
}

}  // namespace
}  // namespace kiv::nethost::hunt
