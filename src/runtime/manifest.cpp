/*
 * Turns adapter manifest text in TOML into a checked Manifest. The first half describes the data
 * to the generic decoder in tomldecode: the spellings of each enum, a codec for free-form values,
 * and one table of keys per record. The second half uses it: Manifest::from_toml parses the text,
 * decodes the document through those tables, then runs validate() for the rules that span several
 * fields. Decoder errors are converted to ParseError with a place in the text, while broken rules
 * become Validation errors. The rest renders errors as text and lists the session roles that are
 * set.
 */
#include "runtime/manifest.hpp"

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/unicode.hpp"
#include "runtime/tomldecode.hpp"

namespace kiv::tomldecode {

namespace m = kiv::manifest;

// Specialises EnumNames for one enum. std::to_array takes the array's length from the number of
// names given, so adding a spelling needs no separate count. Both helper macros are undefined
// after their last use, so they do not leak into the code that follows.
#define KIV_ENUM(Type, ...)                                                             \
  template <>                                                                           \
  struct EnumNames<Type> {                                                              \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

KIV_ENUM(m::AdapterKind, "harness", "shell");
KIV_ENUM(m::UpdateAvenue, "delegated", "file_pull", "gh_release");
KIV_ENUM(m::SessionIdSource, "post_spawn", "uuid_inject");
KIV_ENUM(m::ShellApproval, "none", "remembered", "always");
KIV_ENUM(m::Broadcast, "subnet", "same-node", "none");
KIV_ENUM(m::CommandReceipt, "http", "stdin", "relay");
KIV_ENUM(m::OverCap, "reject", "approve");
KIV_ENUM(m::HistoryStrategy, "fetcher", "locate_normalize", "native");
KIV_ENUM(m::InjectMethod, "pty", "hook", "relay", "http");
KIV_ENUM(m::EnvDirection, "inject", "read");

#undef KIV_ENUM

// Any value, held as read; nothing is checked.
template <>
struct Codec<m::TomlValue> {
  // Decoding a free-form value cannot fail, so this only wraps convert(), which calls itself for
  // nested values without unwrapping a Result at each level.
  static Result<m::TomlValue> decode(const toml::node& n) { return convert(n); }

  static m::TomlValue convert(const toml::node& n) {
    // The as_*() calls return null when the node has another type. Each case has already
    // established the type, so the results are dereferenced without a test.
    switch (n.type()) {
      case toml::node_type::string:
        return m::TomlValue::Variant(std::string(n.as_string()->get()));
      case toml::node_type::integer:
        return m::TomlValue::Variant(n.as_integer()->get());
      case toml::node_type::floating_point:
        return m::TomlValue::Variant(n.as_floating_point()->get());
      case toml::node_type::boolean:
        return m::TomlValue::Variant(n.as_boolean()->get());
      case toml::node_type::date:
        return m::TomlValue::Variant(date(n.as_date()->get()));
      case toml::node_type::time:
        return m::TomlValue::Variant(time(n.as_time()->get()));
      case toml::node_type::date_time: {
        const toml::date_time& dt = n.as_date_time()->get();
        m::TomlDateTime out{date(dt.date), time(dt.time), std::nullopt};
        // The offset stays unset for a date-time written without one, which keeps a local time
        // distinct from one in UTC. An offset of -07:00 is held as -420 minutes.
        if (dt.offset) out.offset_minutes = dt.offset->minutes;
        return m::TomlValue::Variant(out);
      }
      case toml::node_type::array: {
        m::TomlValue::Array out;
        // Elements are converted in order, and an array may mix types because each one becomes its
        // own TomlValue.
        for (const toml::node& el : *n.as_array()) out.push_back(convert(el));
        return m::TomlValue::Variant(std::move(out));
      }
      case toml::node_type::table:
      default: {
        m::TomlValue::Table out;
        // The default label shares this branch, so the null test matters: a node that is not a
        // table yields an empty Table instead of a null dereference.
        if (const auto* t = n.as_table()) {
          // The key is copied into a std::string, so the result does not depend on the parsed
          // document staying alive.
          for (const auto& [key, value] : *t) out.emplace(std::string(key.str()), convert(value));
        }
        return m::TomlValue::Variant(std::move(out));
      }
    }
  }

