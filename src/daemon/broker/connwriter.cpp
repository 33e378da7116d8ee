#include "daemon/broker/connwriter.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ipc/codec.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace kiv::broker {

std::atomic<std::uint64_t> drain_appends{0};

bool wedge_trace_enabled() {
  static const bool on = env::is_set("KIV_WEDGE_TRACE");
  return on;
}

void wedge_trace(std::string_view message) {
  diag::line(fmt::format("WEDGE_TRACE: {}", message));
}

namespace {

enum class Wrote { All, Some, Broken };

// Frames per send whose prefixes and gather list need no allocation.
constexpr std::size_t STACK_FRAMES = 32;

// The largest frame-body buffer a sending thread keeps between frames.
constexpr std::size_t KEPT_BODY_BYTES = 64 * 1024;

// One non-blocking gathered write; `n` is what the socket took.
Wrote write_nb(int fd, const iovec* iov, int count, std::size_t total, std::size_t& n) {
  n = 0;
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  m.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    const ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      n = static_cast<std::size_t>(r);
      return n == total ? Wrote::All : Wrote::Some;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Wrote::Some;
    return Wrote::Broken;
  }
}

}  // namespace

ConnWriter::ConnWriter(localsock::WriteHalf socket, ConnLimits limits)
    : fd_(socket.native_handle()),
      limits_(limits),
      room_(fd_, limits),
      socket_(std::make_unique<localsock::WriteHalf>(std::move(socket))) {}

ConnWriter::ConnWriter(localsock::WriteHalf socket, ConnLimits limits, Stepped)
    : fd_(socket.native_handle()),
      stepped_(true),
      limits_([&] {
        limits.fast_reader_room = limits.socket_send_room;
        return limits;
      }()),
      room_(fd_, limits_),
      socket_(std::make_unique<localsock::WriteHalf>(std::move(socket))) {}

ConnWriter::ConnWriter(std::unique_ptr<localsock::Writer> sink)
    : room_(-1, limits_), sink_(std::move(sink)) {}

ConnWriter::~ConnWriter() {
  close();
}

bool ConnWriter::send(const frame::Envelope& env) {
  return send_checked(env) == Sent::Written;
}

bool ConnWriter::send_text(std::string_view body) {
  return send_frame(body, false, {}) == Sent::Written;
}

ConnWriter::Sent ConnWriter::send_checked(const frame::Envelope& env,
                                          const std::function<bool()>& still_wanted) {
  return send_envelope(env, false, still_wanted);
}

ConnWriter::Sent ConnWriter::send_text_checked(std::string_view body,
                                               const std::function<bool()>& still_wanted) {
  return send_frame(body, false, still_wanted);
}

ConnWriter::Sent ConnWriter::send_past_bound(const frame::Envelope& env) {
  return send_envelope(env, true, {});
}

ConnWriter::Sent ConnWriter::send_envelope(const frame::Envelope& env, bool past_bound,
                                           const std::function<bool()>& still_wanted) {
  // The body is made before the lock, so a large frame costs its writer, not the others, in a buffer
  // the thread keeps for its next frame. It is taken out while in use, so a send from a drain listener
  // that this send runs gets a buffer of its own.
  thread_local std::string spare;
  std::string body = std::move(spare);
  body.clear();
  Sent sent = Sent::Failed;
  if (!env.append_json(body)) sent = send_frame(body, past_bound, still_wanted);
  // What one large frame needed is given back rather than held by the thread.
  if (body.capacity() <= KEPT_BODY_BYTES) spare = std::move(body);
  return sent;
}

ConnWriter::Sent ConnWriter::send_frame(std::string_view body, bool past_bound,
                                        const std::function<bool()>& still_wanted) {
  std::size_t accepted = 0;
  return send_frames({&body, 1}, past_bound, still_wanted, accepted);
}

ConnWriter::Sent ConnWriter::send_text_receipted(std::string_view body, Receipt& receipt) {
  std::size_t accepted = 0;
  return send_frames({&body, 1}, false, {}, accepted, SHARED_SENDER, &receipt);
}

