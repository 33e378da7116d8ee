#include "store/syncmerge.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/utf8.hpp"
#include "store/gitrun.hpp"
#include "store/mergeplan.hpp"
#include "support/tempdir.hpp"
#include "support/versioned.hpp"

namespace kiv::syncmerge {
namespace {

namespace fs = std::filesystem;
using contextstore::ContextStore;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;
using provenance::ProvenanceHeader;
using provenance::VersionVector;

using test::versioned;

std::string git(const fs::path& repo, std::vector<std::string> args, std::optional<std::string> input = {}) {
  args.insert(args.begin(), {"-C", repo.string()});
  auto out = gitrun::run_git(args, std::nullopt, input);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

struct Node {
  TempDir dir{"kiv-sync"};
  ContextStore store = ContextStore::open(dir / "store").value();

  fs::path agent(const std::string& mind) { return store.agent_context_path(mind).value(); }
  void write_agent(const std::string& mind, const std::string& bytes) {
    write_file(agent(mind), bytes);
    ASSERT_TRUE(store.commit_agent(mind, "write").value());
  }
  std::optional<std::string> tip(const std::string& branch) {
    return store.branch_store().tip(branch).value();
  }
  std::vector<std::string> artifacts(const fs::path& worktree) {
    std::vector<std::string> out;
    for (const auto& p : store.conflict_versions(worktree, std::nullopt))
      out.push_back(p.filename().string());
    return out;
  }
};

// How much of the merge's start is made before it: none, what prepare() makes before the fetch, or also
// the fetched commit's reads, tried before the fetch (too early) and again once its objects are in.
enum class Start { Cold, Prepared, ReadAhead };

// Carries `branch` from one node to the other as a bundle file and merges it there, its start made as
// `start` says, as a sync pull does.
tl::expected<ApplyReport, IoError> pull(Node& from, Node& to, const std::string& branch,
                                        Start start = Start::Cold) {
  const auto file = to.dir / "in.bundle";
  fs::remove(file);
  auto sent = from.store.branch_store().bundle_create(file, {{branch, std::nullopt}});
  EXPECT_TRUE(sent && sent->size() == 1);
  Prepared ready = start != Start::Cold ? prepare(to.store, branch) : Prepared{};
  const auto heads = to.store.branch_store().bundle_heads(file);
  const bool ahead = start == Start::ReadAhead && ready.cat;
  if (ahead) {
    EXPECT_FALSE(read_ahead(ready, to.store, branch, heads.at(branch)));
  }
  auto fetched = to.store.branch_store().import_bundle(file);
  EXPECT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(heads, *fetched);
  if (ahead) {
    EXPECT_TRUE(read_ahead(ready, to.store, branch, heads.at(branch)));
    EXPECT_TRUE(ready.read);
  }
  return apply_branch(to.store, branch, fetched->at(branch), std::move(ready));
}

ApplyReport report(const std::string& branch, std::vector<std::string> accepted = {},
                   std::vector<std::string> dropped = {}, std::vector<std::string> conflicted = {}) {
  ApplyReport r;
  r.branch = branch;
  r.accepted = std::move(accepted);
  r.dropped = std::move(dropped);
  r.conflicted = std::move(conflicted);
  return r;
}

TEST(MergeDecision, ByRemoteAgainstLocalVector) {
  auto h = [](const std::string& v) {
    return ProvenanceHeader{{}, 0, std::nullopt, VersionVector::parse(v)};
  };
  struct Case {
    std::optional<ProvenanceHeader> local;
    ProvenanceHeader remote;
    MergeDecision want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, h(""), MergeDecision::TakeRemote}, {std::nullopt, h("a:1"), MergeDecision::TakeRemote},
      {h("a:1"), h("a:2"), MergeDecision::TakeRemote},  {h(""), h("a:0"), MergeDecision::TakeRemote},
      {h("a:2"), h("a:1"), MergeDecision::KeepLocal},   {h("a:1"), h(""), MergeDecision::KeepLocal},
      {h("a:1"), h("a:1"), MergeDecision::Conflict},    {h(""), h(""), MergeDecision::Conflict},
      {h("a:1"), h("b:1"), MergeDecision::Conflict},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_decision(c.local, c.remote), c.want) << c.remote.vector.render();
  auto other = h("a:1");
  other.source = provenance::ProvenanceSource::Llm;
  other.node = "n";
  EXPECT_EQ(merge_decision(h("a:1"), other), MergeDecision::Conflict);
}

TEST(SyncMergeHelpers, NamesPathsAndOrigins) {
  const fs::path root = "/r";
  EXPECT_EQ(branch_dir(root, "a-vantu").value(), "/r/agents/vantu");
  EXPECT_EQ(branch_dir(root, "p-漢字").value(), "/r/projects/漢字");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"vantu", "not a context branch: vantu"},
      {"b-x", "not a context branch: b-x"},
      {"a-", "endpoint id must not be empty"},
      {"a-/abs/dir",
       "endpoint id has a disallowed character '/' at position 0 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"},
      {"p-..",
       "endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"},
  };
  for (const auto& [branch, text] : refused) {
    auto r = branch_dir(root, branch);
    ASSERT_FALSE(r) << branch;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, text);
  }

  const std::vector<std::pair<std::string, bool>> paths = {
      {"live-context.md", true},
      {"m/project-context.md", true},
      {".conflicts/x.md", true},
      {".gitignore", true},
      {"a/.github/x", true},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {".", false},
      {"./x", false},
      {"a/./b", false},
      {"a/.", false},
      {".conflicts", false},
      {".conflicts/a/b.md", false},
      {".conflicts/", false},
      {".git", false},
      {".GIT/config", false},
      {"sub/.Git/HEAD", false},
      {"a//b", false},
      {"a/", false},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [p, safe] : paths) EXPECT_EQ(is_safe_branch_path(p), safe) << p;

  const std::set<std::string> known = {"a.md", "a.md.x", "m/project-context.md"};
  EXPECT_EQ(artifact_origin(known, "a.md.x.0000.md"), "a.md");  // the first match in order
  EXPECT_EQ(artifact_origin(known, "m_project-context.md.1234abcd.md"), "m/project-context.md");
  EXPECT_EQ(artifact_origin(known, "live-context.md.1234abcd.md"), std::nullopt);

  EXPECT_EQ(header_of_bytes("no header"), std::nullopt);
  EXPECT_EQ(parse_entry("no header"), ProvenanceHeader{});
  EXPECT_EQ(parse_entry(versioned("a:1", "\xff")).vector, VersionVector::parse("a:1"));
  // Only the first line is converted: the header read from it is the one read from the whole file.
  const std::string head = "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:node=n\xff kiv:vector=a:2";
  for (const std::string& bytes : {head + " -->\nbody", head + " -->\xe2\n", head + " -->\r\n\xff",
                                   head + " --> \xf0\x9f\n-->", head + " -->"}) {
    EXPECT_EQ(header_of_bytes(bytes), provenance::parse_header(utf8::lossy(bytes))) << bytes;
  }
}

