// The node's home directory and the paths under it: the identity records and one directory per mind.
//
// Pure path computation: nothing is created, opened or tested on disk. The home is worked out afresh from
// the environment on every call (KIV_HOME first, then $XDG_DATA_HOME/kiv-core, then
// $HOME/.local/share/kiv-core), so a KIV_HOME set once before any node starts holds for the whole process.
//
// Mind names come from clients: a name or parent that fails the endpoint-name rule gives no directory, so
// no name can reach outside the owlery ("..", absolute names and separators are refused).
//
// Thread-safety: any thread; the environment must not be changed while other threads run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::perch {

enum class MindNameKind { Plain, Psyche, Worker };

// Stops the program when KIV_HOME and XDG_DATA_HOME are unusable and HOME is absent or not UTF-8.
std::filesystem::path home();
// The home used when KIV_HOME gives none.
std::filesystem::path default_home();
std::filesystem::path identity_dir();
std::filesystem::path owlery_dir();
std::filesystem::path epoch_path();
std::filesystem::path roster_path();
std::filesystem::path subnet_path();
std::filesystem::path node_key_path();

// The mind's directory under owlery_dir(); none when the name or a given parent is not a valid endpoint
// name (callers treat that as "no record").
std::optional<std::filesystem::path> mind_dir(std::string_view name,
                                              std::optional<std::string_view> parent = std::nullopt);
std::optional<std::filesystem::path> mind_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                                 std::optional<std::string_view> parent = std::nullopt);

MindNameKind classify_mind_name(std::string_view name);
// The base of a nested mind: the name without "-psyche", or the text before the last "-w"; none for Plain
// or a name that does not meet its kind's test.
std::optional<std::string> nested_base(std::string_view name, MindNameKind kind);

}  // namespace kiv::perch
