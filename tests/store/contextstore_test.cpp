/*
 * Exercises a store that keeps context files in git worktrees under one root, using real
 * directories and real git runs. Most tests follow the same path: open a store in a temporary
 * directory, ask for a context path, which prepares the worktree, write the file with plain calls,
 * then commit and look at the branch, log or files that result. The path must be asked for before
 * the commit, since a commit without a worktree fails. Later tests cover conflict artifacts, kept
 * in a .conflicts directory inside a worktree, and the refusal of symbolic links that lead outside
 * the store.
 */
#include "store/contextstore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/gitrun.hpp"
#include "support/tempdir.hpp"

namespace kiv::contextstore {
namespace {

namespace fs = std::filesystem;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

// Gives commit subjects newest first, one per line, so expected texts read backwards in time. A
// failed git run is recorded as a test failure and yields an empty string, so the caller carries
// on.
std::string log_subjects(const fs::path& worktree) {
  auto out = gitrun::run_git({"log", "--format=%s"}, worktree, std::nullopt);
  EXPECT_TRUE(out) << out.error().message;
  return out ? out->stdout_text() : std::string();
}

// Keeps the order of the input, so the sort order of a listing can still be checked on the result.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(ContextStore, OpenCreatesOnlyTheSeedRepository) {
  TempDir dir;
  const auto root = dir / "store";
  auto store = ContextStore::open(root).value();
  EXPECT_EQ(store.root(), root);
  EXPECT_EQ(store.branch_store().repo(), root / ".seed.git");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{".seed.git"});
  // Opening again on an existing root must succeed, even while the first store object is alive.
  EXPECT_TRUE(ContextStore::open(root));
}

TEST(ContextStore, NamesFollowTheEndpointRule) {
  TempDir dir;
  auto store = ContextStore::open(dir / "s").value();
  // One character over the limit of 64.
  const std::string long_name(65, 'a');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "endpoint id must not be empty"},
      {long_name, "endpoint id too long (65 chars; max 64)"},
      {"../x",
       "endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"},
      {"ab/c",
       "endpoint id has a disallowed character '/' at position 2 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)"},
  };
  for (const auto& [name, text] : refused) {
    auto check = ContextStore::check_name(name);
    ASSERT_FALSE(check) << name;
    EXPECT_EQ(check.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(check.error().message, text);
    // The same name goes through each entry point: paths must fail with the same text as
    // check_name, and a project path must check both the project and the member part.
    auto agent = store.agent_context_path(name);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message, text);
    EXPECT_FALSE(store.project_context_path("proj", name));
    EXPECT_FALSE(store.project_context_path(name, "member"));
    EXPECT_FALSE(store.commit_agent(name, "write"));
  }
  // Refused names must be caught before any directory is made, so neither tree exists after the
  // whole loop.
  EXPECT_FALSE(fs::exists(dir / "s/agents"));
  EXPECT_FALSE(fs::exists(dir / "s/projects"));
  EXPECT_TRUE(ContextStore::check_name("Vantu_ひらがな-カタカナ漢字9"));
}

TEST(ContextStore, AgentAndProjectFilesCommit) {
  TempDir dir;
  const auto root = dir / "s";
  auto store = ContextStore::open(root).value();
  auto file = store.agent_context_path("みんど");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, root / "agents/みんど/live-context.md");
  // Asking for the path creates the worktree and its branch but not the file; writing that is the
  // caller's job.
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_EQ(store.branch_store().has_branch("a-みんど").value(), true);
  // A second request finds the existing worktree and returns the same path.
  EXPECT_EQ(store.agent_context_path("みんど").value(), *file);
  write_file(*file, "hello");
  auto c1 = store.commit_agent("みんど", "write").value();
  ASSERT_TRUE(c1);
  EXPECT_EQ(store.branch_store().tip("a-みんど").value(), c1);
  write_file(*file, "hello");
  // Rewriting identical bytes leaves nothing to commit. That is a success holding nullopt, not an
  // error, so callers must check both layers of the result.
  EXPECT_EQ(store.commit_agent("みんど", "write").value(), std::nullopt);

  auto m1 = store.project_context_path("kiv", "漢字");
  auto m2 = store.project_context_path("kiv", "vantu");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, root / "projects/kiv/漢字/project-context.md");
  EXPECT_TRUE(fs::is_directory(root / "projects/kiv/vantu"));
  write_file(*m1, "a");
  write_file(*m2, "b");
  // The members of a project share one worktree and the branch p-kiv, so a single commit takes in
  // both files.
  auto p = store.commit_project("kiv", "proj").value();
  ASSERT_TRUE(p);
  // The listing is in byte order: 'v' is 0x76, while the UTF-8 form of 漢 starts with 0xE6.
  EXPECT_EQ(store.branch_store().list_files(*p).value(),
            (std::vector<std::string>{"vantu/project-context.md", "漢字/project-context.md"}));
  EXPECT_EQ(log_subjects(root / "projects/kiv"), "proj\nseed p-kiv");

  // No worktree was ever made for this mind: git cannot start there.
  auto never = store.commit_agent("ghost", "write");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, IoErrorKind::NotFound);
}

