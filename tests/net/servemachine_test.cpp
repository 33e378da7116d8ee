/*
 * Drives the serving side of a sync with no network or git: text goes into a ServeMachine, and the
 * actions it returns are compared as short strings. The calls follow the course of one serve:
 * on_data until the request is in, on_bundled with the refs that were bundled, then on_opened,
 * on_read for the blocks and on_read_end. The fixture's gate decides which branches the requester
 * may see. A failed bundling is reported to the requester, while a short read ends in a Fail.
 */
#include "net/servemachine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base64.hpp"

namespace kiv::servemachine {
namespace {

using namespace std::chrono_literals;
using sync::SyncRecord;
using sync::SyncServeOutcome;

const Clock::time_point T0{};
const std::string ORIGIN(64, 'a');

std::string line(SyncRecord r) {
  return ndjson::encode(r);
}
std::string request(const std::string& id, std::vector<std::string> refs,
                    std::map<std::string, std::string> have = {}) {
  return line(SyncRecord{sync::Request{id, std::move(refs), std::move(have)}});
}

// One action as text, so a table can say what it expects.
std::string show(const Action& a) {
  struct V {
    std::string operator()(const Send& s) const {
      // The close flag is looked at before last, so a Send with both set shows as "close".
      return std::string(s.close ? "close " : s.last ? "last " : "send ") + s.line;
    }
    std::string operator()(const Bundle& b) const {
      std::string out = "bundle";
      // A tip the requester named for a branch follows it, as in p-kiv^c0ffee; without one the
      // branch stands alone.
      for (const auto& i : b.items) out += " " + i.branch + (i.known_tip ? "^" + *i.known_tip : "");
      return out;
    }
    std::string operator()(const Stream&) const { return "stream"; }
    std::string operator()(const End& e) const { return "end " + e.outcome.debug(); }
    std::string operator()(const Fail& f) const { return "fail " + f.error.message; }
  };
  return std::visit(V{}, a);
}
std::vector<std::string> show(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(show(a));
  return out;
}

class ServeMachineTest : public ::testing::Test {
 protected:
  share::SyncGate gate;
  Limits limits{50ms, 200};

  void SetUp() override {
    // With home known, ORIGIN a member of it and vantu synced there, a-vantu may be served, while
    // a-secret has no such rule and is refused. The p- branches used below pass without a rule of
    // their own.
    gate.subnets = {{"home", false}};
    gate.roster.record_member("home", ORIGIN, "r", "", std::nullopt, "", 1);
    gate.policy.sync_to("vantu", {"home"});
  }
};

TEST_F(ServeMachineTest, TheRequestAndWhatComesOfIt) {
  const std::string denial =
      "send " + line(SyncRecord{sync::Deny{"pull-1", {"a-secret", "x-bad"}, sync::DENY_MESSAGE}});
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool eof;
    std::vector<std::string> want;
  };
  // A stray Done is skipped and does not take the place of the request. Half a line at the end of
  // the stream is dropped without an error, and a request with no refs still gives a bundle
  // action. The branch limit applies after repeats are removed: six names with four distinct ones
  // pass a limit of four, while five distinct ones are refused outright with an Err instead of
  // being cut down.
  const std::vector<Case> cases = {
      {"visible and refused, with a known tip",
       {request("pull-1", {"a-vantu", "a-secret", "p-kiv", "x-bad"}, {{"p-kiv", "c0ffee"}})},
       false,
       {denial, "bundle a-vantu p-kiv^c0ffee"}},
      {"nothing refused: no denial", {request("pull-1", {"a-vantu"})}, false, {"bundle a-vantu"}},
      {"a stray record first, the request split in two",
       {line(SyncRecord{sync::Done{"x", 0, {}}}) + request("pull-1", {"a-vantu"}).substr(0, 9),
        request("pull-1", {"a-vantu"}).substr(9)},
       false,
       {"bundle a-vantu"}},
      {"only the first request counts",
       {request("pull-1", {"a-vantu"}) + request("pull-2", {"p-kiv"}), request("pull-3", {"p-kiv"})},
       false,
       {"bundle a-vantu"}},
      {"the requester ends without a request", {"{\"kind\":"}, true, {"close ", "end Detached"}},
      {"the requester ends after its request", {request("pull-1", {})}, true, {"bundle"}},
      {"a line past the bound", {std::string(401, 'x')}, false, {"fail sync line longer than 400 bytes"}},
      {"repeats are weighed once, in the order first named",
       {request("pull-1", {"p-kiv", "a-secret", "p-kiv", "a-vantu", "a-secret", "p-kiv"})},
       false,
       {"send " + line(SyncRecord{sync::Deny{"pull-1", {"a-secret"}, sync::DENY_MESSAGE}}),
        "bundle p-kiv a-vantu"}},
      {"more distinct branches than the limit",
       {request("pull-1", {"a-vantu", "p-kiv", "p-a", "p-b", "p-c"})},
       false,
       {"last " + line(SyncRecord{sync::Err{"pull-1", "request names more than 4 branches"}}),
        "end Failed(\"request names more than 4 branches\")"}},
      {"at the limit once repeats are gone",
       {request("pull-1", {"a-vantu", "p-kiv", "p-a", "p-kiv", "p-b", "a-vantu"})},
       false,
       {"bundle a-vantu p-kiv p-a p-b"}},
  };
  limits.max_line = 400;
  limits.max_refs = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeMachine m(ORIGIN, gate, limits, T0);
    std::vector<std::string> got;
    // Actions from the separate pieces are joined into one list, so the comparison also shows that
    // a second request brought nothing.
    for (const auto& p : c.pieces)
      for (auto& s : show(m.on_data(p))) got.push_back(s);
    if (c.eof)
      for (auto& s : show(m.on_eof())) got.push_back(s);
    EXPECT_EQ(got, c.want);
  }
}

