#include "daemon/nethost/lifetimes.hpp"

#include <algorithm>

namespace kiv::nethost {

bool idle_close_due(bool in_use, std::optional<SteadyTime>& idle_since, SteadyTime now,
                    std::chrono::milliseconds grace) {
  if (in_use) {
    idle_since.reset();
    return false;
  }
  if (!idle_since) idle_since = now;
  return now - *idle_since >= grace;
}

bool stream_ended(const StreamFacts& f) {
  if (f.subscribed && !f.read_to_end) return false;
  if (f.unread) return false;
  if (f.conn_gone) return true;
  return !f.sending && f.peer_ended && f.ours_finished;
}

ReapStep stream_reap_step(const StreamFacts& f, SteadyTime now, std::chrono::milliseconds grace,
                          std::chrono::milliseconds retention) {
  if (stream_ended(f)) return {true, std::nullopt};
  // A reader is on it, or a send: the end of either asks again.
  if (f.subscribed) return {};
  if (f.sending) return {false, now + retention};
  // Waiting for a reader, an answer or the peer's end: only a whole retention unused gives it up, or a
  // grace when the peer waits for the credit an unanswered one holds.
  const bool gives_way = f.credit_short && f.peer_ended && f.read_to_end && !f.unread;
  const auto wait = gives_way ? std::min(grace, retention) : retention;
  if (now - f.last_used >= wait) return {true, std::nullopt};
  return {false, f.last_used + wait};
}

StreamSlot stream_slot(std::size_t held, std::size_t bound, const std::function<bool(std::size_t)>& ended) {
  if (held < bound) return {};
  for (std::size_t i = 0; i < held; ++i) {
    if (ended(i)) return {StreamSlot::Kind::Evict, i};
  }
  return {StreamSlot::Kind::Refuse, 0};
}

}  // namespace kiv::nethost
