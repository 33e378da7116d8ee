#include <cstdio>
#include <cstdlib>

#include "caserunner.hpp"
#include "platform/init.hpp"
#include "scenarios.hpp"

int main(int argc, char** argv) {
  kiv::platform::init();
  int code = kiv::caserunner::run(kiv::scenarios::table(), argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Node threads are never joined: leave without running static destructors under them.
  std::_Exit(code);
}
