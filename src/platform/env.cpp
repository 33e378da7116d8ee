/*
 * Looks up environment variables with getenv; the two getters return a copy of the value, so later
 * changes to the environment do not alter it.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace kiv::env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_utf8(const char* name) {
  auto v = get(name);
  if (!v || !utf8::valid(*v)) return std::nullopt;
  return v;
}

bool is_set(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace kiv::env
