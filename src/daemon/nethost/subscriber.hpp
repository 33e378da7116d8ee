// Where the network host delivers a stream's chunks and the presence events: a client connection's
// writer, seen as a sink that takes a frame only when it has room for it now, and says when it has room
// again. The host never waits on a subscriber: what a full one does not take stays in the log (held
// against the peer's budgets) until its drain notice, and the next subscriber of the stream starts where
// the log still holds.
//
// Thread-safety: try_send_text and on_drain may be called from any thread; the drain callback runs on a
// writer's thread and must only hand the work on (post it), never deliver itself.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "daemon/nethost/nethost.hpp"

namespace kiv::nethost {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The writer behind it; a subscriber is removed only by the very writer it was made from.
  virtual const void* writer() const = 0;
  // Queues one frame body when the writer has room for it now; false, with nothing queued, when it has
  // not. A writer whose peer is gone takes (and drops) everything.
  virtual bool try_send_text(std::string_view body) = 0;
  // After a refused offer: calls `f` once when the writer has room again (or at once if it has now).
  // Replaces an earlier callback.
  virtual void on_drain(std::function<void()> f) = 0;
};

using SubscriberRef = std::shared_ptr<Subscriber>;

// The sink over a client connection's writer.
SubscriberRef writer_subscriber(ConnWriterRef writer);

}  // namespace kiv::nethost
