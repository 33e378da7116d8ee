/*
 * Exercises the member roster both as a value in memory and as a JSON file on disk. The file tests
 * write or save a roster in a fresh temporary directory, load it again and compare stores, file
 * bytes, diagnostics and neighbouring files. They separate two failures: a document that cannot be
 * accepted is renamed aside, while a file that cannot be read stays put and blocks a later save
 * over it. The in-memory tests cover the key of a member, which is public key plus subnet, and how
 * lease epochs and tombstones act on it.
 */
#include "store/roster.hpp"

#include <gtest/gtest.h>

#include "fdlimit.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::roster {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds an entry with empty machine_id and last_seen, which these tests do not vary. The key
// comes before the subnet here, as in RosterEntry and Tombstone, but record_member, add_tombstone
// and the lookups take the subnet first; both are strings, so a swap would still compile.
RosterEntry entry(std::string pk, std::string subnet, std::uint64_t lease, std::string label = "",
                  std::optional<json::Value> address = std::nullopt) {
  return RosterEntry{std::move(pk), std::move(subnet), std::move(label), "", std::move(address), "", lease};
}

// Tells whether a load renamed the file at path, by looking for a sibling whose name starts with
// the file name plus ".corrupt-". Matching at position 0 only makes rfind a prefix test. The
// parent directory must exist, or the iterator throws.
bool set_aside_beside(const fs::path& path) {
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    if (e.path().filename().string().rfind(path.filename().string() + ".corrupt-", 0) == 0) return true;
  }
  return false;
}

TEST(Roster, EmptyRosterIsFourLines) {
  TempDir dir;
  const fs::path path = dir / "identity" / "roster.json";
  // Neither the file nor its identity directory exists yet: loading gives an empty store, and
  // saving has to create the directory.
  RosterStore store = RosterStore::load_from(path);
  EXPECT_EQ(store, RosterStore{});
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_file(path), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(Roster, SavedFormAndRoundTrip) {
  TempDir dir;
  const fs::path path = dir / "roster.json";
  RosterStore store;
  // The address is free-form JSON and keeps its key order, so "id" stays ahead of "addrs" in the
  // file. The lease epoch is the largest 64-bit value, which a reader going through double would
  // round to 18446744073709551616.
  store.record_member("home", "aa", "box", "m1",
                      json::parse(R"({"id":"aa","addrs":[{"Ip":"127.0.0.1:1"}]})").value(), "1700000000",
                      18446744073709551615ull);
  store.record_member("home", "bb", "", "", std::nullopt, "", 0);
  store.add_tombstone("home", "cc", "1700000001");
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_file(path), R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "home",
      "label": "box",
      "machine_id": "m1",
      "address": {
        "id": "aa",
        "addrs": [
          {
            "Ip": "127.0.0.1:1"
          }
        ]
      },
      "last_seen": "1700000000",
      "lease_epoch": 18446744073709551615
    },
    {
      "pubkey_hex": "bb",
      "subnet": "home",
      "label": "",
      "machine_id": "",
      "last_seen": "",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "cc",
      "subnet": "home",
      "stamp": "1700000001"
    }
  ]
})");
  EXPECT_EQ(RosterStore::load_from(path), store);
}

