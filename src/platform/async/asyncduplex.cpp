#include "platform/async/asyncduplex.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace kiv::asyncduplex {

namespace {

IoError empty_half() {
  return IoError(IoErrorKind::InvalidInput, "pipe half is closed");
}

// Marks one side of a direction gone and wakes the other side's waiters so they see it.
void end_side(detail::Channel& ch, bool detail::Channel::*closed,
              asyncwait::WaitQueue detail::Channel::*other) {
  asyncwait::WaitQueue wake;
  {
    MutexLock lk(ch.mu_);
    ch.*closed = true;
    if (closed == &detail::Channel::read_closed) ch.size = 0;  // nobody will read it
    wake = asyncwait::take_all(ch.*other);
  }
  asyncwait::resume_all(wake);
}

}  // namespace

std::pair<End, End> pipe(std::size_t capacity) {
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
  auto ch = std::move(ch_);
  end_side(*ch, &detail::Channel::read_closed, &detail::Channel::writers);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, IoError>> ReadHalf::read(std::size_t max_bytes) {
  if (!ch_) co_return tl::unexpected(empty_half());
  if (max_bytes == 0) co_return tl::unexpected(IoError(IoErrorKind::InvalidInput, "read of at most 0 bytes"));
  auto ch = ch_;
  for (;;) {
    std::vector<std::uint8_t> out;
    asyncwait::WaitQueue wake;
    {
      MutexLock lk(ch->mu_);
      if (ch->size > 0) {
        std::size_t n = std::min(max_bytes, ch->size);
        out.reserve(n);
        const std::size_t cap = ch->ring.size();
        std::size_t first = std::min(n, cap - ch->head);
        out.insert(out.end(), ch->ring.begin() + static_cast<std::ptrdiff_t>(ch->head),
                   ch->ring.begin() + static_cast<std::ptrdiff_t>(ch->head + first));
        out.insert(out.end(), ch->ring.begin(), ch->ring.begin() + static_cast<std::ptrdiff_t>(n - first));
        ch->head = (ch->head + n) % cap;
        ch->size -= n;
        wake = asyncwait::take_all(ch->writers);
      } else if (ch->write_closed) {
        co_return out;
      }
    }
    if (!out.empty()) {
      asyncwait::resume_all(wake);
      co_return out;
    }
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
      if (ch->read_closed) co_return tl::unexpected(IoError(IoErrorKind::BrokenPipe, "pipe reader closed"));
      if (ch->write_closed)
        co_return tl::unexpected(IoError(IoErrorKind::BrokenPipe, "write after shutdown"));
      const std::size_t cap = ch->ring.size();
      while (done < bytes.size() && ch->size < cap) {
        std::size_t tail = (ch->head + ch->size) % cap;
        std::size_t n = std::min({bytes.size() - done, cap - ch->size, cap - tail});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n,
                    ch->ring.begin() + static_cast<std::ptrdiff_t>(tail));
        ch->size += n;
        done += n;
      }
      if (ch->size > 0) wake = asyncwait::take_all(ch->readers);
    }
    asyncwait::resume_all(wake);
    if (done == bytes.size()) co_return tl::expected<void, IoError>{};
    co_await asyncwait::wait_on(ch, ch->writers, [&ch]() KIV_REQUIRES(ch->mu_) {
      return ch->size < ch->ring.size() || ch->read_closed || ch->write_closed;
    });
  }
}

asio::awaitable<tl::expected<void, IoError>> WriteHalf::shutdown() {
  if (!ch_) co_return tl::unexpected(empty_half());
  end_side(*ch_, &detail::Channel::write_closed, &detail::Channel::readers);
  co_return tl::expected<void, IoError>{};
}

}  // namespace kiv::asyncduplex