bool ConnWriter::written(const Receipt& receipt) const {
  MutexLock lock(mu_);
  return written_total_[static_cast<std::size_t>(receipt.lane)] >= receipt.end;
}

std::uint64_t ConnWriter::written_total(Lane lane) const {
  MutexLock lock(mu_);
  return written_total_[static_cast<std::size_t>(lane)];
}

ConnWriter::Sent ConnWriter::send_texts(std::span<const std::string_view> bodies, std::size_t& accepted) {
  return send_frames(bodies, false, {}, accepted);
}

ConnWriter::Sent ConnWriter::send_text_as(SenderId sender, std::string_view body,
                                          const std::function<bool()>& still_wanted) {
  std::size_t accepted = 0;
  return send_frames({&body, 1}, false, still_wanted, accepted, sender);
}

ConnWriter::Sent ConnWriter::send_texts_as(SenderId sender, std::span<const std::string_view> bodies,
                                           std::size_t& accepted) {
  return send_frames(bodies, false, {}, accepted, sender);
}

ConnWriter::SenderId ConnWriter::add_sender(std::function<void()> on_turn) {
  MutexLock lock(listeners_mu_);
  const SenderId id = next_sender_++;
  senders_.emplace(id, std::make_shared<std::function<void()>>(std::move(on_turn)));
  return id;
}

void ConnWriter::remove_sender(SenderId id) {
  {
    MutexLock lock(listeners_mu_);
    senders_.erase(id);
  }
  std::vector<SenderId> wake;
  {
    MutexLock lock(mu_);
    share_.leave(id, wake);
  }
  if (!wake.empty()) fire_listeners(false, &wake);
}

bool ConnWriter::has_turn(SenderId sender) {
  MutexLock lock(mu_);
  return closed_ || share_.ask(sender);
}

// The length prefixes of one send's frames and their gather list, on the stack for the usual few frames.
struct ConnWriter::Frames {
  using Prefix = std::array<char, 4>;

  // False when a body is over the frame bound.
  bool prepare(std::span<const std::string_view> all) {
    bodies = all;
    const std::size_t n = all.size();
    if (n > STACK_FRAMES) {
      heap_prefixes.resize(n);
      heap_iov.resize(2 * n);
    }
    prefixes = n > STACK_FRAMES ? heap_prefixes.data() : stack_prefixes.data();
    iov = n > STACK_FRAMES ? heap_iov.data() : stack_iov.data();
    for (std::size_t i = 0; i < n; ++i) {
      auto prefix = codec::frame_prefix(all[i].size());
      if (!prefix) return false;
      std::copy(prefix->begin(), prefix->end(), prefixes[i].begin());
      total += prefixes[i].size() + all[i].size();
    }
    return true;
  }
  std::string_view prefix(std::size_t i) const { return {prefixes[i].data(), prefixes[i].size()}; }
  // Every frame whole, prefix then body: 2 * bodies.size() entries.
  const iovec* gather() {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      iov[2 * i] = {prefixes[i].data(), prefixes[i].size()};
      iov[2 * i + 1] = {const_cast<char*>(bodies[i].data()), bodies[i].size()};
    }
    return iov;
  }

  std::span<const std::string_view> bodies;
  std::size_t total = 0;  // bytes of every frame, prefixes included

 private:
  std::array<Prefix, STACK_FRAMES> stack_prefixes;
  std::array<iovec, 2 * STACK_FRAMES> stack_iov;
  std::vector<Prefix> heap_prefixes;
  std::vector<iovec> heap_iov;
  Prefix* prefixes = nullptr;
  iovec* iov = nullptr;
};

bool ConnWriter::reply_ahead() const {
  return current_.empty() ? !replies_.empty() : current_reply_;
}