TEST(Roster, AcceptedAndRejectedDocuments) {
  // Member fields without braces and without lease_epoch, so that a row can add its own epoch or
  // leave the object open for more keys. Since label is already in here, the row that appends
  // another label tests a repeated key.
  const std::string m = R"("pubkey_hex":"aa","subnet":"s","label":"l","machine_id":"","last_seen":"")";
  struct Case {
    const char* what;
    std::string text;
    std::size_t members;  // members loaded; rejected documents load none and are set aside
    bool rejected;
  } cases[] = {
      {"empty object", "{}", 0, false},
      {"keys in any order, unknown keys skipped",
       R"({"x":1,"tombstones":[],"members":[{"lease_epoch":2,"zz":null,"last_seen":"","machine_id":"","label":"",)"
       R"("subnet":"s","pubkey_hex":"p"}]})",
       1, false},
      {"null address", "{\"members\":[{" + m + R"(,"address":null,"lease_epoch":1}]})", 1, false},
      {"positional forms", R"([[["p","s","l","m",{"a":1},"7",2],["q","s","","",null,"",0]],[["p","s","1"]]])",
       2, false},
      {"positional member without its address", R"({"members":[["p","s","l","m"]]})", 0, true},
      {"missing label",
       R"({"members":[{"pubkey_hex":"aa","subnet":"s","machine_id":"","last_seen":"",)"
       R"("lease_epoch":1}]})",
       0, true},
      {"negative lease epoch", "{\"members\":[{" + m + R"(,"lease_epoch":-1}]})", 0, true},
      {"fractional lease epoch", "{\"members\":[{" + m + R"(,"lease_epoch":1.5}]})", 0, true},
      {"lease epoch above u64", "{\"members\":[{" + m + R"(,"lease_epoch":18446744073709551616}]})", 0, true},
      {"lease epoch as text", "{\"members\":[{" + m + R"(,"lease_epoch":"1"}]})", 0, true},
      {"repeated member key", "{\"members\":[{" + m + R"(,"lease_epoch":1,"label":"x"}]})", 0, true},
      {"repeated top-level key", R"({"members":[],"members":[]})", 0, true},
      {"repeated unknown key", R"({"x":1,"x":2,"members":[]})", 0, true},
      // The repeat belongs to the address value it was replaced in, not to the member parsed after it.
      {"repeat inside a replaced address value",
       "{\"members\":[{" + m + R"(,"address":{"j":{"subnet":1,"subnet":2},"j":0},"lease_epoch":1},{)" + m +
           R"(,"lease_epoch":2}]})",
       2, false},
      // Repeats inside an unknown member's value are that value's own: one verdict, whatever follows.
      {"repeat inside an unknown member, one member",
       "{\"members\":[{\"j\":{\"subnet\":1,\"subnet\":2}," + m + R"(,"lease_epoch":1}]})", 1, false},
      {"repeat inside an unknown member, a clean member after it",
       "{\"members\":[{\"j\":{\"subnet\":1,\"subnet\":2}," + m + R"(,"lease_epoch":1},{)" + m +
           R"(,"lease_epoch":2}]})",
       2, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0, true},
      {"trailing comma", R"({"members":[],})", 0, true},
      {"trailing text", "{} {}", 0, true},
      {"null members", R"({"members":null})", 0, true},
      {"not JSON", "roster", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row keeps a file set aside by one row from being counted in the
    // next.
    TempDir dir;
    write_file(dir / "roster.json", c.text);
    const test::CapturedStderr captured;
    RosterStore store = RosterStore::load_from(dir / "roster.json");
    std::string err = captured.text();
    EXPECT_EQ(store.members.size(), c.members);
    EXPECT_EQ(set_aside_beside(dir / "roster.json"), c.rejected);
    // A diagnostic must appear exactly when the document is rejected, so an accepted one has to
    // load silently, even with unknown keys in it.
    EXPECT_EQ(err.empty(), !c.rejected) << err;
  }
}

TEST(Roster, NullAddressDisappearsOnSave) {
  TempDir dir;
  write_file(dir / "roster.json", R"({"members":[{"pubkey_hex":"p","subnet":"s","label":"","machine_id":"",)"
                                  R"("address":null,"last_seen":"","lease_epoch":1}]})");
  RosterStore store = RosterStore::load_from(dir / "roster.json");
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_FALSE(store.members[0].address);
  ASSERT_TRUE(store.save_to(dir / "roster.json"));
  // None of the values in this file contains the word "address", so finding it nowhere means the
  // key itself is gone, not written as null.
  EXPECT_EQ(read_file(dir / "roster.json").find("address"), std::string::npos);
}

// The stored lease epoch for p starts at 5. Offers of 5 and 4 are kept out, and 6 replaces the
// entry at its old position, so the size stays 2. Each offer carries an address too, which shows
// afterwards that the whole entry was replaced and not just its label.
TEST(Roster, UpsertReplacesOnlyOnAGreaterLeaseEpoch) {
  RosterStore store;
  EXPECT_EQ(store.upsert_member(entry("p", "s", 5, "first")), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert_member(entry("q", "s", 1)), UpsertOutcome::Inserted);
  struct Step {
    std::uint64_t lease;
    const char* label;
    UpsertOutcome outcome;
    const char* label_after;
  } steps[] = {
      {5, "equal", UpsertOutcome::Kept, "first"},
      {4, "lower", UpsertOutcome::Kept, "first"},
      {6, "higher", UpsertOutcome::Replaced, "higher"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(store.upsert_member(entry("p", "s", s.lease, s.label, json::Value(1))), s.outcome);
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_EQ(store.members[0].label, s.label_after);  // replaced in place
  }
  EXPECT_EQ(store.members[0].address, json::Value(1));
  EXPECT_EQ(store.upsert_member(entry("P", "s", 0)), UpsertOutcome::Inserted);  // case matters
  EXPECT_EQ(store.upsert_member(entry("p", "other", 0)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.members.size(), 4u);
}

// Unlike upsert_member, this path ignores the lease epoch: 1 replaces a stored 9. Only the same
// key in the same subnet is replaced, so p in subnet t is added as a third member.
TEST(Roster, RecordMemberAlwaysReplaces) {
  RosterStore store;
  store.upsert_member(entry("p", "s", 9, "old"));
  store.upsert_member(entry("q", "s", 1));
  store.record_member("s", "p", "new", "m", std::nullopt, "42", 1);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0], (RosterEntry{"p", "s", "new", "m", std::nullopt, "42", 1}));
  store.record_member("t", "p", "", "", std::nullopt, "", 0);
  EXPECT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[2].subnet, "t");
}

