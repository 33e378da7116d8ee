// Shared test entry: every test process ignores SIGPIPE, keeps NTP probes off, runs git without the
// developer's own configuration and has a private home directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
  int rc = RUN_ALL_TESTS();
  // Session writer threads are detached and end with the process, as in the daemon; leaving without
  // static destructors keeps them from writing through objects already destroyed.
  std::error_code ec;
  std::filesystem::remove_all(home.path(), ec);
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check; run it here.
  __lsan_do_leak_check();
#endif
  std::_Exit(rc);
}
