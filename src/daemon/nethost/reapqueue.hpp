// The reap checks a network host has asked for, by when, and the wait that serves them. A record's checks
// go with the record, so what waits is bounded by the records held however many streams came and went,
// and one sleeping task stands for them all: the host starts a wait only when a check is due before
// every wait already under way ends.
//
// Thread-safety: none; the host holds its own lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kiv::nethost {

class ReapQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Asks for a check of stream `id` at `at`. True when the caller must start a wait until `at`.
  bool add(std::uint64_t id, Time at);
  // The stream's record went: its checks go too.
  void drop(std::uint64_t id);

  struct Woken {
    std::vector<std::uint64_t> due;  // the streams to check now, earliest first, out of the queue
    std::optional<Time> wait_until;  // the wait to start next; none when one is under way or none is due
  };
  // A wait that was to end at `ended` is over at `now`.
  Woken wake(Time ended, Time now);

  // The earliest check asked for the stream, if any.
  std::optional<Time> next_check(std::uint64_t id) const;
  // Checks asked for and not yet due or dropped.
  std::size_t size() const { return due_.size(); }

 private:
  std::set<std::pair<Time, std::uint64_t>> due_;
  std::multimap<std::uint64_t, Time> of_;
  std::multiset<Time> waits_;  // when the waits under way end
};

}  // namespace kiv::nethost
