// Where the network host delivers a stream's chunks and the presence events: a client connection's
// writer, seen as a sink that takes a frame only when it has room for it now, and says when it has room
// again. The host never waits on a subscriber: what a full one does not take stays in the log (held
// against the peer's budgets) until its drain notice, and the next subscriber of the stream starts where
// the log still holds.
//
// A frame taken is only queued: each has a receipt that says once it was written into the client's
// socket, and a closed writer takes nothing, so what a client that left never had stays with the host.
//
// Thread-safety: every member may be called from any thread; the drain and written callbacks run on a
// writer's thread and must only hand the work on (post it), never deliver themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/nethost/nethost.hpp"

namespace kiv::nethost {

using Receipt = broker::ConnWriter::Receipt;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The writer behind it; a subscriber is removed only by the very writer it was made from.
  virtual const void* writer() const = 0;
  // Queues one frame body when the writer has room for it now, and gives its receipt; none, with nothing
  // queued, when it has not or when the writer is closed.
  virtual std::optional<Receipt> try_send_text(std::string_view body) = 0;
  // Whether the frame of `r` went whole into the client's socket.
  virtual bool written(const Receipt& r) = 0;
  // The writer is closed or failed: it takes nothing more, and what it had not written never will be.
  virtual bool closed() = 0;
  // After a refused offer: calls `f` once when the writer has room again (or at once if it has now).
  // Replaces an earlier callback.
  virtual void on_drain(std::function<void()> f) = 0;
  // Calls `f` once when the frame of `r` was written or the writer closed (or at once if so now).
  // Replaces an earlier callback.
  virtual void on_written(const Receipt& r, std::function<void()> f) = 0;
};

using SubscriberRef = std::shared_ptr<Subscriber>;

// The sink over a client connection's writer.
SubscriberRef writer_subscriber(ConnWriterRef writer);

}  // namespace kiv::nethost