TEST(SyncMerge, AdoptThenNothingNewThenFastForward) {
  Node a, b;
  const std::string br = "a-vantu";
  a.write_agent("vantu", versioned("A:1", "one"));

  auto adopted = pull(a, b, br);
  ASSERT_TRUE(adopted) << adopted.error().message;
  auto want = report(br, {"live-context.md"});
  want.adopted = true;
  EXPECT_EQ(*adopted, want);
  EXPECT_EQ(b.tip(br), a.tip(br));
  const auto b_file = b.dir / "store/agents/vantu/live-context.md";
  EXPECT_EQ(read_file(b_file), versioned("A:1", "one"));

  auto again = pull(a, b, br);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, report(br));
  EXPECT_EQ(b.tip(br), a.tip(br));

  a.write_agent("vantu", versioned("A:2", "two"));
  auto ff = pull(a, b, br);
  ASSERT_TRUE(ff) << ff.error().message;
  EXPECT_EQ(*ff, report(br, {"live-context.md"}));
  EXPECT_EQ(b.tip(br), a.tip(br));
  EXPECT_EQ(read_file(b_file), versioned("A:2", "two"));
}

// A local edit not yet committed is the local version, even at the same size as the committed one and
// with the index unchanged since the files were checked out; however much of the merge's start was made
// before it.
TEST(SyncMerge, UncommittedEditOfSameSizeIsSeen) {
  for (const Start prepared : {Start::Cold, Start::Prepared, Start::ReadAhead}) {
    Node a, b;
    const std::string br = "p-kiv";
    auto member = [](Node& n, const std::string& m) {
      return n.store.project_context_path("kiv", m).value();
    };
    write_file(member(a, "m1"), versioned("A:1", "one two"));
    write_file(member(a, "m2"), versioned("A:1", "two"));
    ASSERT_TRUE(a.store.commit_project("kiv", "proj"));
    ASSERT_TRUE(pull(a, b, br).value().adopted);

    const std::string edit = versioned("A:1,B:1", "one");
    ASSERT_EQ(edit.size(), versioned("A:1", "one two").size());
    write_file(member(b, "m1"), edit);
    write_file(member(a, "m2"), versioned("A:2", "two"));
    ASSERT_TRUE(a.store.commit_project("kiv", "proj"));

    auto r = pull(a, b, br, prepared);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->accepted, std::vector<std::string>{"m2/project-context.md"}) << static_cast<int>(prepared);
    EXPECT_EQ(r->dropped, std::vector<std::string>{"m1/project-context.md"}) << static_cast<int>(prepared);
    EXPECT_TRUE(r->merge_commit) << static_cast<int>(prepared);
    EXPECT_EQ(read_file(member(b, "m1")), edit);
    EXPECT_EQ(read_file(member(b, "m2")), versioned("A:2", "two"));

    // Again after the merge commit rewrote the index: B's version still covers A's.
    write_file(member(a, "m2"), versioned("A:3", "two"));
    ASSERT_TRUE(a.store.commit_project("kiv", "proj"));
    ASSERT_TRUE(b.store.commit_project("kiv", "proj"));
    auto next = pull(a, b, br, prepared);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->accepted, std::vector<std::string>{"m2/project-context.md"})
        << static_cast<int>(prepared);
    EXPECT_EQ(next->dropped, std::vector<std::string>{"m1/project-context.md"}) << static_cast<int>(prepared);
  }
}

