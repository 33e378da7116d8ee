// Sync serve and pull between two brokers whose network hosts are linked in memory: a stream opened on
// one side appears on the other, and what one side sends the other receives, in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <random>
#include <set>

#include "client/brain.hpp"
#include "net/ndjson.hpp"
#include "platform/base64.hpp"
#include "store/gitrun.hpp"
#include "support/fake_nethost.hpp"
#include "support/tempdir.hpp"
#include "sync/pullserve.hpp"
#include "sync/syncdrive.hpp"
#include "syncnode.hpp"

namespace {

using namespace kiv;
namespace fs = std::filesystem;
using test::FakeNetHost;
using test::versioned;

class LinkedHost : public FakeNetHost {
 public:
  using FakeNetHost::FakeNetHost;

  static void link(LinkedHost& a, LinkedHost& b) {
    a.peer_ = &b;
    b.peer_ = &a;
    a.peer_conn_ = b.dial(addr_of(a.node_id_hex()))->conn_id;
    b.peer_conn_ = a.dial(addr_of(b.node_id_hex()))->conn_id;
  }

  tl::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) override {
    auto id = FakeNetHost::open_stream(conn_id);
    if (!id) return id;
    std::uint64_t theirs = peer_->accept_stream(*id);
    std::lock_guard lock(mu_);
    link_[*id] = theirs;
    return id;
  }

  tl::expected<void, IoError> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> data,
                                          bool finish) override {
    if (auto s = FakeNetHost::send_stream(stream_id, data, finish); !s) return s;
    std::uint64_t theirs = 0;
    {
      std::lock_guard lock(mu_);
      theirs = link_.at(stream_id);
    }
    peer_->receive(theirs, std::string(data.begin(), data.end()), finish);
    peer_->changed();
    changed();
    if (after_send)
      after_send(stream_id, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return {};
  }

  // Runs on the sending thread once what was sent on the stream reached the peer (a peer that answers
  // at once).
  std::function<void(std::uint64_t stream_id, std::string_view sent)> after_send;

  // Waits up to 10 s for `cond`, checked whenever either side sends.
  bool wait_until(const std::function<bool()>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      lock.unlock();
      bool ok = cond();
      lock.lock();
      return ok;
    });
  }

  // The stream the peer opened to us last: in place once the peer's open has returned.
  std::uint64_t last_incoming() {
    std::lock_guard lock(mu_);
    return incoming_.empty() ? 0 : *incoming_.rbegin();
  }

  // Streams the peer opened are listed as a real host lists them: not opened here.
  msg::NetStreamsReply list_streams() override {
    auto rows = FakeNetHost::list_streams();
    std::lock_guard lock(mu_);
    for (auto& row : rows.streams) row.initiated_locally = !incoming_.count(row.stream_id);
    return rows;
  }

  // Sends on an incoming stream as a crafted serving node would.
  void answer(std::uint64_t stream_id, const std::string& bytes, bool finish) {
    auto b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ASSERT_TRUE(send_stream(stream_id, {b, bytes.size()}, finish));
  }

 private:
  std::uint64_t accept_stream(std::uint64_t theirs) {
    auto id = FakeNetHost::open_stream(peer_conn_).value();
    std::lock_guard lock(mu_);
    link_[id] = theirs;
    incoming_.insert(id);
    return id;
  }

  void changed() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  LinkedHost* peer_ = nullptr;
  std::uint64_t peer_conn_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::uint64_t> link_;
  std::set<std::uint64_t> incoming_;
};

const std::string R_ID(64, 'a');

// A scratch directory holds nothing (a serve that streams from git never makes one).
bool nothing_in(const fs::path& dir) {
  return !fs::exists(dir) || fs::is_empty(dir);
}
const std::string S_ID(64, 'b');

struct LinkedNode : test::StoreNode {
  std::shared_ptr<LinkedHost> host;
  std::unique_ptr<test::RunningBroker> broker;

