/*
 * Decides from facts and a time passed in when an idle connection closes, when a stream record
 * goes, and which record makes room at a bound. stream_facts merges a log's view with the host's
 * into one StreamFacts; stream_ended and stream_complete classify it, and both the reaper step and
 * slot_loss build on those answers. The only state kept between calls is the caller's idle_since
 * and the deque in DroppedRecords.
 */
#include "daemon/nethost/lifetimes.hpp"

#include <fmt/format.h>

namespace kiv::nethost {

bool idle_close_due(bool in_use, std::optional<SteadyTime>& idle_since, SteadyTime now,
                    std::chrono::milliseconds grace) {
  if (in_use) {
    idle_since.reset();
    return false;
  }
  // The grace runs from the first sweep that finds the connection idle, not from the moment its
  // use ended. With a grace of 10s and idle sweeps at 0s, 6s and 12s, the third returns true; one
  // busy sweep in between clears the mark.
  if (!idle_since) idle_since = now;
  return now - *idle_since >= grace;
}

std::string duration_text(std::chrono::milliseconds d) {
  // A negative duration would wrap to a huge count here, so callers pass zero or more.
  const auto ms = static_cast<std::uint64_t>(d.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t frac = ms % 1000; frac != 0) {
    // The padding keeps the place value: 1050ms leaves 50, which becomes "050", then "05", giving
    // "1.05s" where a bare 50 would read as "1.5s". A nonzero fraction has a nonzero digit, so the
    // trimming loop stops before the string is empty.
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

bool waits_for_reader(const LogFacts& l, bool ours_finished) {
  // While our half is open, even an end without chunks waits, since a reader could still answer
  // it.
  const bool bare_end = !l.numbered && ours_finished;
  return l.held_data || (l.peer_ended && !l.read_to_end && !bare_end);
}

StreamFacts stream_facts(const LogFacts& l, bool ours_finished, bool sending, bool conn_gone,
                         SteadyTime last_used) {
  StreamFacts f;
  f.peer_ended = l.peer_ended;
  f.read_to_end = l.read_to_end;
  f.subscribed = l.subscribed;
  f.ours_finished = ours_finished;
  f.conn_gone = conn_gone;
  f.sending = sending;
  f.unread = waits_for_reader(l, ours_finished);
  f.unread_data = l.held_data;
  f.last_used = last_used;
  return f;
}

bool stream_ended(const StreamFacts& f) {
  // A subscriber that already had the end does not block here. Both reader tests come before
  // conn_gone, so losing the connection does not by itself discard what somebody may still read.
  if (f.subscribed && !f.read_to_end) return false;
  if (f.unread) return false;
  if (f.conn_gone) return true;
  if (!f.peer_ended) return false;
  return f.ours_finished || (!f.subscribed && !f.sending);
}

namespace {

// What a reaped record loses: a reader that never came, or an answer nobody sent; none when nothing.
std::optional<std::string> reap_loss(const StreamFacts& f, std::chrono::milliseconds grace,
                                     std::chrono::milliseconds retention) {
  if (f.unread) return fmt::format("nobody read it for {}", duration_text(retention));
  if (!f.ours_finished && !f.conn_gone)
    return fmt::format("nobody answered it within {} of reading it", duration_text(grace));
  return std::nullopt;
}

}  // namespace

ReapStep stream_reap_step(const StreamFacts& f, SteadyTime now, std::chrono::milliseconds grace,
                          std::chrono::milliseconds retention) {
  if (stream_ended(f)) {
    // An ended record is not unread, so the only loss possible here is a missing answer. With a
    // grace of 10s and a last use at 100s, a look at 104s asks again at 110s.
    if (f.ours_finished || f.conn_gone || now - f.last_used >= grace)
      return {true, std::nullopt, reap_loss(f, grace, retention)};
    return {false, f.last_used + grace, std::nullopt};
  }
  // Only what waits for a reader nobody brings is given up, after a whole retention unused; a reader on
  // it, a send, or the peer's end asks again.
  if (!f.unread || f.subscribed) return {};
  if (now - f.last_used >= retention) return {true, std::nullopt, reap_loss(f, grace, retention)};
  return {false, f.last_used + retention, std::nullopt};
}

// Unlike stream_ended, this ignores unread content, but a subscriber blocks it even after reading
// to the end.
bool stream_complete(const StreamFacts& f) {
  if (f.subscribed || f.sending) return false;
  return f.conn_gone || (f.peer_ended && f.ours_finished);
}

SlotLoss slot_loss(const StreamFacts& f) {
  // Ended must be tested first, since an ended record can be complete too. One that is complete
  // but not ended is necessarily unread, which is why the last line need only tell data from a
  // bare end.
  if (stream_ended(f)) return SlotLoss::Nothing;
  if (!stream_complete(f)) return SlotLoss::Live;
  return f.unread_data ? SlotLoss::UnreadData : SlotLoss::UnreadEnd;
}

StreamSlot stream_slot(std::size_t held, std::size_t bound,
                       const std::function<SlotLoss(std::size_t)>& loss) {
  if (held < bound) return {};
  std::optional<std::size_t> best;
  // Starting at Live with a strict comparison means a live record is never chosen and the oldest
  // wins a tie: losses UnreadData, UnreadEnd, UnreadEnd pick index 1. This relies on the
  // declaration order of SlotLoss.
  SlotLoss best_loss = SlotLoss::Live;
  for (std::size_t i = 0; i < held && best_loss != SlotLoss::Nothing; ++i) {
    const SlotLoss l = loss(i);
    if (l < best_loss) {
      best = i;
      best_loss = l;
    }
  }
  if (!best) return {StreamSlot::Kind::Refuse, 0, std::nullopt};
  return {StreamSlot::Kind::Evict, *best, std::nullopt};
}

StreamSlot record_slot(std::uint64_t conn_id, std::size_t held, std::size_t bound,
                       const std::vector<StreamFacts>& facts) {
  // at() throws if facts is shorter than held, but below the bound no entry is looked up.
  StreamSlot slot = stream_slot(held, bound, [&](std::size_t i) { return slot_loss(facts.at(i)); });
  if (slot.kind == StreamSlot::Kind::Evict && slot_loss(facts.at(slot.victim)) != SlotLoss::Nothing)
    slot.loss = fmt::format("connection {} held its bound of {} records", conn_id, bound);
  return slot;
}

std::vector<std::size_t> orphans_to_drop(std::size_t held, std::size_t bound,
                                         const std::function<bool(std::size_t)>& read) {
  std::vector<std::size_t> out;
  // Records already picked count as gone. With 5 held, a bound of 3 and index 0 being read,
  // indices 1 and 2 go and the loop stops.
  for (std::size_t i = 0; i < held && held - out.size() > bound; ++i) {
    if (!read(i)) out.push_back(i);
  }
  return out;
}

std::vector<OrphanDrop> orphan_drops(const std::vector<OrphanFacts>& orphans, std::size_t bound) {
  std::vector<OrphanDrop> out;
  for (std::size_t i :
       orphans_to_drop(orphans.size(), bound, [&](std::size_t j) { return orphans.at(j).read; })) {
    OrphanDrop d{i, std::nullopt};
    if (orphans[i].unread) {
      d.loss = fmt::format(
          "its connection closed and the host held its bound of {} unread records of closed "
          "connections",
          bound);
    }
    out.push_back(std::move(d));
  }
  return out;
}

void DroppedRecords::add(std::uint64_t id, std::string reason, bool unanswered) {
  entries_.push_back(Entry{id, std::move(reason), unanswered});
  // One entry comes in per call, so removing one from the front is enough to restore the limit.
  if (entries_.size() > DROPPED_KEPT) entries_.pop_front();
}

const DroppedRecords::Entry* DroppedRecords::find(std::uint64_t id) const {
  // The search runs from the newest, so an id added twice yields its latest reason. The returned
  // pointer stays valid until later adds push that entry out.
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
