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

void ask_send_room(int fd, std::size_t room) {
  const int asked = static_cast<int>(std::min<std::size_t>(room, INT_MAX));
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

// Asks the kernel for `room` (none: its default) and says what it granted.
std::size_t send_capacity(int fd, std::size_t room) {
  if (room > 0) ask_send_room(fd, room);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &granted, &len) != 0 || granted < 0) return 0;
  return static_cast<std::size_t>(granted);
}

// What the client has not read yet of what the socket took; none when the kernel will not say.
std::optional<std::size_t> socket_unread(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// What output fits in the socket's room, so that what a reply waits behind stays within it (the kernel
// lets one write take up to half its buffer past it); no limit when the kernel says nothing of the socket
// or calls a full one writable (a peer gone: the write finds out).
std::size_t room_in_socket(std::size_t capacity, std::size_t unread) {
  if (capacity == 0 || unread >= capacity) return SIZE_MAX;
  return capacity - unread;
}

// Whether the kernel grants the reply room more than the output's; leaves the socket at the output's.
bool reply_room_grows(int fd, const ConnLimits& limits) {
  if (limits.socket_send_room == 0 || limits.reply_send_room <= limits.socket_send_room) return false;
  const std::size_t reply = send_capacity(fd, limits.reply_send_room);
  return reply > send_capacity(fd, limits.socket_send_room);
}

}  // namespace

std::size_t room_for_reader(std::uint64_t read, std::chrono::nanoseconds over, std::size_t least,
                            std::size_t most) {
  if (least == 0 || over.count() <= 0) return least;
  const double want =
      static_cast<double>(read) *
      (std::chrono::duration<double>(READ_AIM).count() / std::chrono::duration<double>(over).count()) / 2;
  std::size_t room = least;
  while (room <= most / 2 && static_cast<double>(2 * room) <= want) room *= 2;
  return room;
}

SocketLook look_at_full_socket(std::size_t capacity, std::size_t unread, std::chrono::milliseconds waited) {
  // Less than this is not worth a write of its own; a small socket's own wake-up comes soon enough.
  const std::size_t useful = std::min<std::size_t>(std::size_t{64} << 10, capacity / 8);
  const std::size_t room = capacity > unread ? capacity - unread : 0;
  if (room > 0 && room >= useful) return {room, FULL_SOCKET_LOOK};
  return {0, std::clamp(2 * waited, FULL_SOCKET_LOOK, FULL_SOCKET_LOOK_MOST)};
}

ConnWriter::ConnWriter(localsock::WriteHalf socket, ConnLimits limits)
    : fd_(socket.native_handle()),
      reply_room_grows_(reply_room_grows(fd_, limits)),
      limits_(limits),
      socket_capacity_(send_capacity(fd_, limits.socket_send_room)),
      asked_room_(limits.socket_send_room),
      socket_(std::make_unique<localsock::WriteHalf>(std::move(socket))) {}

ConnWriter::ConnWriter(std::unique_ptr<localsock::Writer> sink) : sink_(std::move(sink)) {}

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

class ConnWriter::ReplyRoom {
 public:
  // `grown`: the room asked while it lives (none: 0); `back`: the one the socket then gets again.
  ReplyRoom(int fd, std::size_t grown, std::size_t back) : fd_(fd), grown_(grown), back_(back) {
    if (grown_ > 0) ask_send_room(fd_, grown_);
  }
  ~ReplyRoom() {
    if (grown_ > 0) ask_send_room(fd_, back_);
  }
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;

 private:
  const int fd_;
  const std::size_t grown_, back_;
};

bool ConnWriter::reply_ahead() const {
  return current_.empty() ? !replies_.empty() : current_reply_;
}

std::size_t ConnWriter::reply_room() const {
  return reply_room_grows_ && limits_.reply_send_room > asked_room_ ? limits_.reply_send_room : 0;
}

void ConnWriter::follow_reader(std::chrono::steady_clock::time_point now, std::size_t unread) {
  if (!reading_) return;
  const std::uint64_t written = written_total_[0] + written_total_[1];
  // The socket counts its own overhead in what it holds, so the estimate is kept from going below none.
  const std::int64_t read = static_cast<std::int64_t>(written - reading_->written) +
                            static_cast<std::int64_t>(reading_->unread) - static_cast<std::int64_t>(unread);
  // A stretch ends after READ_SAMPLE, or sooner once the client read a socket's worth.
  if (now - reading_->at < READ_SAMPLE && read < static_cast<std::int64_t>(socket_capacity_)) return;
  const std::size_t room =
      limits_.fast_reader_room > limits_.socket_send_room
          ? room_for_reader(read > 0 ? static_cast<std::uint64_t>(read) : 0, now - reading_->at,
                            limits_.socket_send_room, limits_.fast_reader_room)
          : asked_room_;
  reading_ = ReadMark{now, written, unread};
  // One burst of reading is not yet a fast reader: a step a stretch up, straight down.
  set_room(std::min(room, 2 * asked_room_));
}