ConnWriter::Sent ConnWriter::send_frames(std::span<const std::string_view> bodies, bool past_bound,
                                         const std::function<bool()>& still_wanted, std::size_t& accepted,
                                         SenderId sender, Receipt* receipt) {
  accepted = 0;
  Frames frames;
  if (!frames.prepare(bodies)) return Sent::Failed;
  {
    MutexLock lock(mu_);
    if (closed_) return Sent::Failed;
    if (still_wanted && !still_wanted()) return Sent::Skipped;
    if (fd_ < 0) return send_to_sink(frames, accepted, receipt);
    // A request's replies go out ahead of the output queued for the connection, within the same bound.
    const bool reply = replier_ == std::this_thread::get_id();
    if (!past_bound && !lane_takes(reply, sender, frames.prefix(0).size() + bodies[0].size()))
      return Sent::Full;
    const Lane lane = reply ? Lane::Reply : Lane::Output;
    std::size_t taken = 0;
    const bool direct = current_.empty() && replies_.empty() && out_.empty();
    if (direct) {
      if (auto sent = write_direct(frames, lane, taken, accepted, receipt)) return *sent;
    }
    if (!closed_) {
      const Sent sent = queue_untaken(frames, taken, reply, past_bound, sender, accepted);
      // A reply the socket did not take whole, with nothing queued ahead of it, goes on at once in the
      // reply room: only its own frames are queued, so no output gets in.
      if (sent != Sent::Failed && direct && reply && room_.reply_room() > 0) {
        const ReplyRoom grown(fd_, room_);
        std::vector<SenderId> none;
        if (!write_queued(none, 0)) fail_locked();
      }
      if (!closed_ && sent != Sent::Failed) {
        if (receipt != nullptr && accepted > 0)
          *receipt = {lane, accepted_total_[static_cast<std::size_t>(lane)]};
        return sent;
      }
    }
  }
  // The socket failed, or no flusher could start: the listeners learn it with no lock held.
  fire_listeners();
  return Sent::Failed;
}

ConnWriter::Sent ConnWriter::send_to_sink(const Frames& frames, std::size_t& accepted, Receipt* receipt) {
  // A sink takes each frame whole at once: accepted is written.
  auto& lane_accepted = accepted_total_[0];
  for (std::size_t i = 0; i < frames.bodies.size(); ++i) {
    if (!codec::write_frame_text(*sink_, frames.bodies[i])) return Sent::Failed;
    lane_accepted += frames.prefix(i).size() + frames.bodies[i].size();
    written_total_[0] = lane_accepted;
    if (receipt != nullptr) *receipt = {Lane::Output, lane_accepted};
    ++accepted;
  }
  return Sent::Written;
}

std::optional<ConnWriter::Sent> ConnWriter::write_direct(Frames& frames, Lane lane, std::size_t& taken,
                                                         std::size_t& accepted, Receipt* receipt) {
  // Nothing ahead of them: the frames go straight to the socket, on the caller's thread, in one call.
  const auto l = static_cast<std::size_t>(lane);
  switch (write_nb(fd_, frames.gather(), static_cast<int>(2 * frames.bodies.size()), frames.total, taken)) {
    case Wrote::All:
      accepted = frames.bodies.size();
      accepted_total_[l] += frames.total;
      written_total_[l] += frames.total;
      if (receipt != nullptr) *receipt = {lane, accepted_total_[l]};
      return Sent::Written;
    case Wrote::Some:
      written_total_[l] += taken;
      break;
    case Wrote::Broken:
      fail_locked();
      break;
  }
  return std::nullopt;
}

ConnWriter::Sent ConnWriter::queue_untaken(const Frames& frames, std::size_t taken, bool reply,
                                           bool past_bound, SenderId sender, std::size_t& accepted) {
  std::size_t& lane_bytes = reply ? reply_bytes_ : out_bytes_;
  std::uint64_t& lane_accepted = accepted_total_[reply ? 1 : 0];
  Sent sent = Sent::Written;
  for (std::size_t i = 0; i < frames.bodies.size(); ++i) {
    const std::string_view prefix = frames.prefix(i);
    const std::string_view body = frames.bodies[i];
    const std::size_t size = prefix.size() + body.size();
    if (taken >= size) {
      taken -= size;
      lane_accepted += size;
      ++accepted;
      continue;
    }
    // The frame the socket cut into is queued whatever the bound; the others meet it.
    if (taken == 0 && !past_bound && !lane_takes(reply, sender, size)) {
      sent = Sent::Full;
      break;
    }
    std::string rest;
    rest.reserve(size - taken);
    if (taken < prefix.size()) {
      rest.append(prefix.substr(taken));
      rest.append(body);
    } else {
      rest.append(body.substr(taken - prefix.size()));
    }
    lane_bytes += rest.size();
    share_.queued(reply ? REPLY_SENDER : sender, rest.size());
    if (taken > 0) {
      current_ = std::move(rest);
      current_sent_ = 0;
      current_reply_ = reply;
    } else {
      (reply ? replies_ : out_).push_back(std::move(rest));
    }
    taken = 0;
    lane_accepted += size;
    ++accepted;
  }
  if (out_bytes_ > limits_.low_water) above_low_ = true;
  if (!start_flusher()) {
    fail_locked();
    return Sent::Failed;
  }
  cv_.notify_all();
  return sent;
}