  explicit LinkedNode(const std::string& id) : StoreNode("kiv-sync"), host(std::make_shared<LinkedHost>(id)) {
    broker = std::make_unique<test::RunningBroker>(host);
  }
  brain::BrainClient client() { return brain::BrainClient::connect(broker->name).value(); }
};

class Sync : public ::testing::Test {
 protected:
  LinkedNode r{R_ID};
  LinkedNode s{S_ID};
  share::SyncGate gate;
  std::uint64_t conn = 0;
  std::uint64_t next_op = 1;

  void SetUp() override {
    LinkedHost::link(*r.host, *s.host);
    auto c = r.client();
    conn = c.net_dial(FakeNetHost::addr_of(S_ID), std::nullopt).value().conn_id;
    gate.subnets = {{"home", false}};
    gate.roster.record_member("home", R_ID, "r", "", std::nullopt, "", 1);
    gate.policy.sync_to("vantu", {"home"});
    gate.policy.sync_to("secret", {"home"});
    gate.policy.sync_to("missing", {"home"});
    gate.policy.set_hidden("secret", "home", true);
  }

  // The requester's side of one pull, for pullserve to run on a thread of its own.
  auto requester(std::vector<std::string> refs, syncdrive::PullOptions opts = {}) {
    return [this, refs = std::move(refs), op = next_op++, opts] {
      auto c = r.client();
      return syncdrive::sync_pull(c, conn, refs, op, r.store, r.scratch(), opts);
    };
  }

  // Starts a pull; returns its future and the stream as the serving side sees it (0 when none showed).
  std::pair<std::future<pullserve::PullResult>, std::uint64_t> start_pull(std::vector<std::string> refs,
                                                                          syncdrive::PullOptions opts = {}) {
    auto c = s.client();
    auto p = pullserve::start_pull(c, requester(std::move(refs), opts));
    return {std::move(p.result), p.stream ? p.stream->stream_id : 0};
  }

  std::pair<sync::SyncPullReport, syncdrive::SyncServeOutcome> pull(std::vector<std::string> refs) {
    auto c = s.client();
    auto done = pullserve::pull_and_serve(c, requester(std::move(refs)), s.store, gate, s.scratch());
    EXPECT_TRUE(done.stream) << done.stream.error().message;
    EXPECT_EQ(done.stream.value_or(msg::NetStreamInfo{}).remote_id_hex, R_ID);
    EXPECT_TRUE(done.outcome) << done.outcome.error().message;
    EXPECT_TRUE(done.report) << done.report.error().message;
    return {done.report.value_or(sync::SyncPullReport{}),
            done.outcome.value_or(syncdrive::SyncServeOutcome{syncdrive::Detached{}})};
  }

  // What the requester sent on the stream, as records.
  sync::Request request_on(std::uint64_t stream) {
    std::vector<sync::SyncRecord> recs;
    s.host->wait_until([&] {
      std::string all;
      for (const auto& c : s.host->stream(stream).received) all += c;
      ndjson::NdjsonLines lines;
      recs = lines.push(all);
      return !recs.empty();
    });
    if (recs.empty() || !recs[0].is<sync::Request>()) {
      ADD_FAILURE() << "no request";
      return {};
    }
    return recs[0].as<sync::Request>();
  }

  // A real bundle of S's branches, read into memory.
  std::string bundle_of(std::vector<std::string> branches) {
    std::vector<branchstore::BundleItem> items;
    for (auto& b : branches) items.push_back({b, std::nullopt});
    fs::path f = s.dir / "crafted.bundle";
    EXPECT_TRUE(s.store.branch_store().bundle_create(f, items));
    return test::read_file(f);
  }
};

