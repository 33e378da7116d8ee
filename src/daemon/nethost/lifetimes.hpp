// How long the network host keeps a connection it dialled and a stream's record: the decisions only, with
// the time and the state passed in, so the host's sweeper and reaper do the I/O.
//
// A dialled connection is in use while a broker client holds it (it dialled it or opened a stream on
// it) or a stream of it has a subscriber. One that is not in use for a whole grace is closed;
// use in between starts the grace again.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <optional>

namespace kiv::nethost {

using SteadyTime = std::chrono::steady_clock::time_point;

// One sweep's step for one connection: updates when it went unused and says whether to close it now.
bool idle_close_due(bool in_use, std::optional<SteadyTime>& idle_since, SteadyTime now,
                    std::chrono::milliseconds grace);

// Whether a stream's record can go: it ended and was read to its end (whether or not its reader is still
// attached) and its sending side was finished or its connection is gone; or its connection is gone and
// no one reads it.
bool stream_reapable(bool read_to_end, bool send_finished, bool conn_gone, bool subscribed);

}  // namespace kiv::nethost
