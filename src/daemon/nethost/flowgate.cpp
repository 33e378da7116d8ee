/*
 * Counts the bytes held per stream, connection, member and host, and decides from them whether a
 * stream may read on. hold adds a chunk to all four counts and release takes it off; room compares
 * them with the budgets and, when they are full, tries for a read floor. Pumps without room park
 * in wait_room on one shared queue, which release, close_stream and set_read empty under the lock
 * and resume after it.
 */
#include "daemon/nethost/flowgate.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kiv::nethost {

std::shared_ptr<FlowGate::Conn> FlowGate::open_conn(const std::string& member_key) {
  auto c = std::make_shared<Conn>();
  // A member without a key is not entered in `members_`, so it shares its count with no other
  // connection and member_held cannot find it.
  if (member_key.empty()) {
    c->member = std::make_shared<Member>();
    return c;
  }
  MutexLock lk(mu_);
  auto& slot = members_[member_key];
  c->member = slot.lock();
  if (!c->member) {
    c->member = std::make_shared<Member>(Member{member_key, 0});
    slot = c->member;
  }
  if (members_.size() >= sweep_at_) {
    std::erase_if(members_, [](const auto& e) { return e.second.expired(); });
    // The next sweep waits until the table has outgrown what survived this one: with 10 entries
    // left it comes at 36, so the cost stays spread over many opens.
    sweep_at_ = 2 * members_.size() + 16;
  }
  return c;
}

std::shared_ptr<FlowGate::Stream> FlowGate::open_stream(std::shared_ptr<Conn> conn) {
  auto s = std::make_shared<Stream>();
  s->conn = std::move(conn);
  return s;
}

bool FlowGate::room(Stream& s) {
  if (budgets_room(s)) {
    // Room in the budgets ends the wait for a floor, but a floor already held is kept.
    if (s.in_line != 0) floor_line_.erase(std::exchange(s.in_line, 0));
    return true;
  }
  if (!s.read || s.held >= std::min(budgets_.read_floor, budgets_.stream)) return false;
  return s.floor != 0 || take_floor(s);
}

bool FlowGate::take_floor(Stream& s) {
  if (s.in_line == 0) {
    // Line places and floors draw on one growing counter, so the map's key order is the order of
    // waiting.
    s.in_line = next_in_line_++;
    floor_line_.emplace(s.in_line, s.weak_from_this());
  }
  // A floor that is free goes to the first of the line: the stream takes one when fewer streams than the
  // free floors wait ahead of it (streams that are gone give up their places).
  std::uint64_t ahead = 0;
  for (auto it = floor_line_.begin(); it != floor_line_.end() && it->first != s.in_line;) {
    if (it->second.expired()) {
      it = floor_line_.erase(it);
      continue;
    }
    ++ahead;
    ++it;
  }
  // With 16 floors, 14 taken and one live stream ahead, 15 is below 16 and this stream gets one;
  // with two ahead it stays in line. An idle floor is taken back only for the first in line.
  if (floors_.size() + ahead >= budgets_.read_floors && !(ahead == 0 && take_idle_floor())) return false;
  floor_line_.erase(std::exchange(s.in_line, 0));
  s.floor = next_in_line_++;
  floors_.emplace(s.floor, s.weak_from_this());
  return true;
}

bool FlowGate::take_idle_floor() {
  for (auto it = floors_.begin(); it != floors_.end(); ++it) {
    auto holder = it->second.lock();
    if (holder && holder->held > 0) continue;
    // Cleared in the holder too, or room would let it go on reading on a floor that is no longer
    // its own.
    if (holder) holder->floor = 0;
    floors_.erase(it);
    return true;
  }
  return false;
}

void FlowGate::leave_floor(Stream& s) {
  if (s.in_line != 0) floor_line_.erase(std::exchange(s.in_line, 0));
  if (s.floor != 0) floors_.erase(std::exchange(s.floor, 0));
}

bool FlowGate::budgets_room(const Stream& s) const {
  const Member& m = *s.conn->member;
  // A member holding nothing yet counts itself, which also keeps the divisor above zero. With a
  // host budget of 64 MiB and three other members holding bytes, its share is 16 MiB.
  const std::uint64_t sharing = holders_ + (m.held == 0 ? 1 : 0);
  return s.held < budgets_.stream && s.conn->held < budgets_.conn && m.held < budgets_.host / sharing &&
         (host_held_ < HOST_CEILING_FACTOR * budgets_.host || m.held < budgets_.member_floor);
}

