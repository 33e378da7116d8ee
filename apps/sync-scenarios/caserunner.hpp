// The program's case runner (placeholder until the runner lands).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kiv::caserunner {

struct Case {
  std::string name;
  std::function<void()> body;
};

int run(const std::vector<Case>& cases, int argc, char** argv);

}  // namespace kiv::caserunner