void ConnWriter::fail_locked() {
  closed_ = true;
  std::string().swap(current_);
  current_sent_ = 0;
  replies_.clear();
  out_.clear();
  reply_bytes_ = 0;
  out_bytes_ = 0;
  share_.clear();
  above_low_ = false;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  cv_.notify_all();
  drained_cv_.notify_all();
}

bool ConnWriter::take_drain_edge() {
  drained_cv_.notify_all();  // replies may have gone, whatever the output did
  if (!above_low_ || out_bytes_ > limits_.low_water) return false;
  above_low_ = false;
  return true;
}

ConnWriter::ReplyScope::ReplyScope(ConnWriter& w) : w_(w) {
  MutexLock lock(w_.mu_);
  w_.replier_ = std::this_thread::get_id();
}

ConnWriter::ReplyScope::~ReplyScope() {
  MutexLock lock(w_.mu_);
  w_.replier_ = std::thread::id();
}

void ConnWriter::wait_drained() {
  MutexLock lock(mu_);
  while (!closed_ && out_bytes_ > limits_.low_water) drained_cv_.wait(mu_);
}

void ConnWriter::wait_replies_sent() {
  MutexLock lock(mu_);
  while (!closed_ && reply_bytes_ > limits_.low_water) drained_cv_.wait(mu_);
}

bool ConnWriter::start_flusher() {
  if (stepped_ || flusher_.joinable()) return true;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  try {
    flusher_ = std::thread([this] { flush_loop(); });
  } catch (const std::system_error&) {
    // Short of threads: this connection fails, the broker goes on.
    return false;
  }
  return true;
}

bool ConnWriter::write_queued(std::vector<SenderId>& wake, std::size_t out_limit) {
  const std::size_t before = out_bytes_ + reply_bytes_;
  const bool ok = write_some_queued(out_limit);
  if (ok && out_bytes_ + reply_bytes_ < before) share_.drained(before - out_bytes_ - reply_bytes_, wake);
  return ok;
}

bool ConnWriter::lane_takes(bool reply, SenderId sender, std::size_t size) {
  // Output asks without its size: one frame past the output's room at most, which the reply quarter
  // absorbs for frames up to a quarter of the bound.
  if (!reply) return share_.ask(sender);
  // A reply is never refused for want of room while no other reply waits: output leaves it a quarter of
  // the bound, and one larger than that goes alone.
  return reply_bytes_ == 0 || reply_bytes_ + out_bytes_ + size <= limits_.max_queued;
}

void ConnWriter::took_written(std::size_t n, bool reply) {
  (reply ? reply_bytes_ : out_bytes_) -= n;
  written_total_[reply ? 1 : 0] += n;
}

