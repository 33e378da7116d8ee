// Whether a connection the host holds still reaches its peer: which held connection a dial may take
// over, and which of a key's connections go when the key connects again. Decisions only, with the time and
// what the transport last heard passed in, so the host's dial and admission do the I/O.
//
// Two facts carry them. Both ends send keep-alives, so a live peer is heard from at least once a
// keep-alive interval (plus a round trip); a connection that heard nothing for `silent_after` has lost
// its peer. And an endpoint speaks from one socket per address family, so two connections of one key
// whose remotes share an IP address but not a port come from two lives of the peer: the one that has
// heard nothing since the other last did is from the life that ended (it restarted on a new port).
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "daemon/nethost/lifetimes.hpp"

namespace kiv::nethost {

// The close text of a connection retired as superseded.
inline constexpr std::string_view SUPERSEDED = "superseded: the peer connected again";

// What the host knows of one connection's path.
struct PathFacts {
  asio::ip::udp::endpoint remote;  // the peer's socket address
  SteadyTime last_heard{};         // when a packet of the peer was last read
};

// How long a live peer may go unheard under keep-alives of `keep_alive`: the interval and half of it
// again, for the round trip and a lost ping. None when keep-alives are off (silence then says nothing).
std::optional<std::chrono::milliseconds> silent_after(std::chrono::nanoseconds keep_alive);

// The peer was heard from within `silent` (always, when there is no such bound).
bool still_hears(SteadyTime last_heard, SteadyTime now, std::optional<std::chrono::milliseconds> silent);

// `remote` is one of the addresses a dial asked for (an IPv4 address mapped into IPv6 taken as the IPv4
// one); a dial that names no address matches any.
bool addr_asked(const std::vector<asio::ip::udp::endpoint>& asked, const asio::ip::udp::endpoint& remote);

// A dialled connection may answer a dial instead of a new handshake only when nobody uses it any more
// (`unused`: no client holds it or was handed it, and no stream of it has a subscriber, a queued or
// unacknowledged send, or data nobody read), it goes to an address asked for, and it still hears from
// its peer. Every other dial makes a connection of its own, so two clients that hold connections at the
// same time never share one and one client's unread streams stall only its own connection (within a
// connection they still hold its window); clients that dial afresh for every exchange and leave reuse
// one instead of piling up connections.
bool may_share(bool unused, const PathFacts& held, const std::vector<asio::ip::udp::endpoint>& asked,
               SteadyTime now, std::optional<std::chrono::milliseconds> silent);

// Which of a key's other connections (`held`, by index) to close now that `fresh`, a connection of the
// same key, has proven the key: those that have heard nothing since `fresh` last heard from the peer and
// either come from an earlier life of it (same IP address, another port) or no longer hear from it.
std::vector<std::size_t> superseded(const std::vector<PathFacts>& held, const PathFacts& fresh,
                                    SteadyTime now, std::optional<std::chrono::milliseconds> silent);

}  // namespace kiv::nethost
