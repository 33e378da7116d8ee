/*
 * Checks how a command template becomes a command that can be started. The text is cut into words
 * first, then the {key} parts of each word are replaced from a map, and build_role_command joins
 * this with the role's directory, its environment settings and the lookup of the program. The
 * tests follow that path upwards, from the two text functions to AdapterRuntime. ResolveProgram
 * creates real files in a temporary directory, because the lookup depends on what exists there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/template.hpp"
#include "support/tempdir.hpp"

namespace kiv::runtime {
namespace {

using Words = std::vector<std::string>;

// A double quote switches word breaking off or on and is itself dropped wherever it stands, so x"y
// z"w is the one word xy zw. An empty pair still makes a word, and a quote left open runs to the
// end of the text.
TEST(SplitCommandWords, Cases) {
  struct Case {
    const char* tmpl;
    Words words;
  };
  const Case cases[] = {
      {"cmd /C echo MERGED: kept-from-A kept-from-B",
       {"cmd", "/C", "echo", "MERGED:", "kept-from-A", "kept-from-B"}},
      {"", {}},
      {" \t \n ", {}},
      {"  a   b\t\tc  ", {"a", "b", "c"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"sh -c \"echo hi there\"", {"sh", "-c", "echo hi there"}},
      {"x\"y z\"w", {"xy zw"}},
      {"a \"b  c", {"a", "b  c"}},
      {"a\\\"b c", {"a\\b c"}},  // a backslash escapes nothing
      {"'a b'", {"'a", "b'"}},   // single quotes are ordinary
      {"a\u3000b\u00A0c\u0085d\u2028e", {"a", "b", "c", "d", "e"}},
      {"\"a\u3000b\"", {"a\u3000b"}},
      {"caf\u00E9 \u200Bz", {"caf\u00E9", "\u200Bz"}},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.tmpl), c.words) << c.tmpl;
}

TEST(ExpandTemplate, Cases) {
  const SubstitutionMap keys = {{"a", "1"},    {"b", "{a}"},  {"", "E"},
                                {" sp ", "S"}, {"x{y", "XY"}, {"blank", ""}};
  struct Case {
    const char* tmpl;
    const char* expanded;  // nullptr: fails
    // Expected key() of the error. When no closing brace follows, this is the rest of the text cut
    // to 16 characters: the 26-letter case stops at p, and the 20 accented letters are cut after
    // 16 characters, not 16 bytes.
    const char* key;
  };
  const Case cases[] = {
      {"plain", "plain", nullptr},
      {"{a}-{a}", "1-1", nullptr},
      {"x}y{a}", "x}y1", nullptr},  // a lone closing brace is literal
      {"{b}", "{a}", nullptr},      // values are never rescanned
      {"{}", "E", nullptr},         // the empty key
      {"{ sp }", "S", nullptr},     // keys are not trimmed
      {"{x{y}", "XY", nullptr},     // a key may hold "{"
      {"[{blank}]", "[]", nullptr},
      {"{missing} {a}", nullptr, "missing"},
      {"{A}", nullptr, "A"},  // case-sensitive
      {"pre {abcdefghijklmnopqrstuvwxyz", nullptr, "abcdefghijklmnop"},
      {"{\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
       "\u00E9\u00E9\u00E9\u00E9",
       nullptr,
       "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
      {"{a} {short", nullptr, "short"},
  };
  for (const auto& c : cases) {
    auto r = expand_template(c.tmpl, keys);
    if (c.expanded) {
      ASSERT_TRUE(r.has_value()) << c.tmpl << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.expanded) << c.tmpl;
    } else {
      ASSERT_FALSE(r.has_value()) << c.tmpl;
      EXPECT_EQ(r.error().kind(), RuntimeError::Kind::MissingKey);
      EXPECT_EQ(r.error().key(), c.key) << c.tmpl;
      EXPECT_EQ(r.error().command(), c.tmpl);
    }
  }
}

// Because words are cut first, the spaces and quotes in the value of v stay inside one word, and
// the empty value of e still leaves a word. In the other order {v} alone would fall apart into x,
// y and z.
TEST(ExpandCommandWords, SplitsBeforeExpanding) {
  const SubstitutionMap keys = {{"v", "x \"y\" z"}, {"e", ""}};
  auto r = expand_command_words("run {v} \"[{v}]\" {e}", keys);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Words{"run", "x \"y\" z", "[x \"y\" z]", ""}));

  auto missing = expand_command_words("run {v} --flag={nope}", keys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key(), "nope");
  // The error quotes the full command, although the failure arises in its last word.
  EXPECT_EQ(missing.error().command(), "run {v} --flag={nope}");
  EXPECT_EQ(missing.error().to_string(),
            "no value for substitution key {nope} in command: run {v} --flag={nope}");
}

manifest::SessionRole role_running(std::string command) {
  manifest::SessionRole r;
  r.command = std::move(command);
  return r;
}

TEST(BuildRoleCommand, PreparesProgramArgumentsDirectoryAndEnvironment) {
  AdapterRuntime rt{manifest::Manifest{}};
  auto role = role_running("tool --in {file} \"two words\"");
  role.cwd = "{root}/work";
  // GUARD is both on the removal list and the guard to set; the result must carry it in both
  // places.
  role.env_remove = {"A", "GUARD"};
  role.recursion_guard_env = "GUARD";
  auto cmd = rt.build_role_command(role, {{"file", "f.txt"}, {"root", "/r"}});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
  EXPECT_EQ(cmd->program, "tool");
  EXPECT_EQ(cmd->args, (Words{"--in", "f.txt", "two words"}));
  EXPECT_EQ(cmd->cwd, "/r/work");
  EXPECT_EQ(cmd->env_remove, (Words{"A", "GUARD"}));
  EXPECT_EQ(cmd->env_set, "GUARD");
  EXPECT_TRUE(cmd->no_console);

  // A pair of quotes is one empty word, so this is not the EmptyCommand failure that a blank
  // template gives.
  auto bare = rt.build_role_command(role_running("\"\""), {});
  ASSERT_TRUE(bare.has_value());  // an empty program is left for the start to refuse
  EXPECT_EQ(bare->program, "");
  EXPECT_FALSE(bare->cwd.has_value());
}

TEST(BuildRoleCommand, Failures) {
  AdapterRuntime rt{manifest::Manifest{}};
  struct Case {
    const char* command;
    std::optional<std::string> cwd;
    RuntimeError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"", std::nullopt, RuntimeError::Kind::EmptyCommand, "command template produced an empty command"},
      {" \t ", std::nullopt, RuntimeError::Kind::EmptyCommand, "command template produced an empty command"},
      {"{nokey}", std::nullopt, RuntimeError::Kind::MissingKey,
       "no value for substitution key {nokey} in command: {nokey}"},
      {"tool", "{dir}/x", RuntimeError::Kind::MissingKey,
       "no value for substitution key {dir} in command: {dir}/x"},
      // The command is expanded first, so its key is the one named.
      {"tool {k}", "{dir}", RuntimeError::Kind::MissingKey,
       "no value for substitution key {k} in command: tool {k}"},
  };
  for (const auto& c : cases) {
    auto role = role_running(c.command);
    role.cwd = c.cwd;
    auto r = rt.build_role_command(role, {});
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(ResolveProgram, AgainstBaseDirectory) {
  test::TempDir base;
  // dot..exe and ext.bin.exe are the names a lookup would find if it added .exe to dot. and
  // ext.bin, so those two cases fail if the extension check is lost.
  for (const char* f : {"tool.exe", "plain", "dot..exe", "ext.bin.exe"}) test::write_file(base / f, "x");
  std::filesystem::create_directory(base / "dirprog");
  std::filesystem::create_directory(base / "sub");
  test::write_file(base / "sub" / "inner.exe", "x");
  // The result must name the link itself, not the file it points to.
  std::filesystem::create_symlink(base / "plain", base / "link");
  const std::string abs = (base / "plain").string();
  struct Case {
    std::string program;
    // When nothing fits, the program comes back as it was given, without the base directory.
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"tool", base / "tool.exe"},
      {"plain", base / "plain"},
      {"link", base / "link"},
      {"sub/inner", base / "sub/inner.exe"},
      {"dot.", "dot."},        // ends in a dot: has an extension, no ".exe" tried
      {"ext.bin", "ext.bin"},  // has an extension
      {"dirprog", "dirprog"},  // a directory is no program
      {"absent", "absent"},
      {abs, abs},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_program(c.program, base.path()), c.expected) << c.program;

  // With a base directory in the constructor, build_role_command goes through the same lookup.
  AdapterRuntime rt{manifest::Manifest{}, base.path()};
  auto cmd = rt.build_role_command(role_running("tool --x"), {});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, base / "tool.exe");
}

}  // namespace
}  // namespace kiv::runtime
