/*
 * Runs the process's start-up steps under one function-local flag, so concurrent callers wait
 * until the first has finished.
 */
#include "platform/init.hpp"

#include <signal.h>
#include <sodium.h>

#include <mutex>

#include "platform/diag.hpp"
#include "platform/fatal.hpp"

namespace kiv::platform {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    diag::start();
    if (::sodium_init() < 0) fatal("libsodium failed to initialise");
  });
}

}  // namespace kiv::platform