  static m::TomlDate date(const toml::date& d) { return {d.year, d.month, d.day}; }
  static m::TomlTime time(const toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }
};

// Specialises Record for one struct. The description is a function-local static: it is built on
// the first call to desc(), initialised once even if threads race, and returned by reference
// afterwards. Each field<> entry ties a member pointer to the key that holds it in TOML, so
// renaming a member does not change the file format, but changing the string does.
#define KIV_RECORD(Type, Name, ...)                        \
  template <>                                              \
  struct Record<Type> {                                    \
    static const TableDesc<Type>& desc() {                 \
      static const TableDesc<Type> d{Name, {__VA_ARGS__}}; \
      return d;                                            \
    }                                                      \
  }

// The // at the ends of these lines are removed before the macro collects its arguments, so they
// do not reach the expansion. `name` and `version` are also tested for blank text in
// Manifest::validate.
KIV_RECORD(m::Adapter, "Adapter",                                                       //
           field<&m::Adapter::name>("name", required),                                  //
           field<&m::Adapter::kind>("kind"),                                            //
           field<&m::Adapter::version>("version", required),                            //
           field<&m::Adapter::min_kiv_core_version>("min_kiv_core_version", required),  //
           field<&m::Adapter::hostable_types>("hostable_types"),                        //
           field<&m::Adapter::shortcut_basename>("shortcut_basename"),                  //
           field<&m::Adapter::host_binaries>("host_binaries"));

// Only `avenue` is marked required, because the other keys needed depend on its value: `command`
// for delegated, `repo` and `signing_key` for file_pull, `repo` for gh_release. Manifest::validate
// enforces this.
KIV_RECORD(m::Update, "Update",                                //
           field<&m::Update::avenue>("avenue", required),      //
           field<&m::Update::command>("command"),              //
           field<&m::Update::repo>("repo"),                    //
           field<&m::Update::path_regex>("path_regex"),        //
           field<&m::Update::asset>("asset"),                  //
           field<&m::Update::signing_key>("signing_key"),      //
           field<&m::Update::self_verifies>("self_verifies"),  //
           field<&m::Update::version_check>("version_check"),  //
           field<&m::Update::uninstall>("uninstall"));

KIV_RECORD(m::SessionRole, "SessionRole",                                       //
           field<&m::SessionRole::command>("command", required),                //
           field<&m::SessionRole::cwd>("cwd"),                                  //
           field<&m::SessionRole::recursion_guard_env>("recursion_guard_env"),  //
           field<&m::SessionRole::detach>("detach"),                            //
           field<&m::SessionRole::env_remove>("env_remove"),                    //
           field<&m::SessionRole::keys>("keys"));

// The seven entries from `self` to `notif` are the roles that Session::roles() lists; a new role
// has to be added in both places.
KIV_RECORD(m::Session, "Session",                               //
           field<&m::Session::commune_dir>("commune_dir"),      //
           field<&m::Session::signoff_dir>("signoff_dir"),      //
           field<&m::Session::self>("self"),                    //
           field<&m::Session::resume>("resume"),                //
           field<&m::Session::psyche_init>("psyche_init"),      //
           field<&m::Session::psyche_resume>("psyche_resume"),  //
           field<&m::Session::echo_commune>("echo_commune"),    //
           field<&m::Session::signoff>("signoff"),              //
           field<&m::Session::notif>("notif"));

KIV_RECORD(m::Identity, "Identity",                                                //
           field<&m::Identity::session_id_source>("session_id_source", required),  //
           field<&m::Identity::parent_ancestor_name>("parent_ancestor_name"));

// `class_key` is accepted here by itself, but validate() refuses it when `require_approval` is
// none.
KIV_RECORD(m::ShellCapability, "ShellCapability",                             //
           field<&m::ShellCapability::args>("args"),                          //
           field<&m::ShellCapability::require_approval>("require_approval"),  //
           field<&m::ShellCapability::class_key>("class_key"));

KIV_RECORD(m::Sensory, "Sensory", field<&m::Sensory::types>("types"));
KIV_RECORD(m::Drive, "Drive", field<&m::Drive::types>("types"));

KIV_RECORD(m::Tunnel, "Tunnel",                  //
           field<&m::Tunnel::enable>("enable"),  //
           field<&m::Tunnel::protocol>("protocol"));

KIV_RECORD(m::Shell, "Shell",                                                     //
           field<&m::Shell::spawn>("spawn", required),                            //
           field<&m::Shell::ephemeral>("ephemeral"),                              //
           field<&m::Shell::broadcast>("broadcast"),                              //
           field<&m::Shell::command_receipt>("command_receipt"),                  //
           field<&m::Shell::pre_close>("pre_close"),                              //
           field<&m::Shell::close_timeout_ms>("close_timeout_ms"),                //
           field<&m::Shell::persistent>("persistent"),                            //
           field<&m::Shell::wake_command>("wake_command"),                        //
           field<&m::Shell::can_shutdown>("can_shutdown"),                        //
           field<&m::Shell::require_approval>("require_approval"),                //
           field<&m::Shell::max_instances_per_owner>("max_instances_per_owner"),  //
           field<&m::Shell::over_cap>("over_cap"),                                //
           field<&m::Shell::capabilities>("capabilities"),                        //
           field<&m::Shell::sensory>("sensory"),                                  //
           field<&m::Shell::drive>("drive"),                                      //
           field<&m::Shell::tunnel>("tunnel"));

// The optional keys depend on `strategy`: fetcher needs `fetcher`, locate_normalize needs the
// other two, and native needs none of them. validate() checks the combination.
KIV_RECORD(m::History, "History",                                   //
           field<&m::History::strategy>("strategy", required),      //
           field<&m::History::fetcher>("fetcher"),                  //
           field<&m::History::locate_template>("locate_template"),  //
           field<&m::History::normalize_command>("normalize_command"));

// `source` is not marked required because the `locate_template` of [history] can take its place, a
// rule that only validate() can check, since it sees both tables.
KIV_RECORD(m::Digest, "Digest",                                  //
           field<&m::Digest::extractor>("extractor", required),  //
           field<&m::Digest::source>("source"),                  //
           field<&m::Digest::window_turns>("window_turns"),      //
           field<&m::Digest::arg_truncation>("arg_truncation"),  //
           field<&m::Digest::sprint_collapse>("sprint_collapse"));

KIV_RECORD(m::Inject, "Inject",                      //
           field<&m::Inject::activity>("activity"),  //
           field<&m::Inject::idle>("idle"));

KIV_RECORD(m::IdleTranslationBinary, "IdleTranslationBinary",
           field<&m::IdleTranslationBinary::path>("path", required));

KIV_RECORD(m::Hook, "Hook",                            //
           field<&m::Hook::fires>("fires", required),  //
           field<&m::Hook::reads>("reads"),            //
           field<&m::Hook::can_inject>("can_inject"));

KIV_RECORD(m::Hint, "Hint",                          //
           field<&m::Hint::keywords>("keywords"),    //
           field<&m::Hint::text>("text", required),  //
           field<&m::Hint::regex>("regex"));

// `value` can be left out here, but validate() insists on it when `direction` is inject.
KIV_RECORD(m::EnvVar, "EnvVar",                                  //
           field<&m::EnvVar::direction>("direction", required),  //
           field<&m::EnvVar::value>("value"),                    //
           field<&m::EnvVar::channel>("channel"));

// The root of the document: its keys are the top-level tables. Only [adapter] is marked required.
// The idle translation key is spelled with hyphens in TOML, unlike the member it fills.
KIV_RECORD(m::Manifest, "Manifest",                                                                  //
           field<&m::Manifest::adapter>("adapter", required),                                        //
           field<&m::Manifest::hooks>("hooks"),                                                      //
           field<&m::Manifest::session>("session"),                                                  //
           field<&m::Manifest::env>("env"),                                                          //
           field<&m::Manifest::history>("history"),                                                  //
           field<&m::Manifest::digest>("digest"),                                                    //
           field<&m::Manifest::inject>("inject"),                                                    //
           field<&m::Manifest::message_idle_translation_binary>("message-idle-translation-binary"),  //
           field<&m::Manifest::identity>("identity"),                                                //
           field<&m::Manifest::update>("update"),                                                    //
           field<&m::Manifest::shell>("shell"),                                                      //
           field<&m::Manifest::profiles>("profiles"),                                                //
           field<&m::Manifest::strings>("strings"),                                                  //
           field<&m::Manifest::hints>("hints"));

#undef KIV_RECORD

}  // namespace kiv::tomldecode

namespace kiv::manifest {

namespace {

bool blank(const std::string& s) {
  // Trimming uses the Unicode White_Space set, so a string of only U+3000 is blank as well as an
  // empty one. A malformed byte survives trimming and makes the string non-blank.
  return unicode::trim(s).empty();
}

// Maps the parser's line and column region to byte offsets in `text`, which must be the same text
// that was parsed. Without a usable start there is no span at all.
std::optional<TextSpan> span_of(std::string_view text, const toml::source_region& region) {
  const auto start = tomldecode::byte_offset(text, region.begin);
  if (!start) return std::nullopt;
  const auto end = tomldecode::byte_offset(text, region.end);
  // A missing end, or one before the start, collapses the span to zero length instead of inverting
  // it: start 12 with end 5 gives 12..12.
  return TextSpan{*start, std::max(*start, end.value_or(*start)), region.begin.line, region.begin.column};
}

// Takes the error by value so that its message and key path can be moved out instead of copied.
ParseError to_parse_error(std::string_view text, tomldecode::Error e) {
  return ParseError{std::move(e.message), span_of(text, e.region), std::move(e.keys)};
}

}  // namespace

// The returned pointers refer to the optionals inside this Session, so they are valid only while
// it lives and those roles are not reset. The names are string literals and need no such care.
std::vector<std::pair<std::string_view, const SessionRole*>> Session::roles() const {
  // Holds pointers to the optionals, so building the table copies no role. Its order is the order
  // of the result.
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &self},
      {"resume", &resume},
      {"psyche_init", &psyche_init},
      {"psyche_resume", &psyche_resume},
      {"echo_commune", &echo_commune},
      {"signoff", &signoff},
      {"notif", &notif},
  };
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  for (const auto& [name, role] : all) {
    // The first star follows the pointer to the optional, the second reaches the SessionRole
    // inside it. Unset roles are left out, so the result may be empty.
    if (role->has_value()) out.emplace_back(name, &**role);
  }
  return out;
}