// A member is active when it is present and has no tombstone. The first stamp wins, so the second
// mark for p leaves "100" in place, and a key that was never a member, such as x, can be marked as
// well. Clearing returns whether there was a mark to remove.
TEST(Roster, TombstonesMarkWithoutRemoving) {
  RosterStore store;
  store.upsert_member(entry("p", "s", 1));
  store.add_tombstone("s", "p", "100");
  store.add_tombstone("s", "p", "200");
  store.add_tombstone("s", "x", "300");
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0].stamp, "100");
  EXPECT_NE(store.find_member("s", "p"), nullptr);
  EXPECT_FALSE(store.is_active_member("s", "p"));
  EXPECT_EQ(store.upsert_member(entry("p", "s", 2)), UpsertOutcome::Replaced);
  EXPECT_FALSE(store.is_active_member("s", "p"));  // an upsert does not clear the mark
  EXPECT_TRUE(store.clear_tombstone("s", "p"));
  EXPECT_TRUE(store.is_active_member("s", "p"));
  EXPECT_FALSE(store.clear_tombstone("s", "p"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"x", "s", "300"}}));
  EXPECT_EQ(store.members.size(), 1u);
  EXPECT_FALSE(store.is_active_member("s", "nobody"));
}

TEST(Roster, ClearRemovesDuplicateTombstonesFromAFile) {
  RosterStore store;
  // Assigned directly because add_tombstone keeps one mark per key and subnet. Clearing must
  // remove both marks for p; if one stayed behind, the member would remain inactive after a clear
  // that returned true.
  store.tombstones = {{"p", "s", "1"}, {"q", "s", "2"}, {"p", "s", "3"}};
  EXPECT_TRUE(store.clear_tombstone("s", "p"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"q", "s", "2"}}));
}

TEST(Roster, SubsetForSubnet) {
  RosterStore store;
  store.upsert_member(entry("p", "a", 1));
  store.upsert_member(entry("p", "b", 1));
  store.upsert_member(entry("q", "a", 1));
  store.add_tombstone("a", "q", "1");
  store.add_tombstone("b", "p", "2");
  // Members and tombstones are both filtered by subnet and keep their order. The mark on p belongs
  // to subnet b, so it must not show up here although p is also a member of a.
  RosterStore a = store.subset_for_subnet("a");
  EXPECT_EQ(a.members, (std::vector<RosterEntry>{entry("p", "a", 1), entry("q", "a", 1)}));
  EXPECT_EQ(a.tombstones, (std::vector<Tombstone>{{"q", "a", "1"}}));
  EXPECT_EQ(store.subset_for_subnet("none"), RosterStore{});
  EXPECT_EQ(store.members.size(), 3u);
}

TEST(Roster, DefaultPathIsInTheIdentityDirectory) {
  // The default path lies outside the temporary directories, so a file left by an earlier run that
  // stopped at the ASSERT is removed first.
  fs::remove(perch::roster_path());
  RosterStore store;
  store.upsert_member(entry("p", "home", 1));
  ASSERT_TRUE(store.save());
  EXPECT_EQ(RosterStore::load(), store);
  fs::remove(perch::roster_path());
}

TEST(Roster, UnreadableFileIsNeverReplaced) {
  TempDir dir;
  const fs::path path = dir / "roster.json";
  RosterStore saved;
  saved.upsert_member(entry("p", "s", 1));
  ASSERT_TRUE(saved.save_to(path));
  const std::string before = read_file(path);

  const test::CapturedStderr captured;
  RosterStore store;
  {
    // Held only for the load. The checks below list the directory and read the file, which need
    // descriptors of their own, so the limit has to be lifted before them.
    test::NoFreeDescriptors exhausted;
    store = RosterStore::load_from(path);
  }
  EXPECT_NE(captured.text(), "");
  EXPECT_TRUE(store.members.empty());
  EXPECT_FALSE(set_aside_beside(path));
  // Puts a member in the store that is not in the file, so a save that went through would visibly
  // lose p.
  store.upsert_member(entry("q", "s", 1));
  auto r = store.save_to(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "roster store io: " + path.string() +
                " could not be read (Too many open files (os error 24)); not replacing it");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(RosterStore::load_from(path), saved);
}

TEST(Roster, SaveErrorsCarryThePrefix) {
  TempDir dir;
  write_file(dir / "file", "");
  // A regular file stands where the parent directory should be, so the save fails with ENOTDIR,
  // number 20.
  auto r = RosterStore{}.save_to(dir / "file" / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "roster store io: Not a directory (os error 20)");
  RosterStore bad;
  // The byte 0xff cannot occur in UTF-8, so this label has no valid JSON form. The save must fail
  // without leaving a file behind.
  bad.upsert_member(entry("p", "s", 1, "\xff"));
  auto w = bad.save_to(dir / "roster.json");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string().rfind("roster store io: ", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "roster.json"));
}

}  // namespace
}  // namespace kiv::roster
