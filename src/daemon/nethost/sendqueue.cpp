#include "daemon/nethost/sendqueue.hpp"

#include <algorithm>
#include <utility>

namespace kiv::nethost {

tl::expected<SendQueue::Pushed, SendQueue::Refused> SendQueue::push(std::vector<std::uint8_t> bytes,
                                                                    bool finish, Deadline deadline) {
  const std::size_t n = bytes.size();
  MutexLock lk(mu_);
  auto settled = [&]() KIV_REQUIRES(mu_) {
    return closed_ || pending_failure_ || queued_ == 0 || queued_ + n <= bound_;
  };
  while (!settled()) {
    if (!cv_.wait_until(mu_, deadline) && !settled())
      return tl::unexpected(Refused{Refused::Kind::TimedOut, {}});
  }
  if (closed_) return tl::unexpected(Refused{Refused::Kind::Closed, *closed_});
  if (pending_failure_) {
    Refused r{Refused::Kind::Failed, std::move(*pending_failure_)};
    pending_failure_.reset();
    return tl::unexpected(std::move(r));
  }
  Pushed p;
  p.ticket = next_ticket_++;
  p.wait = finish || finish_pushed_;
  finish_pushed_ = finish_pushed_ || finish;
  if (p.wait) waited_.emplace(p.ticket, std::nullopt);
  queue_.push_back(Entry{std::move(bytes), finish, p.ticket});
  queued_ += n;
  p.start_writer = !writing_;
  writing_ = true;
  return p;
}

tl::expected<void, SendQueue::Refused> SendQueue::wait_done(std::uint64_t ticket, Deadline deadline) {
  MutexLock lk(mu_);
  while (!closed_ && done_upto_ < ticket) {
    if (cv_.wait_until(mu_, deadline) || closed_ || done_upto_ >= ticket) continue;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->ticket != ticket) continue;
      queued_ -= it->bytes.size();
      queue_.erase(it);
      cv_.notify_all();
      break;
    }
    waited_.erase(ticket);
    return tl::unexpected(Refused{Refused::Kind::TimedOut, {}});
  }
  auto it = waited_.find(ticket);
  std::optional<std::string> failure;
  if (it != waited_.end()) {
    failure = std::move(it->second);
    waited_.erase(it);
  }
  if (done_upto_ < ticket) return tl::unexpected(Refused{Refused::Kind::Closed, *closed_});
  if (failure) return tl::unexpected(Refused{Refused::Kind::Failed, std::move(*failure)});
  return {};
}

std::optional<SendQueue::Entry> SendQueue::next() {
  MutexLock lk(mu_);
  if (queue_.empty()) {
    writing_ = false;
    return std::nullopt;
  }
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  taken_bytes_ = e.bytes.size();
  return e;
}

void SendQueue::done(std::uint64_t ticket, std::optional<std::string> error) {
  MutexLock lk(mu_);
  if (closed_) return;
  done_upto_ = ticket;
  queued_ -= std::min(taken_bytes_, queued_);
  taken_bytes_ = 0;
  if (error) {
    if (auto it = waited_.find(ticket); it != waited_.end()) {
      it->second = *error;
    } else {
      pending_failure_ = *error;
    }
    for (const auto& e : queue_) {
      if (auto it = waited_.find(e.ticket); it != waited_.end()) it->second = *error;
      done_upto_ = e.ticket;
    }
    queue_.clear();
    queued_ = 0;
  }
  cv_.notify_all();
}

void SendQueue::close(std::string text) {
  MutexLock lk(mu_);
  if (closed_) return;
  closed_ = std::move(text);
  queue_.clear();
  queued_ = 0;
  cv_.notify_all();
}

std::size_t SendQueue::queued_bytes() const {
  MutexLock lk(mu_);
  return queued_;
}

}  // namespace kiv::nethost
