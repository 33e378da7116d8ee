/*
 * Feeds a PullMachine sync records as text and checks the actions it hands back, with no network,
 * disk or real clock. Most tests encode Deny, Chunk and Done lines and pass them through drive,
 * which carries out the actions as a caller would, then compare the assembled file, the ending and
 * the report. Time goes in as an argument, so the idle deadline is tested by handing over later
 * instants. A machine ends once, and input after that must yield no actions.
 */
#include "net/pullmachine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::pullmachine {
namespace {

using namespace std::chrono_literals;
using sync::SyncRecord;

const Clock::time_point T0{};

std::string deny(const std::string& id, std::vector<std::string> refs) {
  return ndjson::encode(SyncRecord{sync::Deny{id, std::move(refs), sync::DENY_MESSAGE}});
}
std::string chunk(const std::string& id, std::uint64_t offset, std::string_view bytes) {
  return ndjson::encode(SyncRecord{sync::Chunk{id, offset, base64::b64_encode(bytes)}});
}
std::string done(const std::string& id, std::uint64_t total, std::vector<std::string> refs) {
  return ndjson::encode(SyncRecord{sync::Done{id, total, std::move(refs)}});
}

// What a driver would have done with the actions: the file it wrote and how the pull ended.
struct Driven {
  std::string file;
  std::string end;  // "", "import", "finish" or the failure's text
  Import import;
  std::vector<std::string> denied, unrequested;
};

// Pieces arrive at T0, and the loop goes on after the machine ends, so late input is exercised
// too. A second ending action would overwrite the first in end and so show up in a comparison.
Driven drive(PullMachine& m, const std::vector<std::string>& pieces, bool eof = false) {
  Driven run;
  auto take = [&](std::vector<Action> actions) {
    for (auto& a : actions) {
      if (auto* w = std::get_if<WriteChunk>(&a)) {
        // The file grows but is not cut back, so an overlapping chunk keeps what lies beyond it:
        // "abcdef" at 0 gives 6 bytes, then "efgh" at 4 gives 8.
        if (run.file.size() < w->offset + w->bytes.size()) run.file.resize(w->offset + w->bytes.size());
        std::copy(w->bytes.begin(), w->bytes.end(), run.file.begin() + static_cast<long>(w->offset));
      } else if (auto* imp = std::get_if<Import>(&a)) {
        run.end = "import";
        run.import = *imp;
      } else if (std::holds_alternative<Finish>(a)) {
        run.end = "finish";
      } else {
        // What is left must be a Fail; std::get throws if another kind of action gets this far.
        run.end = std::get<Fail>(a).error.message;
      }
    }
  };
  for (const auto& p : pieces) take(m.on_data(p, T0));
  if (eof) take(m.on_eof());
  run.denied = m.report().denied;
  run.unrequested = m.report().unrequested;
  return run;
}

TEST(PullMachine, AnswersAndTheirEnds) {
  const std::string id = "pull-7";
  Limits small;
  small.max_bundle_bytes = 100;
  small.max_line = 200;
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::vector<std::string> pieces;
    std::string end;
    std::vector<std::string> denied = {};
    bool eof = false;
  };
  // Denials are counted by name, repeats included, against the refs asked for, so asking for a-x
  // twice allows two. A record that would exceed the count is refused whole: three names against
  // two leave denied empty. 98 + 3 = 101 passes the 100-byte bound. An offset of 2^63 is refused
  // even without data, while an empty chunk at 9 is within bounds and adds nothing. The line bound
  // adds up across pieces, 150 + 60 = 210 against 200, and needs no newline to trip.
  const std::vector<Case> cases = {
      {"denial then nothing to send",
       {"a-x", "a-y"},
       {deny(id, {"a-y"}) + done(id, 0, {})},
       "finish",
       {"a-y"}},
      {"denials in two records",
       {"a-x", "a-y"},
       {deny(id, {"a-y"}), deny(id, {"a-x"}), done(id, 0, {})},
       "finish",
       {"a-y", "a-x"}},
      {"a branch asked twice may be denied twice",
       {"a-x", "a-x"},
       {deny(id, {"a-x", "a-x"}) + done(id, 0, {})},
       "finish",
       {"a-x", "a-x"}},
      {"denials beyond the branches asked for",
       {"a-x"},
       {deny(id, {"a-x"}) + deny(id, {"a-x"})},
       "deny names more branches than were asked for",
       {"a-x"}},
      {"one denial longer than the request",
       {"a-x", "a-y"},
       {deny(id, {"a-x", "a-y", "a-x"})},
       "deny names more branches than were asked for"},
      {"denial of a branch not asked for",
       {"a-x"},
       {deny(id, {"a-z"})},
       "deny names a branch that was not asked for: \"a-z\""},
      {"another pull's records change nothing",
       {"a-x"},
       {deny("pull-8", {"a-x", "a-y"}) + chunk("pull-8", 0, "zz") + done("pull-8", 2, {"a-x"}) +
        done(id, 0, {})},
       "finish"},
      {"records after the end are not read", {"a-x"}, {done(id, 0, {}) + deny(id, {"a-x"})}, "finish"},
      {"chunk past the bundle bound",
       {"a-x"},
       {chunk(id, 98, "abc")},
       "chunk at offset 98 with 3 bytes runs past the 100-byte limit"},
      {"chunk offset far past the bound",
       {"a-x"},
       {chunk(id, std::uint64_t{1} << 63, "")},
       "chunk at offset 9223372036854775808 with 0 bytes runs past the 100-byte limit"},
      {"chunk that leaves a gap",
       {"a-x"},
       {chunk(id, 0, "ab") + chunk(id, 3, "c")},
       "chunk at offset 3 leaves a gap after 2 bytes"},
      {"sparse chunks, one far past the other",
       {"a-x"},
       {chunk(id, 0, "a"), chunk(id, 64, "b")},
       "chunk at offset 64 leaves a gap after 1 bytes"},
      {"chunk that is not base64",
       {"a-x"},
       {ndjson::encode(SyncRecord{sync::Chunk{id, 0, "%%"}})},
       "chunk data_b64: Invalid symbol 37, offset 0."},
      {"refusal",
       {"a-x"},
       {ndjson::encode(SyncRecord{sync::Err{id, "bundle failed: no"}})},
       "sync refused: bundle failed: no"},
      {"short bundle",
       {"a-x"},
       {chunk(id, 0, "ab") + done(id, 5, {"a-x"})},
       "bundle incomplete: 2 of 5 bytes"},
      {"an empty chunk does not make the bundle longer",
       {"a-x"},
       {chunk(id, 9, "") + done(id, 9, {"a-x"})},
       "bundle incomplete: 0 of 9 bytes"},
      {"line past the bound",
       {"a-x"},
       {std::string(150, 'x'), std::string(60, 'x')},
       "sync line longer than 200 bytes"},
      {"end of stream before done", {"a-x"}, {deny(id, {"a-x"})}, "stream ended before Done", {"a-x"}, true},
      {"end of stream after the end", {"a-x"}, {done(id, 0, {})}, "finish", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PullMachine m(id, c.refs, {}, small, T0);
    Driven run = drive(m, c.pieces, c.eof);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.denied, c.denied);
    EXPECT_TRUE(m.ended());
    // Even a well-formed Done for the right id gives no action once the pull has ended.
    EXPECT_TRUE(m.on_data(done(id, 0, {}), T0).empty());
  }
}

