/*
 * Checks a JSON file that maps node ids to address values: when it is rewritten, how it is laid
 * out, which documents are accepted, and what becomes of a file that cannot be used. Most tests go
 * through remember, which loads the file, changes one entry and saves only if the value differs.
 * Two kinds of bad file are kept apart: a damaged one is moved aside and a new store begun,
 * whereas one that cannot be opened makes the call fail and stays in place.
 */
#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fdlimit.hpp"
#include "store/perch.hpp"
#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::peeraddrs {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Meant for literals known to be valid JSON, since the result is unwrapped without a check.
json::Value js(const char* text) {
  return json::parse(text).value();
}

// Tells whether a file was replaced: a new file put in place of the old one has another inode
// number, even if the text is the same.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(PeerAddrs, RememberWritesOnlyOnChange) {
  TempDir dir;
  // The identity directory does not exist yet, so the first remember has to create it.
  const fs::path path = dir / "identity" / "peer-addrs.json";
  ASSERT_TRUE(PeerAddrStore::remember(path, "bb", js(R"({"id":"bb","addrs":[1,2]})")));
  EXPECT_EQ(read_file(path), R"({
  "addrs": {
    "bb": {
      "id": "bb",
      "addrs": [
        1,
        2
      ]
    }
  }
})");
  const ino_t first = inode_of(path);
  // The same address, members in another order: untouched, not even rewritten.
  ASSERT_TRUE(PeerAddrStore::remember(path, "bb", js(R"({"addrs":[1,2],"id":"bb"})")));
  EXPECT_EQ(inode_of(path), first);
  // Order counts inside an array, unlike the order of object members, so [2,1] is a change from
  // [1,2] and is saved.
  ASSERT_TRUE(PeerAddrStore::remember(path, "bb", js(R"({"id":"bb","addrs":[2,1]})")));
  EXPECT_NE(inode_of(path), first);
  // null is a value like any other and is stored. Node ids are written in sorted order, so "aa"
  // comes before the older "bb".
  ASSERT_TRUE(PeerAddrStore::remember(path, "aa", js("null")));
  EXPECT_EQ(read_file(path), R"({
  "addrs": {
    "aa": null,
    "bb": {
      "id": "bb",
      "addrs": [
        2,
        1
      ]
    }
  }
})");
}

TEST(PeerAddrs, EmptyStoreSavesAnEmptyObject) {
  TempDir dir;
  ASSERT_TRUE(PeerAddrStore{}.save_to(dir / "peer-addrs.json"));
  EXPECT_EQ(read_file(dir / "peer-addrs.json"), "{\n  \"addrs\": {}\n}");
}

TEST(PeerAddrs, AcceptedAndRejectedDocuments) {
  // A rejected document yields an empty store and no longer lies at its path after the load.
  // Repeated keys are treated by level: a node id given twice keeps the later value, but a
  // top-level key given twice rejects the document, even one that is otherwise ignored.
  struct Case {
    const char* what;
    const char* text;
    std::map<std::string, json::Value> addrs;
    bool rejected;
  } cases[] = {
      {"no addrs", R"({"other":1})", {}, false},
      {"any value, null included",
       R"({"addrs":{"a":null,"b":[1]}})",
       {{"a", js("null")}, {"b", js("[1]")}},
       false},
      {"repeated node id: the later wins", R"({"addrs":{"a":1,"a":2}})", {{"a", js("2")}}, false},
      {"array form", R"([{"a":true}])", {{"a", js("true")}}, false},
      {"addrs twice", R"({"addrs":{},"addrs":{}})", {}, true},
      {"other key twice", R"({"x":1,"x":2,"addrs":{"a":1}})", {}, true},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, true},
      {"addrs not an object", R"({"addrs":[]})", {}, true},
      {"addrs null", R"({"addrs":null})", {}, true},
      {"trailing text", R"({} x)", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "peer-addrs.json", c.text);
    const test::CapturedStderr quiet;
    PeerAddrStore store = PeerAddrStore::load_from(dir / "peer-addrs.json");
    EXPECT_EQ(store.addrs, c.addrs);
    EXPECT_EQ(fs::exists(dir / "peer-addrs.json"), !c.rejected);
  }
}

TEST(PeerAddrs, DamagedFileSurvivesRemember) {
  TempDir dir;
  const fs::path path = dir / "peer-addrs.json";
  // The outer closing brace is missing, so the document does not parse although the entry for "aa"
  // is legible.
  write_file(path, R"({"addrs":{"aa":1})");
  const test::CapturedStderr quiet;
  ASSERT_TRUE(PeerAddrStore::remember(path, "bb", js("2")));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Only the start of the name is compared, as the part after the last hyphen is not fixed here.
    if (e.path().filename().string().rfind("peer-addrs.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_file(e.path()), R"({"addrs":{"aa":1})");
    }
  }
  EXPECT_EQ(aside, 1);
  // Nothing is rescued from the damaged text: the new store holds "bb" alone, and "aa" survives
  // only in the file moved aside.
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs, (std::map<std::string, json::Value>{{"bb", js("2")}}));
}

TEST(PeerAddrs, UnreadableFileSurvivesRemember) {
  TempDir dir;
  const fs::path path = dir / "peer-addrs.json";
  write_file(path, R"({"addrs":{"aa":1}})");
  const test::CapturedStderr quiet;
  // Declared outside the block so that descriptors are free again before the checks, which have to
  // open files themselves.
  tl::expected<void, IoError> r;
  {
    test::NoFreeDescriptors exhausted;
    r = PeerAddrStore::remember(path, "bb", js("2"));
  }
  ASSERT_FALSE(r);
  // EMFILE means the process has no descriptor left. That says nothing about the content, so the
  // file must not be treated as damaged.
  EXPECT_EQ(r.error().os_code, EMFILE);
  EXPECT_NE(r.error().message.find("could not be read"), std::string::npos) << r.error().message;
  EXPECT_EQ(read_file(path), R"({"addrs":{"aa":1}})");
  // One directory entry means that neither a copy set aside nor a temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PeerAddrs, SaveErrors) {
  TempDir dir;
  // An ordinary file stands where the path needs a directory, so the call fails with ENOTDIR,
  // number 20 on Linux.
  write_file(dir / "file", "");
  auto r = PeerAddrStore::remember(dir / "file" / "peer-addrs.json", "a", js("1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  PeerAddrStore bad;
  // A string that is not UTF-8 can be put into the store; the error comes only when it is saved.
  bad.insert("a", json::Value("\xff"));
  auto w = bad.save_to(dir / "peer-addrs.json");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::Other);
}

TEST(PeerAddrs, DefaultPathIsInTheIdentityDirectory) {
  EXPECT_EQ(PeerAddrStore::default_path(), perch::identity_dir() / "peer-addrs.json");
}

}  // namespace
}  // namespace kiv::peeraddrs
