/*
 * Moves bytes between two ends through a pair of one-way channels, each shared by one write half
 * and one read half. A channel's state changes under its `mu_`; the waiters to wake are collected
 * under that lock and resumed after it is released. The awaiting methods loop: they try under the
 * lock, park if they can't proceed, and check again once woken, since another party may have
 * changed the channel meanwhile.
 */
#include "platform/async/asyncduplex.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace kiv::asyncduplex {

namespace {

using Clock = std::chrono::steady_clock;

IoError empty_half() {
  return IoError(IoErrorKind::InvalidInput, "pipe half is closed");
}

// Marks one side of a direction gone and wakes the other side's waiters so they see it.
void end_side(detail::Channel& ch, bool detail::Channel::*closed,
              asyncwait::WaitQueue detail::Channel::*other) {
  // Filled under the lock but resumed after it, so a woken waiter that needs `mu_` does not find
  // it held here.
  asyncwait::WaitQueue wake;
  {
    MutexLock lk(ch.mu_);
    ch.*closed = true;
    // The member pointer tells which side is ending. When the write side ends, the buffers stay,
    // because the reader may still drain them.
    if (closed == &detail::Channel::read_closed) {  // nobody will read it
      ch.bufs.clear();
      ch.front_pos = 0;
      ch.size = 0;
      ch.unread.store(0);
    }
    wake = asyncwait::take_all(ch.*other);
  }
  asyncwait::resume_all(wake);
}

// Why no write can go any more; none while one can.
std::optional<IoError> write_error(const detail::Channel& ch) KIV_REQUIRES(ch.mu_) {
  // Must come before the `write_closed` test: a reset sets that flag too and would otherwise be
  // reported as a shutdown.
  if (ch.reset_code) return IoError(IoErrorKind::BrokenPipe, "write after reset");
  if (ch.write_closed) return IoError(IoErrorKind::BrokenPipe, "write after shutdown");
  if (ch.read_closed) return IoError(IoErrorKind::BrokenPipe, "pipe reader closed");
  return std::nullopt;
}

// Adds a buffer the reader will get after what is there; the readers to wake.
asyncwait::WaitQueue append(detail::Channel& ch, std::vector<std::uint8_t> bytes) KIV_REQUIRES(ch.mu_) {
  // The sum may pass `capacity`: `write_owned` checks only that there is some room, not that the
  // buffer fits.
  ch.size += bytes.size();
  ch.unread.store(ch.size);
  ch.bufs.push_back(std::move(bytes));
  return asyncwait::take_all(ch.readers);
}

// Moves up to `max` buffered bytes out: the first buffer as it is when it fits whole.
std::vector<std::uint8_t> take(detail::Channel& ch, std::size_t max) KIV_REQUIRES(ch.mu_) {
  std::vector<std::uint8_t> out;
  // Callers make sure `size` is above zero, and no empty buffer is ever appended, so `front()`
  // exists. Moving a whole unread buffer saves the copy.
  if (ch.front_pos == 0 && ch.bufs.front().size() <= max) {
    out = std::move(ch.bufs.front());
    ch.bufs.pop_front();
  } else {
    out.reserve(std::min(max, ch.size));
  }
  // Tops up from the following buffers. With buffers of 3 and 5 bytes and `max` 4, the first is
  // moved out, one byte is copied from the second, `front_pos` becomes 1 and `size` falls from 8
  // to 4.
  while (!ch.bufs.empty() && out.size() < max) {
    auto& f = ch.bufs.front();
    const std::size_t n = std::min(max - out.size(), f.size() - ch.front_pos);
    const auto from = f.begin() + static_cast<std::ptrdiff_t>(ch.front_pos);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    ch.front_pos += n;
    if (ch.front_pos == f.size()) {
      ch.bufs.pop_front();
      ch.front_pos = 0;
    }
  }
  ch.size -= out.size();
  ch.unread.store(ch.size);
  ch.read_at.store(Clock::now().time_since_epoch().count());
  return out;
}

}  // namespace