TEST(PullMachine, RequestAndBundleOutOfOrder) {
  PullMachine m("pull-3", {"a-x", "p-y", "a-x"}, {{"a-x", "c0ffee"}}, Limits{}, T0);
  // The request line repeats a-x just as the caller gave it; the repeat disappears later, in the
  // import's set.
  EXPECT_EQ(m.request_line(),
            ndjson::encode(SyncRecord{sync::Request{"pull-3", {"a-x", "p-y", "a-x"}, {{"a-x", "c0ffee"}}}}));
  // Overlapping, split mid-line; the import gets only what was asked for.
  const std::string all = chunk("pull-3", 0, "abcdef") + chunk("pull-3", 4, "efgh") +
                          done("pull-3", 8, {"p-y", "a-/abs", "a-x", "a-z"});
  // The cut at 17 falls inside the first record, so the machine has to keep the half line until
  // the rest comes.
  Driven run = drive(m, {all.substr(0, 17), all.substr(17)});
  EXPECT_EQ(run.end, "import");
  EXPECT_EQ(run.file, "abcdefgh");
  EXPECT_EQ(run.import.wanted, (std::set<std::string>{"a-x", "p-y"}));
  // The merge list follows the order in Done, not the order of the request, and names that were
  // not asked for go to the report instead.
  EXPECT_EQ(run.import.merge, (std::vector<std::string>{"p-y", "a-x"}));
  EXPECT_EQ(run.unrequested, (std::vector<std::string>{"a-/abs", "a-z"}));
}

