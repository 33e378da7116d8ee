/*
 * Checks how a set of detached names is read from a JSON file, queried, and applied to a subnet
 * store. Loading is tolerant: a missing or malformed file gives an empty set instead of an error.
 * The filter edits the subnet store it is given, so the tests inspect that store afterwards.
 */
#include "store/attachment.hpp"

#include <gtest/gtest.h>

#include "store/perch.hpp"
#include "support/tempdir.hpp"

namespace kiv::attachment {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using Names = std::set<std::string, std::less<>>;

TEST(Attachment, Documents) {
  struct Case {
    const char* what;
    std::string text;
    // Rejection is all or nothing: `["a",1]` must give an empty set, not {"a"}, so a refused
    // document looks the same here as one that detaches nothing.
    Names detached;
  } cases[] = {
      {"one name", R"({"detached":["home"]})", {"home"}},
      {"repeats count once, other keys skipped", R"({"x":0,"detached":["b","a","b"]})", {"a", "b"}},
      {"no detached", R"({})", {}},
      {"array form", R"([["a"]])", {"a"}},
      {"detached null", R"({"detached":null})", {}},
      {"a number in the list", R"({"detached":["a",1]})", {}},
      {"detached twice", R"({"detached":["a"],"detached":["b"]})", {}},
      {"not JSON", "detached", {}},
      {"not UTF-8", "{\"detached\":[\"\xff\"]}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "attachment.json", c.text);
    AttachmentStore store = AttachmentStore::load_from(dir / "attachment.json");
    EXPECT_EQ(store.detached, c.detached);
    EXPECT_TRUE(fs::exists(dir / "attachment.json"));  // never moved or written
  }
  TempDir dir;
  EXPECT_TRUE(AttachmentStore::load_from(dir / "absent.json").detached.empty());
}

TEST(Attachment, DetachedIsAnExactMatch) {
  AttachmentStore store;
  store.detached = {"home"};
  EXPECT_TRUE(store.is_detached("home"));
  EXPECT_FALSE(store.is_detached("Home"));
  EXPECT_FALSE(store.is_detached("hom"));
}

TEST(Attachment, RetainAttachedKeepsTheOthersInOrder) {
  subnet::SubnetStore subnets;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(subnets.push_record(name, subnet::SubnetSeed{}, 1));
  AttachmentStore store;
  // "b" sits in the middle, so its removal must close the gap between "a" and "c"; "zz" matches no
  // record and must change nothing.
  store.detached = {"b", "zz"};
  store.retain_attached(subnets);
  // Fatal on a mismatch, since the lines below index two records.
  ASSERT_EQ(subnets.records().size(), 2u);
  EXPECT_EQ(subnets.records()[0].name, "a");
  EXPECT_EQ(subnets.records()[1].name, "c");
}

TEST(Attachment, DefaultPathIsInTheIdentityDirectory) {
  EXPECT_EQ(AttachmentStore::default_path(), perch::identity_dir() / "attachment.json");
  write_file(AttachmentStore::default_path(), R"({"detached":["x"]})");
  EXPECT_TRUE(AttachmentStore::load().is_detached("x"));
  // This path lies outside any TempDir made here, so the file would otherwise stay for later
  // loads; the non-fatal EXPECTs above let this removal run even when they fail.
  fs::remove(AttachmentStore::default_path());
}

}  // namespace
}  // namespace kiv::attachment
