// Program resolution: name analysis, PATHEXT parsing, and the search over real temporary directories.
#include "term/winprog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace kiv::winprog {
namespace {

namespace fs = std::filesystem;

SearchInputs inputs(std::vector<std::string> dirs, std::optional<std::string> pathext = std::nullopt) {
  SearchInputs in;
  in.path_dirs = std::move(dirs);
  in.pathext = pathext_list(pathext);
  in.is_file = [](const std::string& p) { return fs::is_regular_file(p); };
  return in;
}

TEST(Winprog, NameAnalysis) {
  struct Case {
    std::string text, file;
    std::optional<std::string> dir, ext;
  };
  const Case cases[] = {
      {"tool", "tool", std::nullopt, std::nullopt},
      {"bin\\tool.EXE", "tool.EXE", "bin", "exe"},
      {"a/b\\Deploy.PS1", "Deploy.PS1", "a/b", "ps1"},
      {".profile", ".profile", std::nullopt, std::nullopt},
      {"tool.", "tool.", std::nullopt, ""},
      {"x.y/tool", "tool", "x.y", std::nullopt},
      {"/tool", "tool", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(program_file_name(c.text), c.file) << c.text;
    EXPECT_EQ(program_dir_part(c.text), c.dir) << c.text;
    EXPECT_EQ(program_extension(c.text), c.ext) << c.text;
  }
}

TEST(Winprog, PathextList) {
  EXPECT_EQ(pathext_list(std::nullopt), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  EXPECT_EQ(pathext_list(std::string(" .EXE ;   ;cmd")), (std::vector<std::string>{".EXE", ".cmd"}));
  EXPECT_EQ(pathext_list(std::string("\xff")), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  EXPECT_EQ(pathext_list(std::string("")), std::vector<std::string>{});
}

TEST(Winprog, ExtensionsAreNotSearched) {
  const auto in = inputs({"/nonexistent"});
  struct Case {
    std::string text;
    ResolvedProgram want;
  };
  const Case cases[] = {
      {"build.cmd", {"cmd.exe", {"/d", "/c", "build.cmd"}}},
      {"dir\\build.Cmd", {"cmd.exe", {"/d", "/c", "dir\\build.Cmd"}}},
      {"run.BAT", {"cmd.exe", {"/d", "/c", "run.BAT"}}},
      {"Deploy.PS1", {"powershell.exe", {"-NoProfile", "-File", "Deploy.PS1"}}},
      {"tool.exe", {"tool.exe", {}}},
      {"tool.", {"tool.", {}}},
      {"nowhere", {"nowhere", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_with(c.text, in), c.want) << c.text;
}

TEST(Winprog, SearchOrder) {
  test::TempDir t;
  const fs::path first = t / "first", second = t / "second", third = t / "third";
  for (const auto& d : {first, second, third}) fs::create_directories(d);
  test::write_file(first / "tool.EXE", "");
  test::write_file(second / "tool.COM", "");
  test::write_file(second / "tool.BAT", "");
  test::write_file(third / "bare", "");
  test::write_file(second / "bare.EXE", "");
  fs::create_directories(first / "dirtool.EXE");  // a directory never matches
  test::write_file(second / "dirtool.EXE", "");
  test::write_file(first / "script.BAT", "");
  test::write_file(third / "script.EXE", "");
  test::write_file(t / "dotted", "");
  const auto in = inputs({first.string(), second.string(), third.string()});

  struct Case {
    std::string text;
    ResolvedProgram want;
  };
  const Case cases[] = {
      // An earlier directory wins over a better-placed extension.
      {"tool", {(first / "tool.EXE").string(), {}}},
      // Within one directory PATHEXT order settles it; a batch file is wrapped.
      {"script", {"cmd.exe", {"/d", "/c", (first / "script.BAT").string()}}},
      // A bare file is tried only after every directory failed with every extension.
      {"bare", {(second / "bare.EXE").string(), {}}},
      {"dirtool", {(second / "dirtool.EXE").string(), {}}},
      {"missing", {"missing", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_with(c.text, in), c.want) << c.text;

  // A directory part searches only that directory, then the text itself; PATH plays no part.
  const std::string sub = (t / "sub").string();
  fs::create_directories(sub);
  test::write_file(t / "sub" / "only", "");
  EXPECT_EQ(resolve_with(sub + "\\only", in), (ResolvedProgram{sub + "\\only", {}}));
  EXPECT_EQ(resolve_with(sub + "/tool", in), (ResolvedProgram{sub + "/tool", {}}));
  test::write_file(t / "sub" / "only.CMD", "");
  EXPECT_EQ(resolve_with(sub + "/only", in), (ResolvedProgram{"cmd.exe", {"/d", "/c", sub + "/only.CMD"}}));

  // .profile has no extension and is searched like a bare name.
  test::write_file(third / ".profile", "");
  EXPECT_EQ(resolve_with(".profile", in), (ResolvedProgram{(third / ".profile").string(), {}}));
}

TEST(Winprog, ThisProcessFindsExecutablesOnPath) {
  // PATHEXT is normally unset here, so only the bare name is tried along PATH.
  const ResolvedProgram sh = resolve_windows_program("sh");
  EXPECT_TRUE(sh.args.empty());
  EXPECT_NE(sh.program, "sh");
  EXPECT_TRUE(fs::path(sh.program).filename() == "sh") << sh.program;
  EXPECT_EQ(resolve_windows_program("kiv-no-such-program-here"),
            (ResolvedProgram{"kiv-no-such-program-here", {}}));
}

}  // namespace
}  // namespace kiv::winprog