// The idle bound moves only when a chunk's worth of new bytes has come: a server that drips records,
// tiny chunks or the same bytes again ends the pull at the first deadline.
TEST(PullMachine, IdleBoundRestartsOnlyOnNewBytes) {
  const std::string id = "pull-1";
  Limits limits;
  limits.idle = 100ms;
  // Four bytes beyond the extent at the last restart are needed before the deadline moves to the
  // current time plus idle.
  limits.progress_bytes = 4;
  PullMachine m(id, {"a-x", "a-y"}, {}, limits, T0);
  struct Step {
    std::chrono::milliseconds at;
    std::string piece;
    std::chrono::milliseconds deadline;
  };
  // The deadline first moves at 80 ms, when "d" takes the extent from 3 to 4: 80 + 100 = 180. At
  // 150 ms the extent is 7, three past that mark, so nothing moves; "h" at 160 ms makes it 8 and
  // the deadline 260. The last two steps reach 10, two short of another move. Denials, another
  // pull's records, empty chunks and resent bytes have no effect. Each step comes before the
  // deadline then in force.
  const std::vector<Step> steps = {
      {0ms, "", 100ms},
      {20ms, deny(id, {"a-y"}), 100ms},
      {30ms, chunk("pull-2", 0, "abcdefgh"), 100ms},
      {40ms, chunk(id, 0, "a"), 100ms},
      {50ms, chunk(id, 0, "abc"), 100ms},
      {60ms, chunk(id, 3, ""), 100ms},
      {70ms, deny(id, {}), 100ms},
      {80ms, chunk(id, 3, "d"), 180ms},
      {90ms, chunk(id, 0, "abcd"), 180ms},
      {150ms, chunk(id, 4, "efg"), 180ms},
      {160ms, chunk(id, 7, "h"), 260ms},
      {170ms, chunk(id, 0, "abcdefgh"), 260ms},
      {180ms, chunk(id, 8, "i"), 260ms},
      {250ms, chunk(id, 9, "j"), 260ms},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    for (const auto& a : m.on_data(s.piece, T0 + s.at)) EXPECT_FALSE(std::holds_alternative<Fail>(a));
    EXPECT_EQ(m.deadline(), T0 + s.deadline);
  }
  // The extent is how far the data reaches, not the sum of the bytes sent, which the repeats would
  // inflate.
  EXPECT_EQ(m.extent(), 10u);
}

// However many denials one answer holds, the machine keeps no more than were asked for.
TEST(PullMachine, FloodOfDenialsEndsAtTheFirstTooMany) {
  const std::string id = "pull-1";
  std::string piece;
  for (int i = 0; i < 2000; ++i) piece += deny(id, {"a-x"});
  // Three requests for a-x allow three denials. The fourth record ends the pull inside the first
  // piece, and neither the lines after it nor the second piece add to the report.
  PullMachine m(id, {"a-x", "a-x", "a-x"}, {}, Limits{}, T0);
  Driven run = drive(m, {piece, piece});
  EXPECT_EQ(run.end, "deny names more branches than were asked for");
  EXPECT_EQ(run.denied.size(), 3u);
}

}  // namespace
}  // namespace kiv::pullmachine
