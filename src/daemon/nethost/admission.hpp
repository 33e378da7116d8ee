// The network host's bounds on incoming connections by source address: connections still proving
// membership (or still in their pairing opening), in all and per address; connections per address,
// proving or registered; and registered connections in all. The first two are decided when an attempt
// first shows, before its handshake ends, so a refused dialler hears why in its own connect; the bound in
// all is checked again when the proof passes, as several may pass at once. Logic only: the host asks
// before it goes on, says when a pending connection has sent its first stream frame, and tells when a
// connection leaves.
//
// Pending slots are shared fairly by source: once they are all taken, a newcomer from a source holding
// less than its share (the slots divided among the sources pending, its own counted) takes the slot of
// the oldest silent connection (one that has sent nothing yet) of a source holding more than its share;
// a newcomer from a source at its own pending bound takes the slot of that source's oldest silent
// connection. The host closes the connection that gave up its slot, and a member link that stays silent
// past `first_byte` (a pairing link has an opening bound of its own), so silent strangers cannot keep
// members out.
//
// A source at its bound on connections may still have one attempt at a time in: its key is not known
// before its handshake ends, and a node that restarted quickly finds its earlier lives still counted
// there. The host retires the connections of that key that no longer reach it (liveness.hpp) and then
// settles the attempt: admitted if that made room, refused as before otherwise.
//
// A source is counted under one key whatever form its address takes: ::1 counts as 127.0.0.1 (a node on
// this machine may reach us over either), and an IPv4 address mapped into IPv6 as the IPv4 address.
//
// Thread-safety: none; the host holds its admission mutex around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace kiv::nethost {

struct AdmissionBounds {
  std::size_t pending = 64;          // connections not yet admitted, in all
  std::size_t pending_per_addr = 8;  // the same from one source address
  std::size_t conns_per_addr = 32;   // connections from one source address, proving or admitted
  std::size_t conns = 256;           // admitted connections, in all
  // How long a pending connection may stay without opening a stream.
  std::chrono::milliseconds first_byte{3000};
};

inline constexpr std::string_view TOO_MANY_PENDING = "too many pending connections";
inline constexpr std::string_view TOO_MANY_FROM_ADDR = "too many connections from this address";
inline constexpr std::string_view TOO_MANY_CONNS = "too many connections";

// The key a source address is counted under.
std::string source_key(const asio::ip::address& addr);

class AdmissionBook {
 public:
  using Ticket = std::uint64_t;
  struct Begun {
    std::optional<Ticket> ticket;   // none: refused, nothing counted
    std::optional<Ticket> evicted;  // the silent pending connection whose slot it took, to be closed
    std::string_view refusal;       // why, when refused
    bool over = false;              // its source is at its bound: settle() decides once its key is known
  };

  explicit AdmissionBook(AdmissionBounds bounds) : bounds_(bounds) {}

  // A connection from `addr` starts proving itself.
  Begun begin(const std::string& addr);
  // The pending connection sent its first stream frame: it is no longer silent.
  void spoke(Ticket t);
  // Its key is known and the host retired what it would: an attempt that began at its source's bound
  // takes the room that made, or is refused (its slot given back) with the text. Nothing for others.
  std::optional<std::string_view> settle(Ticket t);
  // Its proof ended without admission; nothing for a ticket that gave up its slot.
  void end(Ticket t);
  // Its proof passed: the pending count becomes an admitted one. The refusal's text (the slot given back,
  // nothing admitted) when the host is at its bound in all or the ticket gave up its slot meanwhile.
  std::optional<std::string_view> admit(Ticket t);
  // A registered connection from `addr` left.
  void leave(const std::string& addr);

  const AdmissionBounds& bounds() const { return bounds_; }
  std::size_t pending() const { return pending_.size(); }
  std::size_t pending(const std::string& addr) const;
  // Pending connections that have sent nothing yet.
  std::size_t silent() const;
  std::size_t admitted(const std::string& addr) const;
  std::size_t admitted() const { return admitted_; }

 private:
  struct Entry {
    std::string addr;
    bool spoke = false;
    bool over = false;  // began at its source's bound, not yet settled
  };
  // The oldest silent entry that qualifies; none when there is none.
  template <typename Pred>
  std::optional<Ticket> oldest_silent(Pred qualifies) const;
  void remove(std::map<Ticket, Entry>::iterator it);

  AdmissionBounds bounds_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> pending_;                     // oldest first
  std::map<std::string, std::size_t> pending_by_addr_;  // settled ones only
  std::map<std::string, std::size_t> over_by_addr_;
  std::map<std::string, std::size_t> admitted_by_addr_;
  std::size_t admitted_ = 0;
};

}  // namespace kiv::nethost
