#include "daemon/nethost/subscriber.hpp"

#include <utility>

#include "daemon/broker/connwriter.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::nethost {

namespace {

// A callback waiting for the writer, and the receipt it waits on (Written only); the writer's listener
// holds it by weak reference only.
struct Waiting {
  Mutex mu;
  std::function<void()> f KIV_GUARDED_BY(mu);
  Receipt receipt KIV_GUARDED_BY(mu);
  void set(std::function<void()> g, Receipt r = {}) {
    MutexLock lk(mu);
    f = std::move(g);
    receipt = r;
  }
  Receipt waited_on() {
    MutexLock lk(mu);
    return receipt;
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
  explicit WriterSubscriber(ConnWriterRef w)
      : w_(std::move(w)), room_(std::make_shared<Waiting>()), written_(std::make_shared<Waiting>()) {
    // Woken at the room mark: a stream's chunks follow the client's reads closely, so the peer's
    // acknowledgements (which its sends measure progress by) never stop for a whole drain.
    room_listener_ = w_->add_drain_listener(
        [weak = std::weak_ptr<Waiting>(room_)] {
          if (auto wt = weak.lock()) wt->fire();
        },
        broker::ConnWriter::Wake::Room);
    // The writer runs its listeners itself, so it outlives each call.
    written_listener_ = w_->add_drain_listener(
        [weak = std::weak_ptr<Waiting>(written_), w = w_.get()] {
          auto wt = weak.lock();
          if (wt && (w->written(wt->waited_on()) || w->closed())) wt->fire();
        },
        broker::ConnWriter::Wake::Written);
  }
  ~WriterSubscriber() override {
    w_->remove_drain_listener(room_listener_);
    w_->remove_drain_listener(written_listener_);
  }

  const void* writer() const override { return w_.get(); }
  std::optional<Receipt> try_send_text(std::string_view body) override {
    Receipt r;
    if (w_->send_text_receipted(body, r) != broker::ConnWriter::Sent::Written) return std::nullopt;
    return r;
  }
  bool written(const Receipt& r) override { return w_->written(r); }
  bool closed() override { return w_->closed(); }
  void on_drain(std::function<void()> f) override {
    room_->set(std::move(f));
    // The queue may have drained before the callback was in place.
    if (w_->has_room()) room_->fire();
  }
  void on_written(const Receipt& r, std::function<void()> f) override {
    written_->set(std::move(f), r);
    // The frame may have gone before the callback was in place.
    if (w_->written(r) || w_->closed()) written_->fire();
  }

 private:
  ConnWriterRef w_;
  std::shared_ptr<Waiting> room_;
  std::shared_ptr<Waiting> written_;
  std::uint64_t room_listener_ = 0;
  std::uint64_t written_listener_ = 0;
};

}  // namespace

SubscriberRef writer_subscriber(ConnWriterRef writer) {
  return std::make_shared<WriterSubscriber>(std::move(writer));
}

}  // namespace kiv::nethost
