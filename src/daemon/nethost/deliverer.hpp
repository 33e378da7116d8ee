// Deliverer: the network host's one thread that offers logged stream chunks to their subscribers. A read
// pump only logs each chunk and names its log here; the frame text and the write to the client's socket
// (tens of microseconds for a full chunk) then happen on this thread. Done on a runtime worker instead,
// that work kept the worker from the endpoint's socket, and the transport stalled for as long as each
// append took.
//
// A log is queued at most once at a time (Deliverable::delivery_queued), so the queue never holds
// more entries than there are streams; chunks wait in their log, held against the peer's budgets, until
// they are offered. Offers never wait on a subscriber (nethost/subscriber.hpp), so one slow client delays
// no other stream's delivery beyond the frames it is offered.
//
// Thread-safety: schedule and stop may be called from any thread, schedule also under a log's lock (the
// deliverer takes a log's lock only with its own mutex released).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

// What the deliverer offers: a stream log, seen only through this so the two headers stay apart.
class Deliverable : public std::enable_shared_from_this<Deliverable> {
 public:
  virtual ~Deliverable() = default;
  // Runs on the deliverer's thread: moves what waits in and offers it.
  virtual void deliver_pending() = 0;
  // Set while it waits in the deliverer's queue.
  std::atomic<bool> delivery_queued{false};
};

class Deliverer {
 public:
  // Starts the thread, named "kiv-net-deliver".
  Deliverer();
  // A deliverer without a thread: its owner offers what is queued itself (deliver_queued), so a test
  // chooses when the delivery thread would have run.
  struct Stepped {};
  explicit Deliverer(Stepped);
  // Stops (see stop).
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Has the log's inbox moved in and its pending chunks (and end) offered soon. A log already queued is not
  // queued again. The log must be owned by a shared_ptr.
  void schedule(Deliverable& log);
  // Ends the thread after the delivery under way; later schedules do nothing. Idempotent; not from the
  // deliverer's own thread.
  void stop();
  // Without a thread: offers the logs queued now (those queued meanwhile wait for the next call); how
  // many. Not while a thread runs.
  std::size_t deliver_queued();

 private:
  void run();
  // The next queued log, marked as no longer queued; none when the queue is empty or stopping.
  std::shared_ptr<Deliverable> take_next() KIV_REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<std::weak_ptr<Deliverable>> queue_ KIV_GUARDED_BY(mu_);
  bool stopping_ KIV_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kiv::nethost
