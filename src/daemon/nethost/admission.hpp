// The network host's bounds on incoming connections by source address: connections still proving
// membership (or still in their pairing opening), in all and per address, and registered connections,
// in all and per address. Logic only: the host asks before it goes on, says when a pending connection
// has sent its first stream frame, and tells when a connection leaves.
//
// Pending slots are shared fairly by source: once they are all taken, a newcomer from a source holding
// less than its share (the slots divided among the sources pending, its own counted) takes the slot of
// the oldest silent connection (one that has sent nothing yet) of a source holding more than its share;
// a newcomer from a source at its own bound takes the slot of that source's oldest silent connection.
// The host closes the connection that gave up its slot, and a member link that stays silent past
// `first_byte` (a pairing link has an opening bound of its own), so silent strangers cannot keep members
// out.
//
// Thread-safety: none; the host holds its admission mutex around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kiv::nethost {

struct AdmissionBounds {
  std::size_t pending = 64;          // connections not yet admitted, in all
  std::size_t pending_per_addr = 8;  // the same from one source address
  std::size_t conns_per_addr = 32;   // admitted connections from one source address
  std::size_t conns = 256;           // admitted connections, in all
  // How long a pending connection may stay without opening a stream.
  std::chrono::milliseconds first_byte{3000};
};

class AdmissionBook {
 public:
  using Ticket = std::uint64_t;
  struct Begun {
    std::optional<Ticket> ticket;   // none: refused, nothing counted
    std::optional<Ticket> evicted;  // the silent pending connection whose slot it took, to be closed
  };
  // Why admit refused.
  enum class Refusal { PerAddress, Total };

  explicit AdmissionBook(AdmissionBounds bounds) : bounds_(bounds) {}

  // A connection from `addr` starts proving itself.
  Begun begin(const std::string& addr);
  // The pending connection sent its first stream frame: it is no longer silent.
  void spoke(Ticket t);
  // Its proof ended, whatever the outcome; nothing for a ticket that gave up its slot.
  void end(Ticket t);
  // A proven connection from `addr` is registered; a refusal (nothing counted) past a bound.
  std::optional<Refusal> admit(const std::string& addr);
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
  };
  // The oldest silent entry whose source qualifies; none when there is none.
  template <typename Pred>
  std::optional<Ticket> oldest_silent(Pred qualifies) const;
  void remove(std::map<Ticket, Entry>::iterator it);

  AdmissionBounds bounds_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> pending_;  // oldest first
  std::map<std::string, std::size_t> pending_by_addr_;
  std::map<std::string, std::size_t> admitted_by_addr_;
  std::size_t admitted_ = 0;
};

}  // namespace kiv::nethost