std::string ParseError::to_string() const {
  std::string out = message;
  if (span) out += fmt::format(" at line {}, column {}", span->line, span->column);
  if (!keys.empty()) out += fmt::format(" in {}", fmt::join(keys, "."));
  return out;
}

// Shows every field even when it is unset, unlike to_string(): an error without span or keys ends
// in "span: None, keys: [] }".
std::string ParseError::debug() const {
  std::string out = "ParseError { message: " + quote::debug_str(message) + ", span: ";
  if (span) {
    // Doubled braces are fmt's escape for one literal brace.
    out += fmt::format("Some(TextSpan {{ start: {}, end: {}, line: {}, column: {} }})", span->start,
                       span->end, span->line, span->column);
  } else {
    out += "None";
  }
  out += ", keys: [";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote::debug_str(keys[i]);
  }
  return out + "] }";
}

// The three factories set `kind_` together with the member that belongs to it: `parse_` for Parse,
// `text_` for the other two. Code that reads an error must look at `kind_` first, since `text_` is
// a message in one case and a profile name in the other.
ManifestError ManifestError::Parse(ParseError e) {
  ManifestError m;
  m.kind_ = Kind::Parse;
  m.parse_ = std::move(e);
  return m;
}

ManifestError ManifestError::Validation(std::string message) {
  ManifestError m;
  m.kind_ = Kind::Validation;
  m.text_ = std::move(message);
  return m;
}

