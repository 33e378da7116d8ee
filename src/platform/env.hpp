// Environment lookup.
//
// Thread-safety: reading is safe from any thread as long as nothing calls setenv concurrently; tests and
// the program set variables before starting threads (glibc's setenv is not safe against getenv).
#pragma once

#include <optional>
#include <string>

namespace kiv::env {

// The variable's value, or nullopt when it is unset. The bytes are returned as the OS holds them.
std::optional<std::string> get(const char* name);

// The variable's value when it is set and valid UTF-8; nullopt when unset or not valid Unicode.
std::optional<std::string> get_utf8(const char* name);

// True when the variable is present, whatever its value (the empty value included).
bool is_set(const char* name);

}  // namespace kiv::env
