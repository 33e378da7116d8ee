// Role command templates: a role's command is one text holding the program and its arguments, with
// placeholders ("{key}") filled from the caller's substitution map. Words split on Unicode White_Space
// outside double quotes (no escape character), and only then are placeholders expanded, so a value
// never adds or splits arguments. `AdapterRuntime::build_role_command` (declared with the runner) is
// built from these.
//
// Thread-safety: pure functions, apart from the file tests of resolve_program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/runtimeerror.hpp"

namespace kiv::runtime {

// The words of a command template. `""` gives one empty word; an unclosed quote runs to the end.
std::vector<std::string> split_command_words(std::string_view tmpl);

// `tmpl` with every placeholder replaced by its value; values are inserted verbatim, never rescanned.
// Errors: MissingKey (the key, or the first 16 characters after an unclosed "{"; the command is `tmpl`).
[[nodiscard]] tl::expected<std::string, RuntimeError> expand_template(std::string_view tmpl,
                                                                      const SubstitutionMap& keys);

// The split words, each expanded. Errors: MissingKey whose command is the whole template.
[[nodiscard]] tl::expected<std::vector<std::string>, RuntimeError> expand_command_words(
    std::string_view tmpl, const SubstitutionMap& keys);

// `program` under `base_dir` when that names a regular file, else with ".exe" when the program has no
// extension and that file exists, else `program` unchanged (left to the PATH search).
std::filesystem::path resolve_program(std::string_view program, const std::filesystem::path& base_dir);

}  // namespace kiv::runtime