ManifestError ManifestError::UnknownProfile(std::string name) {
  ManifestError m;
  m.kind_ = Kind::UnknownProfile;
  m.text_ = std::move(name);
  return m;
}

// Picks the payload by `kind_`. The last case shares its branch with default, so every path
// returns a string.
std::string ManifestError::debug() const {
  switch (kind_) {
    case Kind::Parse:
      return "Parse(" + parse_.debug() + ")";
    case Kind::Validation:
      return "Validation(" + quote::debug_str(text_) + ")";
    case Kind::UnknownProfile:
    default:
      return "UnknownProfile(" + quote::debug_str(text_) + ")";
  }
}

// The three stages run in a fixed order, because each needs the result of the one before. Failures
// of the first two both become Parse errors, and `text` is passed along so that their regions can
// be turned into byte offsets.
tl::expected<Manifest, ManifestError> Manifest::from_toml(std::string_view text) {
  auto doc = tomldecode::parse(text);
  if (!doc) return tl::make_unexpected(ManifestError::Parse(to_parse_error(text, std::move(doc.error()))));
  auto decoded = tomldecode::decode<Manifest>(*doc);
  if (!decoded)
    return tl::make_unexpected(ManifestError::Parse(to_parse_error(text, std::move(decoded.error()))));
  // Runs on the decoded value, since the rules compare fields from different tables.
  KIV_TRY(decoded->validate());
  return std::move(*decoded);
}

