/*
 * Turns a client away with an error frame, then holds its half-closed stream while leftover input
 * is drained within bounds. refuse adds to kept_; the owner takes a timeout from due and
 * descriptors from poll_fds, polls, and hands the results to serve, which reads and then erases
 * finished entries. serve pairs results with kept_ by position, so both must keep the same order
 * in between.
 */
#include "daemon/broker/refused.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ipc/codec.hpp"
#include "ipc/frame.hpp"

namespace kiv::broker {

bool refusal_done(std::chrono::steady_clock::duration kept, std::size_t drained, bool ended,
                  const RefusalBounds& bounds) {
  return ended || drained >= bounds.drain_bytes || kept >= bounds.linger;
}

RefusedConns::RefusedConns(RefusalBounds bounds) : bounds_(bounds) {}

void RefusedConns::refuse(localsock::Stream stream, std::string_view why, Clock::time_point now) {
  // Never waits: a client whose socket cannot take the event at once is closed without it.
  if (auto body = frame::error_envelope(std::string(why)).to_json()) {
    if (auto prefix = codec::frame_prefix(body->size())) {
      iovec iov[2] = {{prefix->data(), prefix->size()}, {body->data(), body->size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      (void)::sendmsg(stream.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  // Only the writing half: shutting the reading half too would fail the client's sends at once.
  (void)::shutdown(stream.native_handle(), SHUT_WR);
  // Without this return, a zero bound would reach pop_front on an empty deque.
  if (bounds_.held == 0) return;
  if (kept_.size() >= bounds_.held) kept_.pop_front();
  kept_.push_back(Kept{std::move(stream), now});
}

void RefusedConns::poll_fds(std::vector<pollfd>& fds) const {
  for (const Kept& k : kept_) fds.push_back(pollfd{k.stream.native_handle(), POLLIN, 0});
}

std::optional<RefusedConns::Clock::duration> RefusedConns::due(Clock::time_point now) const {
  if (kept_.empty()) return std::nullopt;
  Clock::time_point first = Clock::time_point::max();
  for (const Kept& k : kept_) first = std::min(first, k.since + bounds_.linger);
  // Overdue entries give zero, since a negative poll timeout would wait forever.
  return first > now ? first - now : Clock::duration::zero();
}

void RefusedConns::serve(std::span<const pollfd> fds, Clock::time_point now) {
  char scratch[16 * 1024];
  for (std::size_t i = 0; i < kept_.size() && i < fds.size(); ++i) {
    Kept& k = kept_[i];
    // If a refusal evicted the oldest entry after poll_fds, positions shift; mismatched entries
    // are skipped this round.
    if (fds[i].fd != k.stream.native_handle() || fds[i].revents == 0) continue;
    while (!k.ended && k.drained < bounds_.drain_bytes) {
      // With 60000 of 65536 bytes drained, this asks for 5536. It is never zero here, so recv
      // returning 0 means end of stream.
      const std::size_t want = std::min(sizeof scratch, bounds_.drain_bytes - k.drained);
      const ssize_t n = ::recv(k.stream.native_handle(), scratch, want, MSG_DONTWAIT);
      if (n > 0) {
        k.drained += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      k.ended = true;  // the client's end, or its failure
    }
  }
  // Covers entries without events too, so silent clients still expire.
  kept_.erase(
      std::remove_if(kept_.begin(), kept_.end(),
                     [&](const Kept& k) { return refusal_done(now - k.since, k.drained, k.ended, bounds_); }),
      kept_.end());
}

}  // namespace kiv::broker
