/*
 * Turns a program word into what should be started, in two layers. The lower one works on text
 * alone: it cuts a word into directory, name and extension and maps the extension to a launch
 * kind. The upper one fills a SearchInputs from the environment, lets the search pick a path and a
 * kind, and builds the interpreter's words from that kind. The file system is reached only through
 * the is_file callback, so the search can run on made-up inputs.
 */
#include "term/winprog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kiv::winprog {

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

std::size_t last_sep(std::string_view t) {
  // `i` stays one past the index looked at, so the unsigned counter stops at 0 instead of
  // wrapping.
  for (std::size_t i = t.size(); i > 0; --i)
    if (is_sep(t[i - 1])) return i - 1;
  return std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (is_sep(dir.back())) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

std::string program_file_name(std::string_view text) {
  std::size_t s = last_sep(text);
  return std::string(s == std::string_view::npos ? text : text.substr(s + 1));
}

std::optional<std::string> program_dir_part(std::string_view text) {
  std::size_t s = last_sep(text);
  if (s == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(0, s));
}

std::optional<std::string> program_extension(std::string_view text) {
  std::string name = program_file_name(text);
  std::size_t dot = name.rfind('.');
  // ".profile" has no extension, while "tool." has an empty one, which still counts as present.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

std::vector<std::string> pathext_list(const std::optional<std::string>& raw) {
  std::string_view text =
      raw && utf8::valid(*raw) ? std::string_view(*raw) : std::string_view(".COM;.EXE;.BAT;.CMD");
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = text.find(';', start);
    std::string_view piece = unicode::trim(
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    // " exe ;;.BAT" gives ".exe" and ".BAT"; the case is kept, since it becomes part of the file
    // name looked up.
    if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

LaunchKind classify_launch(std::string_view lower_ext) {
  if (lower_ext == "cmd" || lower_ext == "bat") return LaunchKind::Batch;
  if (lower_ext == "ps1") return LaunchKind::PowerShell;
  return LaunchKind::Direct;
}

std::optional<Found> search_program(std::string_view examined, const SearchInputs& in) {
  // A word that already has an extension is returned without any file check or PATH lookup:
  // "run.ps1" comes back as it is, of kind PowerShell.
  if (auto ext = program_extension(examined)) return Found{classify_launch(*ext), std::string(examined)};
  const std::string name = program_file_name(examined);
  const auto dir_part = program_dir_part(examined);
  const std::vector<std::string> dirs = dir_part ? std::vector<std::string>{*dir_part} : in.path_dirs;
  // Directories are the outer loop, so an earlier directory beats an earlier extension: with /a,
  // /b and .COM, .EXE the order is /a/x.COM, /a/x.EXE, /b/x.COM, /b/x.EXE. The bare name gets its
  // turn only after all of these.
  for (const auto& dir : dirs) {
    for (const auto& ext : in.pathext) {
      std::string candidate = join(dir, name + ext);
      if (in.is_file(candidate)) {
        auto cext = program_extension(candidate);
        return Found{classify_launch(cext.value_or("")), std::move(candidate)};
      }
    }
  }
  if (dir_part) {
    if (in.is_file(std::string(examined))) return Found{LaunchKind::Direct, std::string(examined)};
  } else {
    for (const auto& dir : in.path_dirs) {
      std::string candidate = join(dir, name);
      if (in.is_file(candidate)) return Found{LaunchKind::Direct, std::move(candidate)};
    }
  }
  return std::nullopt;
}

ResolvedProgram resolve_with(std::string_view program, const SearchInputs& in) {
  const std::string examined = utf8::lossy(program);
  auto found = search_program(examined, in);
  // The fallback returns the caller's own bytes, not the examined text, in which malformed ones
  // were replaced.
  if (!found) return ResolvedProgram{std::string(program), {}};
  switch (found->kind) {
    case LaunchKind::Direct:
      return ResolvedProgram{std::move(found->path), {}};
    case LaunchKind::Batch:
      return ResolvedProgram{"cmd.exe", {"/d", "/c", std::move(found->path)}};
    case LaunchKind::PowerShell:
      return ResolvedProgram{"powershell.exe", {"-NoProfile", "-File", std::move(found->path)}};
  }
  return ResolvedProgram{std::string(program), {}};
}

ResolvedProgram resolve_windows_program(std::string_view program) {
  SearchInputs in;
  if (auto path = env::get("PATH")) {
    const std::string examined = utf8::lossy(*path);
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = examined.find(':', start);
      std::string entry =
          examined.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      in.path_dirs.push_back(entry.empty() ? "." : entry);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // With PATHEXT unset the list must stay empty, so that only bare names are tried; pathext_list
  // would supply its default extensions instead.
  if (env::is_set("PATHEXT")) in.pathext = pathext_list(env::get_utf8("PATHEXT"));
  in.is_file = [](const std::string& p) {
    struct stat st {};
    // The regular-file test is needed beside X_OK, which a searchable directory also passes.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  return resolve_with(program, in);
}

}  // namespace kiv::winprog
