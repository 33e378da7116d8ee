/*
 * Keeps a check in two indexes changed together, by time and by stream, beside the end times of
 * the waits under way. add and wake ask for a new wait only when a check is due before the
 * earliest of those ends.
 */
#include "daemon/nethost/reapqueue.hpp"

namespace kiv::nethost {

bool ReapQueue::add(std::uint64_t id, Time at) {
  if (!due_.emplace(at, id).second) return false;
  of_.emplace(id, at);
  // With waits ending at 5 and 9, a check at 7 needs no wait of its own yet: the one ending at 5
  // wakes first, and wake then asks for 7.
  if (!waits_.empty() && *waits_.begin() <= at) return false;
  waits_.insert(at);
  return true;
}

void ReapQueue::drop(std::uint64_t id) {
  const auto [first, last] = of_.equal_range(id);
  for (auto it = first; it != last; ++it) due_.erase({it->second, id});
  of_.erase(first, last);
}

ReapQueue::Woken ReapQueue::wake(Time ended, Time now) {
  Woken w;
  if (auto it = waits_.find(ended); it != waits_.end()) waits_.erase(it);
  while (!due_.empty() && due_.begin()->first <= now) {
    const auto [at, id] = *due_.begin();
    due_.erase(due_.begin());
    const auto [first, last] = of_.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (it->second == at) {
        of_.erase(it);
        break;
      }
    }
    w.due.push_back(id);
  }
  if (!due_.empty() && (waits_.empty() || due_.begin()->first < *waits_.begin())) {
    w.wait_until = due_.begin()->first;
    waits_.insert(*w.wait_until);
  }
  return w;
}

std::optional<ReapQueue::Time> ReapQueue::next_check(std::uint64_t id) const {
  std::optional<Time> first;
  for (auto [it, end] = of_.equal_range(id); it != end; ++it) {
    if (!first || it->second < *first) first = it->second;
  }
  return first;
}

}  // namespace kiv::nethost
