// Program resolution for a spawn request: the program text is looked up along the PATH directories with
// the PATHEXT extensions, and batch files and PowerShell scripts are wrapped in their interpreters. The
// result is the program word and the leading argument words that go before the request's own arguments.
//
// Resolution never fails: a name found nowhere comes back unchanged and starting it fails later. The
// search itself (`resolve_with`) takes the directory list, the extension list and the file check as
// inputs; `resolve_windows_program` wires it to this process: PATH split at ":" (an empty entry is the
// working directory), PATHEXT only when it is set, and a found file must be an executable regular file.
//
// Thread-safety: no state; every call reads the environment and the file system afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::winprog {

enum class LaunchKind { Direct, Batch, PowerShell };

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ResolvedProgram&) const = default;
};

struct Found {
  LaunchKind kind = LaunchKind::Direct;
  std::string path;
  bool operator==(const Found&) const = default;
};

// What a search reads besides the program text.
struct SearchInputs {
  std::vector<std::string> path_dirs;               // in order
  std::vector<std::string> pathext;                 // in order, each beginning with "."
  std::function<bool(const std::string&)> is_file;  // an existing file that may be started
};

// Name analysis; both "\" and "/" separate.
std::string program_file_name(std::string_view text);
std::optional<std::string> program_dir_part(std::string_view text);
// After the file name's last "." (ASCII lower case), unless that "." is its first character.
std::optional<std::string> program_extension(std::string_view text);

// PATHEXT text to its list: split at ";", pieces trimmed, empty ones dropped, a "." put in front where
// missing. Unset (or not Unicode) gives the list of ".COM;.EXE;.BAT;.CMD".
std::vector<std::string> pathext_list(const std::optional<std::string>& raw);

LaunchKind classify_launch(std::string_view lower_ext);

std::optional<Found> search_program(std::string_view examined, const SearchInputs& in);

// The search with its inputs given; the text is examined with malformed UTF-8 replaced by U+FFFD.
ResolvedProgram resolve_with(std::string_view program, const SearchInputs& in);

// resolve_with on this process's PATH and PATHEXT.
ResolvedProgram resolve_windows_program(std::string_view program);

}  // namespace kiv::winprog
