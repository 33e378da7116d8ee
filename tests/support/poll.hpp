// A bounded poll for tests that wait on state another thread changes and that has no event to wait on:
// true as soon as the condition holds, false once `limit` has passed without it.
//
// Thread-safety: the condition is called on the calling thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kiv::test {

inline bool holds_within(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kiv::test