bool ConnWriter::write_some_queued(std::size_t out_limit) {
  for (;;) {
    // A few frames per call, fewer system calls without a copy: the frame under way, then replies, then
    // output. Only output counts against the limit: it is what a later reply waits behind, while a reply
    // goes out as fast as the socket takes it.
    constexpr int MAX_IOV = 16;
    iovec iov[MAX_IOV];
    int count = 0;
    std::size_t total = 0;
    std::size_t out_total = 0;
    const auto add = [&](const std::string& f, std::size_t skip, bool reply) {
      std::size_t n = f.size() - skip;
      if (!reply) {
        n = std::min(n, out_limit - out_total);
        out_total += n;
      }
      iov[count++] = {const_cast<char*>(f.data()) + skip, n};
      total += n;
    };
    // Nothing passes a frame under way, so output the limit cuts short ends the write.
    bool open = true;
    if (!current_.empty()) {
      if (!current_reply_ && out_limit == 0) return true;
      add(current_, current_sent_, current_reply_);
      open = total == current_.size() - current_sent_;
    }
    for (auto it = replies_.begin(); open && it != replies_.end() && count < MAX_IOV; ++it) add(*it, 0, true);
    for (auto it = out_.begin(); open && it != out_.end() && count < MAX_IOV && out_total < out_limit; ++it) {
      add(*it, 0, false);
    }
    if (count == 0) return true;
    std::size_t taken = 0;
    const Wrote w = write_nb(fd_, iov, count, total, taken);
    if (w == Wrote::Broken) return false;
    out_limit -= took_from_lanes(taken);
    if (w == Wrote::Some) return true;
  }
}

std::size_t ConnWriter::took_from_lanes(std::size_t taken) {
  std::size_t out = 0;
  const auto took = [&](std::size_t n, bool reply) KIV_REQUIRES(mu_) {
    took_written(n, reply);
    if (!reply) out += n;
  };
  if (!current_.empty()) {
    const std::size_t n = std::min(taken, current_.size() - current_sent_);
    current_sent_ += n;
    took(n, current_reply_);
    taken -= n;
    if (current_sent_ == current_.size()) {
      std::string().swap(current_);  // a large frame's room goes with it, as a queued frame's does
      current_sent_ = 0;
    }
  }
  // Whole frames leave their lane; one the write cut into becomes the frame under way.
  for (auto* lane : {&replies_, &out_}) {
    const bool reply = lane == &replies_;
    while (taken > 0 && !lane->empty()) {
      std::string& f = lane->front();
      const std::size_t n = std::min(taken, f.size());
      took(n, reply);
      taken -= n;
      if (n < f.size()) {
        current_ = std::move(f);
        current_sent_ = n;
        current_reply_ = reply;
      }
      lane->pop_front();
    }
  }
  return out;
}

void ConnWriter::flush_loop() {
  int wake = -1;
  {
    MutexLock lock(mu_);
    wake = wake_fd_;
  }
  // How long to wait for the kernel's word before looking at the socket ourselves.
  std::chrono::milliseconds wait = FULL_SOCKET_LOOK;
  while (wait_for_work()) {
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(wait.count()));
    if (r < 0) {
      if (errno != EINTR) fatal("poll failed");
      continue;
    }
    const std::chrono::milliseconds waited = wait;
    wait = FULL_SOCKET_LOOK;
    if (!flush_round(std::chrono::steady_clock::now(), r > 0, waited, wait)) return;
  }
}

bool ConnWriter::wait_for_work() {
  MutexLock lock(mu_);
  const auto idle = [&]() KIV_REQUIRES(mu_) {
    return !closed_ && current_.empty() && replies_.empty() && out_.empty();
  };
  // A stretch of the client's reading is taken only while something waits for it; a room grown for a
  // fast reader goes back once the queue stayed empty for a while.
  if (idle()) room_.stop_reading();
  while (idle()) {
    if (!room_.grown()) {
      cv_.wait(mu_);
    } else if (!cv_.wait_for(mu_, limits_.idle_room_back) && idle()) {
      room_.shrink();
    }
  }
  if (closed_) return false;
  room_.start_reading(std::chrono::steady_clock::now(), written_total_[0] + written_total_[1]);
  return true;
}

bool ConnWriter::flush_once(std::chrono::steady_clock::time_point now, std::chrono::milliseconds waited) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (current_.empty() && replies_.empty() && out_.empty()) {
      room_.stop_reading();
      return true;
    }
    room_.start_reading(now, written_total_[0] + written_total_[1]);
  }
  pollfd p{fd_, POLLOUT, 0};
  const bool writable = ::poll(&p, 1, 0) > 0;
  std::chrono::milliseconds wait{0};
  return flush_round(now, writable, waited, wait);
}

