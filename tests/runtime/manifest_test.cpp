// Loading whole manifests: the mock adapter's document, the manifest rules and their order, and the debug
// forms of load errors.
#include <gtest/gtest.h>

#include <string>

#include "runtime/manifest.hpp"

namespace kiv::manifest {
namespace {

// The command goes into a TOML literal string in single quotes, where backslashes and double
// quotes stand for themselves. It must therefore contain no single quote and no line break, or the
// document no longer parses.
std::string mock_manifest(const std::string& command) {
  return "[adapter]\nname=\"mock\"\nversion=\"1\"\nmin_kiv_core_version=\"1\"\n\n[session.psyche_resume]\n"
         "command='" +
         command + "'\n";
}

TEST(Manifest, MockAdapterManifestLoads) {
  auto r = Manifest::from_toml(mock_manifest("cmd /C echo MERGED: kept-from-A kept-from-B"));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->adapter.name, "mock");
  EXPECT_EQ(r->adapter.version, "1");
  EXPECT_EQ(r->adapter.min_kiv_core_version, "1");
  // The document gives no kind, so this checks the default.
  EXPECT_EQ(r->adapter.kind, AdapterKind::harness);
  EXPECT_FALSE(r->shell.has_value());
  const auto roles = r->session.roles();
  // The size is asserted first because the lines below index element 0.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].first, "psyche_resume");
  // Compares addresses, not contents: roles() hands out pointers into the session it was called
  // on. The manifest must therefore outlive the list, and replacing a role leaves the old list out
  // of step.
  EXPECT_EQ(roles[0].second, &*r->session.psyche_resume);
  EXPECT_EQ(roles[0].second->command, "cmd /C echo MERGED: kept-from-A kept-from-B");
  EXPECT_TRUE(roles[0].second->env_remove.empty());
}

// The document declares the roles in a different order from the expected one, starting with notif,
// and puts [session] before [adapter]. The list must follow the fixed order and not the text. Each
// role here is written as a one-element array, and ['s'] must come back as the command "s".
TEST(Manifest, RolesAreListedInTheirFixedOrder) {
  auto r = Manifest::from_toml(
      "[session]\nnotif=['n']\nself=['s']\npsyche_init=['pi']\necho_commune=['e']\n"
      "resume=['r']\nsignoff=['so']\npsyche_resume=['pr']\n"
      "[adapter]\nname='x'\nversion='1'\nmin_kiv_core_version='1'\n");
  ASSERT_TRUE(r) << r.error().debug();
  std::vector<std::string> names;
  // Joins name and command into one string, such as "self=s", so that a role listed under the
  // wrong name fails as well as a wrong order.
  for (const auto& [name, role] : r->session.roles())
    names.emplace_back(std::string(name) + "=" + role->command);
  EXPECT_EQ(names, (std::vector<std::string>{"self=s", "resume=r", "psyche_init=pi", "psyche_resume=pr",
                                             "echo_commune=e", "signoff=so", "notif=n"}));
}

struct Rule {
  const char* adapter;  // the lines of [adapter]
  const char* rest;     // further tables
  const char* message;  // nullptr: the manifest is valid
};

// Each case is a whole document with the exact message expected, or none. Where a document breaks
// several rules, the message must belong to the earliest rule, which fixes the order of the checks
// as well as their wording.
TEST(Manifest, ValidationReportsTheFirstFailingRule) {
  const char* const ok = "name='a'\nversion='1'\nmin_kiv_core_version='1'\n";
  const char* const shell_kind = "name='a'\nkind='shell'\nversion='1'\nmin_kiv_core_version='1'\n";
  // Watch the difference between missing and blank. Name, version, extractor and the translation
  // binary's path must hold more than white space, while fetcher, an env value, the update command
  // and the digest source need only be present, so '' passes for them. Where several entries of a
  // table fail, the smallest key is reported: capability a before b and ALPHA before ZED, though
  // the documents list them the other way round.
  const Rule cases[] = {
      {ok, "", nullptr},
      // 1, 2: blank name and version (Unicode White_Space)
      {"name=''\nversion=''\nmin_kiv_core_version='1'\n", "", "adapter.name must not be empty"},
      {"name='   '\nversion='1'\nmin_kiv_core_version='1'\n", "", "adapter.name must not be empty"},
      {"name=\"\\u3000\\u00A0\\t\"\nversion='1'\nmin_kiv_core_version='1'\n", "",
       "adapter.name must not be empty"},
      {"name=' a '\nversion=''\nmin_kiv_core_version='1'\n", "", "adapter ' a ': version must not be empty"},
      {"name='a'\nversion=\"\\u2028\"\nmin_kiv_core_version='1'\n", "",
       "adapter 'a': version must not be empty"},
      {"name='a'\nversion='1'\nmin_kiv_core_version=''\n", "", nullptr},
      // 3, 4: kind and [shell]
      {shell_kind, "", "shell adapter 'a' is missing its [shell] section"},
      {ok, "[shell]\nspawn='s'\n[shell.tunnel]\nprotocol='p'\n",
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {shell_kind, "[shell]\nspawn='s'\n", nullptr},
      // 5: tunnel label
      {shell_kind, "[shell]\nspawn='s'\n[shell.tunnel]\nprotocol='p'\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled "
       "tunnel's opaque wire"},
      {shell_kind, "[shell]\nspawn='s'\n[shell.tunnel]\nprotocol='p'\nenable=true\n", nullptr},
      // 6: capabilities, in key order; the default approval is "none"
      {shell_kind,
       "[shell]\nspawn='s'\n[shell.capabilities.b]\nclass_key='k'\n[shell.capabilities.a]\nclass_key='k'\n"
       "require_approval='none'\n",
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
       "class "
       "key only scopes a grant"},
      {shell_kind,
       "[shell]\nspawn='s'\n[shell.capabilities.x]\nclass_key='k'\nrequire_approval='remembered'\n"
       "[shell.capabilities.y]\nclass_key='k'\nrequire_approval='always'\n[shell.capabilities.z]\n",
       nullptr},
      // 7: history
      {ok, "[history]\nstrategy='native'\n", nullptr},
      {ok, "[history]\nstrategy='fetcher'\n", "[history] strategy = \"fetcher\" requires `fetcher`"},
      {ok, "[history]\nstrategy='fetcher'\nfetcher=''\n", nullptr},
      {ok, "[history]\nstrategy='locate_normalize'\nlocate_template='l'\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {ok, "[history]\nstrategy='locate_normalize'\nnormalize_command='n'\n",
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {ok, "[history]\nstrategy='locate_normalize'\nlocate_template='l'\nnormalize_command='n'\n", nullptr},
      // 8: digest, its three tests in order
      {ok, "[digest]\nextractor=' '\nwindow_turns=0\n", "[digest] requires a non-empty `extractor` command"},
      {ok, "[digest]\nextractor='e'\nwindow_turns=0\n",
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
       "adapter pushes via `api digest-entry` and declares no [digest])"},
      {ok, "[digest]\nextractor='e'\n[history]\nstrategy='native'\nlocate_template='l'\n", nullptr},
      {ok, "[digest]\nextractor='e'\nsource='s'\nwindow_turns=0\n",
       "[digest] `window_turns` must be greater than 0"},
      {ok, "[digest]\nextractor='e'\nsource=''\nwindow_turns=1\narg_truncation=0\n", nullptr},
      // 9: translation binary
      {ok, "[message-idle-translation-binary]\npath=' '\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
       "translation binary)"},
      {ok, "[message-idle-translation-binary]\npath='p'\n", nullptr},
      // 10: env, in key order
      {ok, "[env.ZED]\ndirection='inject'\n[env.ALPHA]\ndirection='inject'\n",
       "[env.ALPHA] direction = \"inject\" requires a `value`"},
      {ok, "[env.A]\ndirection='inject'\nvalue=''\n[env.B]\ndirection='read'\n", nullptr},
      // 11: update
      {ok, "[update]\navenue='delegated'\n", "[update] avenue = \"delegated\" requires `command`"},
      {ok, "[update]\navenue='delegated'\ncommand=''\n", nullptr},
      {ok, "[update]\navenue='file_pull'\n", "[update] avenue = \"file_pull\" requires `repo`"},
      {ok, "[update]\navenue='file_pull'\nrepo='r'\n",
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {ok, "[update]\navenue='file_pull'\nrepo='r'\nsigning_key='k'\n", nullptr},
      {ok, "[update]\navenue='gh_release'\n",
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      {ok, "[update]\navenue='gh_release'\nrepo='u/r'\n", nullptr},
      // the first failing rule wins
      {"name='a'\nversion=''\nmin_kiv_core_version='1'\n", "[env.E]\ndirection='inject'\n",
       "adapter 'a': version must not be empty"},
      {ok, "[shell]\nspawn='s'\n[shell.capabilities.a]\nclass_key='k'\n",
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {shell_kind,
       "[shell]\nspawn='s'\n[shell.tunnel]\nprotocol='p'\n[shell.capabilities.a]\nclass_key='k'\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled "
       "tunnel's opaque wire"},
      {ok, "[history]\nstrategy='fetcher'\n[digest]\nextractor=''\n[update]\navenue='file_pull'\n",
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {ok,
       "[digest]\nextractor='e'\nsource='s'\nwindow_turns=0\n[message-idle-translation-binary]\npath=''\n",
       "[digest] `window_turns` must be greater than 0"},
      {ok, "[message-idle-translation-binary]\npath=''\n[env.E]\ndirection='inject'\n",
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
       "translation binary)"},
      {ok, "[env.E]\ndirection='inject'\n[update]\navenue='gh_release'\n",
       "[env.E] direction = \"inject\" requires a `value`"},
  };
  for (const Rule& c : cases) {
    // The adapter text holds only key lines, so the table header is added here. Those lines must
    // come before the further tables, because in TOML a key belongs to the last header above it,
    // and they must end in a newline so that the next header starts its own line.
    const std::string doc = std::string("[adapter]\n") + c.adapter + c.rest;
    // Attaches the document to failures in this pass of the loop, since the assertions themselves
    // do not say which case they belong to.
    SCOPED_TRACE(doc);
    auto r = Manifest::from_toml(doc);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().debug();
      // A valid manifest has no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(r);
    // Tells a broken rule from a document that could not be decoded. A typing mistake in a case
    // would give the Parse kind and fail here.
    EXPECT_EQ(r.error().kind(), ManifestError::Kind::Validation);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// Calls validate() on a manifest built in memory, without from_toml. Only name and version are
// filled in, and that is enough to pass, so the remaining defaults satisfy the rules.
TEST(Manifest, ValidateAloneChecksADecodedManifest) {
  Manifest m;
  m.adapter.name = "n";
  m.adapter.version = "1";
  EXPECT_TRUE(m.validate());
  // Indexing creates the entry X with no value set, so choosing inject is enough to break the rule
  // that an injected variable needs a value.
  m.env["X"].direction = EnvDirection::inject;
  auto r = m.validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[env.X] direction = \"inject\" requires a `value`");
}

TEST(Manifest, DebugFormsOfLoadErrors) {
  EXPECT_EQ(
      ManifestError::Validation("harness adapter 'a' must not declare a [shell] section (set kind = "
                                "\"shell\")")
          .debug(),
      "Validation(\"harness adapter 'a' must not declare a [shell] section (set kind = \\\"shell\\\")\")");
  // The debug form escapes its text: the line break appears as a backslash and an n, just as the
  // double quotes above gain a backslash.
  EXPECT_EQ(ManifestError::UnknownProfile("fast\n").debug(), "UnknownProfile(\"fast\\n\")");

  auto r = Manifest::from_toml("[adapter]\nname = 7\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().debug(),
      "Parse(ParseError { message: \"invalid type: integer `7`, expected a string\", span: Some(TextSpan { "
      "start: 17, end: 18, line: 2, column: 8 }), keys: [\"adapter\", \"name\"] })");
  // The display form uses the same position but joins the key path with dots, so ["adapter",
  // "name"] becomes adapter.name.
  EXPECT_EQ(r.error().parse_error().to_string(),
            "invalid type: integer `7`, expected a string at line 2, column 8 in adapter.name");

  // An empty text is well-formed TOML, yet it lacks the required table. That counts as a Parse
  // error and not as a Validation error, because the rules need a decoded manifest to work on.
  auto empty = Manifest::from_toml("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ManifestError::Kind::Parse);
  EXPECT_EQ(empty.error().parse_error().message, "missing field `adapter`");
}

}  // namespace
}  // namespace kiv::manifest
