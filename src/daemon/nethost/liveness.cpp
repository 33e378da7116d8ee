/*
 * Judges connections by the peer's address and the time it was last heard. may_share combines
 * three tests to let a dial reuse a connection, while superseded picks the ones a newer connection
 * of the same key replaces. Both compare addresses through plain and silence through still_hears.
 */
#include "daemon/nethost/liveness.hpp"

#include <algorithm>

namespace kiv::nethost {

namespace {

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool same_socket(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  return a.port() == b.port() && plain(a.address()) == plain(b.address());
}

bool earlier_life(const asio::ip::udp::endpoint& held, const asio::ip::udp::endpoint& fresh) {
  return held.port() != fresh.port() && plain(held.address()) == plain(fresh.address());
}

}  // namespace

std::optional<std::chrono::milliseconds> silent_after(std::chrono::nanoseconds keep_alive) {
  if (keep_alive.count() <= 0) return std::nullopt;
  // An interval of 5s gives 7500ms. Rounding up keeps a tiny positive interval from becoming a
  // limit of zero.
  return std::chrono::ceil<std::chrono::milliseconds>(keep_alive + keep_alive / 2);
}

bool still_hears(SteadyTime last_heard, SteadyTime now, std::optional<std::chrono::milliseconds> silent) {
  return !silent || now - last_heard <= *silent;
}

bool addr_asked(const std::vector<asio::ip::udp::endpoint>& asked, const asio::ip::udp::endpoint& remote) {
  return asked.empty() ||
         std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return same_socket(a, remote); });
}

bool may_share(bool unused, const PathFacts& held, const std::vector<asio::ip::udp::endpoint>& asked,
               SteadyTime now, std::optional<std::chrono::milliseconds> silent) {
  return unused && addr_asked(asked, held.remote) && still_hears(held.last_heard, now, silent);
}

std::vector<std::size_t> superseded(const std::vector<PathFacts>& held, const PathFacts& fresh,
                                    SteadyTime now, std::optional<std::chrono::milliseconds> silent) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const PathFacts& h = held[i];
    // Heard from since the newcomer was: that one is the live path, whatever the addresses say.
    if (h.last_heard > fresh.last_heard) continue;
    // Equal last_heard times get this far, so a tie does not protect the held connection; with
    // keep-alives off only the changed port counts.
    if (earlier_life(h.remote, fresh.remote) || !still_hears(h.last_heard, now, silent)) out.push_back(i);
  }
  return out;
}

}  // namespace kiv::nethost
