// The network host's byte budgets on what peers send. Bytes read off a peer's stream and not yet handed
// to a subscriber are held against the stream's budget, its connection's, its member's share and the
// host's. A stream's read pump waits for room before each read, and the QUIC layer returns credit to the
// peer only as the pump reads; so a peer whose data nobody takes waits for its readers, slowed but never
// cut off, and what it sent is never dropped. Each held chunk also costs CHUNK_OVERHEAD, so tiny chunks
// cannot hold more memory than their bytes say.
//
// Fair shares: a member is one remote node key, however many connections it opens. The host budget is
// divided among the members that hold bytes: a stream may read while its member holds less than
// host / (members holding bytes, itself counted) and the host holds less than HOST_CEILING_FACTOR times
// the host budget, or, past that ceiling, while its member holds less than `member_floor`. A member that
// left its bytes unread is paced at its share; one whose bytes are taken at once stays below its share
// and the floor, and reads on whatever the others left unread. So the host holds at most twice its
// budget plus a floor per member holding bytes (the k-th member to reach its share holds at most
// host / k), plus a read floor per read stream, and every stream may go one read chunk past a bound it
// was under when it started reading.
//
// Read floor: a stream a client is reading (it has a subscriber) may always hold up to `read_floor`,
// whatever its connection, member and host hold, so data nobody reads never stops a stream somebody
// reads; the unread data waits at its own sender's limits.
//
// Below the pumps, what the transport may buffer is the receive credit of the connections, which comes
// out of the host budget too: the gate tells the endpoint's pool (quic::RecvPool) what the host holds,
// and the pool grants connections credit only as far as the host budget has room beside it, but at least
// its floor per connection, and never past the connection's window.
//
// Thread-safety: every member locks the gate's mutex (`mu_` of asyncwait::Parking); pumps park on it.
// Callers may hold a stream log's lock when they call in, never the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/async/asyncwait.hpp"
#include "platform/quic/credit.hpp"

namespace kiv::nethost {

struct FlowBudgets {
  std::uint64_t stream = 4u << 20;
  std::uint64_t conn = 16u << 20;
  std::uint64_t host = 64u << 20;
  // What a member may always hold, even with the host past its ceiling.
  std::uint64_t member_floor = 256u << 10;
  // Chunks already handed over and kept only for replays, in all the host's logs; past it a log that
  // hands over more drops its own oldest ones.
  std::uint64_t retained = 64u << 20;
  // What a stream with a reader may always hold (at most `stream`), however full the rest is.
  std::uint64_t read_floor = 256u << 10;
};

// The bookkeeping cost of one held chunk beyond its bytes.
inline constexpr std::uint64_t CHUNK_OVERHEAD = 128;
// What the host holds, as a multiple of its budget, before only members below their floor read.
inline constexpr std::uint64_t HOST_CEILING_FACTOR = 2;

class FlowGate : public asyncwait::Parking {
 public:
  struct Member {
    std::string key;
    std::uint64_t held = 0;
  };
  struct Conn {
    std::shared_ptr<Member> member;
    std::uint64_t held = 0;
  };
  struct Stream {
    std::shared_ptr<Conn> conn;
    std::uint64_t held = 0;
    bool closed = false;
    bool read = false;  // a client reads it: it may fill its read floor
  };

  // `transport`: the receive-credit pool told what the host holds; none for a gate of its own.
  explicit FlowGate(FlowBudgets budgets, std::shared_ptr<quic::RecvPool> transport = nullptr)
      : budgets_(budgets), transport_(std::move(transport)) {}

  // A connection of the member `member_key` (the remote's node key): a member's connections share one
  // share. An empty key is a member of its own.
  std::shared_ptr<Conn> open_conn(const std::string& member_key = {});
  std::shared_ptr<Stream> open_stream(std::shared_ptr<Conn> conn);

  // Waits until the stream may take in more. False once the stream is closed.
  static asio::awaitable<bool> wait_room(std::shared_ptr<FlowGate> gate, std::shared_ptr<Stream> s);
  // Whether the stream may take in more now.
  bool has_room(const Stream& s);
  // A chunk of `bytes` came in and is held (its overhead included). True while the stream still has room.
  bool hold(Stream& s, std::uint64_t bytes);
  // A chunk of `bytes` was handed over or dropped; waiting pumps re-check.
  void release(Stream& s, std::uint64_t bytes);
  // Frees whatever the stream still holds; its pump stops waiting.
  void close_stream(Stream& s);
  // A client started or stopped reading the stream; its pump re-checks.
  void set_read(Stream& s, bool read);

  // Bytes kept for replays, across every log (no waiting, no wake-ups).
  void retain(std::uint64_t bytes);
  void unretain(std::uint64_t bytes);
  bool over_retained();

  std::uint64_t host_held();
  std::uint64_t member_held(const std::string& member_key);
  std::uint64_t host_retained();
  const FlowBudgets& budgets() const { return budgets_; }

 private:
  // These two with mu_ held.
  bool room(const Stream& s) const;
  // Takes up to `n` off the stream, its connection, its member and the host.
  void unhold(Stream& s, std::uint64_t n);

  const FlowBudgets budgets_;
  const std::shared_ptr<quic::RecvPool> transport_;
  std::uint64_t host_held_ = 0;      // guarded by mu_
  std::uint64_t host_retained_ = 0;  // guarded by mu_
  std::size_t holders_ = 0;          // members holding bytes; guarded by mu_
  // Members with a connection open, by key; an entry goes with the member's last connection. Guarded by
  // mu_.
  std::map<std::string, std::weak_ptr<Member>> members_;
  std::size_t sweep_at_ = 16;  // the size of members_ at which entries of gone members are dropped
  asyncwait::WaitQueue waiters_;
};

}  // namespace kiv::nethost
