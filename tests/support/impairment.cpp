/*
 * Simulates a bad network link between two packet ends. A worker thread polls both ends, asks the
 * path for a verdict on each packet it reads, holds the admitted ones in a queue per direction
 * until their arrival time, then checks for an outage again and writes the survivors to the
 * opposite end. One mutex guards the path, the queues and the stop flag, so settings can change
 * while traffic flows. An eventfd interrupts the poll when an outage is set or the wire is
 * destroyed.
 */
#include "support/impairment.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv::test {

ImpairedPath::ImpairedPath(std::uint64_t seed) {
  // The two directions get different seeds, so their losses are independent: seed 1 gives 3 and 4,
  // seed 2 gives 5 and 6.
  dirs_[AtoB].rng.seed(seed * 2 + 1);
  dirs_[BtoA].rng.seed(seed * 2 + 2);
}

std::size_t ImpairedPath::backlog(Dir d, Nanos now) const {
  const Direction& x = dirs_[d];
  if (x.settings.rate == 0 || x.busy_until <= now) return 0;
  const long double ns = static_cast<long double>((x.busy_until - now).count());
  // Turns the time left to send into bytes; 8e9 is bits per byte times nanoseconds per second.
  // With 1 ms left at 8,000,000 bits per second, 1,000 bytes wait.
  return static_cast<std::size_t>(ns * static_cast<long double>(x.settings.rate) / 8e9L);
}

Verdict ImpairedPath::admit(Dir d, std::size_t bytes, Nanos now) {
  Direction& x = dirs_[d];
  const PathSettings& s = x.settings;
  if (bytes > s.mtu) {
    ++x.stats.too_big;
    return {Verdict::Kind::TooBig, {}};
  }
  if (down(now)) {
    ++x.stats.cut;
    return {Verdict::Kind::Down, {}};
  }
  Nanos sent = now;
  if (s.rate > 0) {
    const std::size_t waiting = backlog(d, now);
    // The arriving packet counts against the queue too, so one larger than the queue is dropped
    // even when the link is idle.
    if (waiting + bytes > s.queue) {
      ++x.stats.overflowed;
      return {Verdict::Kind::Overflow, {}};
    }
    x.stats.peak_backlog = std::max(x.stats.peak_backlog, waiting + bytes);
    const auto ns = static_cast<long double>(bytes) * 8e9L / static_cast<long double>(s.rate);
    // Sending starts when the bottleneck falls free, or now if it is idle. At 12,000,000 bits per
    // second, two 1,500-byte packets entering together finish after 1 ms and 2 ms.
    x.busy_until = std::max(x.busy_until, now) + Nanos(static_cast<std::int64_t>(ns));
    sent = x.busy_until;
  }
  // A packet lost on the wire has used the bottleneck all the same.
  if (s.loss > 0 && std::uniform_real_distribution<double>(0, 1)(x.rng) < s.loss) {
    ++x.stats.lost;
    return {Verdict::Kind::Lost, {}};
  }
  Nanos at = sent + s.delay;
  if (s.jitter.count() > 0)
    at += Nanos(std::uniform_int_distribution<std::int64_t>(0, s.jitter.count())(x.rng));
  // Jitter may not let a packet overtake an earlier one: the wire's queues are first in, first
  // out, and only their front is checked for being due.
  at = std::max(at, x.last_at);
  x.last_at = at;
  return {Verdict::Kind::Deliver, at};
}

bool ImpairedPath::arrive(Dir d, std::size_t bytes, Nanos now) {
  Direction& x = dirs_[d];
  // Only the state at the moment of arrival counts here, whatever happened while the packet was
  // travelling.
  if (down(now)) {
    ++x.stats.cut;
    return false;
  }
  ++x.stats.delivered;
  x.stats.delivered_bytes += bytes;
  return true;
}

// ---- ImpairedWire ----

