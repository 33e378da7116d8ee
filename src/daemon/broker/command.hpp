// The broker's command table as the rooms see it: a room offers its command rows (kind, what the
// connection loop records when the command succeeds, handler) and what it does when a connection ends.
// The broker dispatches each envelope by its exact kind to the row that serves it and knows no room.
//
// Thread-safety: a Room is immutable once registered; its handlers and its end hook run on connection
// threads, any number at once, and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/broker/connwriter.hpp"
#include "ipc/frame.hpp"

namespace kiv::broker {

// What the connection loop records when a command succeeds.
enum class Track {
  None,
  Session,   // the returned id joins the connection's attached sessions
  Stream,    // the returned id joins the connection's subscribed streams
  Presence,  // the connection is subscribed to presence
};

// The id the loop records (Session, Stream), or a failure text that the loop answers with "error".
using CommandResult = tl::expected<std::optional<std::uint64_t>, std::string>;

// A command handler: decodes the payload itself and sends its own reply through the writer.
using Handler = std::function<CommandResult(const frame::Envelope&, const ConnWriterRef&)>;

struct Command {
  std::string kind;
  Track track = Track::None;
  Handler handler;
};

// What one connection took on through its tracked commands, in the order it did.
struct ConnTracks {
  std::vector<std::uint64_t> sessions;
  std::vector<std::uint64_t> streams;
  bool presence = false;
};

// A room's part of the broker.
struct Room {
  std::vector<Command> commands;
  // Runs once when a connection ends, however it ends (may be empty): drops what the connection holds.
  std::function<void(const ConnWriterRef&, const ConnTracks&)> on_conn_end;
};

}  // namespace kiv::broker
