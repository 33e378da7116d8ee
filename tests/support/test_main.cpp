// Shared test entry: every test process ignores SIGPIPE, keeps NTP probes off and has a private home
// directory. The user's git setup is left as it is: the store must work under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
  // A home of the process's own, so no test touches the real one. Tests that need another home set
  // KIV_HOME themselves before starting threads.
  // A death test's child runs this main again and dies without cleaning up: it keeps the home it
  // inherits from its parent, which removes it.
  bool death_test_child = false;
  for (int i = 1; i < argc; ++i)
    death_test_child |= std::string(argv[i]).rfind("--gtest_internal_run_death_test", 0) == 0;
  // Likewise a runtime directory of the process's own (mkdtemp makes it 0700): the sockets and meet
  // files of every test go there, never into the user's, and go with it.
  std::optional<kiv::test::TempDir> home, run;
  if (!death_test_child) {
    home.emplace("kiv-test-home");
    ::setenv("KIV_HOME", home->path().c_str(), 1);
    // A test's own child process (the same program) shares its parent's, where the two meet.
    const char* inherited = std::getenv("XDG_RUNTIME_DIR");
    if (inherited == nullptr ||
        std::filesystem::path(inherited).filename().string().rfind("kiv-test-run-", 0) != 0) {
      run.emplace("kiv-test-run");
      ::setenv("XDG_RUNTIME_DIR", run->path().c_str(), 1);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Session writer threads are detached and end with the process, as in the daemon; leaving without
  // static destructors keeps them from writing through objects already destroyed.
  std::error_code ec;
  if (home) std::filesystem::remove_all(home->path(), ec);
  if (run) std::filesystem::remove_all(run->path(), ec);
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check; run it here.
  __lsan_do_leak_check();
#endif
  std::_Exit(rc);
}