// Concurrent edits of one mind, then a version that dominates both.
TEST(SyncMerge, ConcurrentEditsConflictThenDominatingVersionPrunes) {
  Node a, b;
  const std::string br = "a-vantu";
  a.write_agent("vantu", versioned("A:2", "two"));
  ASSERT_TRUE(pull(a, b, br).value().adopted);
  const auto b_file = b.dir / "store/agents/vantu/live-context.md";

  // Each side keeps its file and gets one artifact of the other's version.
  const std::string a_bytes = versioned("A:3", "three from a");
  const std::string b_bytes = versioned("A:2,B:1", "two plus b");
  a.write_agent("vantu", a_bytes);
  b.write_agent("vantu", b_bytes);
  const auto a_tip = a.tip(br).value();
  auto on_b = pull(a, b, br);
  ASSERT_TRUE(on_b) << on_b.error().message;
  EXPECT_EQ(on_b->conflicted, std::vector<std::string>{"live-context.md"});
  EXPECT_TRUE(on_b->accepted.empty() && on_b->dropped.empty());
  ASSERT_TRUE(on_b->merge_commit);
  EXPECT_EQ(git(b.store.branch_store().repo(), {"log", "-1", "--format=%s|%P", *on_b->merge_commit}),
            "sync merge a-vantu <- " + a_tip.substr(0, 8) + "|" +
                git(b.store.branch_store().repo(), {"rev-parse", *on_b->merge_commit + "^1"}) + " " + a_tip);
  EXPECT_EQ(read_file(b_file), b_bytes);
  const auto b_wt = b_file.parent_path();
  EXPECT_EQ(b.artifacts(b_wt),
            std::vector<std::string>{contextstore::artifact_name("live-context.md", a_bytes)});
  EXPECT_EQ(read_file(b_wt / ".conflicts" / contextstore::artifact_name("live-context.md", a_bytes)),
            a_bytes);

  // A gets B's version as an artifact; B's artifact of A's own version is already covered there.
  auto on_a = pull(b, a, br);
  ASSERT_TRUE(on_a) << on_a.error().message;
  EXPECT_EQ(on_a->conflicted, std::vector<std::string>{"live-context.md"});
  EXPECT_EQ(on_a->dropped, std::vector<std::string>{".conflicts/" +
                                                    contextstore::artifact_name("live-context.md", a_bytes)});
  const auto a_wt = a.dir / "store/agents/vantu";
  EXPECT_EQ(a.artifacts(a_wt),
            std::vector<std::string>{contextstore::artifact_name("live-context.md", b_bytes)});
  EXPECT_EQ(read_file(a_wt / "live-context.md"), a_bytes);

  // A writes a version ahead of both. B takes it and prunes its artifact, which that version dominates;
  // A's artifact of B's version is covered by B's file.
  const std::string merged = versioned("A:4,B:1", "merged");
  a.write_agent("vantu", merged);
  auto pruned = pull(a, b, br);
  ASSERT_TRUE(pruned) << pruned.error().message;
  EXPECT_EQ(pruned->accepted, std::vector<std::string>{"live-context.md"});
  EXPECT_EQ(pruned->dropped, std::vector<std::string>{
                                 ".conflicts/" + contextstore::artifact_name("live-context.md", b_bytes)});
  EXPECT_TRUE(pruned->merge_commit);
  EXPECT_EQ(read_file(b_file), merged);
  EXPECT_EQ(b.artifacts(b_wt), std::vector<std::string>{});
  EXPECT_EQ(git(b_wt, {"status", "--porcelain"}), "");

  // Back on A: a fast-forward to B's merge, which no longer holds A's artifact either.
  auto settled = pull(b, a, br);
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_EQ(*settled, report(br));
  EXPECT_EQ(a.tip(br), b.tip(br));
  EXPECT_EQ(a.artifacts(a_wt), std::vector<std::string>{});
  EXPECT_EQ(read_file(a_wt / "live-context.md"), merged);
}

