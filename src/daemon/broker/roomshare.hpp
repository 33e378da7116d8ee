// How one client's outbound queue shares its room among the senders that write to it: a session's
// controller and each of its viewers, and everything else (a stream's data among it) as one shared sender.
//
// The queue holds `bound` bytes, and never a frame past it: a frame goes in only whole within the bound,
// or alone into an empty queue. A sender that finds no room is refused and waits for its turn; from then
// on, room that comes back goes to the waiting senders first. Once a `step` of it is free and nobody else
// holds it, it is split evenly among them as grants and each is woken. A sender queues while it holds a
// grant (one frame past the grant at most, within the bound), whatever the others do; one that holds none
// queues only into room that is neither held nor waited for, so it goes behind those that wait. So every
// sender whose client reads gets its share of each step of room the client makes, however much the others
// offer, and never waits for more than that step and the frames the others put past their shares to drain.
// A frame larger than its sender's turn left room for waits in line again, its grant kept and grown by
// the next hand-out, until it fits.
//
// Bytes queued by no sender of the share (a connection's replies) count in the queue like any others;
// they never ask.
//
// A grant lapses once everything queued before it has left: a sender that was woken and did not come while
// the client read all that is not waiting any more, and the room it held goes back, so room held for a
// sender that went quiet comes back as the client reads. An empty queue lets anyone in, whatever is held:
// only a drain would free that room, and nothing queued would bring one.
//
// Socket-free and clock-free: the writer counts the bytes it queues and those that leave, and runs the
// wakes handed back. Not thread-safe; the writer calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace kiv::broker {

class RoomShare {
 public:
  using Sender = std::uint64_t;

  // `step` is at least one byte.
  RoomShare(std::size_t bound, std::size_t step);

  // True when `s` may queue a frame of `size` bytes now (0: the frame it was last refused, or one of a
  // size not known yet, let past the bound as the one frame over it); no change.
  bool may_queue(Sender s, std::size_t size = 0) const;
  // Like may_queue; a no puts `s` in line for its turn (once).
  bool ask(Sender s, std::size_t size = 0);
  // Counts `bytes` that `s` queued (after a yes, or past the bound), out of its grant first.
  void queued(Sender s, std::size_t bytes);
  // `bytes` left the queue; adds to `wake` the senders whose turn has come.
  void drained(std::size_t bytes, std::vector<Sender>& wake);
  // `s` sends no more: its place in line and its grant go to the others (their turn may come: `wake`).
  void leave(Sender s, std::vector<Sender>& wake);
  // The queue is gone (the writer closed): nothing is queued, held or waited for.
  void clear();

  std::size_t queued_bytes() const { return queued_; }
  // Bytes granted and not queued yet.
  std::size_t held_bytes() const { return held_; }
  bool waiting(Sender s) const;
  // What `s` may still queue before its turn ends; 0 without a grant.
  std::size_t grant_of(Sender s) const;

 private:
  struct Grant {
    std::size_t left = 0;
    std::uint64_t lapses_at = 0;  // in bytes drained since the start
  };
  std::size_t free_room() const;
  void hand_out(std::vector<Sender>& wake);

  const std::size_t bound_;
  const std::size_t step_;
  std::size_t queued_ = 0;
  std::size_t held_ = 0;
  std::uint64_t drained_total_ = 0;
  std::deque<Sender> line_;  // waiting, in the order they were refused
  std::map<Sender, Grant> grants_;
  std::map<Sender, std::size_t> wanted_;  // the size of the frame each refused sender asked for last
};

}  // namespace kiv::broker
