// What the meet host and the pairing host take from their owner: the time limits of finding a seed
// holder, of one ceremony and of the waits around it; the ceremony clock; and where the tagged lines go.
// The defaults are the real ones; tests shorten the limits and move the clock.
//
// Every peer-chosen or stored text that goes into a tagged line passes through log_text first, so no
// subnet name, label or transport reason can end a line early or forge another one.
//
// Thread-safety: a plain value, shared read-only by every task of one host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::pairing {

struct PairTimings {
  std::chrono::milliseconds ceremony{60000};      // one ceremony run, each side
  std::chrono::milliseconds meet_search{75000};   // the joiner's search for a responder
  std::chrono::milliseconds meet_retry{500};      // between meet attempts
  std::chrono::milliseconds rotated_retry{1200};  // before the retry against the previous step
  std::chrono::milliseconds close_wait{10000};    // the responder's wait for the joiner to close
  // The responder's wait for the joiner's first message; only a joiner that sent it takes the pairing lock.
  std::chrono::milliseconds opening_read{3000};
  // Each step of the responder's ceremony after the Hello (one message read or written), so a joiner
  // that stops answering lets go of the pairing lock within it. The code is typed before the joiner
  // dials: every step is machine time.
  std::chrono::milliseconds step{5000};
  std::chrono::milliseconds probe_timeout{7000};  // one meet probe
  std::chrono::milliseconds serve_error_pause{200};
  // One meet answer from accept to the prober's close, so a stuck prober cannot hold the meet endpoint;
  // the close itself is waited for at most answer_close_wait.
  std::chrono::milliseconds answer_bound{10000};
  std::chrono::milliseconds answer_close_wait{2000};
};

struct PairSettings {
  PairTimings timings;
  // Unix seconds of the ceremony clock; empty: ceremony_now.
  std::function<std::uint64_t()> clock;
  // Where tagged lines go; empty: standard error.
  std::function<void(std::string_view)> log;

  std::uint64_t now() const;
  void line(std::string_view text) const;
};

// Longest text shown in a tagged line, in characters.
inline constexpr std::size_t LOG_TEXT_CHARS = 128;

// `text` with control characters, quotes and backslashes escaped, malformed bytes as U+FFFD, cut after
// LOG_TEXT_CHARS characters with "…".
std::string log_text(std::string_view text);

// Seconds as a short decimal ("60", "0.25").
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace kiv::pairing
