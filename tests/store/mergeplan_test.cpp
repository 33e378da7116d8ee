// The merge plan on its own: trees and bytes in, decisions out, with no repository and no worktree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/blobbatch.hpp"
#include "store/mergeplan.hpp"
#include "support/versioned.hpp"

namespace kiv::syncmerge {
namespace {

using branchstore::TreeEntry;
using provenance::ProvenanceHeader;
using provenance::VersionVector;

using test::versioned;
// Only the version vector is filled in, for example "A:2"; the other fields stay empty or zero.
ProvenanceHeader header(const std::string& vector) {
  return ProvenanceHeader{{}, 0, std::nullopt, VersionVector::parse(vector)};
}
// A regular file in git's terms, mode 100644. Tests that judge an entry by its path alone leave
// out the object id.
TreeEntry file(const std::string& path, const std::string& oid = std::string(40, '0')) {
  return TreeEntry{"100644", "blob", oid, path};
}

TEST(SyncMergePlan, PerFileRules) {
  struct Case {
    std::string path;
    // Empty when there is no local file at this path, which differs from a local file without a
    // header.
    std::optional<std::string> mine;
    std::string theirs;
    std::optional<ProvenanceHeader> origin;
    const char* want;  // "accept", "conflict", "drop" or "" (left as it is)
  };
  // Three versions to compare: A:2 is ahead of A:1, while A:1 and B:1 are concurrent, as neither
  // covers the other.
  const std::string a1 = versioned("A:1", "one"), a2 = versioned("A:2", "two"), b1 = versioned("B:1", "b");
  // For ordinary paths the newer side wins: local A:1 against fetched A:2 is accepted, the reverse
  // is dropped. Concurrent vectors conflict, and so do equal vectors or missing headers when the
  // bytes differ. If only one side has a header, that side wins. Under .conflicts/ a local file is
  // left as it is whatever was fetched; without one, the origin header decides: A:2 or A:1 covers
  // a fetched A:1 and drops it, while B:1 does not and lets it in.
  const std::vector<Case> cases = {
      {"new.md", std::nullopt, a1, std::nullopt, "accept"},
      {"same.md", a1, a1, std::nullopt, ""},
      {"ahead.md", a1, a2, std::nullopt, "accept"},
      {"behind.md", a2, a1, std::nullopt, "drop"},
      {"concurrent.md", a1, b1, std::nullopt, "conflict"},
      {"equal-vector.md", a1, versioned("A:1", "other"), std::nullopt, "conflict"},
      {"no-headers.md", "plain a", "plain b", std::nullopt, "conflict"},
      {"local-plain.md", "plain", a1, std::nullopt, "accept"},
      {"fetched-plain.md", a1, "plain", std::nullopt, "drop"},
      {".conflicts/held.md", "anything", a1, std::nullopt, ""},
      {".conflicts/orphan.md", std::nullopt, a1, std::nullopt, "accept"},
      {".conflicts/covered.md", std::nullopt, a1, header("A:2"), "drop"},
      {".conflicts/equal.md", std::nullopt, a1, header("A:1"), "drop"},
      {".conflicts/behind.md", std::nullopt, a2, header("A:1"), "accept"},
      {".conflicts/aside.md", std::nullopt, a1, header("B:1"), "accept"},
  };
  std::vector<FileCase> files;
  FilePlan want;
  for (const auto& c : cases) {
    // The view points into the string held by cases, so c has to be a reference: a view into a
    // loop copy would dangle once the iteration ended.
    files.push_back(
        {c.path, c.mine ? std::optional<std::string_view>(*c.mine) : std::nullopt, c.theirs, c.origin});
    // Held as a std::string so that the comparisons below look at the text and not at pointers.
    const std::string w = c.want;
    if (w == "accept") want.accept.emplace_back(c.path, c.theirs);
    if (w == "conflict") want.conflict.emplace_back(c.path, c.theirs);
    if (w == "drop") want.dropped.push_back(c.path);
    // An origin has to be looked up only for a path under .conflicts/ that has no local file, the
    // one situation in which the table lets it decide.
    EXPECT_EQ(needs_origin(c.path, c.mine.has_value()), c.path.rfind(".conflicts/", 0) == 0 && !c.mine)
        << c.path;
  }
  // Comparing whole plans also proves that the rows marked "" appear in none of the three lists.
  EXPECT_EQ(plan_files(files), want);
}

TEST(SyncMergePlan, FirstContactRefusesWhatItCannotTake) {
  struct Case {
    TreeEntry entry;
    bool taken;
  };
  // Mode 120000 is a symbolic link and 160000 a submodule commit; both are refused, while the
  // executable mode 100755 is taken. An artifact may lie directly in .conflicts/ but not in a
  // directory below it.
  const std::vector<Case> cases = {
      {file("live-context.md"), true},
      {file(".conflicts/x.md"), true},
      {TreeEntry{"100755", "blob", "0", "run.sh"}, true},
      {TreeEntry{"120000", "blob", "0", "link.md"}, false},
      {TreeEntry{"160000", "commit", "0", "sub"}, false},
      {file(".git/config"), false},
      {file("../out.md"), false},
      {file(".conflicts/a/b.md"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    EXPECT_EQ(takes(c.entry), c.taken);
    // A good entry comes first, so a refusal shows that one bad path stops the whole branch from
    // being adopted.
    auto adopted = check_adoption("a-x", {file("ok.md"), c.entry});
    if (c.taken) {
      EXPECT_TRUE(adopted);
    } else {
      ASSERT_FALSE(adopted);
      EXPECT_EQ(adopted.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(adopted.error().message, "fetched branch a-x holds an unsafe path \"" + c.entry.path + "\"");
    }
  }
}

TEST(SyncMergePlan, WhatGitNeedNotBeAskedFor) {
  const std::string bytes = versioned("A:1", "one");
  // The id is computed from the bytes themselves, so a single added byte is enough to make the
  // local copy count as different.
  const std::string oid = blobbatch::blob_id(bytes, 40).value();
  EXPECT_TRUE(held_locally(file("a.md", oid), bytes));
  EXPECT_FALSE(held_locally(file("a.md", oid), bytes + "x"));
  EXPECT_FALSE(held_locally(file("a.md", oid), std::nullopt));
  // For an artifact the presence of a local file is enough; its id is not compared with the bytes.
  EXPECT_TRUE(held_locally(file(".conflicts/a.md.1234abcd.md"), std::string("other bytes")));
  EXPECT_FALSE(held_locally(file(".conflicts/a.md.1234abcd.md"), std::nullopt));

  // Fetched artifacts count as known paths, local ones do not; links never.
  EXPECT_EQ(known_paths({file("a.md"), TreeEntry{"120000", "blob", "0", "l.md"}, file(".conflicts/x.md")},
                        {"b.md", ".conflicts/y.md", "a.md"}),
            (std::set<std::string>{".conflicts/x.md", "a.md", "b.md"}));
}

TEST(SyncMergePlan, FastForwardAndSettledArtifacts) {
  struct Case {
    FilePlan plan;
    bool skipped, behind, want;
  };
  const FilePlan taken{{{"a.md", "x"}}, {}, {}};
  const FilePlan dropped{{}, {}, {"a.md"}};
  const FilePlan conflicted{{}, {{"a.md", "x"}}, {}};
  // A fast-forward needs all of these: the local side is behind, nothing was skipped, and the plan
  // neither drops nor conflicts. A plan with no entries at all still qualifies.
  const std::vector<Case> cases = {
      {taken, false, true, true}, {FilePlan{}, false, true, true}, {taken, false, false, false},
      {taken, true, true, false}, {dropped, false, true, false},   {conflicted, false, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fast_forwards(c.plan, c.skipped, c.behind), c.want);

  const auto v = [](const std::string& s) { return VersionVector::parse(s); };
  // The vector must be strictly ahead to settle an artifact: A:2 settles A:1, but A:1 does not
  // settle another A:1. Bytes without a header count as settled.
  EXPECT_TRUE(settles(v("A:2"), versioned("A:1", "old")));
  EXPECT_TRUE(settles(v("A:1"), "no header"));
  EXPECT_FALSE(settles(v("A:1"), versioned("A:1", "same vector")));
  EXPECT_FALSE(settles(v("A:1"), versioned("B:1", "aside")));
  EXPECT_FALSE(settles(v("A:1"), versioned("A:2", "newer")));
}

}  // namespace
}  // namespace kiv::syncmerge
