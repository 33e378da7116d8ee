#include <cstdio>
#include <cstdlib>
#include <exception>

#include "caserunner.hpp"
#include "harness.hpp"
#include "platform/init.hpp"
#include "scenarios.hpp"
#include "stopsignal.hpp"

int main(int argc, char** argv) {
  kiv::stopsignal::block();  // before any thread starts
  kiv::platform::init();
  kiv::stopsignal::watch(kiv::harness::clean_up_process);
  // KIV_HOME is set here, before any case thread reads the environment.
  try {
    kiv::harness::test_home();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(kiv::caserunner::kExitFailed);
  }
  int code = kiv::caserunner::run(kiv::scenarios::table(), argc, argv);
  kiv::stopsignal::cases_done();
  kiv::harness::clean_up_process();
  std::fflush(stdout);
  std::fflush(stderr);
  // Node threads are never joined: leave without running static destructors under them.
  std::_Exit(code);
}