TEST_F(Sync, FirstPullAdoptsThenOnlyChangesTravelThenUpToDate) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  s.write_agent("secret", versioned("bb:1", "hush"));
  s.write_agent("unsynced", versioned("bb:1", "mine"));
  s.write_project("kiv-core", versioned("bb:1", "plan"));

  auto [first, served] = pull({"a-vantu", "p-kiv-core", "a-unsynced", "a-secret", "a-missing"});
  EXPECT_EQ(first.denied, (std::vector<std::string>{"a-unsynced", "a-secret"})) << first.debug();
  ASSERT_EQ(first.applied.size(), 2u) << first.debug();
  EXPECT_TRUE(first.applied[0].adopted);
  EXPECT_EQ(first.applied[1].branch, "p-kiv-core");
  ASSERT_TRUE(served.is<syncdrive::SyncServeOutcome::Sent>()) << served.debug();
  EXPECT_EQ(served.as<syncdrive::SyncServeOutcome::Sent>().refs,
            (std::vector<std::string>{"a-vantu", "p-kiv-core"}));
  EXPECT_EQ(test::read_file(r.store.agent_context_path("vantu").value()), versioned("bb:1", "one"));
  EXPECT_FALSE(r.tip("a-unsynced"));
  EXPECT_FALSE(r.tip("a-secret"));

  s.write_agent("vantu", versioned("bb:2", "two"));
  auto [second, served2] = pull({"a-vantu", "p-kiv-core"});
  ASSERT_EQ(second.applied.size(), 1u) << second.debug();
  EXPECT_EQ(second.applied[0].accepted, std::vector<std::string>{"live-context.md"});
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
  EXPECT_EQ(r.tip("p-kiv-core"), s.tip("p-kiv-core"));

  auto [third, served3] = pull({"a-vantu", "p-kiv-core"});
  EXPECT_TRUE(third.applied.empty()) << third.debug();
  EXPECT_EQ(served3, (syncdrive::SyncServeOutcome{syncdrive::SyncServeOutcome::UpToDate{}}))
      << served3.debug();

  // A requester ahead of the server, whose newer commit the server already holds, needs nothing either
  // (git would refuse an empty bundle).
  r.write_agent("vantu", versioned("aa:1,bb:2", "three"));
  fs::path ahead = r.dir / "ahead.bundle";
  ASSERT_TRUE(r.store.branch_store().bundle_create(ahead, {{"a-vantu", std::nullopt}}));
  ASSERT_TRUE(s.store.branch_store().import_bundle(ahead));
  auto [fourth, served4] = pull({"a-vantu"});
  EXPECT_TRUE(served4.is<syncdrive::SyncServeOutcome::UpToDate>()) << served4.debug();
  EXPECT_TRUE(fs::is_empty(r.scratch()));
  EXPECT_TRUE(fs::is_empty(s.scratch()));
}

TEST_F(Sync, TornPullFailsCleanlyAndPullingAgainRecovers) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  auto [fut, stream] = start_pull({"a-vantu"});
  auto req = request_on(stream);
  std::string bundle = bundle_of({"a-vantu"});
  std::string half = base64::b64_encode(std::string_view(bundle).substr(0, bundle.size() / 2));
  s.host->answer(stream, ndjson::encode(sync::SyncRecord{sync::Chunk{req.sync_id, 0, half}}), true);
  auto torn = fut.get();
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind, IoErrorKind::UnexpectedEof);
  // The peer ended its half early: the text names whose stream it was, then the cause.
  EXPECT_EQ(torn.error().message.rfind("sync pull from peer ", 0), 0u) << torn.error().message;
  EXPECT_TRUE(torn.error().message.ends_with(": stream ended before Done")) << torn.error().message;
  EXPECT_FALSE(r.tip("a-vantu"));
  EXPECT_TRUE(fs::is_empty(r.scratch()));

  auto [again, served] = pull({"a-vantu"});
  ASSERT_EQ(again.applied.size(), 1u) << again.debug();
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