std::pair<End, End> pipe(std::size_t capacity) {
  // With zero capacity `size < capacity` could never hold, and writers would wait for room that
  // never comes.
  if (capacity == 0) kiv::fatal("asyncduplex::pipe: a pipe needs a buffer of at least one byte");
  auto a_to_b = std::make_shared<detail::Channel>(capacity);
  auto b_to_a = std::make_shared<detail::Channel>(capacity);
  std::pair<End, End> ends;
  ends.first.write = WriteHalf(a_to_b);
  ends.second.read = ReadHalf(a_to_b);
  ends.second.write = WriteHalf(b_to_a);
  ends.first.read = ReadHalf(b_to_a);
  return ends;
}

ReadHalf& ReadHalf::operator=(ReadHalf&& other) noexcept {
  if (this != &other) {
    // Closes the channel held so far first, so its writer learns that the reader is gone.
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

ReadHalf::~ReadHalf() {
  close();
}

void ReadHalf::close() {
  if (!ch_) return;
  // Emptying `ch_` makes a second close do nothing, while the local pointer keeps the channel
  // alive through `end_side`.
  auto ch = std::move(ch_);
  end_side(*ch, &detail::Channel::read_closed, &detail::Channel::writers);
}

std::optional<std::uint64_t> ReadHalf::reset_code() const {
  if (!ch_) return std::nullopt;
  MutexLock lk(ch_->mu_);
  return ch_->reset_code;
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, IoError>> ReadHalf::read(std::size_t max_bytes) {
  if (!ch_) co_return tl::unexpected(empty_half());
  if (max_bytes == 0) co_return tl::unexpected(IoError(IoErrorKind::InvalidInput, "read of at most 0 bytes"));
  // The coroutine's own reference keeps the channel alive while it is suspended, even if the half
  // lets go of it.
  auto ch = ch_;
  for (;;) {
    std::vector<std::uint8_t> out;
    asyncwait::WaitQueue wake;
    {
      MutexLock lk(ch->mu_);
      // The order is the contract: buffered bytes first, then a reset, then end of stream. A reset
      // also sets `write_closed`, so testing that flag earlier would make a reset look like a
      // clean end.
      if (ch->size > 0) {
        out = take(*ch, max_bytes);
        wake = asyncwait::take_all(ch->writers);
      } else if (ch->reset_code) {
        co_return tl::unexpected(
            IoError(IoErrorKind::ConnectionReset,
                    fmt::format("stream reset by the peer with code {}", *ch->reset_code)));
      } else if (ch->write_closed) {
        co_return out;
      }
    }
    if (!out.empty()) {
      asyncwait::resume_all(wake);
      co_return out;
    }
    // `reset_code` needs no mention in the condition, since `reset` sets `write_closed` along with
    // it.
    co_await asyncwait::wait_on(ch, ch->readers,
                                [&ch]() KIV_REQUIRES(ch->mu_) { return ch->size > 0 || ch->write_closed; });
  }
}

WriteHalf& WriteHalf::operator=(WriteHalf&& other) noexcept {
  if (this != &other) {
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

WriteHalf::~WriteHalf() {
  close();
}

void WriteHalf::close() {
  if (!ch_) return;
  auto ch = std::move(ch_);
  end_side(*ch, &detail::Channel::write_closed, &detail::Channel::readers);
}

asio::awaitable<tl::expected<void, IoError>> WriteHalf::write_all(std::span<const std::uint8_t> bytes) {
  if (!ch_) co_return tl::unexpected(empty_half());
  auto ch = ch_;
  std::size_t done = 0;
  for (;;) {
    asyncwait::WaitQueue wake;
    {
      MutexLock lk(ch->mu_);
      // Checked on each pass, so a writer woken because the direction ended gets the error, and
      // even an empty write fails on a closed pipe.
      if (auto e = write_error(*ch)) co_return tl::unexpected(*e);
      if (done < bytes.size() && ch->size < ch->capacity) {
        // Fills only the free room: with capacity 10, 8 bytes held and 5 to write, 2 go in now and
        // 3 wait for the reader.
        const std::size_t n = std::min(bytes.size() - done, ch->capacity - ch->size);
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(done);
        wake = append(*ch, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)));
        done += n;
      }
    }
    asyncwait::resume_all(wake);
    if (done == bytes.size()) co_return tl::expected<void, IoError>{};
    co_await asyncwait::wait_on(ch, ch->writers, [&ch]() KIV_REQUIRES(ch->mu_) {
      return ch->size < ch->capacity || write_error(*ch).has_value();
    });
  }
}

asio::awaitable<tl::expected<void, IoError>> WriteHalf::write_owned(std::vector<std::uint8_t> bytes) {
  if (!ch_) co_return tl::unexpected(empty_half());
  auto ch = ch_;
  for (;;) {
    asyncwait::WaitQueue wake;
    {
      MutexLock lk(ch->mu_);
      if (auto e = write_error(*ch)) co_return tl::unexpected(*e);
      if (bytes.empty()) co_return tl::expected<void, IoError>{};
      // Moving from `bytes` leaves it empty, and the test below uses that as the sign that the
      // buffer was taken; input that was empty has already returned. With capacity 10 and 9 bytes
      // held, a 100-byte buffer still goes in, making 109.
      if (ch->size < ch->capacity) wake = append(*ch, std::move(bytes));
    }
    if (bytes.empty()) {
      asyncwait::resume_all(wake);
      co_return tl::expected<void, IoError>{};
    }
    co_await asyncwait::wait_on(ch, ch->writers, [&ch]() KIV_REQUIRES(ch->mu_) {
      return ch->size < ch->capacity || write_error(*ch).has_value();
    });
  }
}

asio::awaitable<bool> WriteHalf::writable() {
  if (!ch_) co_return false;
  auto ch = ch_;
  for (;;) {
    {
      MutexLock lk(ch->mu_);
      if (write_error(*ch)) co_return false;
      // Only the owner's writes add bytes, so the room lasts until it writes; the direction may
      // still end in between.
      if (ch->size < ch->capacity) co_return true;
    }
    co_await asyncwait::wait_on(ch, ch->writers, [&ch]() KIV_REQUIRES(ch->mu_) {
      return ch->size < ch->capacity || write_error(*ch).has_value();
    });
  }
}

asio::awaitable<tl::expected<void, IoError>> WriteHalf::shutdown() {
  if (!ch_) co_return tl::unexpected(empty_half());
  // Unlike `close`, this keeps `ch_`, so a later write reports "write after shutdown" rather than
  // an empty half. After a reset the code stays set, and the reader still gets the error.
  end_side(*ch_, &detail::Channel::write_closed, &detail::Channel::readers);
  co_return tl::expected<void, IoError>{};
}

void WriteHalf::reset(std::uint64_t code) {
  if (!ch_) return;
  asyncwait::WaitQueue readers, writers;
  {
    MutexLock lk(ch_->mu_);
    // The first ending wins: a reset after a shutdown must not turn the reader's clean end into an
    // error.
    if (ch_->write_closed) return;
    ch_->write_closed = true;
    ch_->reset_code = code;
    readers = asyncwait::take_all(ch_->readers);
    // A write waiting for room is woken as well; it finds the reset and fails instead of staying
    // parked.
    writers = asyncwait::take_all(ch_->writers);
  }
  asyncwait::resume_all(readers);
  asyncwait::resume_all(writers);
}

std::size_t WriteHalf::unread() const {
  return ch_ ? ch_->unread.load() : 0;
}

std::chrono::steady_clock::time_point WriteHalf::last_read() const {
  if (!ch_) return {};
  // Rebuilds the time from the raw tick count that `take` stores, which must come from the same
  // clock.
  return Clock::time_point(Clock::duration(ch_->read_at.load()));
}

}  // namespace kiv::asyncduplex
