#include "scenarios.hpp"

namespace kiv::scenarios {

std::vector<caserunner::Case> table() {
  return {};
}

}  // namespace kiv::scenarios