// A directory whose name is not UTF-8 is still the same directory to git: the store works in it and
// makes nothing beside it.
TEST(ContextStore, AStoreUnderANameThatIsNotUtf8Works) {
  TempDir dir;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so any conversion to text along the way
  // would change the name.
  const auto root = dir / "\xff\xfe-store";
  auto store = ContextStore::open(root).value();
  auto file = store.agent_context_path("vantu");
  ASSERT_TRUE(file) << file.error().message;
  write_file(*file, "hello");
  auto c1 = store.commit_agent("vantu", "write");
  ASSERT_TRUE(c1) << c1.error().message;
  ASSERT_TRUE(*c1);
  EXPECT_EQ(store.branch_store().tip("a-vantu").value(), *c1);
  // The first star opens the expected, the second the optional commit id inside it.
  EXPECT_EQ(store.branch_store().show_file(**c1, "live-context.md").value(), "hello");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename().native());
  // A lossy conversion of the root's name would show up here as a second directory.
  EXPECT_EQ(entries, std::vector<std::string>{"\xff\xfe-store"});
}

TEST(ContextStore, ConflictArtifactsRecordListAndClear) {
  TempDir dir;
  auto store = ContextStore::open(dir / "s").value();
  auto file = store.agent_context_path("vantu").value();
  const auto wt = file.parent_path();
  write_file(file, "mine");
  ASSERT_TRUE(store.commit_agent("vantu", "write"));

  // With no conflict recorded yet, listing gives an empty result and clearing counts 0; neither is
  // an error.
  EXPECT_EQ(store.conflict_versions(wt, std::nullopt), std::vector<fs::path>{});
  EXPECT_EQ(store.clear_conflicts(wt, "live-context.md").value(), 0u);

  // SHA-256("abc") begins ba7816bf, SHA-256("") e3b0c442.
  EXPECT_EQ(artifact_name("vantu/project-context.md", "abc"), "vantu_project-context.md.ba7816bf.md");
  // Both kinds of slash become underscores, which keeps the artifact directly inside .conflicts,
  // then come eight hex digits of the content's hash and .md.
  EXPECT_EQ(artifact_name("a\\b/c.md", ""), "a_b_c.md.e3b0c442.md");

  auto a1 = store.record_conflict(wt, "live-context.md", "abc");
  ASSERT_TRUE(a1) << a1.error().message;
  EXPECT_EQ(*a1, wt / ".conflicts/live-context.md.ba7816bf.md");
  EXPECT_EQ(read_file(*a1), "abc");
  // Recording the same version again succeeds but adds no commit: the log checked below has just
  // one line for ba7816bf.
  ASSERT_TRUE(store.record_conflict(wt, "live-context.md", "abc"));
  // The artifact holds the version as text: invalid bytes are replaced, the name is from the raw bytes.
  auto a2 = store.record_conflict(wt, "live-context.md", "x\xff");
  ASSERT_TRUE(a2);
  EXPECT_EQ(read_file(*a2), "x\uFFFD");
  ASSERT_TRUE(store.record_conflict(wt, "a.md", "1"));
  ASSERT_TRUE(store.record_conflict(wt, "a.md.x", "2"));
  // The substr(1) calls drop the leading dot of the computed name, because the literal before each
  // one already ends in a dot.
  EXPECT_EQ(log_subjects(wt),
            "conflict: a.md.x (a.md.x." + artifact_name("", "2").substr(1) +
                ")\n"
                "conflict: a.md (a.md." +
                artifact_name("", "1").substr(1) +
                ")\n"
                "conflict: live-context.md (" +
                a2->filename().string() +
                ")\n"
                "conflict: live-context.md (live-context.md.ba7816bf.md)\nwrite\nseed a-vantu");

  const auto live = names(store.conflict_versions(wt, "live-context.md"));
  ASSERT_EQ(live.size(), 2u);
  // Versions of one file come back sorted by name, which means by hash and not by time of
  // recording.
  EXPECT_LT(live[0], live[1]);
  // A plain prefix test: a.md also takes the artifacts of a.md.x.
  EXPECT_EQ(store.conflict_versions(wt, "a.md").size(), 2u);
  EXPECT_EQ(store.conflict_versions(wt, "a.md.x").size(), 1u);
  // With nullopt the filter is off: two versions of live-context.md plus one each for a.md and
  // a.md.x make 4.
  EXPECT_EQ(store.conflict_versions(wt, std::nullopt).size(), 4u);

  EXPECT_EQ(store.clear_conflicts(wt, "live-context.md").value(), 2u);
  // Clearing is itself committed. The 35 characters are the whole newest subject, 34, and its line
  // break.
  EXPECT_EQ(log_subjects(wt).substr(0, 35), "conflict resolved: live-context.md\n");
  EXPECT_EQ(store.conflict_versions(wt, "live-context.md"), std::vector<fs::path>{});
  EXPECT_EQ(store.conflict_versions(wt, std::nullopt).size(), 2u);
  EXPECT_EQ(store.branch_store().list_files("a-vantu").value().size(), 3u);  // two artifacts, the file
}

