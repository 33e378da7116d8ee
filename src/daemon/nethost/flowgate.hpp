// The network host's byte budgets on what peers send. Bytes read off a peer's stream and not yet handed
// to a subscriber are held against three budgets: the stream's, its connection's and the host's. A
// stream's read pump waits for room before each read, and the QUIC layer returns credit to the peer only
// as the pump reads; so a peer whose data nobody takes waits for its readers, slowed but never cut off,
// and what it sent is never dropped. Each held chunk also costs CHUNK_OVERHEAD, so tiny chunks cannot
// hold more memory than their bytes say.
//
// Thread-safety: every member locks the gate's mutex (`mu_` of asyncwait::Parking); pumps park on it.
// Callers may hold a stream log's lock when they call in, never the other way round.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "platform/async/asyncwait.hpp"

namespace kiv::nethost {

struct FlowBudgets {
  std::uint64_t stream = 4u << 20;
  std::uint64_t conn = 16u << 20;
  std::uint64_t host = 64u << 20;
  // Chunks already handed over and kept only for replays, in all the host's logs; past it a log that
  // hands over more drops its own oldest ones.
  std::uint64_t retained = 64u << 20;
};

// The bookkeeping cost of one held chunk beyond its bytes.
inline constexpr std::uint64_t CHUNK_OVERHEAD = 128;

class FlowGate : public asyncwait::Parking {
 public:
  struct Conn {
    std::uint64_t held = 0;
  };
  struct Stream {
    std::shared_ptr<Conn> conn;
    std::uint64_t held = 0;
    bool closed = false;
  };

  explicit FlowGate(FlowBudgets budgets) : budgets_(budgets) {}

  std::shared_ptr<Conn> open_conn();
  std::shared_ptr<Stream> open_stream(std::shared_ptr<Conn> conn);

  // Waits until the stream may take in more. False once the stream is closed.
  static asio::awaitable<bool> wait_room(std::shared_ptr<FlowGate> gate, std::shared_ptr<Stream> s);
  // A chunk of `bytes` came in and is held (its overhead included). True while the stream still has room.
  bool hold(Stream& s, std::uint64_t bytes);
  // A chunk of `bytes` was handed over or dropped; waiting pumps re-check.
  void release(Stream& s, std::uint64_t bytes);
  // Frees whatever the stream still holds; its pump stops waiting.
  void close_stream(Stream& s);

  // Bytes kept for replays, across every log (no waiting, no wake-ups).
  void retain(std::uint64_t bytes);
  void unretain(std::uint64_t bytes);
  bool over_retained();

  std::uint64_t host_held();
  std::uint64_t host_retained();
  const FlowBudgets& budgets() const { return budgets_; }

 private:
  bool room(const Stream& s) const;
  void wake();

  const FlowBudgets budgets_;
  std::uint64_t host_held_ = 0;      // guarded by mu_
  std::uint64_t host_retained_ = 0;  // guarded by mu_
  asyncwait::WaitQueue waiters_;
};

}  // namespace kiv::nethost
