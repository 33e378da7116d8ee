#include "daemon/nethost/streamsend.hpp"

namespace kiv::nethost {

SendQueue::Progress transport_progress(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return [p] { return p->last_read(); };
  const auto* q = std::get_if<quic::SendStream>(&h);
  if (q == nullptr || !*q) return {};
  return [q] { return q->last_acked(); };
}

std::uint64_t unacknowledged(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return p->unread();
  const auto* q = std::get_if<quic::SendStream>(&h);
  return q != nullptr && *q ? q->unacknowledged() : 0;
}

}  // namespace kiv::nethost
