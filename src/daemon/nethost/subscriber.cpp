#include "daemon/nethost/subscriber.hpp"

#include <utility>

#include "daemon/broker/broker.hpp"

namespace kiv::nethost {

namespace {

// Today's writer writes each frame whole before it returns, so it always has room.
class WriterSubscriber final : public Subscriber {
 public:
  explicit WriterSubscriber(ConnWriterRef w) : w_(std::move(w)) {}
  const void* writer() const override { return w_.get(); }
  bool try_send_text(std::string_view body) override {
    (void)w_->send_text(body);
    return true;
  }
  void on_drain(std::function<void()> f) override { f(); }

 private:
  ConnWriterRef w_;
};

}  // namespace

SubscriberRef writer_subscriber(ConnWriterRef writer) {
  return std::make_shared<WriterSubscriber>(std::move(writer));
}

}  // namespace kiv::nethost
