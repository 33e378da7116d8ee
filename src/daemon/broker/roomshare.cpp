#include "daemon/broker/roomshare.hpp"

#include <algorithm>

namespace kiv::broker {

RoomShare::RoomShare(std::size_t bound, std::size_t step)
    : bound_(bound), step_(std::max<std::size_t>(step, 1)) {}

std::size_t RoomShare::free_room() const {
  const std::size_t used = queued_ + held_;
  return bound_ > used ? bound_ - used : 0;
}

bool RoomShare::waiting(Sender s) const {
  return std::find(line_.begin(), line_.end(), s) != line_.end();
}

std::size_t RoomShare::grant_of(Sender s) const {
  auto it = grants_.find(s);
  return it == grants_.end() ? 0 : it->second.left;
}

bool RoomShare::may_queue(Sender s, std::size_t size) const {
  // An empty queue keeps nobody out: what it holds lapses with the first drain, which nothing else brings.
  if (queued_ == 0) return true;
  // Asked without a size, a sender whose frame was refused asks for that frame.
  if (size == 0) {
    if (auto it = wanted_.find(s); it != wanted_.end()) size = it->second;
  }
  if (size > bound_ - std::min(queued_, bound_)) return false;
  if (grants_.count(s) != 0) return true;
  return line_.empty() && free_room() > 0 && free_room() >= size;
}

bool RoomShare::ask(Sender s, std::size_t size) {
  if (may_queue(s, size)) return true;
  if (size > 0) wanted_[s] = size;
  if (!waiting(s)) line_.push_back(s);
  return false;
}

void RoomShare::queued(Sender s, std::size_t bytes) {
  queued_ += bytes;
  wanted_.erase(s);
  auto it = grants_.find(s);
  if (it == grants_.end()) return;
  const std::size_t used = std::min(bytes, it->second.left);
  it->second.left -= used;
  held_ -= used;
  if (it->second.left == 0) grants_.erase(it);  // its turn is over
}

void RoomShare::drained(std::size_t bytes, std::vector<Sender>& wake) {
  queued_ -= std::min(bytes, queued_);
  drained_total_ += bytes;
  for (auto it = grants_.begin(); it != grants_.end();) {
    if (it->second.lapses_at <= drained_total_) {
      held_ -= it->second.left;
      it = grants_.erase(it);
    } else {
      ++it;
    }
  }
  hand_out(wake);
}

void RoomShare::leave(Sender s, std::vector<Sender>& wake) {
  line_.erase(std::remove(line_.begin(), line_.end(), s), line_.end());
  wanted_.erase(s);
  if (auto it = grants_.find(s); it != grants_.end()) {
    held_ -= it->second.left;
    grants_.erase(it);
  }
  hand_out(wake);
}

void RoomShare::clear() {
  queued_ = 0;
  held_ = 0;
  line_.clear();
  grants_.clear();
  wanted_.clear();
}

void RoomShare::hand_out(std::vector<Sender>& wake) {
  if (line_.empty()) return;
  const std::size_t room = free_room();
  // A small room is not worth a turn each, unless nothing is queued that could still free more.
  if (room < step_ && (queued_ > 0 || room == 0)) return;
  const std::size_t each = std::max<std::size_t>(room / line_.size(), 1);
  for (const Sender s : line_) {
    // A sender whose frame was larger than what its grant left keeps it, grown.
    Grant& g = grants_[s];
    g.left += each;
    g.lapses_at = drained_total_ + queued_;
    held_ += each;
    wake.push_back(s);
  }
  line_.clear();
}

}  // namespace kiv::broker
