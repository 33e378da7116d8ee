/*
 * Exercises the store of subnet records, each a name with a seed, an epoch and a creation time, in
 * memory and as a JSON file. Records enter through push_record or a load, and the tests compare
 * the saved text, the file modes and the store that loads back. Seeds are kept as hex text and
 * decoded only on request, so a record can load and still have no usable seed. Damaged files must
 * be renamed aside and unreadable ones left untouched, so that a later save cannot destroy the
 * records in them.
 */
#include "store/subnet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "fdlimit.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::subnet {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Fills the seed with consecutive bytes, so that a swapped or shifted byte shows up: seed_of(0) is
// 00, 01 and so on up to 13 in hex, 20 bytes in all.
SubnetSeed seed_of(std::uint8_t first) {
  SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// Returns the permission bits alone; st_mode also holds the file type, which the mask removes so
// that the result can be compared with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Subnet, EmptyStoreSavesAnEmptyList) {
  TempDir dir;
  const fs::path path = dir / "identity" / "subnet.json";
  SubnetStore store = SubnetStore::load_from(path);
  EXPECT_TRUE(store.records().empty());
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_file(path), "{\n  \"subnets\": []\n}");
}

TEST(Subnet, PushedRecordIsSavedPrivatelyAndLoadsBack) {
  TempDir dir;
  const fs::path path = dir / "identity" / "subnet.json";
  SubnetStore store;
  auto rec = store.push_record("home", seed_of(0x00), 7);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
  // The creation time is the clock's, so only its form is checked here: decimal digits with no
  // leading zero. The expected file text below takes the value from the returned record for the
  // same reason.
  EXPECT_TRUE(std::regex_match(rec->created, std::regex("[1-9][0-9]*")));
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_file(path), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000102030405060708090a0b0c0d0e0f10111213",
      "epoch": 7,
      "created": ")" + rec->created +
                                 R"(",
      "hide_new_endpoints": false
    }
  ]
})");
  // The save created the identity directory as well, so both modes are its work: file and
  // directory are open to the owner alone.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  SubnetStore back = SubnetStore::load_from(path);
  EXPECT_EQ(back, store);
  ASSERT_NE(back.find("home"), nullptr);
  EXPECT_EQ(back.find("home")->seed(), seed_of(0x00));
}

TEST(Subnet, PushingAKnownNameChangesNothing) {
  SubnetStore store;
  ASSERT_TRUE(store.push_record("home", seed_of(1), 1));
  // A full copy lets the later comparison catch any change by the refused push, including a new
  // seed or epoch on the existing record.
  SubnetStore before = store;
  auto again = store.push_record("home", seed_of(9), 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (SubnetError{SubnetError::Kind::AlreadyExists, "home"}));
  EXPECT_EQ(again.error().to_string(), "subnet already exists: home");
  EXPECT_EQ(store, before);
  EXPECT_TRUE(store.push_record("Home", seed_of(2), 2));  // names compare exactly
  EXPECT_EQ(store.records().size(), 2u);
}

TEST(Subnet, ErrorTexts) {
  EXPECT_EQ((SubnetError{SubnetError::Kind::NotFound, "x"}).to_string(), "subnet not found: x");
  EXPECT_EQ((SubnetError{SubnetError::Kind::Io, "disk"}).to_string(), "subnet store io: disk");
}

// A missing hide flag means false, but a null one rejects the document, whereas null is accepted
// for user and the previous seed. The seed "zz" is not hex and still loads, since loading does not
// decode it. Positional records follow the field order, with the previous seed fourth and the user
// fifth.
TEST(Subnet, AcceptedAndRejectedDocuments) {
  // Leaves out created, so the row that closes the object right after it tests the missing key.
  const std::string r = R"("name":"n","seed_hex":"zz","epoch":1)";
  struct Case {
    const char* what;
    std::string text;
    std::optional<SubnetRecord> record;  // the one record loaded; none: the document is rejected
  } cases[] = {
      {"no hide flag", "{\"subnets\":[{" + r + R"(,"created":"5"}]})",
       SubnetRecord{"n", "zz", 1, {}, {}, "5", false}},
      {"user null, previous seed kept, unknown key skipped",
       "{\"subnets\":[{" + r +
           R"(,"user":null,"prev_seed_hex":"p","created":"5","hide_new_endpoints":true,"q":1}]})",
       SubnetRecord{"n", "zz", 1, "p", {}, "5", true}},
      {"positional", R"([[["n","zz",1,null,"u","5"]]])", SubnetRecord{"n", "zz", 1, {}, "u", "5", false}},
      {"no created", "{\"subnets\":[{" + r + "}]}", std::nullopt},
      {"epoch as text", R"({"subnets":[{"name":"n","seed_hex":"","epoch":"1","created":"5"}]})",
       std::nullopt},
      {"negative epoch", R"({"subnets":[{"name":"n","seed_hex":"","epoch":-1,"created":"5"}]})",
       std::nullopt},
      {"created as a number", "{\"subnets\":[{" + r + R"(,"created":5}]})", std::nullopt},
      {"hide flag null", "{\"subnets\":[{" + r + R"(,"created":"5","hide_new_endpoints":null}]})",
       std::nullopt},
      {"repeated key", "{\"subnets\":[{" + r + R"(,"created":"5","epoch":2}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "subnet.json", c.text);
    // Keeps the diagnostics of the rejected rows out of the test output; the text itself is not
    // checked here.
    const test::CapturedStderr quiet;
    SubnetStore store = SubnetStore::load_from(dir / "subnet.json");
    if (c.record) {
      ASSERT_EQ(store.records().size(), 1u);
      EXPECT_EQ(store.records()[0], *c.record);
    } else {
      EXPECT_TRUE(store.records().empty());
      EXPECT_FALSE(fs::exists(dir / "subnet.json"));  // set aside
    }
  }
}

TEST(Subnet, NullUserIsLeftOutOnSave) {
  TempDir dir;
  write_file(dir / "subnet.json",
             R"({"subnets":[{"name":"n","seed_hex":"","epoch":1,"user":null,"created":"5"}]})");
  ASSERT_TRUE(SubnetStore::load_from(dir / "subnet.json").save_to(dir / "subnet.json"));
  EXPECT_EQ(read_file(dir / "subnet.json"), R"({
  "subnets": [
    {
      "name": "n",
      "seed_hex": "",
      "epoch": 1,
      "created": "5",
      "hide_new_endpoints": false
    }
  ]
})");
}