TEST_F(Sync, CraftedAnswersChangeNothingOutsideTheStore) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  s.write_project("kiv-core", versioned("bb:1", "plan"));
  const std::string bundle = bundle_of({"a-vantu", "p-kiv-core"});
  auto chunk = [](const std::string& id, std::uint64_t off, std::string_view bytes) {
    return ndjson::encode(sync::SyncRecord{sync::Chunk{id, off, base64::b64_encode(bytes)}});
  };
  auto done = [](const std::string& id, std::uint64_t total, std::vector<std::string> refs) {
    return ndjson::encode(sync::SyncRecord{sync::Done{id, total, std::move(refs)}});
  };
  auto deny = [](const std::string& id, std::vector<std::string> refs) {
    return ndjson::encode(sync::SyncRecord{sync::Deny{id, std::move(refs), sync::DENY_MESSAGE}});
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> answer;
    std::string error;   // empty: the pull succeeds; "*": any error
    bool finish = true;  // false: the server goes quiet without ending its side
    std::chrono::milliseconds idle{30000};
  };
  const std::vector<Case> cases = {
      {"unrequested branch",
       [&](const std::string& id) {
         return chunk(id, 0, bundle) + done(id, bundle.size(), {"a-vantu", "p-kiv-core", "a-/abs"});
       },
       ""},
      {"chunk far past any bundle",
       [&](const std::string& id) { return chunk(id, std::uint64_t{1} << 62, "x") + done(id, 1, {}); },
       "chunk at offset 4611686018427387904 with 1 bytes runs past the 4294967296-byte limit"},
      {"chunk that is not base64",
       [&](const std::string& id) {
         return ndjson::encode(sync::SyncRecord{sync::Chunk{id, 0, "%%"}});
       },
       "chunk data_b64: Invalid symbol 37, offset 0."},
      {"line without end", [&](const std::string&) { return std::string(ndjson::MAX_LINE + 1, 'x'); },
       "sync line longer than 1048576 bytes"},
      {"refusal",
       [&](const std::string& id) {
         return ndjson::encode(sync::SyncRecord{sync::Err{id, "no"}});
       },
       "sync refused: no"},
      {"short bundle",
       [&](const std::string& id) {
         return chunk(id, 0, bundle.substr(0, 10)) + done(id, bundle.size(), {"a-vantu"});
       },
       fmt::format("bundle incomplete: 10 of {} bytes", bundle.size())},
      {"another pull's records",
       [&](const std::string& id) {
         return chunk("pull-999", 0, "zz") + done("pull-999", 2, {}) + done(id, 0, {});
       },
       ""},
      {"denials beyond the branches asked for",
       [&](const std::string& id) {
         std::string lines;
         for (int i = 0; i < 1000; ++i) lines += deny(id, {"a-vantu"});
         return lines;
       },
       "deny names more branches than were asked for"},
      {"sparse chunks, the second far past the first",
       [&](const std::string& id) {
         return chunk(id, 0, bundle.substr(0, 1)) + chunk(id, 65536, "y") + done(id, 65537, {"a-vantu"});
       },
       "chunk at offset 65536 leaves a gap after 1 bytes"},
      {"a drip of single bytes, then quiet",
       [&](const std::string& id) {
         return chunk(id, 0, bundle.substr(0, 1)) + chunk(id, 1, bundle.substr(1, 1));
       },
       syncdrive::idle_text(S_ID, std::chrono::milliseconds(100)), false, std::chrono::milliseconds(100)},
      {"a bundle git cannot read",
       [&](const std::string& id) { return chunk(id, 0, "junk") + done(id, 4, {"a-vantu"}); }, "*"},
      {"records but no bundle bytes, then quiet",
       [&](const std::string& id) { return deny(id, {}) + chunk(id, 0, "") + chunk("pull-999", 0, bundle); },
       syncdrive::idle_text(S_ID, std::chrono::milliseconds(100)), false, std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    syncdrive::PullOptions opts;
    opts.idle_limit = c.idle;
    auto [fut, stream] = start_pull({"a-vantu"}, opts);
    auto req = request_on(stream);
    s.host->answer(stream, c.answer(req.sync_id), c.finish);
    auto got = fut.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(got->unrequested.empty() ||
                  got->unrequested == (std::vector<std::string>{"p-kiv-core", "a-/abs"}))
          << got->debug();
    } else {
      ASSERT_FALSE(got);
      if (c.error != "*") {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
    EXPECT_TRUE(fs::is_empty(r.scratch()));
    EXPECT_FALSE(r.tip("p-kiv-core"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

// A server that answers at once: its records reach the requester while the requester may still be
// asking its broker about the stream, and they are the pull's all the same.
TEST_F(Sync, AnAnswerThatComesAtOnceIsPulled) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  const std::string bundle = bundle_of({"a-vantu"});
  std::atomic<bool> answered{false};
  // The answer comes on the requester's own stream as the request reaches the server, on the thread
  // that sent it, so the requester's broker has it before it serves the requester's next request.
  r.host->after_send = [&](std::uint64_t stream, std::string_view sent) {
    if (answered.exchange(true)) return;
    ndjson::NdjsonLines lines;
    const auto recs = lines.push(sent);
    ASSERT_TRUE(!recs.empty() && recs[0].is<sync::Request>());
    const std::string id = recs[0].as<sync::Request>().sync_id;
    r.host->receive(stream,
                    ndjson::encode(sync::SyncRecord{sync::Chunk{id, 0, base64::b64_encode(bundle)}}) +
                        ndjson::encode(sync::SyncRecord{sync::Done{id, bundle.size(), {"a-vantu"}}}),
                    true);
  };
  syncdrive::PullOptions opts;
  opts.idle_limit = std::chrono::milliseconds(2000);  // a lost record shows as this wait, not a success
  auto [fut, stream] = start_pull({"a-vantu"}, opts);
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->applied.size(), 1u) << got->debug();
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

// A request naming one branch a thousand times, with a tip the server does not know, is answered as if
// it named it once: one look-up, one bundle head.
TEST_F(Sync, RepeatedNamesAreServedOnce) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  r.write_agent("vantu", versioned("aa:1", "mine"));
  const auto started = std::chrono::steady_clock::now();
  auto [report, served] = pull(std::vector<std::string>(1000, "a-vantu"));
  RecordProperty("serve_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count()));
  ASSERT_TRUE(served.is<syncdrive::SyncServeOutcome::Sent>()) << served.debug();
  EXPECT_EQ(served.as<syncdrive::SyncServeOutcome::Sent>().refs, std::vector<std::string>{"a-vantu"});
  EXPECT_EQ(report.applied.size(), 1u) << report.debug();
}

// Another requester may use the same sync id at the same time: its bundle is neither overwritten nor
// taken away.
TEST_F(Sync, EachServeBundlesUnderANameOfItsOwn) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  const fs::path theirs = s.scratch() / "serve-pull-1.bundle";
  test::write_file(theirs, "another serve's bundle");
  auto [report, served] = pull({"a-vantu"});
  ASSERT_TRUE(served.is<syncdrive::Sent>()) << served.debug();
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
  EXPECT_EQ(test::read_file(theirs), "another serve's bundle");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.scratch()), fs::directory_iterator()), 1);
}

