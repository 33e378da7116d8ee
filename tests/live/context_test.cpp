/*
 * Pins down when a context file may be overwritten and what a successful write leaves on disk. The
 * precedence table feeds plain values to check_precedence and touches no files, while the other
 * tests call write_context_file on a real file in a temporary directory. Their fixture gives each
 * test its own home, and whether that home holds a node key decides if the header gets node and
 * vector entries and if the epoch counter moves. Expected files are compared in full, header line
 * and body together.
 */
#include "live/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/home.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::context {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::write_file;
using provenance::ProvenanceHeader;
using provenance::ProvenanceSource;
using provenance::VersionVector;

// A write is held back when the standing header is direct, the new source is llm and the age is
// below the window: 14999 - 10000 = 4999 is under 5000, while 15000 gives exactly 5000 and passes.
// Suppressed carries the standing write's time, Written the new one. The times are unsigned, so
// the 9000 row also guards against a subtraction that wraps into a huge age.
TEST(Precedence, LlmLosesOnlyToAYoungDirectWrite) {
  const auto direct = ProvenanceHeader{ProvenanceSource::Direct, 10000, std::nullopt, {}};
  const auto llm = ProvenanceHeader{ProvenanceSource::Llm, 10000, std::nullopt, {}};
  struct Case {
    std::optional<ProvenanceHeader> current;
    ProvenanceSource source;
    std::uint64_t now, window;
    WriteOutcome want;
  };
  const auto L = ProvenanceSource::Llm;
  const std::vector<Case> cases = {
      {direct, L, 12000, 5000, WriteOutcome::Suppressed(10000)},
      {direct, L, 14999, 5000, WriteOutcome::Suppressed(10000)},
      {direct, L, 15000, 5000, WriteOutcome::Written(15000)},  // the window's edge
      {direct, L, 9000, 1, WriteOutcome::Suppressed(10000)},   // stamped in the future: 0 ms old
      {direct, L, 10000, 0, WriteOutcome::Written(10000)},     // no window
      {direct, ProvenanceSource::Direct, 12000, 5000, WriteOutcome::Written(12000)},
      {llm, L, 12000, 5000, WriteOutcome::Written(12000)},
      {std::nullopt, L, 12000, 5000, WriteOutcome::Written(12000)},
  };
  // Rows share one source line in a failure report, so the message repeats the inputs and the
  // wanted outcome.
  for (const auto& c : cases)
    EXPECT_EQ(check_precedence(c.current, c.source, c.now, c.window), c.want)
        << c.now << " " << c.window << " " << c.want.debug();
}

// Built anew for each test, so every test starts with no node key, no epoch file and no
// live-context.md. The path is derived from dir, which must therefore be declared before it.
struct LiveWrite : ::testing::Test {
  kiv::test::OwnHome home;
  kiv::test::TempDir dir{"kiv-live"};
  fs::path file = dir / "live-context.md";
};

TEST_F(LiveWrite, SuppressedWriteChangesNothing) {
  const std::string direct = "<!-- kiv:source=direct kiv:routed_at_ms=10000 -->\nmine";
  write_file(file, direct);
  // With a key present a completed write would advance the epoch, which gives the later check for
  // a missing epoch file its meaning.
  home.write_node_key();
  const kiv::test::CapturedStderr captured;
  auto r = write_context_file(file, "merged", ProvenanceSource::Llm, 12000, 5000, std::nullopt);
  const std::string err = captured.text();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, WriteOutcome::Suppressed(10000));
  EXPECT_EQ(err,
            "PRECEDENCE_SUPPRESS:" + file.string() + " (llm write within 5000ms of direct write @ 10000)\n");
  EXPECT_EQ(read_file(file), direct);
  EXPECT_FALSE(fs::exists(perch::epoch_path()));

  // Same file, now 15000 - 10000 = 5000 ms old, so the window has closed and the llm write goes
  // through.
  r = write_context_file(file, "merged", ProvenanceSource::Llm, 15000, 5000, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, WriteOutcome::Written(15000));
}

TEST_F(LiveWrite, NodeKeyAdvancesTheEpochAndRaisesTheNodesEntry) {
  const std::string node = home.write_node_key();
  write_file(perch::epoch_path(), "4");
  // The file does not exist yet, so no old vector is merged in: the counter goes from 4 to 5 and
  // the node's entry is that 5.
  auto r = write_context_file(file, "body", ProvenanceSource::Direct, 7, 0, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, WriteOutcome::Written(7));
  EXPECT_EQ(read_file(file), "<!-- kiv:source=direct kiv:routed_at_ms=7 kiv:node=" + node +
                                 " kiv:vector=" + node + ":5 -->\nbody");
  EXPECT_EQ(read_file(perch::epoch_path()), "5");

  // The current vector and the extra one merge pointwise; this node ends at max(merged, new epoch).
  write_file(file, "<!-- kiv:source=llm kiv:routed_at_ms=1 kiv:vector=aa:3," + node + ":9 -->\nold");
  // Worked through: aa is max(3, 1) = 3, bb is 2, and this node keeps 9 because the new epoch, 6,
  // is lower.
  auto extra = VersionVector::parse("aa:1,bb:2");
  ASSERT_TRUE(write_context_file(file, "new\n", ProvenanceSource::Llm, 8, 0, extra));
  // The node id comes from a freshly generated key, so its place among the entries is not known
  // beforehand; parse and render settle the order.
  EXPECT_EQ(read_file(file), "<!-- kiv:source=llm kiv:routed_at_ms=8 kiv:node=" + node + " kiv:vector=" +
                                 VersionVector::parse("aa:3,bb:2," + node + ":9").render() + " -->\nnew\n");
  // The counter moves by one per write even when the vector keeps a higher value.
  EXPECT_EQ(read_file(perch::epoch_path()), "6");
}

TEST_F(LiveWrite, WithoutNodeKeyThereIsNoNodeEntry) {
  ASSERT_TRUE(write_context_file(file, "b", ProvenanceSource::Llm, 5000, 0, std::nullopt));
  EXPECT_EQ(read_file(file), "<!-- kiv:source=llm kiv:routed_at_ms=5000 -->\nb");
  // A vector passed by the caller is still recorded without a key; only the node's own entry is
  // left out.
  ASSERT_TRUE(write_context_file(file, "c", ProvenanceSource::Llm, 6000, 0, VersionVector::parse("aa:2")));
  EXPECT_EQ(read_file(file), "<!-- kiv:source=llm kiv:routed_at_ms=6000 kiv:vector=aa:2 -->\nc");
  EXPECT_FALSE(fs::exists(perch::epoch_path()));

  // The parent directory is not created on demand, so the write reports NotFound.
  auto missing = write_context_file(dir / "no" / "f.md", "b", ProvenanceSource::Direct, 1, 0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

// The epoch has to advance before the file is replaced; in the opposite order a failure here would
// already have overwritten the body. The key is needed, since without one the epoch is not touched
// at all.
TEST_F(LiveWrite, FailingEpochLeavesTheFileUnwritten) {
  home.write_node_key();
  fs::create_directories(perch::epoch_path());  // a directory where the counter file should be
  write_file(file, "<!-- kiv:source=direct kiv:routed_at_ms=1 -->\nkept");
  auto r = write_context_file(file, "new", ProvenanceSource::Direct, 2, 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(file), "<!-- kiv:source=direct kiv:routed_at_ms=1 -->\nkept");
}

}  // namespace
}  // namespace kiv::context
