// An impaired path like a user's link: random loss, one-way delay with jitter, a rate limit behind a
// bounded queue, a largest packet, and outages. ImpairedPath is the logic (packet sizes and times in,
// a verdict out); ImpairedWire drives it between two file descriptors on a thread of its own, for the
// UDP relay of impairedlink.hpp and for any other wire (a TUN pair of two network namespaces).
//
// Randomness comes from a seeded generator per direction, so a run's n-th packet meets the same luck
// again with the same seed.
//
// Thread-safety: ImpairedPath is not thread-safe; ImpairedWire's methods may be called from any thread
// while its thread runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace kiv::test {

using Nanos = std::chrono::nanoseconds;

// One direction of the path.
struct PathSettings {
  double loss = 0;               // chance that a packet is lost on the wire, 0..1
  Nanos delay{0};                // one way, after the queue
  Nanos jitter{0};               // up to this much more, drawn per packet; packets keep their order
  std::uint64_t rate = 0;        // bits per second of the bottleneck; 0: no rate limit
  std::size_t queue = 1u << 20;  // bytes that may wait for the rate; a packet that does not fit is dropped
  std::size_t mtu = 1500;        // largest packet on the wire, in bytes as the wire counts them
};

// What happens to one packet.
struct Verdict {
  enum class Kind { Deliver, Lost, Overflow, TooBig, Down };
  Kind kind = Kind::Deliver;
  Nanos at{0};  // when it arrives (Deliver only)
};

struct PathStats {
  std::uint64_t delivered = 0;
  std::uint64_t delivered_bytes = 0;
  std::uint64_t lost = 0;
  std::uint64_t overflowed = 0;
  std::uint64_t too_big = 0;
  std::uint64_t cut = 0;  // dropped by an outage, on entry or in flight
  std::size_t peak_backlog = 0;
};

class ImpairedPath {
 public:
  enum Dir { AtoB = 0, BtoA = 1 };

  explicit ImpairedPath(std::uint64_t seed = 1);

  void set(Dir d, const PathSettings& s) { dirs_[d].settings = s; }
  const PathSettings& settings(Dir d) const { return dirs_[d].settings; }
  // Down until set up again, or for `length` from `now`.
  void set_down(bool down) {
    down_ = down;
    down_until_ = Nanos::min();
  }
  void down_for(Nanos now, Nanos length) { down_until_ = now + length; }
  bool down(Nanos now) const { return down_ || now < down_until_; }

  // A packet of `bytes` enters the path at `now` (times only grow).
  Verdict admit(Dir d, std::size_t bytes, Nanos now);
  // A delivered packet reaches the far end at `now`: false when an outage cut it on the way.
  bool arrive(Dir d, std::size_t bytes, Nanos now);
  // Bytes waiting for the rate at `now`.
  std::size_t backlog(Dir d, Nanos now) const;
  const PathStats& stats(Dir d) const { return dirs_[d].stats; }

 private:
  struct Direction {
    PathSettings settings;
    std::mt19937_64 rng;
    Nanos busy_until{0};  // when the bottleneck has sent every packet admitted so far
    Nanos last_at{0};
    PathStats stats;
  };
  Direction dirs_[2];
  bool down_ = false;
  Nanos down_until_ = Nanos::min();
};

// Moves packets between two ends through an ImpairedPath on its own thread. An end is a readable file
// descriptor, a read of one packet from it and a write of one packet to it; a packet read at end A goes
// to end B's write once the path delivers it. `overhead` is added to each packet's size for the path
// (28 for UDP payloads: the IPv4 and UDP headers).
class ImpairedWire {
 public:
  struct End {
    int fd = -1;
    // Reads one packet into the buffer; its size, or -1 when there is none now.
    std::function<long(std::uint8_t*, std::size_t)> read;
    std::function<void(const std::uint8_t*, std::size_t)> write;
  };

  ImpairedWire(End a, End b, std::size_t overhead, std::uint64_t seed);
  ~ImpairedWire();  // stops the thread; packets still on the way are dropped
  ImpairedWire(const ImpairedWire&) = delete;
  ImpairedWire& operator=(const ImpairedWire&) = delete;

  void set(ImpairedPath::Dir d, const PathSettings& s);
  void set_both(const PathSettings& s);
  // Drops everything on the path, on entry and in flight, while down.
  void set_down(bool down);
  // Down from now for `length`, then up by itself.
  void down_for(Nanos length);
  PathStats stats(ImpairedPath::Dir d) const;
  std::size_t backlog(ImpairedPath::Dir d) const;

 private:
  struct Packet {
    Nanos at;
    std::vector<std::uint8_t> data;
  };
  void run();
  void wake();
  static Nanos now();

  End ends_[2];
  std::size_t overhead_;
  int wake_fd_ = -1;
  mutable std::mutex m_;
  ImpairedPath path_;  // guarded by m_
  // Packets on the way, in order of arrival time, and their bytes (at most MAX_HELD a direction).
  static constexpr std::size_t MAX_HELD = 64u << 20;
  std::deque<Packet> q_[2];       // guarded by m_
  std::size_t held_[2] = {0, 0};  // guarded by m_
  bool stop_ = false;             // guarded by m_
  std::thread thread_;
};

}  // namespace kiv::test
