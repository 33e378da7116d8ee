// poll_until: the one bounded wait for a condition that no event announces (a count another thread
// publishes, a file another process writes, a process going away), and eventually, the same with the
// limit most tests want. Tests sync on events where there are any; this is for the rest, and it never
// waits past its limit.
//
// Thread-safety: `cond` runs on the calling thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kiv::test {

// Calls `cond` every `step` until it holds (true) or `limit` has passed (then the answer of one last
// call), so a condition that comes true at the limit still counts.
inline bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// poll_until with a limit far beyond what a loaded machine needs, so reaching it means a fault: a test
// that passes never waits for it.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return poll_until(cond, limit);
}

}  // namespace kiv::test
