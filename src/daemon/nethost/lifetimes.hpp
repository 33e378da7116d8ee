// How long the network host keeps a connection it dialled and a stream's record, which record makes room
// at a bound, and what a record that goes loses: the decisions only, with the facts and the time passed
// in, so the host's sweeper, reaper and tables do the I/O.
//
// The rule for all: a bound never takes back what was accepted. A dialled connection is in use while a
// broker client holds it (it dialled it or opened a stream on it), a stream of it has a subscriber, or
// anything of it is in flight: a send queued or not yet acknowledged by the peer, or a record holding
// data no subscriber has had. One that is not in use for a whole grace is closed; use in between starts
// the grace again.
//
// A record has one last-used time: a send on it began or ended, a subscriber came or went, or the peer's
// data or end came. A record whose data or end no subscriber has had waits for its reader: it goes only
// once unused for the long retention. A record read to its end (the peer's half ended, no subscriber
// still reading) goes at the reaper's next look when our half is finished or its connection went, else
// once unused for the short grace, nobody sending on it. At a connection's record bound a new stream takes
// the place of the record that loses least (stream_slot), or is refused when every record is live. Of the
// records of connections that went, past their bound the oldest that no client reads go (orphans_to_drop). A
// record that goes holding what somebody waited for (a reader, or an answer) has its loss named, for a later
// subscribe or send on its id (DroppedRecords).
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::nethost {

using SteadyTime = std::chrono::steady_clock::time_point;

// "10s", "1.5s", "250ms": seconds with a decimal fraction, under one second in milliseconds.
std::string duration_text(std::chrono::milliseconds d);

// One sweep's step for one connection: updates when it went unused and says whether to close it now.
bool idle_close_due(bool in_use, std::optional<SteadyTime>& idle_since, SteadyTime now,
                    std::chrono::milliseconds grace);

// What a record's log tells of it.
struct LogFacts {
  bool peer_ended = false;   // the peer finished or reset its sending half (or the read pump stopped)
  bool read_to_end = false;  // some subscriber had every chunk and the end
  bool subscribed = false;
  bool held_data = false;  // it holds chunks that no subscriber has had, numbered or not yet
  bool numbered = false;   // some chunk came
};

// The record holds chunks, or an end, that no subscriber has had. An end alone, of a stream both sides
// finished, leaves nobody anything to read or answer.
bool waits_for_reader(const LogFacts& l, bool ours_finished);

// What the host knows of one stream record when it asks whether the record may go.
struct StreamFacts {
  bool peer_ended = false;   // the peer finished or reset its sending half (or the read pump stopped)
  bool read_to_end = false;  // some subscriber had every chunk and the end
  bool subscribed = false;
  bool ours_finished = false;  // our sending half was finished (or abandoned)
  bool conn_gone = false;
  bool sending = false;  // a send on it is queued or being written
  bool unread = false;   // it holds chunks, or an end, that no subscriber has had
  // When it was last used: a send began or ended, a subscriber came or went, or the peer's data or end
  // came; else when it was made.
  SteadyTime last_used{};
  bool unread_data = false;  // it holds chunks that no subscriber has had
};
StreamFacts stream_facts(const LogFacts& l, bool ours_finished, bool sending, bool conn_gone,
                         SteadyTime last_used);

// Nothing more can come of the stream: no subscriber is still reading it, nothing of it waits for a
// reader, and either its connection is gone or the peer's half ended and ours was finished or is unused
// (nobody sends on it and nobody reads it, so dropping it, which finishes our half, loses nothing a
// reader waits for). Such a record may make room at once.
bool stream_ended(const StreamFacts& f);

// Nothing more will come of the stream but a reader: nobody reads or sends on it, and its connection is
// gone or both halves ended. At a connection's record bound, with no ended record, such a one makes
// room (slot_loss): the connection needs it, and only a reader that never came loses it.
bool stream_complete(const StreamFacts& f);

// The reaper's step for one record: remove it now, keep it (a later event asks again), or ask again at
// `again_at`. An ended record whose own half is unfinished goes once unused for a whole `grace`; one that
// waits for its reader goes once unused for `retention`. `loss`: what a removed record loses, when
// anything (a reader that never came, or an answer nobody sent).
struct ReapStep {
  bool reap = false;
  std::optional<SteadyTime> again_at;
  std::optional<std::string> loss;
};
ReapStep stream_reap_step(const StreamFacts& f, SteadyTime now, std::chrono::milliseconds grace,
                          std::chrono::milliseconds retention);

// What a record at a connection's record bound would lose if it made room, least first.
enum class SlotLoss {
  Nothing,     // ended: nothing more can come of it (stream_ended)
  UnreadEnd,   // complete, holding only an end nobody had
  UnreadData,  // complete, holding data nobody read
  Live,        // somebody reads or sends on it, or more may come: never a victim
};
// The loss of a record with these facts.
SlotLoss slot_loss(const StreamFacts& f);

// Where a new stream record of a connection that holds `held` records goes, under a bound of `bound`
// per connection: in as it is, in once the record that loses least goes (`victim`: its place, oldest
// first; an ended one, else one holding only an unread end, else one holding unread data, the oldest of
// the first kind there is), or refused when every record is live. `loss(i)` says so of the i-th oldest.
struct StreamSlot {
  enum class Kind { Admit, Evict, Refuse };
  Kind kind = Kind::Admit;
  std::size_t victim = 0;
  std::optional<std::string> loss;  // what the victim loses, when anything (record_slot)
};
StreamSlot stream_slot(std::size_t held, std::size_t bound, const std::function<SlotLoss(std::size_t)>& loss);
// stream_slot for connection `conn_id`, with the victim's loss named. `facts`: of the records it holds,
// oldest first; needed only once `held` reaches the bound.
StreamSlot record_slot(std::uint64_t conn_id, std::size_t held, std::size_t bound,
                       const std::vector<StreamFacts>& facts);

// Which records of gone connections go so that at most `bound` stay: of the `held` ones (oldest first),
// the oldest that no client reads (`read(i)`), as many as it takes; read ones stay past the bound, and
// are looked at again once they lose their reader. Indices, oldest first.
std::vector<std::size_t> orphans_to_drop(std::size_t held, std::size_t bound,
                                         const std::function<bool(std::size_t)>& read);
// orphans_to_drop over each orphan's facts, with what each dropped one loses named (it waited for a
// reader) or none.
struct OrphanFacts {
  bool read = false;    // a client reads it
  bool unread = false;  // it waits for a reader (waits_for_reader)
};
struct OrphanDrop {
  std::size_t index = 0;
  std::optional<std::string> loss;
};
std::vector<OrphanDrop> orphan_drops(const std::vector<OrphanFacts>& orphans, std::size_t bound);

// Why recent records were dropped before anyone read or answered them, so a later subscribe or send on
// such an id names the loss instead of an id that never was. Keeps the last DROPPED_KEPT.
inline constexpr std::size_t DROPPED_KEPT = 256;
class DroppedRecords {
 public:
  struct Entry {
    std::uint64_t id = 0;
    std::string reason;
    bool unanswered = false;  // our sending half was not finished
  };
  void add(std::uint64_t id, std::string reason, bool unanswered);
  const Entry* find(std::uint64_t id) const;
  // "stream N was dropped unread: <reason>"
  static std::string unread_text(const Entry& e);
  // "stream N was dropped unanswered: <reason>", or unread_text when our half was finished.
  static std::string unanswered_text(const Entry& e);

 private:
  std::deque<Entry> entries_;
};

}  // namespace kiv::nethost
