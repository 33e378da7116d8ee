// Connections refused at the broker's door (too many of them, or no thread for one), kept a short while so
// that their clients read why. The refusal is written without waiting and the broker's writing half is
// shut, so the client reads the "error" and then the end of the stream; what the client sends meanwhile
// (its hello, a first request) is read and dropped, so the close that follows does not reset the
// connection under the client's reads, and the client's own sends do not fail first. A refused connection
// is closed once its client has ended it, once it has sent `drain_bytes`, or once `linger` has passed,
// whichever comes first; at most `held` are kept, and past that the oldest is closed at once.
//
// Its owner, the accept loop, polls the connections' descriptors beside the listener's (poll_fds, due) and
// hands the results back (serve): no call waits, so a refused client never holds up an accept.
//
// Thread-safety: none; the one accept loop that owns it uses it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/localsock.hpp"

namespace kiv::broker {

struct RefusalBounds {
  std::chrono::milliseconds linger{1000};  // the longest a refused connection is kept
  std::size_t drain_bytes = 64 << 10;      // the most that is read of what its client sent
  std::size_t held = 64;                   // refused connections kept at once
};

// Whether a refused connection kept for `kept`, whose client sent `drained` bytes and has `ended` its side
// or not, is to be closed now.
bool refusal_done(std::chrono::steady_clock::duration kept, std::size_t drained, bool ended,
                  const RefusalBounds& bounds);

class RefusedConns {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RefusedConns(RefusalBounds bounds = {});

  // Sends the "error" with `why` (what the socket takes at once), shuts the writing half and keeps the
  // connection from `now`.
  void refuse(localsock::Stream stream, std::string_view why, Clock::time_point now);
  // One entry for each connection kept, in order, to poll for input.
  void poll_fds(std::vector<pollfd>& fds) const;
  // How long from `now` until a kept connection's linger ends; none when nothing is kept.
  std::optional<Clock::duration> due(Clock::time_point now) const;
  // Reads and drops what the clients sent (`fds` as poll_fds gave them, with the poll's results), and
  // closes the connections that are done.
  void serve(std::span<const pollfd> fds, Clock::time_point now);

  std::size_t held() const { return kept_.size(); }

 private:
  struct Kept {
    localsock::Stream stream;
    Clock::time_point since;
    std::size_t drained = 0;
    bool ended = false;
  };
  const RefusalBounds bounds_;
  std::deque<Kept> kept_;  // oldest first
};

}  // namespace kiv::broker
