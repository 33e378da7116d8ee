#include "daemon/nethost/lifetimes.hpp"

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
  if (!f.peer_ended) return false;
  return f.ours_finished || (!f.subscribed && !f.sending);
}

ReapStep stream_reap_step(const StreamFacts& f, SteadyTime now, std::chrono::milliseconds grace,
                          std::chrono::milliseconds retention) {
  if (stream_ended(f)) {
    if (f.ours_finished || f.conn_gone || now - f.last_send >= grace) return {true, std::nullopt};
    return {false, f.last_send + grace};
  }
  // Only what waits for a reader nobody brings is given up, after a whole retention unused; a reader on
  // it, a send, or the peer's end asks again.
  if (!f.unread || f.subscribed) return {};
  if (now - f.last_used >= retention) return {true, std::nullopt};
  return {false, f.last_used + retention};
}

bool stream_complete(const StreamFacts& f) {
  if (f.subscribed || f.sending) return false;
  return f.conn_gone || (f.peer_ended && f.ours_finished);
}

StreamSlot stream_slot(std::size_t held, std::size_t bound, const std::function<bool(std::size_t)>& ended,
                       const std::function<bool(std::size_t)>& complete) {
  if (held < bound) return {};
  for (std::size_t i = 0; i < held; ++i) {
    if (ended(i)) return {StreamSlot::Kind::Evict, i};
  }
  for (std::size_t i = 0; i < held; ++i) {
    if (complete(i)) return {StreamSlot::Kind::Evict, i};
  }
  return {StreamSlot::Kind::Refuse, 0};
}

}  // namespace kiv::nethost
