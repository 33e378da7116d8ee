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
// host / k), plus the read floors' pool, and every stream may go one read chunk past a bound it was under
// when it started reading.
//
// Read floors: a stream a client is reading (it has a subscriber) that finds no room in the budgets above
// takes one of the host's `read_floors` floors, and with it may hold up to `read_floor` whatever its
// connection, member and host hold, so data nobody reads does not stop a stream somebody reads; the unread
// data waits at its own sender's limits. The floors are one pool for the host, so they add at most
// read_floors x read_floor to its total (4 MiB by default). A read stream keeps its floor until its reader
// has taken all it holds (or it stops being read, or closes); then the floor goes to the read stream that
// has waited for one longest, so while readers read, every read stream in turn gets one. A floor whose
// stream holds nothing (its peer sends nothing on it) goes to one in line when no floor is free; that
// stream may then take in the one read it had started, as past any bound.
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
  // What a stream with a reader and a floor may hold (at most `stream`), however full the rest is.
  std::uint64_t read_floor = 256u << 10;
  // The host's pool of read floors.
  std::uint64_t read_floors = 16;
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
  struct Stream : std::enable_shared_from_this<Stream> {
    std::shared_ptr<Conn> conn;
    std::uint64_t held = 0;
    bool closed = false;
    bool read = false;          // a client reads it: it may take a read floor
    std::uint64_t floor = 0;    // the floor of the pool it holds; 0: none
    std::uint64_t in_line = 0;  // its place in the line for a floor; 0: not in it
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
  bool has_room(Stream& s);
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
  // These with mu_ held. room may give the stream a floor (or a place in the line for one).
  bool room(Stream& s);
  bool budgets_room(const Stream& s) const;
  bool take_floor(Stream& s);
  // Takes back a floor whose stream holds nothing or is gone; false when every floor's stream holds bytes.
  bool take_idle_floor();
  // Gives back the stream's floor or its place in the line.
  void leave_floor(Stream& s);
  // Takes up to `n` off the stream, its connection, its member and the host.
  void unhold(Stream& s, std::uint64_t n);

  const FlowBudgets budgets_;
  const std::shared_ptr<quic::RecvPool> transport_;
  std::uint64_t host_held_ = 0;      // guarded by mu_
  std::uint64_t host_retained_ = 0;  // guarded by mu_
  std::size_t holders_ = 0;          // members holding bytes; guarded by mu_
  // The floors taken, by number, with their streams. Guarded by mu_.
  std::map<std::uint64_t, std::weak_ptr<Stream>> floors_;
  // Read streams waiting for a floor, longest first. Guarded by mu_.
  std::map<std::uint64_t, std::weak_ptr<Stream>> floor_line_;
  std::uint64_t next_in_line_ = 1;  // guarded by mu_
  // Members with a connection open, by key; an entry goes with the member's last connection. Guarded by
  // mu_.
  std::map<std::string, std::weak_ptr<Member>> members_;
  std::size_t sweep_at_ = 16;  // the size of members_ at which entries of gone members are dropped
  asyncwait::WaitQueue waiters_;
};

}  // namespace kiv::nethost
