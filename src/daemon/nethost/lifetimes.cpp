#include "daemon/nethost/lifetimes.hpp"

#include <fmt/format.h>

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

SlotLoss slot_loss(const StreamFacts& f) {
  if (stream_ended(f)) return SlotLoss::Nothing;
  if (!stream_complete(f)) return SlotLoss::Live;
  return f.unread_data ? SlotLoss::UnreadData : SlotLoss::UnreadEnd;
}

StreamSlot stream_slot(std::size_t held, std::size_t bound,
                       const std::function<SlotLoss(std::size_t)>& loss) {
  if (held < bound) return {};
  std::optional<std::size_t> best;
  SlotLoss best_loss = SlotLoss::Live;
  for (std::size_t i = 0; i < held && best_loss != SlotLoss::Nothing; ++i) {
    const SlotLoss l = loss(i);
    if (l < best_loss) {
      best = i;
      best_loss = l;
    }
  }
  if (!best) return {StreamSlot::Kind::Refuse, 0};
  return {StreamSlot::Kind::Evict, *best};
}

std::vector<std::size_t> orphans_to_drop(std::size_t held, std::size_t bound,
                                         const std::function<bool(std::size_t)>& read) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < held && held - out.size() > bound; ++i) {
    if (!read(i)) out.push_back(i);
  }
  return out;
}

void DroppedRecords::add(std::uint64_t id, std::string reason, bool unanswered) {
  entries_.push_back(Entry{id, std::move(reason), unanswered});
  if (entries_.size() > DROPPED_KEPT) entries_.pop_front();
}

const DroppedRecords::Entry* DroppedRecords::find(std::uint64_t id) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->id == id) return &*it;
  }
  return nullptr;
}

std::string DroppedRecords::unread_text(const Entry& e) {
  return fmt::format("stream {} was dropped unread: {}", e.id, e.reason);
}

std::string DroppedRecords::unanswered_text(const Entry& e) {
  if (!e.unanswered) return unread_text(e);
  return fmt::format("stream {} was dropped unanswered: {}", e.id, e.reason);
}

}  // namespace kiv::nethost
