#include "daemon/broker/connreader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/heap.hpp"

namespace kiv::broker {

namespace {

using Clock = std::chrono::steady_clock;

// Read steps below this are rounded up, so frames that follow usually come with the one being read.
constexpr std::size_t MIN_READ_STEP = 65536;

IoError end_of_stream() {
  return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// Milliseconds until `until` for poll, rounded up; -1 for none.
int poll_timeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- FrameBudget

std::size_t FrameBudget::take(std::size_t want) {
  MutexLock lock(mu_);
  const std::size_t got = std::min(want, bound_ - std::min(bound_, held_));
  held_ += got;
  return got;
}

void FrameBudget::give(std::size_t n) {
  if (n == 0) return;
  MutexLock lock(mu_);
  held_ -= std::min(n, held_);
  for (const auto& [id, wake] : waiters_) wake();
}

std::size_t FrameBudget::held() const {
  MutexLock lock(mu_);
  return held_;
}

std::size_t FrameBudget::left() const {
  MutexLock lock(mu_);
  return bound_ - std::min(bound_, held_);
}

std::uint64_t FrameBudget::add_waiter(std::function<void()> wake) {
  MutexLock lock(mu_);
  const std::uint64_t id = next_waiter_++;
  waiters_.emplace(id, std::move(wake));
  return id;
}

void FrameBudget::remove_waiter(std::uint64_t id) {
  MutexLock lock(mu_);
  waiters_.erase(id);
}

// ---- Deadlines

std::optional<Clock::time_point> read_deadline(std::optional<Clock::time_point> hello_until,
                                               std::optional<Clock::time_point> frame_started,
                                               std::chrono::milliseconds frame_limit) {
  std::optional<Clock::time_point> until = hello_until;
  if (frame_started) {
    const auto frame_until = *frame_started + frame_limit;
    if (!until || frame_until < *until) until = frame_until;
  }
  return until;
}

// ---- ConnReader

ConnReader::ConnReader(int fd, FrameBudget& budget, ReadDeadlines deadlines)
    : fd_(fd), budget_(budget), deadlines_(deadlines), hello_until_(Clock::now() + deadlines.hello) {}

ConnReader::~ConnReader() {
  // What an unfinished large frame held goes back to the system as its client leaves, rather than staying
  // with the allocator; a serving connection keeps its heap, as its next large frame would fault it in
  // again.
  if (charged_ > 0) heap::free_to_system([this] { decoder_.release(); });
  budget_.give(charged_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnReader::settle() {
  const std::size_t held = decoder_.buffered();
  const std::size_t due = held > OWN_ALLOWANCE ? held - OWN_ALLOWANCE : 0;
  if (charged_ <= due) return;
  budget_.give(charged_ - due);
  charged_ = due;
}

IoError ConnReader::deadline_error() const {
  return IoError(IoErrorKind::TimedOut, hello_until_ ? "hello deadline passed" : "frame deadline passed");
}

tl::expected<frame::Envelope, IoError> ConnReader::next() {
  for (;;) {
    KIV_TRY(auto env, decoder_.next());
    if (env) {
      settle();
      // What follows the frame in the buffer starts the next one now.
      frame_started_.reset();
      if (decoder_.mid_frame()) frame_started_ = Clock::now();
      return std::move(*env);
    }
    const auto until = read_deadline(hello_until_, frame_started_, deadlines_.frame);
    std::size_t want = std::max(decoder_.read_hint(), MIN_READ_STEP);
    const std::size_t need = decoder_.buffered() + want;
    if (need > OWN_ALLOWANCE + charged_) {
      const std::size_t more = need - OWN_ALLOWANCE - charged_;
      const std::size_t got = budget_.take(more);
      charged_ += got;
      if (more - got >= want) {
        // Nothing left to read into: this reader pauses, its client's bytes wait in the socket.
        KIV_TRY(wait_for_room(until));
        continue;
      }
      want -= more - got;
    }
    KIV_TRY(wait_readable(until));
    auto room = decoder_.prepare(want);
    const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      decoder_.commit(static_cast<std::size_t>(n));
      if (!frame_started_) frame_started_ = Clock::now();
      continue;
    }
    decoder_.commit(0);
    if (n == 0) return tl::unexpected(end_of_stream());
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::last());
  }
}

tl::expected<void, IoError> ConnReader::wait_readable(std::optional<Clock::time_point> until) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_timeout(until));
    if (r > 0) return {};
    if (r == 0) return tl::unexpected(deadline_error());
    if (errno != EINTR) return tl::unexpected(IoError::last());
  }
}

tl::expected<void, IoError> ConnReader::wait_for_room(std::optional<Clock::time_point> until) {
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return tl::unexpected(IoError::last());
  }
  const int wake = wake_fd_;
  const std::uint64_t id = budget_.add_waiter([wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  tl::expected<void, IoError> result;
  // Room that came back before the waiter was in place would wake nobody.
  while (budget_.left() == 0) {
    // No events asked of the socket: poll still reports its hang-up, when the client has gone or the
    // broker shut the connection down.
    pollfd p[2] = {{fd_, 0, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, 2, poll_timeout(until));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = tl::unexpected(IoError::last());
      break;
    }
    if (r == 0) {
      result = tl::unexpected(deadline_error());
      break;
    }
    if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
      result = tl::unexpected(end_of_stream());
      break;
    }
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
  }
  budget_.remove_waiter(id);
  return result;
}

}  // namespace kiv::broker