// However often a name repeats, the store is asked about it once; the line bound is what caps the text.
TEST_F(ServeMachineTest, AThousandRepeatsMakeOneBundleItem) {
  // The 2,001 names make a line of more than ten thousand bytes, so the line bound is raised to
  // let the request through to the removal of repeats.
  limits.max_line = ndjson::MAX_LINE;
  ServeMachine m(ORIGIN, gate, limits, T0);
  std::vector<std::string> refs(1000, "p-kiv");
  refs.push_back("a-secret");
  refs.insert(refs.end(), 1000, "a-secret");
  EXPECT_EQ(show(m.on_data(request("pull-1", refs, {{"p-kiv", std::string(40, 'f')}}))),
            (std::vector<std::string>{
                "send " + line(SyncRecord{sync::Deny{"pull-1", {"a-secret"}, sync::DENY_MESSAGE}}),
                "bundle p-kiv^" + std::string(40, 'f')}));
}

TEST_F(ServeMachineTest, TheWaitForTheRequestIsBounded) {
  ServeMachine m(ORIGIN, gate, limits, T0);
  EXPECT_EQ(m.deadline(), T0 + 50ms);
  // The timeout is reported directly, as a driver would do once the deadline has passed, so the
  // test does not sleep. The text takes its figure from limits.
  EXPECT_EQ(show(m.on_timeout()), std::vector<std::string>{"fail no sync request within 50ms"});
}

TEST_F(ServeMachineTest, BundleOutcomes) {
  // The span views the given string without copying it, so that string must live until on_read
  // returns.
  const auto b = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto chunk = [](std::uint64_t offset, std::string_view bytes) {
    return line(SyncRecord{sync::Chunk{"pull-1", offset, base64::b64_encode(bytes)}});
  };
  struct Case {
    const char* name;
    tl::expected<std::vector<std::string>, IoError> bundled;
    std::uint64_t size;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  };
  // The requester is told "bundle failed: git died", while the outcome kept locally holds the bare
  // cause. An empty list means there is nothing new, so a Done with total 0 goes out and no stream
  // is opened. The denial made at the request step comes back in both successful outcomes. Reading
  // 3 of 5 bytes gives a Fail and no Done, so the requester does not take the part for the whole.
  const std::vector<Case> cases = {
      {"bundling fails",
       tl::unexpected(IoError::other("git died")),
       0,
       {},
       {"last " + line(SyncRecord{sync::Err{"pull-1", "bundle failed: git died"}}),
        "end Failed(\"git died\")"}},
      {"nothing to send",
       std::vector<std::string>{},
       0,
       {},
       {"last " + line(SyncRecord{sync::Done{"pull-1", 0, {}}}), "end UpToDate { denied: [\"a-secret\"] }"}},
      {"streamed in reads",
       std::vector<std::string>{"a-vantu"},
       5,
       {"abc", "de"},
       {"stream", "send " + chunk(0, "abc"), "send " + chunk(3, "de"),
        "last " + line(SyncRecord{sync::Done{"pull-1", 5, {"a-vantu"}}}),
        "end Sent { bytes: 5, refs: [\"a-vantu\"], denied: [\"a-secret\"] }"}},
      {"reads short of the size",
       std::vector<std::string>{"a-vantu"},
       5,
       {"abc"},
       {"stream", "send " + chunk(0, "abc"), "fail bundle read 3 of 5 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeMachine m(ORIGIN, gate, limits, T0);
    // The request has to come first, since on_bundled answers with its id and its denials. The two
    // actions are the Deny for a-secret and the Bundle for a-vantu.
    ASSERT_EQ(m.on_data(request("pull-1", {"a-vantu", "a-secret"})).size(), 2u);
    std::vector<std::string> got = show(m.on_bundled(c.bundled));
    // The file steps run just when the machine asked for a stream. The size is handed over before
    // the reads, because on_read_end compares their sum with it.
    if (got == std::vector<std::string>{"stream"}) {
      m.on_opened(c.size);
      // No offset is passed in; the machine adds up the lengths it has been given, so "abc" goes
      // out at 0 and "de" at 3.
      for (const auto& r : c.reads) got.push_back(show(m.on_read(b(r))));
      for (auto& s : show(m.on_read_end())) got.push_back(s);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kiv::servemachine
