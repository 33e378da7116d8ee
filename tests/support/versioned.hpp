// A context file as a routed write leaves it, for the tests that sync and merge such files.
#pragma once

#include <string>

namespace kiv::test {

// The provenance header with version vector `vector`, then `body`.
inline std::string versioned(const std::string& vector, const std::string& body) {
  return "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=" + vector + " -->\n" + body;
}

}  // namespace kiv::test