ImpairedWire::ImpairedWire(End a, End b, std::size_t overhead, std::uint64_t seed)
    : ends_{std::move(a), std::move(b)}, overhead_(overhead), path_(seed) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ImpairedWire::~ImpairedWire() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  // The thread may be polling without a timeout, so it must be woken to see the flag. The eventfd
  // is closed only after the join, since the thread polls it.
  wake();
  thread_.join();
  ::close(wake_fd_);
}

Nanos ImpairedWire::now() {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

void ImpairedWire::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ImpairedWire::set(ImpairedPath::Dir d, const PathSettings& s) {
  std::lock_guard lk(m_);
  path_.set(d, s);
}

void ImpairedWire::set_both(const PathSettings& s) {
  std::lock_guard lk(m_);
  path_.set(ImpairedPath::AtoB, s);
  path_.set(ImpairedPath::BtoA, s);
}

void ImpairedWire::set_down(bool down) {
  {
    std::lock_guard lk(m_);
    path_.set_down(down);
  }
  wake();
}

void ImpairedWire::down_for(Nanos length) {
  {
    std::lock_guard lk(m_);
    path_.down_for(now(), length);
  }
  wake();
}

PathStats ImpairedWire::stats(ImpairedPath::Dir d) const {
  std::lock_guard lk(m_);
  return path_.stats(d);
}

std::size_t ImpairedWire::backlog(ImpairedPath::Dir d) const {
  std::lock_guard lk(m_);
  return path_.backlog(d, now());
}

void ImpairedWire::run() {
  std::vector<std::uint8_t> buf(65536);
  std::vector<Packet> due[2];
  for (;;) {
    Nanos next = Nanos::max();
    {
      std::lock_guard lk(m_);
      if (stop_) return;
      for (auto& q : q_)
        if (!q.empty()) next = std::min(next, q.front().at);
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != Nanos::max()) {
      // An overdue packet gives a zero timeout; a negative one would make ppoll fail and end the
      // loop.
      const Nanos left = std::max(next - now(), Nanos(0));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    pollfd fds[3] = {{ends_[0].fd, POLLIN, 0}, {ends_[1].fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::ppoll(fds, 3, tsp, nullptr);
    if (n < 0 && errno != EINTR) return;
    if (fds[2].revents & POLLIN) {
      // Reading resets the eventfd's counter; otherwise every later poll would return at once.
      std::uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    // Reads first, a bounded batch from each end so neither starves the other or the deliveries.
    for (int e = 0; e < 2; ++e) {
      if (!(fds[e].revents & POLLIN)) continue;
      // Packets left after a full batch keep the descriptor readable, so the next poll returns at
      // once for them.
      for (int i = 0; i < 256; ++i) {
        const long got = ends_[e].read(buf.data(), buf.size());
        if (got < 0) break;
        const auto d = static_cast<ImpairedPath::Dir>(e);
        std::lock_guard lk(m_);
        const Verdict v = path_.admit(d, static_cast<std::size_t>(got) + overhead_, now());
        if (v.kind != Verdict::Kind::Deliver) continue;
        if (held_[e] + static_cast<std::size_t>(got) > MAX_HELD) continue;  // as a loss
        held_[e] += static_cast<std::size_t>(got);
        q_[e].push_back(Packet{v.at, std::vector<std::uint8_t>(buf.begin(), buf.begin() + got)});
      }
    }
    {
      std::lock_guard lk(m_);
      const Nanos t = now();
      for (int e = 0; e < 2; ++e) {
        auto& q = q_[e];
        while (!q.empty() && q.front().at <= t) {
          const auto d = static_cast<ImpairedPath::Dir>(e);
          // The size is needed here and in arrive(), both before the move empties the data.
          held_[e] -= q.front().data.size();
          if (path_.arrive(d, q.front().data.size() + overhead_, t)) due[e].push_back(std::move(q.front()));
          q.pop_front();
        }
      }
    }
    // Written outside the lock: the ends' writes never block, but the settings' callers need not wait.
    for (int e = 0; e < 2; ++e) {
      for (auto& p : due[e]) ends_[1 - e].write(p.data.data(), p.data.size());
      due[e].clear();
    }
  }
}

}  // namespace kiv::test
