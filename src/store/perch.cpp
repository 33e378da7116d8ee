/*
 * Builds paths by joining fixed names onto a home directory, and sorts mind names into kinds by
 * their ending. The fixed paths go through home(), which falls back to default_home(), so they
 * move together when the environment changes. A mind's name is checked, then classified, then
 * placed either directly in the owlery or in a "nested" directory under its base.
 */
#include "store/perch.hpp"

#include <string>

#include "platform/env.hpp"
#include "platform/fatal.hpp"
#include "proto/identity.hpp"

namespace kiv::perch {

namespace fs = std::filesystem;

namespace {

// Present, valid Unicode and not empty.
std::optional<std::string> usable(const char* name) {
  auto v = env::get_utf8(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::string_view PSYCHE = "-psyche";

}  // namespace

fs::path default_home() {
  if (auto xdg = usable("XDG_DATA_HOME")) return fs::path(*xdg) / "kiv-core";
  // HOME skips the emptiness test of usable(): only an absent or non-UTF-8 value reaches the fatal
  // message, which tells the two apart.
  if (auto h = env::get_utf8("HOME"))
    return fs::path(*h) / ".local" / "share" / "kiv-core";  // empty: relative
  const char* reason =
      env::is_set("HOME") ? "environment variable was not valid unicode" : "environment variable not found";
  fatal(std::string("XDG_DATA_HOME or HOME must be set: ") + reason);
}

fs::path home() {
  if (auto h = usable("KIV_HOME")) return fs::path(*h);
  return default_home();
}

fs::path identity_dir() {
  return home() / "identity";
}
fs::path owlery_dir() {
  return home() / "owlery";
}
fs::path epoch_path() {
  return identity_dir() / "epoch";
}
fs::path roster_path() {
  return identity_dir() / "roster.json";
}
fs::path subnet_path() {
  return identity_dir() / "subnet.json";
}
fs::path node_key_path() {
  return identity_dir() / "node.key";
}

MindNameKind classify_mind_name(std::string_view name) {
  // The last "-w" counts, and it needs text before it and only digits after it: "a-w12" is a
  // Worker, "-w3" and "a-w" are Plain, and "a-w1-psyche" fails on the digits and goes on to the
  // Psyche test.
  std::size_t w = name.rfind("-w");
  if (w != std::string_view::npos && w != 0 && is_ascii_digits(name.substr(w + 2)))
    return MindNameKind::Worker;
  // Strictly longer, so a bare "-psyche" is Plain and a Psyche's base is never empty.
  if (name.size() > PSYCHE.size() && name.substr(name.size() - PSYCHE.size()) == PSYCHE) {
    return MindNameKind::Psyche;
  }
  return MindNameKind::Plain;
}

std::optional<std::string> nested_base(std::string_view name, MindNameKind kind) {
  // Once the kind matches, the suffix is known to be there, so the cuts below cannot run out of
  // range.
  if (classify_mind_name(name) != kind) return std::nullopt;
  switch (kind) {
    case MindNameKind::Psyche:
      return std::string(name.substr(0, name.size() - PSYCHE.size()));
    case MindNameKind::Worker:
      return std::string(name.substr(0, name.rfind("-w")));
    case MindNameKind::Plain:
      break;
  }
  return std::nullopt;
}

std::optional<fs::path> mind_dir_in(const fs::path& owlery, std::string_view name,
                                    std::optional<std::string_view> parent) {
  // Names reach here from clients; only endpoint names are single, harmless path components.
  if (!identity::validate_endpoint_id(name)) return std::nullopt;
  if (parent && !identity::validate_endpoint_id(*parent)) return std::nullopt;
  MindNameKind kind = classify_mind_name(name);
  if (kind == MindNameKind::Plain) return owlery / std::string(name);
  // A given parent replaces the base read from the name. Only one level is built: without a
  // parent, "a-w1-w2" lands in "a-w1/nested/a-w1-w2", not anywhere under "a".
  std::string base = parent ? std::string(*parent) : nested_base(name, kind).value_or(std::string());
  return owlery / base / "nested" / std::string(name);
}

std::optional<fs::path> mind_dir(std::string_view name, std::optional<std::string_view> parent) {
  return mind_dir_in(owlery_dir(), name, parent);
}

}  // namespace kiv::perch
