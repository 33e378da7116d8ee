// Decoding rules, seen through whole manifests: every failure is a Parse error whose message and key path
// are fixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/manifest.hpp"

namespace kiv::manifest {
namespace {

// A valid [adapter] table, appended after a case's own text (which therefore opens its own tables or
// writes top-level keys before any header).
constexpr std::size_t MAX_TEXT_BYTES_FOR_TEST = std::size_t{1} << 20;

// The leading line feed ends a case's last line, which may lack one. The header also closes
// whatever table the case left open, so text added after this constant lands in [adapter]. It sets
// no kind, so a test that wants one writes the table itself.
constexpr const char* kAdapter = "\n[adapter]\nname='x'\nversion='1'\nmin_kiv_core_version='1'\n";

struct Failure {
  const char* doc;
  // False where the case writes its own [adapter] or is about its absence. A second header for the
  // same table would be a reader error and hide the message under test.
  bool with_adapter;
  const char* message;
  // Keys from the root to the bad value or, for a missing field, to the table that lacks it.
  // Positions in a list are not recorded: the 1 in host_binaries=['a', 1] is reported at adapter,
  // host_binaries, and a hint without text at hints alone.
  std::vector<std::string> keys;
};

// Returns the error of a document that must not load. ASSERT cannot be used in a function that
// returns a value, so a document that does load is recorded as a failure and an empty ParseError
// goes back; the caller then carries on with its remaining cases.
ParseError parse_failure(const std::string& doc) {
  auto r = Manifest::from_toml(doc);
  if (r) {
    ADD_FAILURE() << "decoded";
    return {};
  }
  EXPECT_EQ(r.error().kind(), ManifestError::Kind::Parse) << r.error().debug();
  return r.error().parse_error();
}

// Invalid type means the wrong sort of value, such as 5.0 for a u64; invalid value means an
// integer out of range, such as 4294967296, one above the largest u32. Two variants are joined
// with "or", three or more follow "one of". Maps and structs differ on []: hooks refuses it as a
// type, while a struct reads it as its fields in order and fails on the length if a required one
// is missing.
TEST(ManifestDecode, FailuresCarryTheFixedMessageAndKeyPath) {
  // For a table written as an array, the reported length is the position of the first required
  // field that is missing, not the number of elements given. With ['mock'], name is taken, kind at
  // position 1 falls back to its default and version at position 2 is missing, hence length 2. A
  // hint written [] gives 1 in the same way, since keywords may be absent and text may not. A bad
  // element is reported at the table, as no key names it: sensory=['a'] ends at shell, sensory.
  const Failure cases[] = {
      // the document root and [adapter]
      {"", false, "missing field `adapter`", {}},
      {"[Adapter]\nname='x'\nversion='1'\nmin_kiv_core_version='1'", false, "missing field `adapter`", {}},
      {"ADAPTER = 1", false, "missing field `adapter`", {}},
      {"adapter = 'mock'", false, "invalid type: string \"mock\", expected struct Adapter", {"adapter"}},
      {"[adapter]\nkind='shell'", false, "missing field `name`", {"adapter"}},
      {"[adapter]\nname='x'", false, "missing field `version`", {"adapter"}},
      {"[adapter]\nname='x'\nversion='1'", false, "missing field `min_kiv_core_version`", {"adapter"}},
      {"[adapter]\nhostable_types='a'",
       false,
       "invalid type: string \"a\", expected a sequence",
       {"adapter", "hostable_types"}},
      {"[adapter]\nname='x'\nversion='1'\nmin_kiv_core_version='1'\nhost_binaries=['a', 1]",
       false,
       "invalid type: integer `1`, expected a string",
       {"adapter", "host_binaries"}},
      {"[adapter]\nname=true", false, "invalid type: boolean `true`, expected a string", {"adapter", "name"}},
      {"[adapter]\nname={a=1}", false, "invalid type: map, expected a string", {"adapter", "name"}},
      {"[adapter]\nname=[]", false, "invalid type: sequence, expected a string", {"adapter", "name"}},
      {"[adapter]\nkind='Shell'",
       false,
       "unknown variant `Shell`, expected `harness` or `shell`",
       {"adapter", "kind"}},
      {"[adapter]\nkind='harness '",
       false,
       "unknown variant `harness `, expected `harness` or `shell`",
       {"adapter", "kind"}},
      {"adapter = []", false, "invalid length 0, expected struct Adapter with 7 elements", {"adapter"}},
      {"adapter = ['mock']", false, "invalid length 2, expected struct Adapter with 7 elements", {"adapter"}},
      {"adapter = ['mock', 'harness', '1']",
       false,
       "invalid length 3, expected struct Adapter with 7 elements",
       {"adapter"}},
      // [update]
      {"[update]\ncommand='c'\nrepo='r'\npath_regex='p'\nasset='a'\nsigning_key='k'\nself_verifies=true\n"
       "version_check=true\nuninstall='u'",
       true,
       "missing field `avenue`",
       {"update"}},
      {"[update]\navenue='github'",
       true,
       "unknown variant `github`, expected one of `delegated`, `file_pull`, `gh_release`",
       {"update", "avenue"}},
      {"[update]\navenue='delegated'\nself_verifies='true'",
       true,
       "invalid type: string \"true\", expected a boolean",
       {"update", "self_verifies"}},
      {"[update]\navenue='delegated'\nrepo=1",
       true,
       "invalid type: integer `1`, expected a string",
       {"update", "repo"}},
      {"update = []", true, "invalid length 0, expected struct Update with 9 elements", {"update"}},
      {"update = 7", true, "invalid type: integer `7`, expected struct Update", {"update"}},
      // [session] and its roles
      {"session = 'x'", true, "invalid type: string \"x\", expected struct Session", {"session"}},
      {"[session]\ncommune_dir=5",
       true,
       "invalid type: integer `5`, expected a string",
       {"session", "commune_dir"}},
      {"[session.psyche_resume]\ncwd='a'", true, "missing field `command`", {"session", "psyche_resume"}},
      {"[session.self]\ncommand='c'\ndetach='yes'",
       true,
       "invalid type: string \"yes\", expected a boolean",
       {"session", "self", "detach"}},
      {"[session.self]\ncommand='c'\nenv_remove='PATH'",
       true,
       "invalid type: string \"PATH\", expected a sequence",
       {"session", "self", "env_remove"}},
      {"[session.self]\ncommand='c'\nkeys=['a', false]",
       true,
       "invalid type: boolean `false`, expected a string",
       {"session", "self", "keys"}},
      {"session = {self = 'c'}",
       true,
       "invalid type: string \"c\", expected struct SessionRole",
       {"session", "self"}},
      {"[session]\nnotif=[]",
       true,
       "invalid length 0, expected struct SessionRole with 6 elements",
       {"session", "notif"}},
      // [identity]
      {"[identity]", true, "missing field `session_id_source`", {"identity"}},
      {"[identity]\nsession_id_source='Post_spawn'",
       true,
       "unknown variant `Post_spawn`, expected `post_spawn` or `uuid_inject`",
       {"identity", "session_id_source"}},
      {"identity = []", true, "invalid length 0, expected struct Identity with 2 elements", {"identity"}},
      // [shell] and its nested tables
      {"[shell]\nephemeral=true\npersistent=true", true, "missing field `spawn`", {"shell"}},
      {"[shell]\nspawn='s'\nephemeral=1",
       true,
       "invalid type: integer `1`, expected a boolean",
       {"shell", "ephemeral"}},
      {"[shell]\nspawn='s'\nclose_timeout_ms=-1",
       true,
       "invalid value: integer `-1`, expected u64",
       {"shell", "close_timeout_ms"}},
      {"[shell]\nspawn='s'\nclose_timeout_ms=2.5",
       true,
       "invalid type: floating point `2.5`, expected u64",
       {"shell", "close_timeout_ms"}},
      {"[shell]\nspawn='s'\nclose_timeout_ms='5'",
       true,
       "invalid type: string \"5\", expected u64",
       {"shell", "close_timeout_ms"}},
      {"[shell]\nspawn='s'\nmax_instances_per_owner=4294967296",
       true,
       "invalid value: integer `4294967296`, expected u32",
       {"shell", "max_instances_per_owner"}},
      {"[shell]\nspawn='s'\nmax_instances_per_owner=-1",
       true,
       "invalid value: integer `-1`, expected u32",
       {"shell", "max_instances_per_owner"}},
      {"[shell]\nspawn='s'\nbroadcast='same_node'",
       true,
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
       {"shell", "broadcast"}},
      {"[shell]\nspawn='s'\ncommand_receipt='tcp'",
       true,
       "unknown variant `tcp`, expected one of `http`, `stdin`, `relay`",
       {"shell", "command_receipt"}},
      {"[shell]\nspawn='s'\nrequire_approval='never'",
       true,
       "unknown variant `never`, expected one of `none`, `remembered`, `always`",
       {"shell", "require_approval"}},
      {"[shell]\nspawn='s'\nover_cap='Reject'",
       true,
       "unknown variant `Reject`, expected `reject` or `approve`",
       {"shell", "over_cap"}},
      {"[shell]\nspawn='s'\ncapabilities=[]",
       true,
       "invalid type: sequence, expected a map",
       {"shell", "capabilities"}},
      {"[shell]\nspawn='s'\ncapabilities='view'",
       true,
       "invalid type: string \"view\", expected a map",
       {"shell", "capabilities"}},
      {"[shell]\nspawn='s'\ncapabilities={view='x'}",
       true,
       "invalid type: string \"x\", expected struct ShellCapability",
       {"shell", "capabilities", "view"}},
      {"[shell]\nspawn='s'\n[shell.capabilities.view]\nargs=[1]",
       true,
       "invalid type: integer `1`, expected a string",
       {"shell", "capabilities", "view", "args"}},
      {"[shell]\nspawn='s'\nsensory=['a']",
       true,
       "invalid type: string \"a\", expected a sequence",
       {"shell", "sensory"}},
      {"[shell]\nspawn='s'\nsensory=1",
       true,
       "invalid type: integer `1`, expected struct Sensory",
       {"shell", "sensory"}},
      {"[shell]\nspawn='s'\n[shell.drive]\ntypes=['a', 3]",
       true,
       "invalid type: integer `3`, expected a string",
       {"shell", "drive", "types"}},
      {"[shell]\nspawn='s'\ntunnel='on'",
       true,
       "invalid type: string \"on\", expected struct Tunnel",
       {"shell", "tunnel"}},
      {"shell = []", true, "invalid length 0, expected struct Shell with 16 elements", {"shell"}},
      // [history] and [digest]
      {"[history]\nfetcher='f'", true, "missing field `strategy`", {"history"}},
      {"[history]\nstrategy='Fetcher'",
       true,
       "unknown variant `Fetcher`, expected one of `fetcher`, `locate_normalize`, `native`",
       {"history", "strategy"}},
      {"history = []", true, "invalid length 0, expected struct History with 4 elements", {"history"}},
      {"[digest]\nsource='s'", true, "missing field `extractor`", {"digest"}},
      {"[digest]\nextractor='e'\nwindow_turns=-1",
       true,
       "invalid value: integer `-1`, expected u64",
       {"digest", "window_turns"}},
      {"[digest]\nextractor='e'\nwindow_turns=5.0",
       true,
       "invalid type: floating point `5.0`, expected u64",
       {"digest", "window_turns"}},
      {"[digest]\nextractor='e'\narg_truncation=true",
       true,
       "invalid type: boolean `true`, expected u64",
       {"digest", "arg_truncation"}},
      {"[digest]\nextractor='e'\nsprint_collapse='true'",
       true,
       "invalid type: string \"true\", expected a boolean",
       {"digest", "sprint_collapse"}},
      {"digest = []", true, "invalid length 0, expected struct Digest with 5 elements", {"digest"}},
      {"digest = 'e'", true, "invalid type: string \"e\", expected struct Digest", {"digest"}},
      // [inject] and [message-idle-translation-binary]
      {"[inject]\nactivity=['pty', 'PTY']",
       true,
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`",
       {"inject", "activity"}},
      {"[inject]\nidle='pty'", true, "invalid type: string \"pty\", expected a sequence", {"inject", "idle"}},
      {"inject = 1", true, "invalid type: integer `1`, expected struct Inject", {"inject"}},
      {"[message-idle-translation-binary]",
       true,
       "missing field `path`",
       {"message-idle-translation-binary"}},
      {"message-idle-translation-binary = []",
       true,
       "invalid length 0, expected struct IdleTranslationBinary with 1 element",
       {"message-idle-translation-binary"}},
      {"message-idle-translation-binary = 'p'",
       true,
       "invalid type: string \"p\", expected struct IdleTranslationBinary",
       {"message-idle-translation-binary"}},
      // hooks, hints, env
      {"[hooks.x]\nreads=['a']", true, "missing field `fires`", {"hooks", "x"}},
      {"[hooks.x]\nFires='a'", true, "missing field `fires`", {"hooks", "x"}},
      {"[hooks.x]\nfires='f'\ncan_inject='yes'",
       true,
       "invalid type: string \"yes\", expected a boolean",
       {"hooks", "x", "can_inject"}},
      {"hooks = []", true, "invalid type: sequence, expected a map", {"hooks"}},
      {"hooks = {x = []}", true, "invalid length 0, expected struct Hook with 3 elements", {"hooks", "x"}},
      {"hooks = {x = 'f'}", true, "invalid type: string \"f\", expected struct Hook", {"hooks", "x"}},
      {"[hints]\ntext='t'", true, "invalid type: map, expected a sequence", {"hints"}},
      {"[[hints]]\nkeywords=['k']", true, "missing field `text`", {"hints"}},
      {"[[hints]]\ntext='t'\nkeywords='k'",
       true,
       "invalid type: string \"k\", expected a sequence",
       {"hints", "keywords"}},
      {"hints = [[]]", true, "invalid length 1, expected struct Hint with 3 elements", {"hints"}},
      {"hints = [[['k']]]", true, "invalid length 1, expected struct Hint with 3 elements", {"hints"}},
      {"hints = [['k']]", true, "invalid type: string \"k\", expected a sequence", {"hints"}},
      {"[env.A]\nvalue='v'", true, "missing field `direction`", {"env", "A"}},
      {"[env.A]\ndirection='Inject'",
       true,
       "unknown variant `Inject`, expected `inject` or `read`",
       {"env", "A", "direction"}},
      {"[env.A]\ndirection='READ'",
       true,
       "unknown variant `READ`, expected `inject` or `read`",
       {"env", "A", "direction"}},
      {"env = {A = []}", true, "invalid length 0, expected struct EnvVar with 3 elements", {"env", "A"}},
      {"env = 'A'", true, "invalid type: string \"A\", expected a map", {"env"}},
      // other shapes of an enumeration value
      {"[env.A]\ndirection={reed={}}",
       true,
       "unknown variant `reed`, expected `inject` or `read`",
       {"env", "A", "direction"}},
      {"[env.A]\ndirection={read={a=1}}",
       true,
       "invalid type: map, expected an empty table or array",
       {"env", "A", "direction"}},
      {"[env.A]\ndirection={}",
       true,
       "invalid type: map with 0 entries, expected a string or a one-entry table",
       {"env", "A", "direction"}},
      {"[env.A]\ndirection=1",
       true,
       "invalid type: integer `1`, expected a string or a one-entry table",
       {"env", "A", "direction"}},
      // document order, not key order, picks the reported value
      {"[adapter]\nversion=1\nname=2\nmin_kiv_core_version='1'",
       false,
       "invalid type: integer `1`, expected a string",
       {"adapter", "version"}},
      {"[shell]\nspawn=1\n[adapter]\nname=2",
       false,
       "invalid type: integer `1`, expected a string",
       {"shell", "spawn"}},
      {"[env.ZED]\ndirection='x'\n[env.ALPHA]\ndirection='y'",
       true,
       "unknown variant `x`, expected `inject` or `read`",
       {"env", "ZED", "direction"}},
      {"[shell.tunnel]\nenable=1\n[shell]\nspawn=2",
       true,
       "invalid type: integer `1`, expected a boolean",
       {"shell", "tunnel", "enable"}},
      // a bad value is reported before a missing required key
      {"[adapter]\nkind=1",
       false,
       "invalid type: integer `1`, expected a string or a one-entry table",
       {"adapter", "kind"}},
  };
  // The last cases fix what is reported first. A variant written as a one-entry table has its name
  // checked before its content, so reed={} fails on the name and read={a=1} on the content. Values
  // are decoded in the order of the text and the first bad one is reported; missing keys come
  // after that, so kind=1 is named although name is absent too.
  for (const Failure& c : cases) {
    const std::string doc = std::string(c.doc) + (c.with_adapter ? kAdapter : "");
    SCOPED_TRACE(doc);
    const ParseError e = parse_failure(doc);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.keys, c.keys);
  }
}

// Text the reader cannot accept gives the same Parse kind as a decoding failure. The cases are a
// syntax error, a repeated key, a repeated table, a dotted key that goes into an integer, and a
// byte that is not UTF-8. The wording is left open: a non-empty message and a span are enough.
TEST(ManifestDecode, ReaderFailuresAreParseErrorsWithAPosition) {
  for (const char* doc :
       {"x = = 1", "[adapter]\nname='a'\nname='b'", "[a]\n[a]", "a = 1\na.b = 2", "s = 'bad\xff'"}) {
    SCOPED_TRACE(doc);
    const ParseError e = parse_failure(doc);
    EXPECT_FALSE(e.message.empty());
    EXPECT_TRUE(e.span.has_value());
  }
}

std::string repeat(const std::string& part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Keys and brackets on the way to a value both count as levels, and a table header counts towards
// the keys under it. A header of 64 keys with a dotted key of 64 makes 128 and loads; one key more
// makes 129 and fails. The hundred inline tables hold just 101 keys with x, so they pass the limit
// because their braces count as well.
TEST(ManifestDecode, OversizedOrDeeplyNestedTextIsRefusedBeforeReading) {
  const std::string deep = "keys and tables nested deeper than 128 levels";
  struct Case {
    std::string doc;      // the valid [adapter] table is appended
    std::string message;  // empty: the manifest loads
    std::uint32_t line = 0;
  };
  // Everything in a size case except the filler. Filler of MAX_TEXT_BYTES_FOR_TEST minus this
  // length gives exactly 1048576 bytes, which loads; one more # gives 1048577. Taking the length
  // from kAdapter keeps both cases at the limit when that table is edited.
  const std::string pad = std::string(kAdapter) + "\n";  // with a case's own line feed
  // In the cases that load, the strings and the comment hold thousands of opening brackets that
  // are never closed, and the list of floats thousands of dots. A depth count that did not know
  // where strings, comments and numbers end would refuse them.
  const Case cases[] = {
      {"[zzz" + repeat(".a", 100000) + "]\n", deep, 1},
      {"[[zzz" + repeat(".a", 200) + "]]\n", deep, 1},
      {"x = 1\nzzz" + repeat(" . a", 128) + " = 1\n", deep, 2},
      {"[t" + repeat(".a", 63) + "]\nk" + repeat(".a", 64) + " = 1\n", deep, 2},
      {"x = " + repeat("{a = ", 100) + "1" + repeat("}", 100) + "\n", deep, 1},
      {"x = " + repeat("[", 200) + repeat("]", 200) + "\n", deep, 1},
      {"x = [\n" + repeat("  [\n", 200) + repeat("]", 200) + "]\n", deep, 128},
      // At the limit, or dots and brackets that nest nothing.
      {"[t" + repeat(".a", 127) + "]\n", ""},
      {"[t" + repeat(".a", 63) + "]\nk" + repeat(".a", 63) + " = 1\n", ""},
      {"s = '" + repeat("a.[{", 5000) + "'\nm = \"\"\"\n" + repeat("b.[\n", 5000) + "\"\"\"\n", ""},
      {"# " + repeat("[a.", 5000) + "\nf = [" + repeat("1.5, ", 5000) + "2.5]\n\"q.u.o.t.e\" = 1\n", ""},
      {std::string(MAX_TEXT_BYTES_FOR_TEST - pad.size(), '#') + "\n", ""},
      {std::string(MAX_TEXT_BYTES_FOR_TEST - pad.size() + 1, '#') + "\n",
       "manifest of 1048577 bytes is larger than the limit of 1048576 bytes"},
  };
  for (const Case& c : cases) {
    const std::string doc = c.doc + kAdapter;
    // Cut to 60 bytes, because some of these documents are a megabyte long.
    SCOPED_TRACE(doc.substr(0, 60));
    auto r = Manifest::from_toml(doc);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    // Fatal, since the lines below read an error that a loaded manifest does not have. The cases
    // after this one are then not run.
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), ManifestError::Kind::Parse);
    const ParseError& e = r.error().parse_error();
    EXPECT_EQ(e.message, c.message);
    if (c.line != 0) {
      ASSERT_TRUE(e.span.has_value());
      EXPECT_EQ(e.span->line, c.line);
    }
  }
}

// The span is a half-open range of offsets into the text and covers the value with its quotes, not
// the key. Line and column count from 1: over_cap is on the seventh line, and the key, the equals
// sign and two spaces take 11 columns, so the value starts at column 12.
TEST(ManifestDecode, ErrorSpanPointsAtTheOffendingValue) {
  const std::string doc =
      "[adapter]\nname='x'\nversion='1'\nmin_kiv_core_version='1'\n[shell]\nspawn='s'\n"
      "over_cap = 'never'\n";
  const ParseError e = parse_failure(doc);
  ASSERT_TRUE(e.span.has_value());
  EXPECT_EQ(doc.substr(e.span->start, e.span->end - e.span->start), "'never'");
  EXPECT_EQ(e.span->line, 7u);
  EXPECT_EQ(e.span->column, 12u);
}

// Counterpart of parse_failure for documents that must load. On failure the error is recorded and
// a default Manifest goes back, so in the caller an optional table may be empty even though the
// document writes it.
Manifest load(const std::string& doc) {
  auto r = Manifest::from_toml(doc);
  if (!r) {
    ADD_FAILURE() << r.error().debug();
    return {};
  }
  return std::move(*r);
}

// Absent keys have two kinds of default. Some members are optionals and stay without a value, such
// as broadcast; others are plain and take a fixed value, such as false, an empty list,
// ShellApproval::none or OverCap::reject. A required key only has to be present: command and
// min_kiv_core_version are empty strings here and still load.
TEST(ManifestDecode, AbsentKeysTakeTheirDefaults) {
  // [shell.tunnel] stands before [shell], which TOML allows; the later header adds to the same
  // table.
  const Manifest m = load(std::string("[session.self]\ncommand=''\n[shell.tunnel]\n[inject]\n") +
                          "\n[adapter]\nname='x'\nkind='shell'\nversion='1'\nmin_kiv_core_version=''\n"
                          "[shell]\nspawn='s'\n");
  EXPECT_EQ(m.adapter.kind, AdapterKind::shell);
  EXPECT_TRUE(m.adapter.hostable_types.empty());
  EXPECT_FALSE(m.adapter.shortcut_basename.has_value());
  ASSERT_TRUE(m.session.self.has_value());
  EXPECT_EQ(m.session.self->command, "");
  EXPECT_FALSE(m.session.self->cwd.has_value());
  EXPECT_FALSE(m.session.self->recursion_guard_env.has_value());
  EXPECT_FALSE(m.session.self->detach);
  EXPECT_TRUE(m.session.self->env_remove.empty());
  ASSERT_TRUE(m.shell.has_value());
  const Shell& s = *m.shell;
  // These are plain booleans, so their values are tested. The next check looks much the same but
  // is on optionals, where it asks only whether a value is present.
  EXPECT_FALSE(s.ephemeral || s.persistent || s.can_shutdown || s.tunnel.enable);
  EXPECT_FALSE(s.broadcast || s.command_receipt || s.pre_close || s.close_timeout_ms || s.wake_command ||
               s.max_instances_per_owner || s.tunnel.protocol);
  EXPECT_EQ(s.require_approval, ShellApproval::none);
  EXPECT_EQ(s.over_cap, OverCap::reject);
  EXPECT_TRUE(s.capabilities.empty() && s.sensory.types.empty() && s.drive.types.empty());
  // A bare [inject] header makes the table present, though both its lists are empty.
  ASSERT_TRUE(m.inject.has_value());
  EXPECT_TRUE(m.inject->activity.empty() && m.inject->idle.empty());
  EXPECT_FALSE(m.history || m.digest || m.identity || m.update || m.message_idle_translation_binary);
  EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.hints.empty() && m.profiles.empty() && m.strings.empty());
}

// An empty string, 0, false and the variant named none are values and must not be folded into
// absence: broadcast='none' differs from having no broadcast line. The comparisons are therefore
// made against a filled optional; a bare truth test of sprint_collapse would pass as true although
// it holds false.
TEST(ManifestDecode, PresentValuesStayApartFromAbsentOnes) {
  const Manifest m = load(
      std::string("[digest]\nextractor='e'\nsource=''\narg_truncation=0\nsprint_collapse=false\n") +
      "[shell]\nspawn='s'\nbroadcast='none'\nclose_timeout_ms=0\nmax_instances_per_owner=4294967295\n"
      "pre_close=''\n[shell.tunnel]\nenable=true\nprotocol=''\n"
      "[update]\navenue='gh_release'\nrepo='u/r'\ncommand=''\n"
      "\n[adapter]\nname='x'\nkind='shell'\nversion='1'\nmin_kiv_core_version='1'\nshortcut_basename=''\n"
      "hostable_types=['a', 'a']\n");
  EXPECT_EQ(m.adapter.shortcut_basename, std::optional<std::string>(""));
  EXPECT_EQ(m.adapter.hostable_types, (std::vector<std::string>{"a", "a"}));
  ASSERT_TRUE(m.digest && m.shell && m.update);
  EXPECT_EQ(m.digest->source, std::optional<std::string>(""));
  EXPECT_EQ(m.digest->arg_truncation, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m.digest->sprint_collapse, std::optional<bool>(false));
  EXPECT_FALSE(m.digest->window_turns.has_value());
  EXPECT_EQ(m.shell->broadcast, std::optional<Broadcast>(Broadcast::none));
  EXPECT_EQ(m.shell->close_timeout_ms, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m.shell->max_instances_per_owner, std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(m.shell->pre_close, std::optional<std::string>(""));
  EXPECT_EQ(m.shell->tunnel.protocol, std::optional<std::string>(""));
  EXPECT_EQ(m.update->command, std::optional<std::string>(""));
  EXPECT_FALSE(m.update->signing_key.has_value());
}

// A table may also be written as an array that gives its fields by position, so moving a field in
// that order changes what such a manifest means. Fields past the end of the array take their
// defaults, as in digest with two of five. Elements past the last field are dropped whatever their
// type, as the 5 and 'surplus' after the seven of adapter.
TEST(ManifestDecode, SequenceForms) {
  // Brackets pile up where a struct begins with a list. In hints the outer pair is the list of
  // hints, the next one hint and the innermost its keywords; in [['t1', 't2']] the outer pair is
  // the sensory struct and the inner one its types. The shell array fills all 16 positions, down
  // to [true], a tunnel whose first field is enable.
  const Manifest m = load(
      "adapter = ['mock', 'shell', '1', '1', [], 'sb', ['h'], 5, 'surplus']\n"
      "session = ['c', 's', ['self-cmd']]\n"
      "identity = ['uuid_inject']\n"
      "shell = ['sp', true, 'same-node', 'stdin', 'pc', 9223372036854775807, false, 'w', false, 'always', 3,"
      " 'approve', {v = []}, [['t1', 't2']], [], [true]]\n"
      "history = ['locate_normalize', 'f', 'l', 'n']\n"
      "digest = ['e', 'src']\n"
      "inject = [['pty', 'pty']]\n"
      "message-idle-translation-binary = ['p']\n"
      "update = ['delegated', 'cmd']\n"
      "hooks = {h = ['fires']}\n"
      "env = {E = ['read']}\n"
      "hints = [[['k'], 'text', true, 'surplus']]\n");
  EXPECT_EQ(m.adapter.name, "mock");
  EXPECT_EQ(m.adapter.kind, AdapterKind::shell);
  EXPECT_EQ(m.adapter.shortcut_basename, std::optional<std::string>("sb"));
  EXPECT_EQ(m.adapter.host_binaries, std::vector<std::string>{"h"});
  EXPECT_EQ(m.session.commune_dir, std::optional<std::string>("c"));
  ASSERT_TRUE(m.session.self.has_value());
  EXPECT_EQ(m.session.self->command, "self-cmd");
  EXPECT_FALSE(m.session.resume.has_value());
  ASSERT_TRUE(m.identity.has_value());
  EXPECT_EQ(m.identity->session_id_source, SessionIdSource::uuid_inject);
  EXPECT_FALSE(m.identity->parent_ancestor_name.has_value());
  ASSERT_TRUE(m.shell.has_value());
  EXPECT_EQ(m.shell->spawn, "sp");
  EXPECT_EQ(m.shell->broadcast, std::optional<Broadcast>(Broadcast::same_node));
  // The C library has a macro named stdin, hence the underscore; the manifest text has none.
  EXPECT_EQ(m.shell->command_receipt, std::optional<CommandReceipt>(CommandReceipt::stdin_));
  // The largest signed 64-bit integer, which must reach the unsigned field unchanged.
  EXPECT_EQ(m.shell->close_timeout_ms, std::optional<std::uint64_t>(9223372036854775807u));
  EXPECT_EQ(m.shell->require_approval, ShellApproval::always);
  EXPECT_EQ(m.shell->over_cap, OverCap::approve);
  EXPECT_EQ(m.shell->capabilities.count("v"), 1u);
  EXPECT_EQ(m.shell->sensory.types, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(m.shell->drive.types.empty());
  EXPECT_TRUE(m.shell->tunnel.enable);
  ASSERT_TRUE(m.history && m.digest && m.inject && m.message_idle_translation_binary && m.update);
  EXPECT_EQ(m.history->strategy, HistoryStrategy::locate_normalize);
  EXPECT_EQ(m.history->fetcher, std::optional<std::string>("f"));
  EXPECT_EQ(m.history->locate_template, std::optional<std::string>("l"));
  EXPECT_EQ(m.history->normalize_command, std::optional<std::string>("n"));
  EXPECT_EQ(m.digest->source, std::optional<std::string>("src"));
  EXPECT_EQ(m.inject->activity, (std::vector<InjectMethod>{InjectMethod::pty, InjectMethod::pty}));
  EXPECT_TRUE(m.inject->idle.empty());
  EXPECT_EQ(m.message_idle_translation_binary->path, "p");
  EXPECT_EQ(m.update->command, std::optional<std::string>("cmd"));
  EXPECT_EQ(m.hooks.at("h").fires, "fires");
  EXPECT_EQ(m.env.at("E").direction, EnvDirection::read);
  ASSERT_EQ(m.hints.size(), 1u);
  EXPECT_EQ(m.hints[0].text, "text");
  EXPECT_TRUE(m.hints[0].regex);
}

// [] stands for a table as long as none of its fields is required; identity = [] fails for want of
// session_id_source. capabilities is written {} because it is a map keyed by name, and a map takes
// no array. inject = [] still counts as present.
TEST(ManifestDecode, EmptySequenceFormsOfTablesWithoutRequiredKeys) {
  const Manifest m = load(std::string("session = []\ninject = []\n[shell]\nspawn='s'\ntunnel=[]\nsensory=[]\n"
                                      "capabilities={}\n") +
                          "\n[adapter]\nname='x'\nkind='shell'\nversion='1'\nmin_kiv_core_version='1'\n");
  EXPECT_TRUE(m.session.roles().empty());
  ASSERT_TRUE(m.inject && m.shell);
  EXPECT_TRUE(m.inject->activity.empty() && m.inject->idle.empty());
  EXPECT_FALSE(m.shell->tunnel.enable);
  EXPECT_TRUE(m.shell->capabilities.empty());
}

// Keys must match exactly: another case, or a hyphen for an underscore, makes an unknown key,
// which is passed over with its value whatever the type. Window_turns=-5 shows this, since -5
// under window_turns would be refused as out of range for a u64. A misspelt key is thus not
// reported and the field keeps its default, as can_inject does here.
TEST(ManifestDecode, UnknownKeysAreSkippedUnread) {
  // The quotes around fires are TOML spelling and do not change the key. The line after kAdapter
  // still belongs to [adapter], the last header in the text.
  const Manifest m = load(std::string("odd = {deep = [1, {x = [true, 'y']}], more = 2.5}\n") +
                          "[session.Psyche_resume]\ncommand='a'\n[session.psyche-resume]\ncommand='b'\n"
                          "[session.self]\ncommand='c'\nextra={a=[1]}\n"
                          "[hooks.h]\n\"fires\"='f'\ncan-inject=true\n"
                          "[digest]\nextractor='e'\nsource='s'\nWindow_turns=-5\n"
                          "[Shell]\nanything=1\n" +
                          kAdapter + "hostable_type=['x']\n");
  EXPECT_EQ(m.session.roles().size(), 1u);
  EXPECT_FALSE(m.session.psyche_resume.has_value());
  EXPECT_EQ(m.hooks.at("h").fires, "f");
  EXPECT_FALSE(m.hooks.at("h").can_inject);
  EXPECT_FALSE(m.digest->window_turns.has_value());
  EXPECT_FALSE(m.shell.has_value());
  EXPECT_TRUE(m.adapter.hostable_types.empty());
}

// The place of an env table in the text has no bearing on the order in which it is visited,
// whereas hints keep the order and the repeats of the text. Names sort by character code, capitals
// before small letters, so PATH and Path are two entries and PATH comes first.
TEST(ManifestDecode, MapsAreKeptInKeyOrderAndListsInDocumentOrder) {
  // direction={read=[]} is the one-entry table form of a variant, accepted because its content is
  // empty. The quoted "a.b" is one name with a dot in it, not two nested tables, and is looked up
  // as such.
  const Manifest m = load(std::string("[env.ZED]\ndirection='read'\n[env.ALPHA]\ndirection={read=[]}\n") +
                          "[env.Path]\ndirection='read'\n[env.PATH]\ndirection='read'\n"
                          "[hooks.\"a.b\"]\nfires='x'\n"
                          "[[hints]]\ntext='3'\n[[hints]]\ntext='1'\n[[hints]]\ntext='1'\n"
                          "[profiles]\nn=5\nt='text'\nnested={b=1, a=[2.5, true]}\n"
                          "[strings]\nwhen=1979-05-27T07:32:00Z\n" +
                          kAdapter);
  std::vector<std::string> env_names;
  for (const auto& [name, var] : m.env) env_names.push_back(name);
  EXPECT_EQ(env_names, (std::vector<std::string>{"ALPHA", "PATH", "Path", "ZED"}));
  EXPECT_EQ(m.hooks.count("a.b"), 1u);
  ASSERT_EQ(m.hints.size(), 3u);
  EXPECT_EQ(m.hints[0].text, "3");
  EXPECT_EQ(m.hints[2].text, "1");
  // Entries of profiles and strings keep the type they have in TOML: 5 stays an integer, 2.5 a
  // float, and strings may even hold a date.
  EXPECT_EQ(m.profiles.at("n"), TomlValue(std::int64_t{5}));
  EXPECT_EQ(m.profiles.at("t"), TomlValue(std::string("text")));
  const TomlValue::Table nested{{"a", TomlValue(TomlValue::Array{TomlValue(2.5), TomlValue(true)})},
                                {"b", TomlValue(std::int64_t{1})}};
  EXPECT_EQ(m.profiles.at("nested"), TomlValue(nested));
  // Z in the text gives an offset of 0, the last value here.
  const TomlDateTime when{{1979, 5, 27}, {7, 32, 0, 0}, std::int16_t{0}};
  EXPECT_EQ(m.strings.at("when"), TomlValue(when));
}

}  // namespace
}  // namespace kiv::manifest
