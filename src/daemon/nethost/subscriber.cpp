#include "daemon/nethost/subscriber.hpp"

#include <utility>

#include "daemon/broker/connwriter.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

namespace {

// The callback waiting for room; the writer's drain listener holds it by weak reference only.
struct Waiting {
  Mutex mu;
  std::function<void()> f KIV_GUARDED_BY(mu);
  void set(std::function<void()> g) {
    MutexLock lk(mu);
    f = std::move(g);
  }
  void fire() {
    std::function<void()> g;
    {
      MutexLock lk(mu);
      g = std::exchange(f, nullptr);
    }
    if (g) g();
  }
};

class WriterSubscriber final : public Subscriber {
 public:
  explicit WriterSubscriber(ConnWriterRef w) : w_(std::move(w)), waiting_(std::make_shared<Waiting>()) {
    // Woken at the room mark: a stream's chunks follow the client's reads closely, so the peer's
    // acknowledgements (which its sends measure progress by) never stop for a whole drain.
    listener_ = w_->add_drain_listener(
        [weak = std::weak_ptr<Waiting>(waiting_)] {
          if (auto wt = weak.lock()) wt->fire();
        },
        broker::ConnWriter::Wake::Room);
  }
  ~WriterSubscriber() override { w_->remove_drain_listener(listener_); }

  const void* writer() const override { return w_.get(); }
  bool try_send_text(std::string_view body) override {
    if (w_->send_text(body)) return true;
    // A closed or failed writer takes nothing any more: what it is offered is dropped, not kept.
    return w_->closed();
  }
  void on_drain(std::function<void()> f) override {
    waiting_->set(std::move(f));
    // The queue may have drained before the callback was in place.
    if (w_->has_room()) waiting_->fire();
  }

 private:
  ConnWriterRef w_;
  std::shared_ptr<Waiting> waiting_;
  std::uint64_t listener_ = 0;
};

}  // namespace

SubscriberRef writer_subscriber(ConnWriterRef writer) {
  return std::make_shared<WriterSubscriber>(std::move(writer));
}

}  // namespace kiv::nethost