bool ConnWriter::flush_round(std::chrono::steady_clock::time_point now, bool writable,
                             std::chrono::milliseconds waited, std::chrono::milliseconds& wait) {
  bool failed = false, fire = false, wrote = false;
  std::vector<SenderId> wake;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    const auto unread = room_.unread();
    if (unread) room_.follow(now, written_total_[0] + written_total_[1], *unread);
    // The kernel says the socket is writable: of the output, what fits in its room. Else what the look
    // finds room for, nothing when the kernel will not say what the socket holds.
    std::size_t limit = SIZE_MAX;
    if (!writable) {
      const SocketLook look =
          look_at_full_socket(room_.capacity(), unread.value_or(room_.capacity()), waited);
      limit = look.write;
      wait = look.next;
    } else {
      limit = room_.output_fits(unread.value_or(0));
    }
    // Replies at the head go alone in the reply room, whatever the output's room; output waits for the
    // next round, in the output's room.
    const bool replies_alone = reply_ahead() && room_.reply_room() > 0;
    if (!replies_alone && limit == 0) return true;
    const std::uint64_t before = written_total_[0] + written_total_[1];
    bool ok = true;
    if (replies_alone) {
      const ReplyRoom grown(fd_, room_);
      ok = write_queued(wake, 0);
      // Output behind them is looked at again at once.
      if (ok && !reply_ahead() && !out_.empty()) wait = std::chrono::milliseconds(0);
    } else {
      ok = write_queued(wake, limit);
    }
    if (!ok) {
      fail_locked();
      failed = true;
    } else {
      fire = take_drain_edge();
      wrote = written_total_[0] + written_total_[1] != before;
    }
  }
  if (failed) {
    fire_listeners();
  } else if (fire || wrote || !wake.empty()) {
    fire_listeners(fire, &wake, wrote);
  }
  return true;
}

std::size_t ConnWriter::queued_bytes() const {
  MutexLock lock(mu_);
  return reply_bytes_ + out_bytes_;
}

std::size_t ConnWriter::queued_reply_bytes() const {
  MutexLock lock(mu_);
  return reply_bytes_;
}

bool ConnWriter::drained() const {
  MutexLock lock(mu_);
  return closed_ || out_bytes_ <= limits_.low_water;
}

bool ConnWriter::has_room() {
  return has_turn(SHARED_SENDER);
}

bool ConnWriter::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::uint64_t ConnWriter::add_drain_listener(std::function<void()> f, Wake when) {
  MutexLock lock(listeners_mu_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, Listener{when, std::make_shared<std::function<void()>>(std::move(f))});
  return id;
}

void ConnWriter::remove_drain_listener(std::uint64_t id) {
  MutexLock lock(listeners_mu_);
  listeners_.erase(id);
}

void ConnWriter::fire_listeners(bool drained, const std::vector<SenderId>* wake, bool written) {
  const bool all = wake == nullptr;
  const bool room = all || std::find(wake->begin(), wake->end(), SHARED_SENDER) != wake->end();
  std::vector<std::shared_ptr<std::function<void()>>> calls;
  {
    MutexLock lock(listeners_mu_);
    for (const auto& [id, l] : listeners_) {
      const bool due = l.when == Wake::Drained ? drained : l.when == Wake::Room ? room : all || written;
      if (due) calls.push_back(l.f);
    }
    if (all) {
      for (const auto& [id, f] : senders_) calls.push_back(f);
    } else {
      for (const SenderId id : *wake) {
        auto it = senders_.find(id);
        if (it != senders_.end()) calls.push_back(it->second);
      }
    }
  }
  for (const auto& f : calls) (*f)();
}

void ConnWriter::close() {
  std::thread flusher;
  int wake = -1;
  {
    MutexLock lock(mu_);
    if (close_done_) return;
    close_done_ = true;
    fail_locked();
    flusher = std::move(flusher_);
    wake = wake_fd_;
  }
  if (flusher.joinable()) {
    if (flusher.get_id() == std::this_thread::get_id()) {
      flusher.detach();
    } else {
      flusher.join();
    }
  }
  if (wake >= 0) ::close(wake);
  {
    // The descriptor goes with the last half of the stream; nothing writes to it any more.
    MutexLock lock(mu_);
    socket_.reset();
    sink_.reset();
  }
  fire_listeners();
}

}  // namespace kiv::broker
