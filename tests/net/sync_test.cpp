/*
 * Pins the text form of the sync records, the order of conflicts in a pull report, and the rules
 * for which refs an endpoint may see. Records go through the encoder and back through a line
 * splitter, which is also fed broken, split and overlong input. The visibility tests share one
 * gate holding subnets, roster and policy, and RuleTable changes that gate step by step, so its
 * checks depend on their order.
 */
#include <gtest/gtest.h>

#include "net/ndjson.hpp"
#include "net/share.hpp"
#include "net/sync.hpp"
#include "net/syncreport.hpp"

namespace {

using namespace kiv;
using sync::SyncRecord;

// One record of each kind; other tests pick them by index, with 3 the Done and 4 the Err, so the
// order must stay.
std::vector<SyncRecord> samples() {
  return {SyncRecord{sync::Request{"pull-1", {"a-vantu", "p-kiv"}, {{"p-kiv", "bb"}, {"a-vantu", "aa"}}}},
          SyncRecord{sync::Deny{"pull-1", {"a-x"}, sync::DENY_MESSAGE}},
          SyncRecord{sync::Chunk{"pull-1", 65536, "AAEC"}}, SyncRecord{sync::Done{"pull-1", 12, {"a-vantu"}}},
          SyncRecord{sync::Err{"pull-1", "bundle failed: boom"}}};
}

TEST(SyncRecords, EncodeInWireOrderAndRoundTrip) {
  auto recs = samples();
  // The have_tips map was filled with p-kiv first but comes out with a-vantu first: its keys are
  // written sorted, so equal records give equal bytes.
  EXPECT_EQ(ndjson::encode(recs[0]),
            "{\"kind\":\"request\",\"sync_id\":\"pull-1\",\"refs\":[\"a-vantu\",\"p-kiv\"],"
            "\"have_tips\":{\"a-vantu\":\"aa\",\"p-kiv\":\"bb\"}}\n");
  EXPECT_EQ(ndjson::encode(recs[1]),
            "{\"kind\":\"deny\",\"sync_id\":\"pull-1\",\"refs\":[\"a-x\"],"
            "\"message\":\"refused: not synced/visible to this origin\"}\n");
  // Empty lists and maps are still written, as [] and {}, rather than left out.
  EXPECT_EQ(ndjson::encode(SyncRecord{sync::Request{"s", {}, {}}}),
            "{\"kind\":\"request\",\"sync_id\":\"s\",\"refs\":[],\"have_tips\":{}}\n");
  for (const auto& r : recs) {
    ndjson::NdjsonLines lines;
    auto back = lines.push(ndjson::encode(r));
    ASSERT_EQ(back.size(), 1u) << r.kind();
    EXPECT_EQ(back[0], r);
  }
}

TEST(SyncRecords, LinesThatDoNotDecodeAreDropped) {
  struct Case {
    const char* line;
    bool decodes;
  };
  // Extra keys, any key order and a trailing carriage return are accepted; missing or repeated
  // keys are not. The total 18446744073709551616 is 2^64, one more than an unsigned 64-bit number
  // can hold, and 1.0 is refused although its value is whole.
  const Case cases[] = {
      {"{\"sync_id\":\"s\",\"message\":\"m\",\"kind\":\"err\"}", true},  // kind anywhere
      {"{\"kind\":\"err\",\"sync_id\":\"s\",\"message\":\"m\",\"extra\":1}", true},
      {"{\"kind\":\"err\",\"sync_id\":\"s\",\"message\":\"m\"}\r", true},
      {"", false},
      {"{\"kind\":\"nope\",\"sync_id\":\"s\"}", false},
      {"{\"kind\":\"err\",\"sync_id\":\"s\"}", false},                                      // missing field
      {"{\"kind\":\"err\",\"sync_id\":\"s\",\"message\":\"m\"} x", false},                  // text after
      {"{\"kind\":\"err\",\"sync_id\":\"s\",\"sync_id\":\"t\",\"message\":\"m\"}", false},  // twice
      {"{\"kind\":\"err\",\"kind\":\"err\",\"sync_id\":\"s\",\"message\":\"m\"}", false},
      {"{\"kind\":\"chunk\",\"sync_id\":\"s\",\"offset\":-1,\"data_b64\":\"\"}", false},
      {"{\"kind\":\"done\",\"sync_id\":\"s\",\"total\":18446744073709551616,\"refs\":[]}", false},
      {"{\"kind\":\"done\",\"sync_id\":\"s\",\"total\":1.0,\"refs\":[]}", false},
      {"{\"kind\":\"request\",\"sync_id\":\"s\",\"refs\":[1],\"have_tips\":{}}", false},
      {"[\"err\",\"s\",\"m\"]", false},
  };
  for (const auto& c : cases) {
    ndjson::NdjsonLines lines;
    // A good line follows each case, so two results mean the case decoded and one means it was
    // dropped. Finding "after" last also shows that a bad line does not stop the splitter.
    std::string text = std::string(c.line) + "\n{\"kind\":\"err\",\"sync_id\":\"after\",\"message\":\"m\"}\n";
    auto got = lines.push(text);
    ASSERT_EQ(got.size(), c.decodes ? 2u : 1u) << c.line;
    EXPECT_EQ(got.back().sync_id(), "after") << c.line;
  }
}

TEST(SyncRecords, SplitterJoinsPiecesAndBoundsLines) {
  std::string two = ndjson::encode(samples()[3]) + ndjson::encode(samples()[4]);
  ndjson::NdjsonLines lines;
  // Ten bytes end inside the first line, so nothing comes out until the second push completes it.
  EXPECT_TRUE(lines.push(two.substr(0, 10)).empty());
  auto rest = lines.push(two.substr(10));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_TRUE(rest[0].is<sync::Done>());
  EXPECT_TRUE(rest[1].is<sync::Err>());

  // A final line without its newline is never decoded.
  ndjson::NdjsonLines tail;
  std::string line = ndjson::encode(samples()[4]);
  EXPECT_TRUE(tail.push(line.substr(0, line.size() - 1)).empty());
  EXPECT_FALSE(tail.overflowed());

  // With a limit of 64, 65 bytes without a newline overflow, and the buffer is emptied rather than
  // kept.
  ndjson::NdjsonLines bounded(64);
  EXPECT_TRUE(bounded.push(std::string(65, 'x')).empty());
  EXPECT_TRUE(bounded.overflowed());
  EXPECT_TRUE(bounded.buf().empty());
}

TEST(SyncReport, ConflictsInReportOrder) {
  sync::SyncPullReport r;
  r.applied.push_back({"a-vantu", {}, {}, {"live-context.md", "notes.md"}, {}, false, {}});
  // Its "x" sits in another list than the file names above, so p-kiv must add no conflict.
  r.applied.push_back({"p-kiv", {"x"}, {}, {}, {}, false, {}});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(r.conflicts(), (std::vector<P>{{"a-vantu", "live-context.md"}, {"a-vantu", "notes.md"}}));
  EXPECT_EQ(sync::SyncPullReport{}.debug(), "SyncPullReport { applied: [], denied: [], unrequested: [] }");
}

class Visibility : public ::testing::Test {
 protected:
  const std::string member = std::string(64, '1');
  const std::string stranger = std::string(64, '2');
  const std::string gone = std::string(64, '3');
  share::SyncGate gate;

