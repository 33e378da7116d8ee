// Adapter manifests: the TOML document that says how an agent program is started in each of its session
// roles, decoded into plain records and checked by the manifest rules. A manifest is loaded once from text
// with `Manifest::from_toml` and never changes afterwards.
//
// Thread-safety: loading is a pure function; a loaded `Manifest` is an immutable value that any number of
// threads may read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace kiv::manifest {

// ---- Any TOML value, held as read (the values of "profiles" and "strings") ----

struct TomlDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend bool operator==(const TomlDate&, const TomlDate&) = default;
};

struct TomlTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const TomlTime&, const TomlTime&) = default;
};

struct TomlDateTime {
  TomlDate date;
  TomlTime time;
  std::optional<std::int16_t> offset_minutes;  // none for a local date-time
  friend bool operator==(const TomlDateTime&, const TomlDateTime&) = default;
};

class TomlValue {
 public:
  using Array = std::vector<TomlValue>;
  using Table = std::map<std::string, TomlValue>;  // byte-wise key order
  using Variant =
      std::variant<std::string, std::int64_t, double, bool, TomlDate, TomlTime, TomlDateTime, Array, Table>;

  TomlValue() = default;
  TomlValue(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  friend bool operator==(const TomlValue&, const TomlValue&) = default;

 private:
  Variant value_;
};

// ---- Enumerations ----

enum class AdapterKind { harness, shell };
enum class UpdateAvenue { delegated, file_pull, gh_release };
enum class SessionIdSource { post_spawn, uuid_inject };
enum class ShellApproval { none, remembered, always };
enum class Broadcast { subnet, same_node, none };   // "same-node" in TOML
enum class CommandReceipt { http, stdin_, relay };  // "stdin" in TOML
enum class OverCap { reject, approve };
enum class HistoryStrategy { fetcher, locate_normalize, native };
enum class InjectMethod { pty, hook, relay, http };
enum class EnvDirection { inject, read };

// ---- Tables ----

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::harness;
  std::string version;
  std::string min_kiv_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;
};

// One role: how the adapter program is started in it.
struct SessionRole {
  std::string command;                             // a command template; the first word is the program
  std::optional<std::string> cwd;                  // a template for the child's working directory
  std::optional<std::string> recursion_guard_env;  // set to "1" in the child
  bool detach = false;
  std::vector<std::string> env_remove;  // removed from the child's environment
  std::vector<std::string> keys;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // The declared roles under their key texts, in the fixed order self, resume, psyche_init,
  // psyche_resume, echo_commune, signoff, notif. The pointers refer into this session.
  std::vector<std::pair<std::string_view, const SessionRole*>> roles() const;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::post_spawn;
  std::optional<std::string> parent_ancestor_name;
};

struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::string> class_key;
};

struct Sensory {
  std::vector<std::string> types;
};

struct Drive {
  std::vector<std::string> types;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::reject;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
};

struct Digest {
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
};

struct IdleTranslationBinary {
  std::string path;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
};

struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
};

struct EnvVar {
  EnvDirection direction = EnvDirection::inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
};

// ---- Errors ----

// Where a failure lies in the manifest text: a byte range, and the line and column (1-based, columns
// counted in code points) of its start.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// A failure of the TOML reader or of decoding: the message, where it arose, and the keys on the way to it
// from the document root.
struct ParseError {
  std::string message;
  std::optional<TextSpan> span;
  std::vector<std::string> keys;

  // `message`, then the line and column and the key path when known.
  std::string to_string() const;
  // ParseError { message: "...", span: Some(3..9), line: 1, column: 4, keys: ["adapter", "name"] }
  std::string debug() const;
};

class ManifestError {
 public:
  enum class Kind { Parse, Validation, UnknownProfile };

  static ManifestError Parse(ParseError e);
  static ManifestError Validation(std::string message);
  static ManifestError UnknownProfile(std::string name);

  Kind kind() const { return kind_; }
  // The payload of Parse (empty for the other kinds).
  const ParseError& parse_error() const { return parse_; }
  // The payload of Validation and UnknownProfile (empty for Parse).
  const std::string& text() const { return text_; }

  // Parse(<ParseError debug>), Validation("message"), UnknownProfile("name").
  std::string debug() const;

 private:
  Kind kind_ = Kind::Parse;
  ParseError parse_;
  std::string text_;
};

// ---- The manifest ----

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, TomlValue> profiles;
  std::map<std::string, TomlValue> strings;
  std::vector<Hint> hints;

  // Decodes the whole document and checks it. Errors: Parse for text that is not TOML or does not decode
  // into a manifest; Validation with the message of the first failing rule.
  [[nodiscard]] static tl::expected<Manifest, ManifestError> from_toml(std::string_view text);

  // The manifest rules in their fixed order; the first failing one is returned as Validation.
  [[nodiscard]] tl::expected<void, ManifestError> validate() const;
};

}  // namespace kiv::manifest
