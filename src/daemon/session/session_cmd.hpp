// The session room's part of the broker: its state (the session table, the backlog capacity, the session
// id counter, the effect journal the input commands use), the session commands "spawn", "kill",
// "sessions", "subscribe", "unsubscribe" and "resize", the detach of a closing connection from its
// sessions, and the room that registers these and the input commands (input_cmd.hpp) with the broker.
//
// Spawn takes a session id only once the program has started, makes the spawner the controller before
// the output reader starts (so output may reach it before "spawned"), and enters the session in the table
// before its exit watcher can remove it, so a program that ends at once never leaves an entry behind.
//
// Thread-safety: the handlers run on connection threads, any number at once. They hold the session table
// lock only to look up, insert or snapshot, and never hold it while they lock a session (the clean-up
// nests table then session); no frame is written under either lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/broker/command.hpp"
#include "daemon/broker/connwriter.hpp"
#include "daemon/broker/effect.hpp"
#include "daemon/session/session.hpp"

namespace kiv::session_cmd {

using broker::ConnWriterRef;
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

  SessionRoom(std::shared_ptr<effect::EffectJournal> effects, std::size_t backlog_capacity,
              session::SessionTiming timing = {});
};
using SessionRoomRef = std::shared_ptr<SessionRoom>;

Result handle_spawn(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_kill(SessionRoom& r, const frame::Envelope& env);
// Answers "sessions-reply"; never fails.
Result list_sessions(SessionRoom& r, const ConnWriterRef& w);
Result handle_subscribe(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_unsubscribe(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_resize(SessionRoom& r, const frame::Envelope& env, const ConnWriterRef& w);

// Detaches `w` from every session of `ids` that the table still holds (in order; duplicates are fine).
void detach_connection(SessionRoom& r, const ConnWriterRef& w, const std::vector<std::uint64_t>& ids);

// The room: the session and input commands bound to `state`, and the detach of a closing connection.
broker::Room room(SessionRoomRef state);

}  // namespace kiv::session_cmd
