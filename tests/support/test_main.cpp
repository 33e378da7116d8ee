// Shared test entry: every test process ignores SIGPIPE, keeps NTP probes off, runs git without the
// developer's own configuration and has a private home directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/init.hpp"
#include "support/tempdir.hpp"

int main(int argc, char** argv) {
  kiv::platform::init();
  ::setenv("KIV_NTP_SERVER", "off", 0);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // A home of the process's own, so no test touches the real one. Tests that need another home set
  // KIV_HOME themselves before starting threads.
  static kiv::test::TempDir home("kiv-test-home");
  ::setenv("KIV_HOME", home.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
