#include "daemon/pairhost/registryhost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace kiv::registryhost {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;
using registry::Instance;
using registry::JoinerIntro;
using registry::SubnetRegistry;

Instance machine(std::string node, std::optional<std::string> label, std::optional<std::string> mid) {
  Instance i;
  i.node = std::move(node);
  i.node_label = std::move(label);
  i.machine_id = std::move(mid);
  return i;
}

struct Eviction : ::testing::Test {
  TempDir dir{"kiv-registry"};
  roster::RosterStore roster;
  std::vector<std::string> lines;
  // Whether the registry file had already been rewritten when each line was logged.
  std::vector<bool> rewritten_at_log;
  std::string original;
  EvictHooks hooks;

  void SetUp() override {
    hooks.log = [this](std::string_view line) {
      lines.emplace_back(line);
      rewritten_at_log.push_back(read_file(dir / "home.json") != original);
    };
  }
  void write_registry(const SubnetRegistry& reg) {
    original = registry::render_registry(reg).value();
    write_file(dir / "home.json", original);
  }
};

TEST_F(Eviction, TombstonesLogsAndRemovesTheOldIdentity) {
  SubnetRegistry reg;
  reg.by_id["k1"] = {machine("old", "pc1", "abcdef0123")};
  reg.by_id["k2"] = {machine("new", "pc1", "abcdef0123"), machine("old", "pc1", "abcdef0123"),
                     machine("keep", "pc2", "abcdef0123")};
  reg.by_id["k3"] = {};
  reg.node_labels["old"] = registry::NodeLabel{"pc1", 1};
  write_registry(reg);
  write_file(dir / "repair-evict.meta", "[\n  \"earlier\"\n]");

  auto out =
      evict_rekeyed_machine(roster, "home", "new", JoinerIntro{"pc1", "abcdef0123"}, dir.path(), hooks);
  ASSERT_EQ(out, (std::vector<RekeyedEviction>{{"pc1", "abcdef0123", "old", "new"}}));
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, "old");
  EXPECT_EQ(roster.tombstones[0].subnet, "home");
  EXPECT_EQ(roster.tombstones[0].stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "MACHINE_REKEYED:home machine 'pc1' (id abcdef01…): last seen as old…, now presents new… "
                "(roster tombstoned — awareness only, not a block)"});
  EXPECT_EQ(rewritten_at_log, std::vector<bool>{false});

  SubnetRegistry want;
  want.by_id["k2"] = {machine("new", "pc1", "abcdef0123"), machine("keep", "pc2", "abcdef0123")};
  want.node_labels = reg.node_labels;
  EXPECT_EQ(read_file(dir / "home.json"), registry::render_registry(want).value());
  EXPECT_EQ(read_file(dir / "repair-evict.meta"), "[\n  \"earlier\",\n  \"old\"\n]");
  EXPECT_FALSE(fs::exists(dir / "home.json.tmp"));

  // Once the registry is clean, a second join finds nothing to evict.
  lines.clear();
  EXPECT_TRUE(
      evict_rekeyed_machine(roster, "home", "new", JoinerIntro{"pc1", "abcdef0123"}, dir.path(), hooks)
          .empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(Eviction, NothingHappensWithoutAReadableRegistry) {
  const JoinerIntro intro{"pc1", "m"};
  for (const std::string text : {"", "{not json", "{\"by_id\": 3}"}) {
    if (!text.empty()) write_file(dir / "home.json", text);
    EXPECT_TRUE(evict_rekeyed_machine(roster, "home", "new", intro, dir.path(), hooks).empty()) << text;
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(roster.tombstones.empty());
  EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
  EXPECT_FALSE(fs::exists(dir / "repair-evict.json.tmp"));
}

TEST_F(Eviction, ReplacesAMalformedRepairListAndEscapesPeerText) {
  SubnetRegistry reg;
  reg.by_id["k"] = {machine("old\nMACHINE_REKEYED:x", "pc\n1", "m\x1b[2J")};
  write_registry(reg);
  write_file(dir / "repair-evict.meta", "{\"not\": \"a list\"}");
  auto out =
      evict_rekeyed_machine(roster, "home", "new", JoinerIntro{"pc\n1", "m\x1b[2J"}, dir.path(), hooks);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find("machine 'pc\\n1' (id m\\u{1b}[2J…): last seen as old\\nMACH…"), std::string::npos)
      << lines[0];
  EXPECT_EQ(read_file(dir / "repair-evict.meta"), "[\n  \"old\\nMACHINE_REKEYED:x\"\n]");
  EXPECT_EQ(read_file(dir / "home.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");

  EXPECT_EQ(log_safe(std::string(200, 'a')), std::string(LOG_TEXT_MAX, 'a') + "…");
}

TEST(RegistryFile, PathsRefuseNamesThatLeaveTheDirectory) {
  EXPECT_EQ(registry_file_path("/r", "home.lan").value(), fs::path("/r/home.lan.json"));
  EXPECT_EQ(repair_evict_meta_path("/r"), fs::path("/r/repair-evict.meta"));
  EXPECT_EQ(temp_path_for("/r/home.json"), fs::path("/r/home.json.tmp"));
  EXPECT_EQ(temp_path_for("/r/repair-evict.meta"), fs::path("/r/repair-evict.json.tmp"));
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\\b"), std::string("a\0b", 3)}) {
    auto p = registry_file_path("/r", name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().kind, IoErrorKind::InvalidInput);
  }
  TempDir dir;
  roster::RosterStore roster;
  EXPECT_TRUE(evict_rekeyed_machine(roster, "../x", "n", {"l", "m"}, dir.path()).empty());
}

TEST(RegistryFile, RenameIsTriedFiveTimesWithGrowingPauses) {
  TempDir dir;
  const fs::path target = dir / "home.json";
  std::vector<std::chrono::milliseconds> pauses;
  int calls = 0;
  int fail_first = 100;
  atomic::RenameHooks hooks;
  hooks.pause = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  hooks.rename = [&](const fs::path& from, const fs::path& to) -> tl::expected<void, IoError> {
    EXPECT_EQ(read_file(from), "data");  // complete before the rename
    if (++calls <= fail_first) return tl::unexpected(IoError(IoErrorKind::Other, "busy"));
    fs::rename(from, to);
    return {};
  };
  auto r = write_file_atomic(target, "data", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "busy");
  EXPECT_EQ(calls, 5);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80),
                                               milliseconds(160)}));
  EXPECT_TRUE(fs::exists(dir / "home.json.tmp"));
  EXPECT_FALSE(fs::exists(target));

  calls = 0;
  fail_first = 2;
  pauses.clear();
  ASSERT_TRUE(write_file_atomic(target, "data", hooks));
  EXPECT_EQ(read_file(target), "data");
  EXPECT_EQ(pauses.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "home.json.tmp"));

  auto missing_dir = write_file_atomic(dir / "no" / "x.json", "d");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::registryhost
