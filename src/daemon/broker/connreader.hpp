// The request side of one broker connection: frames read as their bytes arrive, within deadlines, and
// within the broker-wide bound on bytes held for unfinished frames.
//
// FrameBudget is that bound, shared by every connection. A reader asks it for the bytes its next read
// would add to an unfinished frame beyond a small allowance of its own (so ordinary requests never meet
// it); what the bound cannot give pauses that reader, and only that one, until a frame ends or a holder
// leaves. A reader that leaves mid-frame hands its buffer straight back to the system.
//
// ConnReader drives one connection's reads: a deadline for the hello, counted from the connection's
// start, and one for each frame, counted from its first byte; a connection idle between frames has none.
//
// Thread-safety: a FrameBudget may be used from any number of threads. A ConnReader belongs to its
// connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <tl/expected.hpp>

#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::broker {

class FrameBudget {
 public:
  explicit FrameBudget(std::size_t bound) : bound_(bound) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Grants up to `want` bytes, as many as the bound leaves (0 when it leaves none).
  std::size_t take(std::size_t want);
  // Gives `n` granted bytes back and wakes the waiters.
  void give(std::size_t n);
  std::size_t held() const;
  std::size_t left() const;

  // `wake` runs, under the budget's lock, each time bytes come back; it must not block or use the budget.
  std::uint64_t add_waiter(std::function<void()> wake);
  void remove_waiter(std::uint64_t id);

 private:
  const std::size_t bound_;
  mutable Mutex mu_;
  std::size_t held_ KIV_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_ KIV_GUARDED_BY(mu_);
  std::uint64_t next_waiter_ KIV_GUARDED_BY(mu_) = 0;
};

struct ReadDeadlines {
  std::chrono::milliseconds hello{10000};  // from the connection's start to a whole hello
  std::chrono::milliseconds frame{30000};  // from a frame's first byte to its last
};

// The instant by which the frame being read must be whole: the earlier of the hello's deadline (while
// the hello is awaited) and the frame's own (once its first byte came); none for an idle connection.
std::optional<std::chrono::steady_clock::time_point> read_deadline(
    std::optional<std::chrono::steady_clock::time_point> hello_until,
    std::optional<std::chrono::steady_clock::time_point> frame_started,
    std::chrono::milliseconds frame_limit);

class ConnReader {
 public:
  // Bytes of an unfinished frame a reader holds without asking the budget.
  static constexpr std::size_t OWN_ALLOWANCE = std::size_t{128} << 10;

  // Reads the socket `fd` (owned by the caller, who may shut it down to end a wait).
  ConnReader(int fd, FrameBudget& budget, ReadDeadlines deadlines);
  // Gives back what it holds of the budget (handing memory back to the system when that is due).
  ~ConnReader();
  ConnReader(const ConnReader&) = delete;
  ConnReader& operator=(const ConnReader&) = delete;

  // The next envelope. Errors: the stream's (UnexpectedEof "failed to fill whole buffer" at its end,
  // also when the peer leaves while its reader is paused), the decoder's, TimedOut "hello deadline
  // passed" or "frame deadline passed".
  [[nodiscard]] tl::expected<frame::Envelope, IoError> next();
  // The hello has been read: from now on only frames have deadlines.
  void hello_done() { hello_until_.reset(); }

  // Bytes of the budget this reader holds now.
  std::size_t charged() const { return charged_; }

 private:
  // Matches the charge to what the unfinished frame holds now.
  void settle();
  // Waits until the budget has room, the deadline passes or the socket is gone.
  tl::expected<void, IoError> wait_for_room(std::optional<std::chrono::steady_clock::time_point> until);
  tl::expected<void, IoError> wait_readable(std::optional<std::chrono::steady_clock::time_point> until);
  IoError deadline_error() const;

  const int fd_;
  FrameBudget& budget_;
  const ReadDeadlines deadlines_;
  codec::FrameDecoder decoder_;
  std::size_t charged_ = 0;
  int wake_fd_ = -1;  // eventfd the budget writes to while this reader waits for room
  std::optional<std::chrono::steady_clock::time_point> hello_until_;
  std::optional<std::chrono::steady_clock::time_point> frame_started_;
};

}  // namespace kiv::broker
