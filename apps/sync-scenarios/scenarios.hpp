// The scenario table the program runs.
#pragma once

#include <vector>

#include "caserunner.hpp"

namespace kiv::scenarios {

std::vector<caserunner::Case> table();

}  // namespace kiv::scenarios