TEST(ContextStore, LinkedConflictDirectoryIsRefused) {
  TempDir dir;
  TempDir outside;
  auto store = ContextStore::open(dir / "s").value();
  auto file = store.agent_context_path("vantu").value();
  const auto wt = file.parent_path();
  // The planted name has the form of an artifact of live-context.md, so following the link would
  // list it and clear_conflicts would delete it.
  write_file(outside / "live-context.md.00000000.md", "x");
  fs::create_directory_symlink(outside.path(), wt / ".conflicts");

  auto r = store.record_conflict(wt, "live-context.md", "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  // Recording through the link is an error, but listing and clearing treat the linked directory as
  // if it held nothing.
  EXPECT_EQ(store.conflict_versions(wt, std::nullopt), std::vector<fs::path>{});
  EXPECT_EQ(store.clear_conflicts(wt, "live-context.md").value(), 0u);
  EXPECT_TRUE(fs::exists(outside / "live-context.md.00000000.md"));
  EXPECT_FALSE(fs::exists(outside / "live-context.md.ba7816bf.md"));
}

// A context file is written with plain file calls by the caller: a link on the way would carry the write
// out of the store, where it is never committed.
TEST(ContextStore, ContextPathsRefuseLinks) {
  TempDir dir;
  TempDir outside;
  auto store = ContextStore::open(dir / "s").value();
  const auto live = store.agent_context_path("vantu").value();
  const auto member = store.project_context_path("kiv", "bob").value();
  // The member directory was made by the call above and must go before a link can take its place.
  // The live file was never written, so its path is already free.
  fs::remove_all(member.parent_path());
  const std::vector<std::pair<fs::path, bool>> links = {
      {live, false},                 // the live file links to a file elsewhere
      {member.parent_path(), true},  // the member directory links to a directory elsewhere
  };
  for (const auto& [link, is_dir] : links) {
    if (is_dir) {
      fs::create_directory_symlink(outside.path(), link);
    } else {
      // The target does not exist, so a check that follows the link would see no file and miss it.
      // The link itself has to be examined.
      fs::create_symlink(outside / "target.md", link);
    }
  }
  auto a = store.agent_context_path("vantu");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(a.error().message, "link on the way to a context file: " + live.string());
  auto p = store.project_context_path("kiv", "bob");
  ASSERT_FALSE(p);
  // The message names the component that is a link, here the directory, not the context file below
  // it.
  EXPECT_EQ(p.error().message, "link on the way to a context file: " + member.parent_path().string());

  // The file itself as a link inside a real member directory.
  fs::create_directories(dir / "s/projects/kiv/ann");
  fs::create_symlink(outside / "target.md", dir / "s/projects/kiv/ann/project-context.md");
  auto f = store.project_context_path("kiv", "ann");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message,
            "link on the way to a context file: " + (dir / "s/projects/kiv/ann/project-context.md").string());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A link in one member's place does not block other members of the same project.
  EXPECT_TRUE(store.project_context_path("kiv", "carol"));
}

}  // namespace
}  // namespace kiv::contextstore