// A seed is exactly 40 hex digits in either case. The rows with "g", "+", "-1" and the two-byte
// character are all 40 bytes long, so a length check alone would pass them, and a number parser
// that accepts signs would wrongly take "+0" or "-1" as a byte.
TEST(Subnet, SeedDecoding) {
  const std::string good = "000102030405060708090a0b0c0d0e0f10111213";
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {good, true},
      {upper, true},
      {good.substr(1), false},
      {good + "0", false},
      {good.substr(0, 10) + "g" + good.substr(11), false},
      {"+" + good.substr(1), false},
      {good.substr(0, 38) + "-1", false},
      {good.substr(0, 38) + "\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SubnetRecord rec;
    rec.seed_hex = c.hex;
    auto seed = rec.seed();
    ASSERT_EQ(seed.has_value(), c.ok) << c.hex;
    if (seed) {
      EXPECT_EQ(*seed, seed_of(0));
    }
  }
}

TEST(Subnet, CreatedTime) {
  using namespace std::chrono;
  // Times before the epoch are clamped to "0" and get no minus sign, even 1 ms before it. Later
  // times drop the fraction: 1700000000999 ms gives 1700000000, not the next second.
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{}), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{} - seconds(100)), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{} - milliseconds(1)), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{} + milliseconds(1700000000999)), "1700000000");
}

// The document stops before its closing brackets, as after a write cut short. It must survive byte
// for byte under a new name, because the seed in it may still be recovered by hand.
TEST(Subnet, DamagedFileIsSetAsideNotOverwritten) {
  TempDir dir;
  const fs::path path = dir / "subnet.json";
  const std::string damaged =
      R"({"subnets":[{"name":"home","seed_hex":"00112233445566778899aabbccddeeff00112233")";
  write_file(path, damaged);
  const test::CapturedStderr captured;
  SubnetStore store = SubnetStore::load_from(path);
  std::string err = captured.text();
  EXPECT_TRUE(store.records().empty());
  auto names = entries(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(subnet\.json\.corrupt-[0-9]+)"))) << names[0];
  EXPECT_EQ(read_file(dir / names[0]), damaged);
  // One newline means one diagnostic line, and it has to name the file the data was moved to.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(names[0]), std::string::npos) << err;

  ASSERT_TRUE(store.push_record("other", seed_of(3), 1));
  // The damaged file has left this path, so saving here is allowed, unlike after a failed read.
  ASSERT_TRUE(store.save_to(path));
  EXPECT_EQ(read_file(dir / names[0]), damaged);

  // A second damaged file in the same second keeps the first one aside too.
  write_file(path, "\xff");
  // The directory then holds two set-aside files and no subnet.json. A name built from the time
  // alone could collide here, and the rename would replace the first file.
  EXPECT_TRUE(SubnetStore::load_from(path).records().empty());
  names = entries(dir.path());
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("subnet.json.corrupt-", 0) == 0; }),
            2);
}

TEST(Subnet, UnreadableFileKeepsItsSeeds) {
  TempDir dir;
  const fs::path path = dir / "subnet.json";
  SubnetStore saved;
  ASSERT_TRUE(saved.push_record("home", seed_of(1), 4));
  ASSERT_TRUE(saved.save_to(path));
  const std::string before = read_file(path);

  // Loading with the descriptor limit reached: the file stays where it is, with one diagnostic line.
  const test::CapturedStderr captured;
  SubnetStore store;
  {
    // Ends before the directory is listed and the file reread, since both need a free descriptor.
    test::NoFreeDescriptors exhausted;
    store = SubnetStore::load_from(path);
  }
  std::string err = captured.text();
  EXPECT_TRUE(store.records().empty());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"subnet.json"});
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // Saving the empty store over it is refused, naming the read failure; the seeds survive.
  ASSERT_TRUE(store.push_record("other", seed_of(9), 1));
  // The store remembers that this path could not be read, and the refusal is tied to the path, as
  // the save to copy.json below shows.
  auto r = store.save_to(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetError::Kind::Io);
  EXPECT_NE(r.error().text.find("Too many open files"), std::string::npos) << r.error().text;
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(SubnetStore::load_from(path), saved);
  // Elsewhere it may be saved.
  EXPECT_TRUE(store.save_to(dir / "copy.json"));
}

TEST(Subnet, DefaultPathIsInTheIdentityDirectory) {
  // Removes what an earlier run may have left at the shared default path, so that the load below
  // can only see this test's save.
  fs::remove(perch::subnet_path());
  SubnetStore store;
  ASSERT_TRUE(store.push_record("home", seed_of(5), 3));
  ASSERT_TRUE(store.save());
  EXPECT_EQ(SubnetStore::load(), store);
  fs::remove(perch::subnet_path());
}

}  // namespace
}  // namespace kiv::subnet
