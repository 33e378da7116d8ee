#include "daemon/nethost/streamsend.hpp"

#include <algorithm>

namespace kiv::nethost {

SendQueue::Progress transport_progress(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return [p] { return p->last_read(); };
  const auto* q = std::get_if<quic::SendStream>(&h);
  if (q == nullptr || !*q) return {};
  // While sent bytes wait for their acknowledgement, any packet of the peer is a sign of life: a send
  // waits out an outage shorter than its bound. A peer that withholds its credit (it does not read)
  // shows none. The peer's first packet after an outage answers a probe, so it counts one probe round on.
  return [q] {
    return q->on_the_wire() ? std::max(q->last_acked(), q->heard_with_probe_round()) : q->last_acked();
  };
}

std::uint64_t unacknowledged(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return p->unread();
  const auto* q = std::get_if<quic::SendStream>(&h);
  return q != nullptr && *q ? q->unacknowledged() : 0;
}

}  // namespace kiv::nethost