  void SetUp() override {
    // The flag is the subnet's default for minds synced there: home shows them, work hides them
    // unless the policy says otherwise.
    gate.subnets = {{"home", false}, {"work", true}};
    for (const char* s : {"home", "work"}) {
      gate.roster.record_member(s, member, "m", "", std::nullopt, "", 1);
      // Recorded as a member first and then tombstoned, so it differs from the stranger, who was
      // never in the roster.
      gate.roster.record_member(s, gone, "g", "", std::nullopt, "", 1);
      gate.roster.add_tombstone(s, gone, "t");
    }
  }
};

TEST_F(Visibility, RuleTable) {
  auto& p = gate.policy;
  EXPECT_FALSE(share::is_ref_visible(gate, "a-vantu", member));  // no targets
  p.sync_to("vantu", {"home"});
  EXPECT_TRUE(share::is_ref_visible(gate, "a-vantu", member));
  EXPECT_FALSE(share::is_ref_visible(gate, "a-vantu", stranger));
  EXPECT_FALSE(share::is_ref_visible(gate, "a-vantu", gone));
  p.set_hidden("vantu", "home", true);
  EXPECT_FALSE(share::is_ref_visible(gate, "a-vantu", member));
  // Passing nullopt removes the override instead of storing false, so the subnet's default applies
  // again.
  p.set_hidden("vantu", "home", std::nullopt);
  EXPECT_TRUE(p.hidden.empty());
  EXPECT_TRUE(share::is_ref_visible(gate, "a-vantu", member));

  // "work" hides new endpoints: only an explicit false shows a mind synced there.
  p.sync_to("vantu", {"work"});
  // A second sync_to replaces the targets; home is no longer among them, so only the rule for work
  // decides below.
  EXPECT_EQ(*p.sync_targets("vantu"), std::vector<std::string>{"work"});
  EXPECT_FALSE(share::is_ref_visible(gate, "a-vantu", member));
  p.set_hidden("vantu", "work", false);
  EXPECT_TRUE(share::is_ref_visible(gate, "a-vantu", member));

  // A p- ref needs no sync target: being a live member of a subnet is enough.
  EXPECT_TRUE(share::is_ref_visible(gate, "p-kiv-core", member));
  EXPECT_FALSE(share::is_ref_visible(gate, "p-kiv-core", stranger));
  EXPECT_FALSE(share::is_ref_visible(gate, "p-kiv-core", gone));
  // Asked by a valid member, so the p- names here can fail only on their form: path parts,
  // revision syntax or a trailing newline.
  for (const char* name : {"A-vantu", "a_vantu", "b-vantu", "vantu", "a-", "p-/abs", "p-../x", "a-x/y",
                           "p-kiv^{tree}", "p-kiv..HEAD", "--all", "p-kiv\n"})
    EXPECT_FALSE(share::is_ref_visible(gate, name, member)) << name;

  // The roster still lists the member, but without a configured subnet that membership no longer
  // counts.
  gate.subnets.clear();
  EXPECT_FALSE(share::is_ref_visible(gate, "p-kiv-core", member));
}

}  // namespace
