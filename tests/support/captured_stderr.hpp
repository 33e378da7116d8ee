// GoogleTest's capture of standard error, read once the diagnostic lines queued so far are written
// (they leave on the diagnostics' own thread).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/diag.hpp"

namespace kiv::test {

inline std::string captured_stderr() {
  (void)diag::flush();
  return testing::internal::GetCapturedStderr();
}

}  // namespace kiv::test
