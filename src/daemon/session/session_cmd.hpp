// The session commands of the broker's dispatch table: "spawn", "kill", "sessions", "subscribe",
// "unsubscribe" and "resize", and the detach of a closing connection from its sessions.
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
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/broker/broker.hpp"

namespace kiv::session_cmd {

using broker::BrokerRef;
using broker::ConnWriterRef;
using Result = tl::expected<std::optional<std::uint64_t>, std::string>;

Result handle_spawn(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_kill(const BrokerRef& b, const frame::Envelope& env);
// Answers "sessions-reply"; never fails.
Result list_sessions(const BrokerRef& b, const ConnWriterRef& w);
Result handle_subscribe(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_unsubscribe(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w);
Result handle_resize(const BrokerRef& b, const frame::Envelope& env, const ConnWriterRef& w);

// The rows of the dispatch table.
const std::vector<broker::Command>& session_commands();

// Detaches `w` from every session of `ids` that the table still holds (in order; duplicates are fine).
void detach_connection(const broker::Broker& b, const ConnWriterRef& w,
                       const std::vector<std::uint64_t>& ids);

}  // namespace kiv::session_cmd
