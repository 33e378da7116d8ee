// Receive credit that an endpoint's connections share with what the layer above holds of what it read.
//
// A connection's outstanding credit is what its peer may send that nobody has read yet: the flow-control
// credit granted (MAX_DATA) less the bytes read off its streams. All of it may end up buffered in the
// transport, so it comes out of one budget with the bytes the layer above holds (`held`): a connection
// is granted credit only as far as credit_allowance says. However full the budget, a connection keeps
// `floor` (or its whole window, if smaller), so its peer is slowed, never stopped: each read gives back at
// least what it took, up to the floor. Bytes the transport buffers for a stream nobody reads count against
// it too: a peer whose floor is all on such streams waits for their reader. What the budget's room refused is
// granted when the connection reads again, or, for one that has nothing left to read (its buffered bytes are
// all on streams nobody reads), when the room comes back: a fall of `held` or a connection leaving that
// leaves at least a floor of room wakes the endpoint, which grants every connection again. Credit already
// granted is never taken back; a peer just sees less new credit.
//
// The transport tells the peer of new connection credit only once the increase passes half the initial
// credit it advertised. A smaller grant would be counted here as outstanding and never reach the peer:
// with its other streams' bytes left unread, the peer would wait for credit this side thinks it has, and
// nothing would read again to send it. So grants come in steps the transport always sends
// (credit_grant): a connection may have up to one step less a byte beyond its allowance.
//
// Thread-safety: RecvPool is thread-safe (atomics, and a mutex around the wake); the layer above sets
// `held` from any thread, the QUIC layer counts credit on its strand. credit_allowance is a pure function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/thread_annotations.hpp"

namespace kiv::quic {

struct CreditFacts {
  std::uint64_t window = 0;  // the most the connection may have outstanding: its limits
  std::uint64_t floor = 0;   // what it keeps however full the budget is
  std::uint64_t budget = 0;  // what all connections' credit shares with `held`
  std::uint64_t held = 0;    // bytes the layer above holds of what it read
  std::uint64_t others = 0;  // credit the other connections have outstanding
  std::size_t conns = 1;     // connections sharing the budget, this one included
};

// The credit the connection may have outstanding now: its fair share of the budget (budget / conns), as
// far as the budget has room beside `held` and the others' credit, never below the floor, never above
// its window.
std::uint64_t credit_allowance(const CreditFacts& f);

// What to grant a connection with `own` outstanding, `allowed` by credit_allowance and `window` as its
// limit, whose transport announces an increase once it passes half of `initial` (the credit its
// transport parameters gave): what brings it to `allowed`, at least the smallest step the transport
// sends, and never past the window; zero when it is at its allowance or no step fits.
std::uint64_t credit_grant(std::uint64_t own, std::uint64_t allowed, std::uint64_t window,
                           std::uint64_t initial);

class RecvPool {
 public:
  RecvPool(std::uint64_t budget, std::uint64_t floor) : budget_(budget), floor_(floor) {}
  RecvPool(const RecvPool&) = delete;
  RecvPool& operator=(const RecvPool&) = delete;

  std::uint64_t budget() const { return budget_; }
  std::uint64_t floor() const { return floor_; }

  // What the layer above holds now of what it read from peers.
  void set_held(std::uint64_t bytes);
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Every connection's outstanding credit.
  std::uint64_t outstanding() const { return outstanding_.load(std::memory_order_relaxed); }
  std::size_t conns() const { return conns_.load(std::memory_order_relaxed); }

  // The QUIC layer's bookkeeping: a connection joins with the credit its transport parameters gave,
  // grants and reads move its credit, and it leaves with what it still had outstanding.
  void join(std::uint64_t credit);
  void leave(std::uint64_t credit);
  void granted(std::uint64_t n) { outstanding_.fetch_add(n, std::memory_order_relaxed); }
  void read(std::uint64_t n) { outstanding_.fetch_sub(n, std::memory_order_relaxed); }
  // credit_allowance for a connection with `own` outstanding and `window` as its limit. One that the
  // budget's room held below its share is remembered, for the wake.
  std::uint64_t allowance(std::uint64_t own, std::uint64_t window);
  // What runs (on any thread) when room comes back for a connection the room held back: it should grant
  // every connection again. Set once, before any connection joins.
  void on_room(std::function<void()> wake);

 private:
  // Runs the wake when a connection waits for room and there is a floor of it.
  void wake_if_room();

  const std::uint64_t budget_;
  const std::uint64_t floor_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> outstanding_{0};
  std::atomic<std::size_t> conns_{0};
  std::atomic<bool> waiting_{false};  // a connection was held below its share for want of room
  Mutex wake_mu_;
  std::function<void()> wake_ KIV_GUARDED_BY(wake_mu_);
};

}  // namespace kiv::quic
