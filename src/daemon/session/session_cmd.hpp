// The session room's part of the broker: the session commands "spawn", "kill",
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
#include "daemon/session/sessionroom.hpp"

namespace kiv::session_cmd {

using broker::ConnWriterRef;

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