bool FlowGate::has_room(Stream& s) {
  MutexLock lk(mu_);
  return !s.closed && room(s);
}

asio::awaitable<bool> FlowGate::wait_room(std::shared_ptr<FlowGate> gate, std::shared_ptr<Stream> s) {
  // A wake-up is for every waiter: each looks again and parks again while there is still no room.
  for (;;) {
    co_await asyncwait::wait_on(gate, gate->waiters_, [&] { return s->closed || gate->room(*s); });
    MutexLock lk(gate->mu_);
    if (s->closed) co_return false;
    // Asking room again is harmless: a floor or place in line gained by the earlier call is still
    // recorded in the stream.
    if (gate->room(*s)) co_return true;
  }
}

bool FlowGate::hold(Stream& s, std::uint64_t bytes) {
  // The chunk is counted even when it goes past a bound, since it has already been read; the
  // result only tells whether to read on. A chunk of 100 bytes counts as 228.
  const std::uint64_t n = bytes + CHUNK_OVERHEAD;
  MutexLock lk(mu_);
  if (s.closed) return false;
  Member& m = *s.conn->member;
  if (m.held == 0) ++holders_;
  s.held += n;
  s.conn->held += n;
  m.held += n;
  host_held_ += n;
  if (transport_) transport_->set_held(host_held_);
  return room(s);
}

void FlowGate::unhold(Stream& s, std::uint64_t n) {
  // Each subtraction is capped at what is held, so the unsigned counts cannot wrap round.
  const std::uint64_t m = std::min(n, s.held);
  Member& member = *s.conn->member;
  s.held -= m;
  s.conn->held -= std::min(m, s.conn->held);
  if (member.held > 0) {
    member.held -= std::min(m, member.held);
    // One holder fewer makes the share of each remaining member larger.
    if (member.held == 0) --holders_;
  }
  host_held_ -= std::min(m, host_held_);
  if (transport_) transport_->set_held(host_held_);
  if (s.held == 0 && s.floor != 0) leave_floor(s);  // its reader took all it held: the next in line's turn
}

void FlowGate::release(Stream& s, std::uint64_t bytes) {
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(mu_);
    if (s.closed) return;
    unhold(s, bytes + CHUNK_OVERHEAD);
    // All waiters are woken, as the freed bytes may make room for streams of other connections and
    // members.
    woken = asyncwait::take_all(waiters_);
  }
  asyncwait::resume_all(woken);
}

void FlowGate::close_stream(Stream& s) {
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(mu_);
    if (s.closed) return;
    unhold(s, s.held);
    // Needed besides unhold, which leaves a stream's place in the line alone.
    leave_floor(s);
    // From here hold and release do nothing for the stream, so a late release cannot take its
    // bytes off twice.
    s.closed = true;
    woken = asyncwait::take_all(waiters_);
  }
  asyncwait::resume_all(woken);
}

void FlowGate::set_read(Stream& s, bool read) {
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(mu_);
    if (s.read == read) return;
    s.read = read;
    // The floor goes back even if the stream still holds bytes; those stay counted until they are
    // released.
    if (!read) leave_floor(s);
    woken = asyncwait::take_all(waiters_);
  }
  asyncwait::resume_all(woken);
}

void FlowGate::retain(std::uint64_t bytes) {
  MutexLock lk(mu_);
  // Kept apart from the held counts, which are all that room looks at, so replay data does not
  // hold up reads.
  host_retained_ += bytes;
}

void FlowGate::unretain(std::uint64_t bytes) {
  MutexLock lk(mu_);
  host_retained_ -= std::min(bytes, host_retained_);
}

bool FlowGate::over_retained() {
  MutexLock lk(mu_);
  return host_retained_ > budgets_.retained;
}

std::uint64_t FlowGate::host_retained() {
  MutexLock lk(mu_);
  return host_retained_;
}

std::uint64_t FlowGate::host_held() {
  MutexLock lk(mu_);
  return host_held_;
}

std::uint64_t FlowGate::member_held(const std::string& member_key) {
  MutexLock lk(mu_);
  auto it = members_.find(member_key);
  if (it == members_.end()) return 0;
  // The entry may outlive its member until the next sweep; such a member holds 0.
  auto m = it->second.lock();
  return m ? m->held : 0;
}

}  // namespace kiv::nethost