void ConnWriter::set_room(std::size_t room) {
  if (room == asked_room_) return;
  asked_room_ = room;
  socket_capacity_ = send_capacity(fd_, room);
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
    if (fd_ < 0) {
      // A sink takes each frame whole at once: accepted is written.
      auto& lane_accepted = accepted_total_[0];
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (!codec::write_frame_text(*sink_, bodies[i])) return Sent::Failed;
        lane_accepted += frames.prefix(i).size() + bodies[i].size();
        written_total_[0] = lane_accepted;
        if (receipt != nullptr) *receipt = {Lane::Output, lane_accepted};
        ++accepted;
      }
      return Sent::Written;
    }
    // A request's replies have a bound's worth of room of their own, and go out ahead of the output
    // queued for the connection.
    const bool reply = replier_ == std::this_thread::get_id();
    if (!past_bound && (reply ? reply_bytes_ >= limits_.max_queued : !share_.ask(sender))) return Sent::Full;
    const Lane lane = reply ? Lane::Reply : Lane::Output;
    const auto l = static_cast<std::size_t>(lane);

    std::size_t taken = 0;
    const bool direct = current_.empty() && replies_.empty() && out_.empty();
    if (direct) {
      // Nothing ahead of them: the frames go straight to the socket, on the caller's thread, in one call.
      switch (write_nb(fd_, frames.gather(), static_cast<int>(2 * bodies.size()), frames.total, taken)) {
        case Wrote::All:
          accepted = bodies.size();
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
    }
    if (!closed_) {
      const Sent sent = queue_untaken(frames, taken, reply, past_bound, sender, accepted);
      // A reply the socket did not take whole, with nothing queued ahead of it, goes on at once in the
      // reply room: only its own frames are queued, so no output gets in.
      if (sent != Sent::Failed && direct && reply && reply_room() > 0) {
        const ReplyRoom room(fd_, reply_room(), asked_room_);
        std::vector<SenderId> none;
        if (!write_queued(none, 0)) fail_locked();
      }
      if (!closed_ && sent != Sent::Failed) {
        if (receipt != nullptr && accepted > 0) *receipt = {lane, accepted_total_[l]};
        return sent;
      }
    }
  }
  // The socket failed, or no flusher could start: the listeners learn it with no lock held.
  fire_listeners();
  return Sent::Failed;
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
    if (taken == 0 && !past_bound && (reply ? reply_bytes_ >= limits_.max_queued : !share_.ask(sender))) {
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
    if (!reply) share_.queued(sender, rest.size());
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
  if (flusher_.joinable()) return true;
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
  const std::size_t out_before = out_bytes_;
  const bool ok = write_some_queued(out_limit);
  if (ok && out_bytes_ < out_before) share_.drained(out_before - out_bytes_, wake);
  return ok;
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
    const auto took = [&](std::size_t n, bool reply) KIV_REQUIRES(mu_) {
      took_written(n, reply);
      if (!reply) out_limit -= n;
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
    if (w == Wrote::Some) return true;
  }
}

void ConnWriter::flush_loop() {
  int wake = -1;
  {
    MutexLock lock(mu_);
    wake = wake_fd_;
  }
  // How long to wait for the kernel's word before looking at the socket ourselves.
  std::chrono::milliseconds wait = FULL_SOCKET_LOOK;
  for (;;) {
    {
      MutexLock lock(mu_);
      const auto idle = [&]() KIV_REQUIRES(mu_) {
        return !closed_ && current_.empty() && replies_.empty() && out_.empty();
      };
      // A stretch of the client's reading is taken only while something waits for it; a room grown for
      // a fast reader goes back once the queue stayed empty for a while.
      if (idle()) reading_.reset();
      while (idle()) {
        if (asked_room_ <= limits_.socket_send_room) {
          cv_.wait(mu_);
        } else if (!cv_.wait_for(mu_, limits_.idle_room_back) && idle()) {
          set_room(limits_.socket_send_room);
        }
      }
      if (closed_) return;
      if (!reading_) {
        if (const auto unread = socket_unread(fd_))
          reading_ =
              ReadMark{std::chrono::steady_clock::now(), written_total_[0] + written_total_[1], *unread};
      }
    }
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(wait.count()));
    if (r < 0) {
      if (errno != EINTR) fatal("poll failed");
      continue;
    }
    const std::chrono::milliseconds waited = wait;
    wait = FULL_SOCKET_LOOK;
    bool failed = false;
    bool fire = false;
    bool wrote = false;
    std::vector<SenderId> wake;
    {
      MutexLock lock(mu_);
      if (closed_) return;
      const auto unread = socket_unread(fd_);
      if (unread) follow_reader(std::chrono::steady_clock::now(), *unread);
      // The kernel says the socket is writable: of the output, what fits in its room. Else what the look
      // finds room for, nothing when the kernel will not say what the socket holds.
      std::size_t limit = SIZE_MAX;
      if (r == 0) {
        const SocketLook look =
            look_at_full_socket(socket_capacity_, unread.value_or(socket_capacity_), waited);
        limit = look.write;
        wait = look.next;
      } else {
        limit = room_in_socket(socket_capacity_, unread.value_or(0));
      }
      // Replies at the head go alone in the reply room, whatever the output's room; output waits for the
      // next round, in the output's room.
      const bool replies_alone = reply_ahead() && reply_room() > 0;
      if (!replies_alone && limit == 0) continue;
      const std::uint64_t before = written_total_[0] + written_total_[1];
      bool ok = true;
      if (replies_alone) {
        const ReplyRoom room(fd_, reply_room(), asked_room_);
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
  }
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
