// The scenario program with the chosen check of one case turned around: KIV_BROKEN_CHECK names the case.
// It shows that a failing check fails its own case, with its message, and leaves the others passing.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "caserunner.hpp"
#include "check.hpp"
#include "harness.hpp"
#include "platform/init.hpp"
#include "scenarios.hpp"

int main(int argc, char** argv) {
  kiv::platform::init();
  if (const char* name = std::getenv("KIV_BROKEN_CHECK")) kiv::check::break_case(name);
  try {
    kiv::harness::test_home();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(kiv::caserunner::kExitFailed);
  }
  int code = kiv::caserunner::run(kiv::scenarios::table(), argc, argv);
  kiv::harness::clean_up_process();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
