#include "daemon/nethost/flowgate.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace kiv::nethost {

std::shared_ptr<FlowGate::Conn> FlowGate::open_conn() {
  return std::make_shared<Conn>();
}

std::shared_ptr<FlowGate::Stream> FlowGate::open_stream(std::shared_ptr<Conn> conn) {
  auto s = std::make_shared<Stream>();
  s->conn = std::move(conn);
  return s;
}

bool FlowGate::room(const Stream& s) const {
  return s.held < budgets_.stream && s.conn->held < budgets_.conn && host_held_ < budgets_.host;
}

asio::awaitable<bool> FlowGate::wait_room(std::shared_ptr<FlowGate> gate, std::shared_ptr<Stream> s) {
  // A wake-up is for every waiter: each looks again and parks again while there is still no room.
  for (;;) {
    co_await asyncwait::wait_on(gate, gate->waiters_, [&] { return s->closed || gate->room(*s); });
    MutexLock lk(gate->mu_);
    if (s->closed) co_return false;
    if (gate->room(*s)) co_return true;
  }
}

bool FlowGate::hold(Stream& s, std::uint64_t bytes) {
  const std::uint64_t n = bytes + CHUNK_OVERHEAD;
  MutexLock lk(mu_);
  if (s.closed) return false;
  s.held += n;
  s.conn->held += n;
  host_held_ += n;
  return room(s);
}

void FlowGate::release(Stream& s, std::uint64_t bytes) {
  const std::uint64_t n = bytes + CHUNK_OVERHEAD;
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(mu_);
    if (s.closed) return;
    const std::uint64_t m = std::min(n, s.held);
    s.held -= m;
    s.conn->held -= std::min(m, s.conn->held);
    host_held_ -= std::min(m, host_held_);
    woken = asyncwait::take_all(waiters_);
  }
  asyncwait::resume_all(woken);
}

void FlowGate::close_stream(Stream& s) {
  asyncwait::WaitQueue woken;
  {
    MutexLock lk(mu_);
    if (s.closed) return;
    s.closed = true;
    s.conn->held -= std::min(s.held, s.conn->held);
    host_held_ -= std::min(s.held, host_held_);
    s.held = 0;
    woken = asyncwait::take_all(waiters_);
  }
  asyncwait::resume_all(woken);
}

void FlowGate::retain(std::uint64_t bytes) {
  MutexLock lk(mu_);
  host_retained_ += bytes;
}

void FlowGate::unretain(std::uint64_t bytes) {
  MutexLock lk(mu_);
  host_retained_ -= std::min(bytes, host_retained_);
}

bool FlowGate::over_retained() {
  MutexLock lk(mu_);
  return host_retained_ > budgets_.retained;
}

std::uint64_t FlowGate::host_retained() {
  MutexLock lk(mu_);
  return host_retained_;
}

std::uint64_t FlowGate::host_held() {
  MutexLock lk(mu_);
  return host_held_;
}

}  // namespace kiv::nethost