TEST_F(Sync, AServeThatCannotBundleLeavesNothingBehind) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  const fs::path repo = s.store.branch_store().repo();
  const std::string blob =
      gitrun::run_git({"--git-dir", repo.string(), "rev-parse", "a-vantu:live-context.md"}, std::nullopt,
                      std::nullopt)
          .value()
          .stdout_text();
  ASSERT_TRUE(fs::remove(repo / "objects" / blob.substr(0, 2) / blob.substr(2)));

  auto [fut, stream] = start_pull({"a-vantu"});
  auto c = s.client();
  auto served = syncdrive::serve_sync_pull(c, stream, R_ID, 0, s.store, gate, s.scratch());
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_TRUE(served->is<syncdrive::Failed>()) << served->debug();
  auto pulled = fut.get();
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message.rfind("sync refused: bundle failed: ", 0), 0u) << pulled.error().message;
  EXPECT_TRUE(nothing_in(s.scratch()));
  EXPECT_TRUE(fs::is_empty(r.scratch()));
}

// A git on PATH that runs the real one, except that `bundle create` runs `create_body` (the real git is
// "$real"), for as long as it lives.
class GitShim {
 public:
  GitShim(const test::TempDir& dir, const std::string& create_body) : old_(std::getenv("PATH")) {
    std::string real;
    for (std::size_t at = 0; real.empty() && at <= old_.size();) {
      const std::size_t end = std::min(old_.find(':', at), old_.size());
      const fs::path candidate = fs::path(old_.substr(at, end - at)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
      at = end + 1;
    }
    fs::create_directories(dir / "shim");
    test::write_script(dir, "shim/git",
                       "real=" + real +
                           "\ncase \" $* \" in *\" bundle create \"*) ;; *) exec \"$real\" \"$@\";; esac\n" +
                           create_body);
    ::setenv("PATH", ((dir / "shim").string() + ":" + old_).c_str(), 1);
  }
  ~GitShim() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A bundle that git did not finish, or whose heads are not the ones asked for, never reaches the
// requester's store, whether it was going out as git wrote it or from a whole file: the serve fails with
// the cause and the pull with the serve's refusal.
TEST_F(Sync, ABundleCutOrWithOtherHeadsIsNeverApplied) {
  std::string big;
  std::mt19937 random(7);
  for (int i = 0; i < 512 * 1024; ++i) big.push_back("0123456789abcdef"[random() % 16]);
  s.write_agent("vantu", versioned("bb:1", big));
  s.write_agent("other", versioned("bb:1", "never asked for"));
  struct Case {
    const char* name;
    std::string create_body;
    std::string cause;
    bool streamed;  // chunks went out before the failure
  };
  const std::vector<Case> cases = {
      {"git ends midway through a bundle going out as it writes",
       "case \" $* \" in *\" create - \"*)\n"
       "  \"$real\" \"$@\" 2>/dev/null | head -c 150000; echo 'fatal: the disk went away' >&2; exit 128;;\n"
       "esac\nexec \"$real\" \"$@\"\n",
       "(exit Some(128)): fatal: the disk went away", true},
      {"git writes a head that was not asked for", "exec \"$real\" \"$@\" a-other\n",
       "the bundle names a head that was not asked for: refs/heads/a-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pullserve::ServedPull done;
    {
      GitShim shim(s.dir, c.create_body);
      auto sc = s.client();
      done = pullserve::pull_and_serve(sc, requester({"a-vantu"}), s.store, gate, s.scratch());
    }
    ASSERT_TRUE(done.stream) << done.stream.error().message;
    ASSERT_TRUE(done.outcome) << done.outcome.error().message;
    ASSERT_TRUE(done.outcome->is<syncdrive::Failed>()) << done.outcome->debug();
    EXPECT_NE(done.outcome->as<syncdrive::Failed>().text.find(c.cause), std::string::npos)
        << done.outcome->debug();
    ASSERT_FALSE(done.report);
    EXPECT_EQ(done.report.error().message.rfind("sync refused: bundle failed: ", 0), 0u)
        << done.report.error().message;
    EXPECT_NE(done.report.error().message.find(c.cause), std::string::npos) << done.report.error().message;

    ndjson::NdjsonLines lines;
    auto recs = lines.push(s.host->stream(done.stream->stream_id).sent);
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.back().is<sync::Err>());
    std::size_t chunked = 0;
    for (const auto& rec : recs) {
      if (rec.is<sync::Chunk>()) chunked += base64::b64_decode(rec.as<sync::Chunk>().data_b64).value().size();
    }
    if (c.streamed) {
      EXPECT_GT(chunked, sync::CHUNK_BYTES);
    } else {
      EXPECT_EQ(chunked, 0u);
    }
    EXPECT_FALSE(r.tip("a-vantu"));
    EXPECT_FALSE(r.tip("a-other"));
    EXPECT_EQ(r.sync_refs(), "");
    EXPECT_TRUE(fs::is_empty(r.scratch()));
    EXPECT_TRUE(nothing_in(s.scratch()));
  }
  auto [report, served] = pull({"a-vantu"});
  ASSERT_EQ(report.applied.size(), 1u) << report.debug();
  EXPECT_EQ(r.tip("a-vantu"), s.tip("a-vantu"));
}

TEST_F(Sync, ServeTakesTheFirstRequestAndDetachesWithoutOne) {
  s.write_agent("vantu", versioned("bb:1", "one"));
  {
    // A stray record before the request, in the same piece, does not hide the request.
    auto [fut, stream] = start_pull({});
    (void)request_on(stream);
    auto c = s.client();
    auto served = syncdrive::serve_sync_pull(c, stream, R_ID, 0, s.store, gate, s.scratch());
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, (syncdrive::SyncServeOutcome{syncdrive::SyncServeOutcome::UpToDate{}}));
    ASSERT_TRUE(fut.get());
  }
  // A requester that finishes without a request: the serve finishes its side too.
  auto c = r.client();
  auto opened = c.net_stream_open(conn, 77).value();
  std::uint64_t theirs = s.host->last_incoming();
  {
    std::string lines = ndjson::encode(sync::SyncRecord{sync::Done{"x", 0, {}}}) +
                        ndjson::encode(sync::SyncRecord{sync::Request{"pull-5", {"a-vantu"}, {}}});
    auto b = reinterpret_cast<const std::uint8_t*>(lines.data());
    ASSERT_TRUE(c.net_stream_send(opened.stream_id, {b, lines.size()}, std::nullopt, false));
  }
  auto sc = s.client();
  auto served = syncdrive::serve_sync_pull(sc, theirs, R_ID, 0, s.store, gate, s.scratch());
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_TRUE(served->is<syncdrive::SyncServeOutcome::Sent>()) << served->debug();

  auto opened2 = c.net_stream_open(conn, 78).value();
  std::uint64_t theirs2 = s.host->last_incoming();
  ASSERT_TRUE(c.net_stream_send(opened2.stream_id, {}, std::nullopt, true));
  auto detached = syncdrive::serve_sync_pull(sc, theirs2, R_ID, 0, s.store, gate, s.scratch());
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->debug(), "Detached");
  EXPECT_TRUE(s.host->wait_until([&] { return s.host->stream(theirs2).send_finished; }));

