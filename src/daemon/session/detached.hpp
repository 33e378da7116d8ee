// Starting the broker's detached session threads: each body runs inside a catch-all (an exception that
// escaped a std::thread would end the whole process) and a thread that cannot be started stops the
// program with "failed to spawn thread".
//
// Thread-safety: callable from any thread.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/diag.hpp"
#include "platform/fatal.hpp"

namespace kiv::detached {

// Runs `body` on a new detached thread; an exception from it is reported as "{what} failed: {text}".
template <class F>
void start(const char* what, F body) {
  try {
    std::thread([what, body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        diag::linef("{} failed: {}", what, e.what());
      } catch (...) {
        diag::linef("{} failed", what);
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace kiv::detached
