// A context file as a routed write leaves it, for the tests that sync and merge such files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "platform/base64.hpp"

namespace kiv::test {

// The provenance header with version vector `vector`, then `body`.
inline std::string versioned(const std::string& vector, const std::string& body) {
  return "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=" + vector + " -->\n" + body;
}

// Text that git cannot compress much: a mind of about `bytes` travels as a bundle of about as many.
inline std::string incompressible(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string raw(bytes * 3 / 4, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  return base64::b64_encode(raw);
}

}  // namespace kiv::test
