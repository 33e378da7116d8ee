/*
 * Hands one stream's bytes from its senders to a single writer, with every entry numbered by a
 * rising ticket under one mutex. The writer loops over next, claim and done until next returns
 * nothing, and only then may another writer be started. Senders sleep on the shared cv_ and judge
 * their ticket against two marks: done_upto_, which rises as entries are dealt with, and
 * dropped_from_, which falls when a wait gives up.
 */
#include "daemon/nethost/sendqueue.hpp"

#include <algorithm>
#include <utility>

namespace kiv::nethost {

SendQueue::Time SendQueue::give_up_at(Time began, std::chrono::milliseconds patience) const {
  Time last = std::max(began, moved_);
  if (progress_) last = std::max(last, progress_());
  return last + patience;
}

bool SendQueue::abandon(std::uint64_t drop_from) {
  const bool first = !abandoned_;
  abandoned_ = true;
  // Waits can give up in any order, so the lowest ticket wins. If a push gave up at 7 and then the
  // wait on 5 does, 5 and 6 go too, while the reset entry already queued as 7 stays.
  dropped_from_ = std::min(dropped_from_, drop_from);
  std::erase_if(queue_, [&](const Entry& e) KIV_REQUIRES(mu_) {
    if (e.reset || e.ticket < drop_from) return false;
    queued_ -= e.bytes.size();
    return true;
  });
  // The writer took it but has not begun to write it: its claim fails, so none of it goes out.
  if (taken_ && !claimed_ && *taken_ >= drop_from) {
    // Zeroing taken_bytes_ here keeps the later failed claim from subtracting the same bytes
    // again.
    queued_ -= std::min(std::exchange(taken_bytes_, 0), queued_);
  }
  cv_.notify_all();
  // One reset entry is enough, however many waits give up.
  if (!first) return false;
  queue_.push_back(Entry{{}, false, next_ticket_++, true});
  const bool start = !writing_;
  writing_ = true;
  return start;
}

tl::expected<SendQueue::Pushed, SendQueue::Refused> SendQueue::push(std::vector<std::uint8_t> bytes,
                                                                    bool finish,
                                                                    std::chrono::milliseconds patience) {
  const std::size_t n = bytes.size();
  const Time began = clock_->now();
  MutexLock lk(mu_);
  auto settled = [&]() KIV_REQUIRES(mu_) {
    return closed_ || abandoned_ || failed_ || queued_ == 0 || queued_ + n <= bound_;
  };
  while (!settled()) {
    // Worked out anew each round, since the transport may have moved during the sleep. With a
    // patience of 5 s, a wait begun at 0 s that sees progress at 3 s now ends at 8 s.
    const Time until = give_up_at(began, patience);
    if (clock_->now() >= until) {
      // This send has no ticket yet, so nothing already queued is dropped.
      const bool start = abandon(next_ticket_);
      return tl::unexpected(Refused{Refused::Kind::TimedOut, {}, start});
    }
    clock_->wait_until(cv_, mu_, until);
  }
  if (closed_) return tl::unexpected(Refused{Refused::Kind::Closed, *closed_});
  if (abandoned_) return tl::unexpected(Refused{Refused::Kind::Abandoned, {}});
  if (failed_) {
    const bool told = std::exchange(failure_told_, true);
    return tl::unexpected(Refused{told ? Refused::Kind::FailedBefore : Refused::Kind::Failed, *failed_});
  }
  Pushed p;
  p.ticket = next_ticket_++;
  p.wait = finish || finish_pushed_;
  finish_pushed_ = finish_pushed_ || finish;
  // Registered under the same lock that queues the entry, so done cannot run before there is a
  // place for its answer.
  if (p.wait) waited_.emplace(p.ticket, std::nullopt);
  queue_.push_back(Entry{std::move(bytes), finish, p.ticket});
  queued_ += n;
  p.start_writer = !writing_;
  writing_ = true;
  return p;
}

tl::expected<void, SendQueue::Refused> SendQueue::wait_done(std::uint64_t ticket,
                                                            std::chrono::milliseconds patience) {
  const Time began = clock_->now();
  MutexLock lk(mu_);
  while (!closed_ && ticket < dropped_from_ && done_upto_ < ticket) {
    const Time until = give_up_at(began, patience);
    // This wait has no deadline, so a claim must be followed by done or close.
    if (taken_ == ticket && claimed_) {
      // The writer is handing it to the transport: its answer comes without waiting on the peer.
      cv_.wait(mu_);
      continue;
    }
    if (clock_->now() >= until) {
      waited_.erase(ticket);
      const bool start = abandon(ticket);
      return tl::unexpected(Refused{Refused::Kind::TimedOut, {}, start});
    }
    clock_->wait_until(cv_, mu_, until);
  }
  auto it = waited_.find(ticket);
  std::optional<std::string> failure;
  if (it != waited_.end()) {
    failure = std::move(it->second);
    waited_.erase(it);
  }
  // Tested before closed_, so a write finished before the close keeps its answer.
  if (done_upto_ < ticket) {
    if (closed_) return tl::unexpected(Refused{Refused::Kind::Closed, *closed_});
    return tl::unexpected(Refused{Refused::Kind::Abandoned, {}});
  }
  if (failure) return tl::unexpected(Refused{Refused::Kind::Failed, std::move(*failure)});
  return {};
}

std::optional<SendQueue::Entry> SendQueue::next() {
  MutexLock lk(mu_);
  if (queue_.empty()) {
    // Cleared under the lock that push takes, so a new entry is either seen here or starts a new
    // writer.
    writing_ = false;
    return std::nullopt;
  }
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  // The bytes stay counted in queued_ until done or a failed claim, so the bound covers the entry
  // in the writer's hands.
  taken_bytes_ = e.bytes.size();
  taken_ = e.ticket;
  claimed_ = false;
  moved_ = clock_->now();
  return e;
}

bool SendQueue::claim(std::uint64_t ticket) {
  MutexLock lk(mu_);
  if (taken_ != ticket) return false;
  if (closed_ || ticket >= dropped_from_) {
    taken_.reset();
    // After close queued_ is already 0, and the min keeps the subtraction from wrapping.
    queued_ -= std::min(std::exchange(taken_bytes_, 0), queued_);
    cv_.notify_all();
    return false;
  }
  claimed_ = true;
  moved_ = clock_->now();
  cv_.notify_all();
  return true;
}

void SendQueue::done(std::uint64_t ticket, std::optional<std::string> error) {
  MutexLock lk(mu_);
  if (closed_) return;
  moved_ = clock_->now();
  const std::size_t written = std::exchange(taken_bytes_, 0);
  taken_.reset();
  claimed_ = false;
  done_upto_ = ticket;
  queued_ -= std::min(written, queued_);
  if (error) {
    if (!failed_) failed_ = *error;
    if (auto it = waited_.find(ticket); it != waited_.end()) {
      it->second = *error;
      failure_told_ = true;
    }
    for (const auto& e : queue_) {
      if (auto it = waited_.find(e.ticket); it != waited_.end()) {
        it->second = *error;
        failure_told_ = true;
      }
      // Moves the mark past the discarded entries, so their waiters wake to the error instead of
      // waiting for a write that never comes.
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
  // writing_ stays set: a running writer ends only through its next call to next.
  queue_.clear();
  queued_ = 0;
  cv_.notify_all();
}

std::size_t SendQueue::queued_bytes() const {
  MutexLock lk(mu_);
  return queued_;
}

// Stays false for a stream that only failed or closed, though push refuses those as well.
bool SendQueue::abandoned() const {
  MutexLock lk(mu_);
  return abandoned_;
}

}  // namespace kiv::nethost