// Stops at the first broken rule, so one call reports one problem even if there are several. The
// name is checked first because later messages quote it to identify the adapter.
tl::expected<void, ManifestError> Manifest::validate() const {
  const auto fail = [](std::string message) -> tl::expected<void, ManifestError> {
    return tl::make_unexpected(ManifestError::Validation(std::move(message)));
  };
  const std::string& name = adapter.name;

  if (blank(name)) return fail("adapter.name must not be empty");
  if (blank(adapter.version)) return fail(fmt::format("adapter '{}': version must not be empty", name));
  // Together with the next check this ties `kind` to the [shell] table: a shell adapter must have
  // one and a harness must not.
  if (adapter.kind == AdapterKind::shell && !shell) {
    return fail(fmt::format("shell adapter '{}' is missing its [shell] section", name));
  }
  if (adapter.kind == AdapterKind::harness && shell) {
    return fail(
        fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
  }
  if (shell) {
    // The rule works one way: an enabled tunnel may leave out `protocol`, but a label without an
    // enabled tunnel is refused.
    if (shell->tunnel.protocol && !shell->tunnel.enable) {
      return fail(
          "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
          "tunnel's opaque wire");
    }
    for (const auto& [key, cap] : shell->capabilities) {
      // A class key narrows a remembered or always approval; with none there is no grant for it to
      // narrow.
      if (cap.class_key && cap.require_approval == ShellApproval::none) {
        return fail(fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) — a "
            "class key only scopes a grant",
            key));
      }
    }
  }
  if (history) {
    // Strategy native has no check here, as it depends on neither a fetcher nor a locate and
    // normalize pair.
    if (history->strategy == HistoryStrategy::fetcher && !history->fetcher) {
      return fail("[history] strategy = \"fetcher\" requires `fetcher`");
    }
    if (history->strategy == HistoryStrategy::locate_normalize &&
        (!history->locate_template || !history->normalize_command)) {
      return fail(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
    }
  }
  if (digest) {
    if (blank(digest->extractor)) return fail("[digest] requires a non-empty `extractor` command");
    // Either input is enough. Only the presence of `locate_template` counts, not the strategy, and
    // the test on `history` comes first because that table may be absent.
    if (!digest->source && !(history && history->locate_template)) {
      return fail(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
          "adapter pushes via `api digest-entry` and declares no [digest])");
    }
    // Leaving `window_turns` out is allowed; the dereference is reached only when it is set, and a
    // value of 0 is refused.
    if (digest->window_turns && *digest->window_turns == 0) {
      return fail("[digest] `window_turns` must be greater than 0");
    }
  }
  // Leaving the table out is valid; only a table that is present with a blank path fails.
  if (message_idle_translation_binary && blank(message_idle_translation_binary->path)) {
    return fail(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
        "translation binary)");
  }
  for (const auto& [var, spec] : env) {
    // A variable with direction read passes without a value. The map key is the variable's name,
    // used to point the message at the right [env] table.
    if (spec.direction == EnvDirection::inject && !spec.value) {
      return fail(fmt::format("[env.{}] direction = \"inject\" requires a `value`", var));
    }
  }
  if (update) {
    // Without a default label, compilers that check enum switches can warn when an avenue is added
    // but given no rule here.
    switch (update->avenue) {
      case UpdateAvenue::delegated:
        if (!update->command) return fail("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::file_pull:
        if (!update->repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
        // Among the three avenues, only file_pull demands a signing key at this point.
        if (!update->signing_key) {
          return fail("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      case UpdateAvenue::gh_release:
        if (!update->repo) {
          return fail(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
              "updates)");
        }
        break;
    }
  }
  return {};
}

}  // namespace kiv::manifest
