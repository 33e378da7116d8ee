#include "daemon/nethost/streamsend.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/asyncrt.hpp"
#include "platform/ioerror.hpp"

namespace kiv::nethost {

Sending::Sending(std::shared_ptr<SharedSend> send) : send_(std::move(send)) {
  send_->sending.fetch_add(1);
  send_->used->touch();
}

Sending::~Sending() {
  send_->used->touch();
  send_->sending.fetch_sub(1);
}

namespace {

asio::awaitable<tl::expected<void, IoError>> send_task(std::shared_ptr<SharedSend> send,
                                                       std::vector<std::uint8_t> bytes, bool finish) {
  using R = tl::expected<void, IoError>;
  asyncmutex::Guard guard = co_await send->mu.lock();
  if (auto* q = std::get_if<quic::SendStream>(&send->half)) {
    if (!bytes.empty()) {
      // The transport keeps the queue's buffer itself: the bytes are not copied again.
      auto w = co_await q->write_owned(std::move(bytes));
      if (!w) co_return R(tl::unexpect, IoError::other(w.error().text));
    }
    if (finish) {
      auto f = co_await q->finish();
      if (!f) co_return R(tl::unexpect, IoError::other(f.error().text));
      send->finished = true;
    }
  } else {
    auto& pipe = std::get<asyncduplex::WriteHalf>(send->half);
    if (!bytes.empty()) {
      auto w = co_await pipe.write_owned(std::move(bytes));
      if (!w) co_return R(tl::unexpect, IoError::other(w.error().message));
    }
    if (finish) {
      auto f = co_await pipe.shutdown();
      if (!f) co_return R(tl::unexpect, IoError::other(f.error().message));
      send->finished = true;
    }
  }
  co_return R();
}

// An abandoned stream's half is reset once the peer has what its sends were told went (the reader gets
// all of it, then the stream stops), or once its acknowledgements stopped coming for the bound. The pipe's
// reader gets what is buffered before the reset.
asio::awaitable<void> reset_abandoned(SharedSend& send, std::chrono::milliseconds bound) {
  if (const auto* q = std::get_if<quic::SendStream>(&send.half); q && *q) {
    for (;;) {
      if (co_await asyncrt::bounded(bound, q->all_acked())) break;
      if (send.used->clock()->now() - q->last_acked() >= bound) break;
    }
    q->reset(SEND_ABANDONED);
  }
  if (auto* p = std::get_if<asyncduplex::WriteHalf>(&send.half)) p->reset(SEND_ABANDONED);
  send.finished = true;
}

// Waits until the half takes a whole entry without waiting; false once it takes none (the write then
// fails with the half's own error).
asio::awaitable<bool> writable(SharedSend& send) {
  bool room = false;
  if (const auto* q = std::get_if<quic::SendStream>(&send.half)) {
    if (*q) room = co_await q->writable();
  } else {
    room = co_await std::get<asyncduplex::WriteHalf>(send.half).writable();
  }
  co_return room;
}

// Writes what the stream's sends queued, in order, until the queue is empty. An entry is claimed only
// once the half has room for all of it, so a wait that gave up meanwhile drops it unwritten.
}  // namespace

asio::awaitable<void> queue_writer(std::shared_ptr<SharedSend> send, std::chrono::milliseconds bound) {
  const Sending under_way(send);
  for (;;) {
    std::optional<SendQueue::Entry> e = send->queue.next();
    if (!e) break;
    if (e->reset) {
      co_await reset_abandoned(*send, bound);
      send->queue.done(e->ticket, std::nullopt);
      continue;
    }
    // A bare finish hands the transport no bytes: it needs no room.
    if (!e->bytes.empty()) (void)co_await writable(*send);
    if (!send->queue.claim(e->ticket)) continue;
    auto r = co_await send_task(send, std::move(e->bytes), e->finish);
    send->queue.done(e->ticket, r ? std::nullopt : std::optional<std::string>(r.error().message));
  }
}

tl::expected<void, SendQueue::Refused> send_on(const std::shared_ptr<SharedSend>& send,
                                               std::vector<std::uint8_t> data, bool finish,
                                               std::chrono::milliseconds bound, const SpawnWriter& spawn) {
  const Sending under_way(send);
  // A send that gave up abandoned the stream: a writer must be there to reset it.
  auto refused = [&](SendQueue::Refused r) {
    if (r.start_writer) spawn(queue_writer(send, bound));
    return tl::unexpected(std::move(r));
  };
  auto pushed = send->queue.push(std::move(data), finish, bound);
  if (!pushed) return refused(std::move(pushed.error()));
  if (pushed->start_writer) spawn(queue_writer(send, bound));
  if (!pushed->wait) return {};
  if (auto done = send->queue.wait_done(pushed->ticket, bound); !done)
    return refused(std::move(done.error()));
  return {};
}

SendQueue::Progress transport_progress(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return [p] { return p->last_read(); };
  const auto* q = std::get_if<quic::SendStream>(&h);
  if (q == nullptr || !*q) return {};
  // While sent bytes wait for their acknowledgement, any packet of the peer is a sign of life: a send
  // waits out an outage shorter than its bound. A peer that withholds its credit (it does not read)
  // shows none. The peer's first packet after an outage answers a probe, so it counts one probe round on.
  return [q] {
    return q->on_the_wire() ? std::max(q->last_acked(), q->heard_with_probe_round()) : q->last_acked();
  };
}

std::uint64_t unacknowledged(const SendHalf& h) {
  if (const auto* p = std::get_if<asyncduplex::WriteHalf>(&h)) return p->unread();
  const auto* q = std::get_if<quic::SendStream>(&h);
  return q != nullptr && *q ? q->unacknowledged() : 0;
}

}  // namespace kiv::nethost
