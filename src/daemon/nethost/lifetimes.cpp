#include "daemon/nethost/lifetimes.hpp"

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

bool stream_reapable(bool read_to_end, bool send_finished, bool conn_gone, bool subscribed) {
  return (read_to_end && (send_finished || conn_gone)) || (conn_gone && !subscribed);
}

}  // namespace kiv::nethost
