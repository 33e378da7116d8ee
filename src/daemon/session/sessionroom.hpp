// The session room's state, shared by its session and input commands: the session table, the backlog
// capacity, the sessions' timing, the session id counter, and the effect journal the input commands use.
//
// Thread-safety: fixed once made, but for the table (under its own lock) and the atomic id counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "daemon/broker/command.hpp"
#include "daemon/broker/effect.hpp"
#include "daemon/session/session.hpp"

namespace kiv::session_cmd {

using Result = broker::CommandResult;

// Output chunks each session's backlog keeps unless the room is made with another capacity.
inline constexpr std::size_t DEFAULT_BACKLOG_CAPACITY = 4096;

// What the session and input handlers share: fixed once made, but for the table (its own lock) and the
// id counter.
struct SessionRoom {
  std::shared_ptr<session::SessionTable> table;
  std::shared_ptr<effect::EffectJournal> effects;
  std::size_t backlog_capacity = DEFAULT_BACKLOG_CAPACITY;
  session::SessionTiming timing;  // every session's clock and controller stall limit
  std::atomic<std::uint64_t> next_session_id{1};

  SessionRoom(std::shared_ptr<effect::EffectJournal> journal, std::size_t capacity,
              session::SessionTiming t = {})
      : table(std::make_shared<session::SessionTable>()),
        effects(std::move(journal)),
        backlog_capacity(capacity),
        timing(std::move(t)) {}
};
using SessionRoomRef = std::shared_ptr<SessionRoom>;

}  // namespace kiv::session_cmd