// One merge of a project branch that meets every per-file rule.
TEST(SyncMerge, PerFileDecisionsAndArtifacts) {
  Node a, b;
  const std::string br = "p-kiv";
  auto member = [](Node& n, const std::string& m) { return n.store.project_context_path("kiv", m).value(); };
  auto commit = [](Node& n) { ASSERT_TRUE(n.store.commit_project("kiv", "proj")); };
  for (const char* m : {"m1", "m2", "m3", "m4", "m6", "m7"}) write_file(member(a, m), versioned("A:1", m));
  commit(a);
  ASSERT_TRUE(pull(a, b, br).value().adopted);

  const std::map<std::string, std::pair<std::string, std::string>> edits = {
      // member: (A's new bytes, B's new bytes); empty means unchanged
      {"m1", {"", versioned("A:1,B:1", "b ahead")}},
      {"m2", {versioned("A:5", "x"), versioned("A:5", "y")}},
      {"m3", {"plain a", versioned("B:1", "b")}},
      {"m4", {"plain a", "plain b"}},
      {"m5", {versioned("A:1", "new on a"), ""}},
      {"m6", {versioned("A:9", "same"), versioned("A:9", "same")}},
      {"m7", {versioned("A:2", "a ahead"), ""}},
  };
  for (const auto& [m, e] : edits) {
    if (!e.first.empty()) write_file(member(a, m), e.first);
    if (!e.second.empty()) write_file(member(b, m), e.second);
  }
  // An artifact made on A for a file B does not have yet travels as it is.
  const auto a_wt = a.dir / "store/projects/kiv";
  ASSERT_TRUE(a.store.record_conflict(a_wt, "m5/project-context.md", versioned("C:1", "other")));
  commit(a);
  // B's own artifacts of m7: one the accepted version dominates, one concurrent with it.
  const auto b_wt = b.dir / "store/projects/kiv";
  ASSERT_TRUE(b.store.record_conflict(b_wt, "m7/project-context.md", versioned("A:1", "old")));
  ASSERT_TRUE(b.store.record_conflict(b_wt, "m7/project-context.md", versioned("C:1", "side")));
  commit(b);

  auto r = pull(a, b, br);
  ASSERT_TRUE(r) << r.error().message;
  const std::string travelled =
      ".conflicts/" + contextstore::artifact_name("m5/project-context.md", versioned("C:1", "other"));
  EXPECT_EQ(r->accepted,
            (std::vector<std::string>{travelled, "m5/project-context.md", "m7/project-context.md"}));
  EXPECT_EQ(r->dropped, (std::vector<std::string>{"m1/project-context.md", "m3/project-context.md"}));
  EXPECT_EQ(r->conflicted, (std::vector<std::string>{"m2/project-context.md", "m4/project-context.md"}));
  EXPECT_TRUE(r->merge_commit);
  EXPECT_FALSE(r->adopted);
  EXPECT_TRUE(r->skipped.empty());

  EXPECT_EQ(read_file(b_wt / "m1/project-context.md"), versioned("A:1,B:1", "b ahead"));
  EXPECT_EQ(read_file(b_wt / "m2/project-context.md"), versioned("A:5", "y"));
  EXPECT_EQ(read_file(b_wt / "m5/project-context.md"), versioned("A:1", "new on a"));
  EXPECT_EQ(read_file(b_wt / "m7/project-context.md"), versioned("A:2", "a ahead"));
  EXPECT_EQ(b.artifacts(b_wt),
            (std::vector<std::string>{
                contextstore::artifact_name("m2/project-context.md", versioned("A:5", "x")),
                contextstore::artifact_name("m4/project-context.md", "plain a"),
                travelled.substr(11),
                contextstore::artifact_name("m7/project-context.md", versioned("C:1", "side")),
            }));
  EXPECT_EQ(git(b_wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(pull(a, b, br).value(), report(br));  // the fetched commit is now in B's history
}

// Builds a tree object from (mode, path, content) entries without git's path checks.
std::string make_tree(const fs::path& repo,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::map<std::string, std::vector<std::tuple<std::string, std::string, std::string>>> subdirs;
  std::string listing;
  for (const auto& [mode, path, content] : entries) {
    auto slash = path.find('/');
    if (slash != std::string::npos) {
      subdirs[path.substr(0, slash)].emplace_back(mode, path.substr(slash + 1), content);
      continue;
    }
    listing += mode + " blob " + git(repo, {"hash-object", "-w", "--stdin"}, content) + "\t" + path + "\n";
  }
  for (const auto& [name, sub] : subdirs)
    listing += "040000 tree " + make_tree(repo, sub) + "\t" + name + "\n";
  return git(repo, {"mktree"}, listing);
}

std::string make_commit(const fs::path& repo, const std::string& tree, const std::string& parent) {
  std::vector<std::string> args = {"commit-tree", tree, "-m", "crafted"};
  if (!parent.empty()) args.insert(args.end(), {"-p", parent});
  return git(repo, args);
}

// git fsck exits non-zero on a broken or missing object; warnings about odd names are not failures.
void expect_fsck_clean(const fs::path& repo) {
  auto out = gitrun::run_git({"-C", repo.string(), "fsck", "--full"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stderr.find("error"), std::string::npos) << out->stderr;
}

// Makes crafted branches in one node's repository and carries them to another as a bundle.
struct Crafted {
  Node a, b;
  TempDir outside;
  fs::path repo = a.store.branch_store().repo();
  fs::path bundle = b.dir / "crafted.bundle";

  std::map<std::string, std::string> import(const std::vector<std::string>& branches) {
    std::vector<branchstore::BundleItem> items;
    for (const auto& br : branches) items.push_back({br, std::nullopt});
    fs::remove(bundle);
    EXPECT_EQ(a.store.branch_store().bundle_create(bundle, items).value(), branches);
    return b.store.branch_store().import_bundle(bundle).value();
  }
  tl::expected<ApplyReport, IoError> send(const std::string& branch, const std::string& commit) {
    git(repo, {"branch", "-f", branch, commit});
    return apply_branch(b.store, branch, import({branch}).at(branch));
  }
};

// What a hostile serving node can send: the store's files stay where they are, nothing outside changes.
TEST(SyncMerge, CraftedBundlesAreContained) {
  Crafted c;
  const auto& repo = c.repo;
  const auto& outside = c.outside;
  const std::string live = versioned("A:1", "one");
  const std::string good = make_tree(repo, {{"100644", "live-context.md", live}});

  // A branch name that would put the worktree at an absolute path.
  const std::string abs_branch = "a-" + (outside / "wt").string();
  git(repo, {"branch", abs_branch, make_commit(repo, good, "")});
  auto r = apply_branch(c.b.store, abs_branch, git(repo, {"rev-parse", abs_branch}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(outside / "wt"));
  EXPECT_FALSE(fs::exists(c.b.dir / "store/agents"));

  // First contact: any unsafe entry refuses the whole branch before the branch or its worktree exist.
  // Links would lead the node's own later writes outside the store; a ".conflicts" that is no plain
  // directory of artifacts would make every later conflict of the branch fail.
  const std::string gitlink = "gitdir: " + (outside / "evil").string() + "\n";
  const std::vector<std::pair<std::tuple<std::string, std::string, std::string>, std::string>> unsafe = {
      {{"100644", ".git", gitlink}, ".git"},
      {{"120000", "bob", outside.path().string()}, "bob"},
      {{"120000", "notes.md", (outside / "notes.md").string()}, "notes.md"},
      {{"100644", ".conflicts", "x"}, ".conflicts"},
      {{"120000", ".conflicts", outside.path().string()}, ".conflicts"},
      {{"100644", ".conflicts/deep/x.md", "x"}, ".conflicts/deep/x.md"},
      {{"100644", "./x.md", "x"}, "./x.md"},
  };
  for (std::size_t i = 0; i < unsafe.size(); ++i) {
    const auto& [entry, path] = unsafe[i];
    const std::string br = "a-first" + std::to_string(i);
    auto refused =
        c.send(br, make_commit(repo, make_tree(repo, {{"100644", "live-context.md", live}, entry}), ""));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(refused.error().message, "fetched branch " + br + " holds an unsafe path \"" + path + "\"");
    EXPECT_FALSE(c.b.store.branch_store().has_branch(br).value());
    EXPECT_FALSE(fs::exists(c.b.dir / "store/agents" / br.substr(2)));
  }

  // Over a shared history: unsafe entries are skipped and reported, the rest merges, and no
  // fast-forward brings them in through git's checkout.
  const std::string other = versioned("A:1", "other");
  const std::string base = make_commit(
      repo, make_tree(repo, {{"100644", "live-context.md", live}, {"100644", "other.md", other}}), "");
  ASSERT_TRUE(c.send("a-shared", base).value().adopted);
  const auto wt = c.b.dir / "store/agents/shared";
  // A linked directory left in a worktree (by hand, or by an older store) cannot carry a write out.
  fs::create_directory_symlink(outside.path(), wt / "d");
  const std::string dot_git_before = read_file(wt / ".git");
  const std::string mine = versioned("A:1,B:1", "other on b");
  write_file(wt / "other.md", mine);
  ASSERT_TRUE(c.b.store.commit_agent("shared", "write").value());

  const std::string newer = versioned("A:2", "two");
  const std::string theirs = versioned("A:2", "other on a");
  const std::string hostile = make_tree(repo, {{"100644", "live-context.md", newer},
                                               {"100644", "other.md", theirs},
                                               {"100644", ".git", gitlink},
                                               {"100644", ".GIT/config", "[core]\n"},
                                               {"100644", "sub/.Git/HEAD", "x"},
                                               {"100644", "d/planted", "x"},
                                               {"120000", "bob", outside.path().string()},
                                               {"120000", "notes.md", (outside / "notes.md").string()},
                                               {"100644", ".conflicts", "x"}});
  auto merged = c.send("a-shared", make_commit(repo, hostile, base));
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->accepted, std::vector<std::string>{"live-context.md"});
  EXPECT_EQ(merged->conflicted, std::vector<std::string>{"other.md"});  // the artifact directory works
  EXPECT_EQ(merged->skipped, (std::vector<std::string>{".GIT/config", ".conflicts", ".git", "bob",
                                                       "d/planted", "notes.md", "sub/.Git/HEAD"}));
  EXPECT_TRUE(merged->merge_commit);
  EXPECT_EQ(read_file(wt / "live-context.md"), newer);
  EXPECT_EQ(read_file(wt / "other.md"), mine);
  EXPECT_EQ(read_file(wt / ".conflicts" / contextstore::artifact_name("other.md", theirs)), theirs);
  EXPECT_EQ(read_file(wt / ".git"), dot_git_before);
  for (const char* gone : {".GIT", "sub", "bob", "notes.md"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(wt / gone))) << gone;
  EXPECT_TRUE(fs::is_empty(outside.path()));  // nothing planted outside
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");

  // The node's own next write lands in the worktree and is committed.
  const auto file = c.b.store.agent_context_path("shared");
  ASSERT_TRUE(file) << file.error().message;
  write_file(*file, versioned("A:2,B:1", "three"));
  ASSERT_TRUE(c.b.store.commit_agent("shared", "write").value());
  expect_fsck_clean(c.b.store.branch_store().repo());
}

// A tree that names one subtree many times, level after level, stands for more paths than any store
// holds: the pull is refused before anything is listed in full, whether the cat-file walk counts it or,
// deeper than the walk goes, git's own listing is cut off; on first contact and over a shared history.
TEST(SyncMerge, TreeBombsAreRefused) {
  Crafted c;
  const auto& repo = c.repo;
  const std::string live = versioned("A:1", "one");
  // `names` subtrees a level, `levels` deep, over a tree of one file.
  const auto bomb = [&](int names, int levels) {
    std::string tree = make_tree(repo, {{"100644", "x.md", "x"}});
    for (int level = 0; level < levels; ++level) {
      std::string listing;
      for (int i = 0; i < names; ++i) listing += "040000 tree " + tree + "\td" + std::to_string(i) + "\n";
      tree = git(repo, {"mktree"}, listing);
    }
    return tree;
  };
  const std::string base = make_commit(repo, make_tree(repo, {{"100644", "live-context.md", live}}), "");
  ASSERT_TRUE(c.send("a-shared", base).value().adopted);
  const auto wt = c.b.dir / "store/agents/shared";
  const struct {
    const char* name;
    std::string tree;
    std::string error;
  } cases[] = {
      // 16^5 paths, five distinct trees of 16 entries each.
      {"wide", bomb(16, 5), "tree lists more than 100000 entries"},
      // 2^70 paths: too deep for the walk, so git lists it, and is stopped.
      {"deep", bomb(2, blobbatch::MAX_TREE_DEPTH + 6), "git \"-C\" wrote more than 64000000 bytes"},
  };
  for (const auto& k : cases) {
    const std::string first = std::string("a-first-") + k.name;
    auto refused = c.send(first, make_commit(repo, k.tree, ""));
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData) << k.name;
    EXPECT_EQ(refused.error().message, k.error) << k.name;
    EXPECT_FALSE(c.b.store.branch_store().has_branch(first).value()) << k.name;

    const std::string tree =
        git(repo, {"mktree"},
            "040000 tree " + k.tree + "\tbomb\n100644 blob " +
                git(repo, {"hash-object", "-w", "--stdin"}, live) + "\tlive-context.md\n");
    auto again = c.send("a-shared", make_commit(repo, tree, base));
    ASSERT_FALSE(again) << k.name;
    EXPECT_EQ(again.error().message, k.error) << k.name;
    EXPECT_EQ(c.b.tip("a-shared"), base) << k.name;
    EXPECT_FALSE(fs::exists(wt / "bomb")) << k.name;
  }
}

// The store keeps file bytes exactly as written, whatever ".gitattributes" a fetched branch holds.
TEST(SyncMerge, FetchedAttributesChangeNoBytes) {
  Crafted c;
  const std::string live = "a\nb $Id$\n";
  const std::string written = "\xc3\xbc\n";
  const std::vector<std::string> attributes = {"*.md working-tree-encoding=UTF-16LE\n", "* text eol=crlf\n",
                                               "* ident\n"};
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const std::string mind = "attr" + std::to_string(i);
    const std::string tree =
        make_tree(c.repo, {{"100644", ".gitattributes", attributes[i]}, {"100644", "live-context.md", live}});
    ASSERT_TRUE(c.send("a-" + mind, make_commit(c.repo, tree, "")).value().adopted) << attributes[i];
    const auto file = c.b.agent(mind);
    EXPECT_EQ(read_file(file), live) << attributes[i];
    write_file(file, written);
    auto commit = c.b.store.commit_agent(mind, "write");
    ASSERT_TRUE(commit && *commit) << attributes[i];
    EXPECT_EQ(c.b.store.branch_store().show_file(**commit, "live-context.md").value(), written)
        << attributes[i];
  }
  expect_fsck_clean(c.b.store.branch_store().repo());
}

// Every git run of the test process is logged by a wrapper found first on PATH.
class GitLog {
 public:
  GitLog() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::string real;
    std::string_view rest = old_path_;
    while (real.empty() && !rest.empty()) {
      auto colon = rest.find(':');
      fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    write_file(dir_ / "git",
               "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "log").string() + "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~GitLog() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Runs whose arguments hold `word` as a whole argument.
  std::size_t count(const std::string& word) const {
    std::size_t n = 0;
    const std::string log = read_file(dir_ / "log");
    std::string_view rest = log;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string line = " " + std::string(rest.substr(0, nl)) + " ";
      if (line.find(" " + word + " ") != std::string::npos) ++n;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return n;
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

// The per-file merge reads every fetched version in one git run, however many files there are.
TEST(SyncMerge, PerFileMergeReadsFetchedVersionsInOneRun) {
  Node a, b;
  const std::string br = "p-many";
  constexpr int kMembers = 12;
  auto member = [](Node& n, int i) {
    return n.store.project_context_path("many", "m" + std::to_string(i)).value();
  };
  for (int i = 0; i < kMembers; ++i) write_file(member(a, i), versioned("A:1", std::to_string(i)));
  ASSERT_TRUE(a.store.commit_project("many", "proj").value());
  ASSERT_TRUE(pull(a, b, br).value().adopted);
  // Both sides move on, so no fast-forward: B adds a file of its own, A changes every file.
  write_file(member(b, kMembers), versioned("B:1", "b"));
  ASSERT_TRUE(b.store.commit_project("many", "proj").value());
  std::vector<std::string> changed;
  for (int i = 0; i < kMembers; ++i) {
    write_file(member(a, i), versioned("A:2", std::to_string(i) + std::string(1, '\0') + "\xff"));
    changed.push_back("m" + std::to_string(i) + "/project-context.md");
  }
  ASSERT_TRUE(a.store.commit_project("many", "proj").value());
  std::sort(changed.begin(), changed.end());

  GitLog log;
  auto r = pull(a, b, br);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->accepted, changed);
  EXPECT_TRUE(r->merge_commit);
  EXPECT_EQ(log.count("show"), 0u);
  EXPECT_EQ(log.count("ls-tree"), 0u);
  EXPECT_EQ(log.count("cat-file"), 1u);
  for (int i = 0; i < kMembers; ++i)
    EXPECT_EQ(read_file(member(b, i)), versioned("A:2", std::to_string(i) + std::string(1, '\0') + "\xff"));
  EXPECT_EQ(git(b.dir / "store/projects/many", {"status", "--porcelain"}), "");
  expect_fsck_clean(b.store.branch_store().repo());
}

}  // namespace
}  // namespace kiv::syncmerge
