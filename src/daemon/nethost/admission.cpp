/*
 * Counts connections from the moment they appear until they leave, and decides who gets a slot.
 * begin hands out a ticket, which spoke, settle, end and admit then refer to; admit turns it into
 * a count per address that leave takes back. An attempt let in above its source's bound is kept in
 * over_by_addr_ until settle moves it to pending_by_addr_, so it does not weigh in the fair
 * shares.
 */
#include "daemon/nethost/admission.hpp"

namespace kiv::nethost {

namespace {

// An entry is erased at zero, not kept, because begin takes the size of pending_by_addr_ as the
// number of sources pending.
void decrement(std::map<std::string, std::size_t>& counts, const std::string& addr) {
  auto it = counts.find(addr);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& addr) {
  auto it = counts.find(addr);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::string source_key(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v6() && addr.to_v6().is_loopback()) return asio::ip::address_v4::loopback().to_string();
  return addr.to_string();
}

template <typename Pred>
std::optional<AdmissionBook::Ticket> AdmissionBook::oldest_silent(Pred qualifies) const {
  // Tickets only rise and the map is sorted by them, so the first match is the oldest.
  for (const auto& [t, e] : pending_)
    if (!e.spoke && qualifies(e)) return t;
  return std::nullopt;
}

void AdmissionBook::remove(std::map<Ticket, Entry>::iterator it) {
  decrement(it->second.over ? over_by_addr_ : pending_by_addr_, it->second.addr);
  pending_.erase(it);
}

AdmissionBook::Begun AdmissionBook::begin(const std::string& addr) {
  const std::size_t mine = count_of(pending_by_addr_, addr);
  std::optional<Ticket> evicted;
  bool over = false;
  if (mine >= bounds_.pending_per_addr) {
    // Its own silent one makes way: the source's count stays as it was.
    evicted = oldest_silent([&](const Entry& e) { return e.addr == addr && !e.over; });
    // All of its pending connections have spoken, so none gives way.
    if (!evicted) return {std::nullopt, std::nullopt, TOO_MANY_PENDING};
  } else if (mine + count_of(admitted_by_addr_, addr) >= bounds_.conns_per_addr) {
    // One attempt at a time waits to see whether its key's earlier connections make room.
    if (count_of(over_by_addr_, addr) > 0 || pending_.size() >= bounds_.pending)
      return {std::nullopt, std::nullopt, TOO_MANY_FROM_ADDR};
    // Let in on a free slot alone: this branch evicts nobody.
    over = true;
  } else if (pending_.size() >= bounds_.pending) {
    // Shares in whole slots times the number of sources, so no division rounds a share away.
    const std::size_t sources = pending_by_addr_.size() + (mine == 0 ? 1 : 0);
    // With 64 slots and 10 sources, a source holding 7 is refused (70 >= 64); with 9 sources it
    // may go on (63 < 64).
    if (mine * sources >= bounds_.pending) return {std::nullopt, std::nullopt, TOO_MANY_PENDING};
    evicted = oldest_silent([&](const Entry& e) {
      // A ninth source arriving while eight hold 8 each finds 8 * 9 = 72 > 64, so the oldest
      // silent connection among them gives way.
      return !e.over && count_of(pending_by_addr_, e.addr) * sources > bounds_.pending;
    });
    if (!evicted) return {std::nullopt, std::nullopt, TOO_MANY_PENDING};
  }
  if (evicted) remove(pending_.find(*evicted));
  const Ticket t = next_++;
  pending_.emplace(t, Entry{addr, false, over});
  ++(over ? over_by_addr_ : pending_by_addr_)[addr];
  return {t, evicted, {}, over};
}

void AdmissionBook::spoke(Ticket t) {
  if (auto it = pending_.find(t); it != pending_.end()) it->second.spoke = true;
}

std::optional<std::string_view> AdmissionBook::settle(Ticket t) {
  auto it = pending_.find(t);
  // The ticket was evicted or ended meanwhile.
  if (it == pending_.end()) return TOO_MANY_PENDING;
  Entry& e = it->second;
  if (!e.over) return std::nullopt;
  // This attempt is not in the count yet, so both bounds are tested as if it were just arriving.
  const std::size_t mine = count_of(pending_by_addr_, e.addr);
  if (mine + count_of(admitted_by_addr_, e.addr) >= bounds_.conns_per_addr) {
    remove(it);
    return TOO_MANY_FROM_ADDR;
  }
  if (mine >= bounds_.pending_per_addr) {
    remove(it);
    return TOO_MANY_PENDING;
  }
  decrement(over_by_addr_, e.addr);
  e.over = false;
  ++pending_by_addr_[e.addr];
  return std::nullopt;
}

void AdmissionBook::end(Ticket t) {
  if (auto it = pending_.find(t); it != pending_.end()) remove(it);
}

std::optional<std::string_view> AdmissionBook::admit(Ticket t) {
  // Passing settle also proves that the ticket is still pending, so the find below cannot miss.
  if (auto refused = settle(t)) return refused;
  auto it = pending_.find(t);
  const std::string addr = it->second.addr;
  // The pending slot goes back before the bound in all is tested, so a refusal leaves nothing
  // counted.
  remove(it);
  if (admitted_ >= bounds_.conns) return TOO_MANY_CONNS;
  ++admitted_by_addr_[addr];
  ++admitted_;
  return std::nullopt;
}

void AdmissionBook::leave(const std::string& addr) {
  // An address with nothing admitted is ignored, which keeps admitted_ equal to the sum of the
  // counts per address.
  if (admitted_by_addr_.count(addr) == 0) return;
  decrement(admitted_by_addr_, addr);
  --admitted_;
}

std::size_t AdmissionBook::pending(const std::string& addr) const {
  return count_of(pending_by_addr_, addr) + count_of(over_by_addr_, addr);
}

std::size_t AdmissionBook::silent() const {
  std::size_t n = 0;
  for (const auto& [t, e] : pending_) n += e.spoke ? 0 : 1;
  return n;
}

std::size_t AdmissionBook::admitted(const std::string& addr) const {
  return count_of(admitted_by_addr_, addr);
}

}  // namespace kiv::nethost
