/*
 * Checks where the program keeps its data: how the home is chosen from KIV_HOME, XDG_DATA_HOME and
 * HOME, which paths lie under it, and how the name of a mind decides its directory in the owlery.
 * The tests only compare paths and need no files. Those that depend on the environment change it
 * through a guard that restores it when the scope ends, while the mind tests mostly pass the
 * owlery directory in and leave the environment alone.
 */
#include "store/perch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kiv::perch {
namespace {

namespace fs = std::filesystem;

// Sets or clears variables for one test and puts the old values back (single-threaded tests only).
class ScopedEnv {
 public:
  // An empty optional clears the variable, which is not the same as setting it to an empty string.
  void set(const char* name, std::optional<std::string> value) {
    // Only the first call for a name saves the value. A second call in the same scope would
    // otherwise save the test's own value and restore that at the end.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A saved empty optional means that the variable did not exist before, so it is removed again
  // and not left as an empty string.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using Opt = std::optional<std::string>;

// The first usable variable wins. KIV_HOME is the home itself, XDG_DATA_HOME gets "kiv-core"
// appended, and HOME gets ".local/share/kiv-core". So with KIV_HOME empty and XDG_DATA_HOME "/x"
// the result is "/x/kiv-core".
TEST(PerchHome, Rule) {
  struct Case {
    Opt kiv_home, xdg, home;
    std::string expected;
  } cases[] = {
      {" /k h ", "/x", "/h", " /k h "},            // taken unchanged, blanks included
      {"rel/dir", std::nullopt, "/h", "rel/dir"},  // not made absolute
      {"", "/x", "/h", "/x/kiv-core"},             // empty falls through
      {"\xff", "/x", "/h", "/x/kiv-core"},         // not Unicode: as unset
      {std::nullopt, "", "/h", "/h/.local/share/kiv-core"},
      {std::nullopt, "\xfe", "/h", "/h/.local/share/kiv-core"},
      {std::nullopt, std::nullopt, "", ".local/share/kiv-core"},  // an empty HOME gives a relative path
  };
  for (const Case& c : cases) {
    // Made anew for each row, so a row starts from the original environment and not from the one
    // before it.
    ScopedEnv env;
    env.set("KIV_HOME", c.kiv_home);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(home(), fs::path(c.expected)) << c.expected;
  }
}

TEST(PerchHome, DefaultHomeIgnoresKivHome) {
  ScopedEnv env;
  env.set("KIV_HOME", "/k");
  env.set("XDG_DATA_HOME", "/x");
  EXPECT_EQ(default_home(), fs::path("/x/kiv-core"));
}

TEST(PerchHomeDeathTest, StopsWithoutAnyHome) {
  ScopedEnv env;
  env.set("KIV_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // EXPECT_DEATH runs the call in a child process and matches its stderr, so the test itself goes
  // on afterwards.
  EXPECT_DEATH(home(), "^XDG_DATA_HOME or HOME must be set: environment variable not found\n");
  // An invalid HOME is fatal with a message of its own, whereas an invalid KIV_HOME or
  // XDG_DATA_HOME is passed over, because there is no further variable to try.
  env.set("HOME", "\xff");
  EXPECT_DEATH(identity_dir(),
               "XDG_DATA_HOME or HOME must be set: environment variable was not valid unicode");
}

TEST(PerchPaths, RecordsLieUnderTheHome) {
  ScopedEnv env;
  env.set("KIV_HOME", "/n");
  EXPECT_EQ(identity_dir(), fs::path("/n/identity"));
  EXPECT_EQ(owlery_dir(), fs::path("/n/owlery"));
  EXPECT_EQ(epoch_path(), fs::path("/n/identity/epoch"));
  EXPECT_EQ(roster_path(), fs::path("/n/identity/roster.json"));
  EXPECT_EQ(subnet_path(), fs::path("/n/identity/subnet.json"));
  EXPECT_EQ(node_key_path(), fs::path("/n/identity/node.key"));
  EXPECT_EQ(mind_dir("alpha-w3"), fs::path("/n/owlery/alpha/nested/alpha-w3"));
}

// A name is nested if it ends in "-psyche", or in "-w" and digits, with something in front;
// leading zeros are allowed. Only the last suffix is taken off: "a-w1-w2" has the base "a-w1" and
// lies in "a-w1/nested/a-w1-w2", not two levels deep under "a". Without a base, as in "-w5", the
// name is plain.
TEST(PerchMinds, ClassificationAndDirectories) {
  struct Case {
    const char* name;
    MindNameKind kind;
    const char* dir;  // under the owlery
    Opt base;
  } cases[] = {
      {"alpha", MindNameKind::Plain, "alpha", std::nullopt},
      {"alpha-psyche", MindNameKind::Psyche, "alpha/nested/alpha-psyche", "alpha"},
      {"-psyche", MindNameKind::Plain, "-psyche", std::nullopt},
      {"x-psyche", MindNameKind::Psyche, "x/nested/x-psyche", "x"},
      {"alpha-w3", MindNameKind::Worker, "alpha/nested/alpha-w3", "alpha"},
      {"alpha-w007", MindNameKind::Worker, "alpha/nested/alpha-w007", "alpha"},
      {"alpha-w", MindNameKind::Plain, "alpha-w", std::nullopt},
      {"alpha-wx", MindNameKind::Plain, "alpha-wx", std::nullopt},
      {"-w5", MindNameKind::Plain, "-w5", std::nullopt},
      {"a-w1-w2", MindNameKind::Worker, "a-w1/nested/a-w1-w2", "a-w1"},
      {"a-w1-psyche", MindNameKind::Psyche, "a-w1/nested/a-w1-psyche", "a-w1"},
      {"a-psyche-w2", MindNameKind::Worker, "a-psyche/nested/a-psyche-w2", "a-psyche"},
      {"a-w2x-w", MindNameKind::Plain, "a-w2x-w", std::nullopt},  // only the last "-w" counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_mind_name(c.name), c.kind);
    EXPECT_EQ(nested_base(c.name, c.kind), c.base);
    EXPECT_EQ(mind_dir_in("/o", c.name), fs::path("/o") / c.dir);
  }
  // The kind passed in has to fit the name; a suffix of the other kind is not recognised and gives
  // no base.
  EXPECT_EQ(nested_base("alpha-psyche", MindNameKind::Worker), std::nullopt);
  EXPECT_EQ(nested_base("alpha-w3", MindNameKind::Psyche), std::nullopt);
}

// A given parent takes the place of the base derived from the name, so "alpha-w1" goes under
// "root" and not under "alpha". A plain name has no nested level, and its parent has no effect on
// the path.
TEST(PerchMinds, ParentIsUsedUnchangedForNestedNamesOnly) {
  EXPECT_EQ(mind_dir_in("/o", "alpha-psyche", "root"), fs::path("/o/root/nested/alpha-psyche"));
  EXPECT_EQ(mind_dir_in("/o", "alpha-w1", "root"), fs::path("/o/root/nested/alpha-w1"));
  EXPECT_EQ(mind_dir_in("/o", "alpha", "root"), fs::path("/o/alpha"));
}

// The parent is checked even where it would not be used: the plain name "alpha" with the parent
// ".." gets no directory. A backslash is refused like a slash, and an empty name gives none
// either.
TEST(PerchMinds, NamesThatCouldLeaveTheOwleryGiveNoDirectory) {
  struct Case {
    const char* name;
    Opt parent;
  } cases[] = {
      {"../x", std::nullopt}, {"..", std::nullopt}, {"/etc", std::nullopt},
      {"a/b", std::nullopt},  {"", std::nullopt},   {"a\\b", std::nullopt},
      {"x-psyche", "../up"},  {"x-w1", "/abs"},     {"alpha", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mind_dir_in("/o", c.name, c.parent), std::nullopt) << c.name << " " << c.parent.value_or("-");
  }
}

}  // namespace
}  // namespace kiv::perch
