/*
 * Pairs each scenario's name constant with its function for main's case runner.
 */
#include "scenarios.hpp"

namespace kiv::scenarios {

std::vector<caserunner::Case> table() {
  return {
      {CONCURRENT_WRITES, case_concurrent_writes},
      {TORN_PULL, case_torn_pull},
      {TWO_TIER, case_two_tier_sync},
  };
}

}  // namespace kiv::scenarios