  // Nothing at all: the wait is bounded.
  auto opened3 = c.net_stream_open(conn, 79).value();
  (void)opened3;
  std::uint64_t theirs3 = s.host->last_incoming();
  syncdrive::ServeOptions quick;
  quick.request_wait = std::chrono::milliseconds(50);
  auto timed = syncdrive::serve_sync_pull(sc, theirs3, R_ID, 0, s.store, gate, s.scratch(), quick);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message, "no sync request within 50ms");
}

TEST(SyncNames, SanitizeAndItems) {
  const std::pair<std::string, std::string> ids[] = {
      {"pull-12_x", "pull-12_x"},
      {"../a/b.c", "___a_b_c"},
      {"pull-\xC3\xA9", "pull-_"},             // one character, two bytes
      {"\xE6\xBC\xA2\xF0\x9F\x98\x80", "__"},  // three and four bytes
      {"a\xF0\x9F\x98"
       "b\xFF",
       "a_b_"},  // invalid sequences, one each
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(syncdrive::sanitize_id(id), want) << want;
  auto item = syncdrive::pull_item_with_have("a-x", {{"a-x", "abc"}});
  EXPECT_EQ(item.known_tip, "abc");
  EXPECT_FALSE(syncdrive::pull_item_with_have("a-y", {{"a-x", "abc"}}).known_tip);
}

}  // namespace
