// The nethost room's part of the broker: the network commands "net-status", "net-dial",
// "net-dial-loopback", "pair-join", "net-stream-open", "net-stream-send", "net-streams",
// "net-stream-subscribe" and "net-presence-subscribe", served through the node's network host, with the
// effect journal (scope 0) for the commands that carry an `op_id`; and, as a connection ends, the drop of
// its subscriptions and of its hold on the network connections it dialled or opened streams on (the host
// closes one nobody holds). A dial answers only with a connection the client now holds.
// Without a network host every command but "net-status" fails ("net disabled...").
// The node registers the room with the broker, beside the session room.
//
// Thread-safety: the handlers run on connection threads, any number at once; the host is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/broker/command.hpp"
#include "daemon/broker/effect.hpp"
#include "daemon/nethost/nethost.hpp"
#include "ipc/frame.hpp"

namespace kiv::net_cmd {

// The room: the network commands bound to `net` (may be null) and the broker's journal, and the clean-up
// of a closing connection.
broker::Room room(std::shared_ptr<nethost::NetHost> net, std::shared_ptr<effect::EffectJournal> effects);

// The "net-stream-opened" reply; stops with "NetStreamOpened serializes" if it cannot convert.
frame::Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id,
                                           std::optional<std::uint64_t> op_id, bool applied_now);

}  // namespace kiv::net_cmd
