#include "store/packwatch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.hpp"

namespace kiv::packwatch {

namespace {

// More watches at once than this are rare; their descriptors are closed, slowly, when they end.
constexpr std::size_t KEPT_DESCRIPTORS = 8;
// Events are read through one fixed buffer; what does not fit stays queued for the next read.
constexpr std::size_t EVENT_BYTES = 4096;

class Pool {
 public:
  process::Fd take() {
    MutexLock lock(mu_);
    if (free_.empty()) return process::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    process::Fd fd = std::move(free_.back());
    free_.pop_back();
    return fd;
  }
  void give(process::Fd fd) {
    MutexLock lock(mu_);
    if (free_.size() < KEPT_DESCRIPTORS) free_.push_back(std::move(fd));
  }

 private:
  Mutex mu_;
  std::vector<process::Fd> free_ KIV_GUARDED_BY(mu_);
};

// Never destroyed: its descriptors end with the process.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

bool is_index(std::string_view name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".idx";
}

// Reads every queued event; whether one tells of a new index under the watch `wd`. -1 reads and drops
// them all.
bool read_events(int fd, int wd) {
  alignas(inotify_event) char buf[EVENT_BYTES];
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return found;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof(inotify_event);
      // An overflowed queue may have lost the index's event.
      if (wd >= 0 && ((ev.mask & IN_Q_OVERFLOW) ||
                      (ev.wd == wd && ev.len > 0 && is_index({name, ::strnlen(name, ev.len)})))) {
        found = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}

}  // namespace

std::optional<PackWatch> PackWatch::start(const std::filesystem::path& repo) {
  process::Fd fd = pool().take();
  if (!fd) return std::nullopt;
  // What an earlier watch left queued (its removal's own event among it).
  (void)read_events(fd.get(), -1);
  // git links or renames the index into place.
  const auto dir = repo / "objects" / "pack";
  const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  auto wake = nbio::Wake::create();
  if (wd < 0 || !wake) {
    if (wd >= 0) ::inotify_rm_watch(fd.get(), wd);
    pool().give(std::move(fd));
    return std::nullopt;
  }
  return PackWatch(std::move(fd), wd, std::move(*wake));
}

PackWatch::PackWatch(PackWatch&& other) noexcept
    : inotify_(std::move(other.inotify_)),
      wd_(std::exchange(other.wd_, -1)),
      stopped_(std::move(other.stopped_)) {}

PackWatch::~PackWatch() {
  if (!inotify_) return;
  ::inotify_rm_watch(inotify_.get(), wd_);
  pool().give(std::move(inotify_));
}

Woke PackWatch::wait(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{stopped_.fd(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Woke::TimedOut;
    if (fds[0].revents) return Woke::Stopped;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return Woke::TimedOut;
      continue;
    }
    if (read_events(inotify_.get(), wd_)) return Woke::NewPack;
    // A descriptor that fails tells nothing more: waiting on it would only spin.
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return Woke::TimedOut;
  }
}

}  // namespace kiv::packwatch
