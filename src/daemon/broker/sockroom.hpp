// The room of one client's socket: what the kernel takes of it before a write would block, which the
// connection's writer asks for and which follows how fast the client reads, and the bounds of the writer's
// queue beside it (ConnLimits).
//
// A slow reader's socket gets `socket_send_room`, so a reply waits behind little; a client that reads fast
// while output waits for it gets more, about what it reads in READ_AIM (follow), up to `fast_reader_room`,
// and goes back once its queue stayed empty a while. While replies alone are written, a ReplyRoom gives
// the socket `reply_send_room`, so a large reply goes in at once; output never goes in while it holds.
//
// Thread-safety: SocketRoom and ReplyRoom are not thread-safe; the writer uses them under its own lock.
// The free functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kiv::broker {

// The bounds of one connection's outbound queue.
struct ConnLimits {
  // The most the queue holds, replies and output together; a frame that would pass it is refused, unless
  // the queue (or, for a reply, the replies' lane) is empty: a larger frame goes alone.
  std::size_t max_queued = std::size_t{8} << 20;
  std::size_t low_water = std::size_t{1} << 20;  // drain listeners run once the queue falls to this
  // The kernel room asked for the socket of a slow client (it grants twice that): enough for several
  // large frames before the client must read, and the most a reply waits behind, a quarter of a second for
  // a client that reads 2 MB/s. 0 keeps the kernel's default; the kernel caps it (net.core.wmem_max).
  std::size_t socket_send_room = std::size_t{256} << 10;
  // The kernel room asked while the socket takes replies alone, so that a large reply goes in at once
  // rather than through the flusher; output never goes in while it holds. Not above socket_send_room (or
  // with that 0): replies get no room of their own.
  std::size_t reply_send_room = std::size_t{1} << 20;
  // The most kernel room asked for a client that reads fast: its room follows what it reads in
  // READ_AIM (room_for_reader), so a fast reader's output need not wait on the flusher's pace while what
  // a reply waits behind stays within that time. Not above socket_send_room (or with that 0): the room
  // stays.
  std::size_t fast_reader_room = std::size_t{1} << 20;
  // How long the queue stays empty before a grown room goes back to socket_send_room, so a client that
  // read fast and then went quiet does not take a fast reader's room of output at once when it comes back.
  std::chrono::milliseconds idle_room_back{1000};
};

// The most the queue holds while output goes in: three-quarters of `max_queued`, so a reply always finds
// the last quarter free, whatever output waits.
inline std::size_t output_room(const ConnLimits& limits) {
  return limits.max_queued - limits.max_queued / 4;
}

// The kernel room to ask for the socket of a client that read `read` bytes in `over` while output waited
// for it: about what it reads in READ_AIM (the kernel grants twice what is asked), in steps that double
// from `least` and never above `most`. The flusher takes a client's reading over stretches of READ_SAMPLE
// (shorter once it read a socket's worth), and grows the room by one step a stretch at most.
inline constexpr std::chrono::milliseconds READ_AIM{250};
inline constexpr std::chrono::milliseconds READ_SAMPLE{10};
std::size_t room_for_reader(std::uint64_t read, std::chrono::nanoseconds over, std::size_t least,
                            std::size_t most);

// The flusher's step at a socket that stayed full for `waited`: the kernel holds `unread` bytes that the
// client has not read yet, of the `capacity` it takes. `write`: the bytes that fit now, none while less
// than a useful write fits; `next`: how long to wait for the socket before looking again, FULL_SOCKET_LOOK
// after a write, else twice `waited` up to FULL_SOCKET_LOOK_MOST, so a client that stopped reading costs
// a look now and then.
struct SocketLook {
  std::size_t write = 0;
  std::chrono::milliseconds next{0};
};
inline constexpr std::chrono::milliseconds FULL_SOCKET_LOOK{10};
inline constexpr std::chrono::milliseconds FULL_SOCKET_LOOK_MOST{640};
SocketLook look_at_full_socket(std::size_t capacity, std::size_t unread, std::chrono::milliseconds waited);

// The socket of one connection and the room asked for it.
class SocketRoom {
 public:
  // Asks the slow reader's room for `fd` (none: -1, a sink with no socket).
  SocketRoom(int fd, const ConnLimits& limits);

  // What the kernel takes before it would block (0: it will not say), and the room asked for it.
  std::size_t capacity() const { return capacity_; }
  std::size_t asked() const { return asked_; }
  // True while the room is above a slow reader's.
  bool grown() const { return asked_ > limits_.socket_send_room; }
  // What the client has not read yet of what the socket took; none when the kernel will not say.
  std::optional<std::size_t> unread() const;
  // What output fits now, so that what a reply waits behind stays within the room; no limit when the
  // kernel says nothing of the socket or calls a full one writable (a peer gone: the write finds out).
  std::size_t output_fits(std::size_t unread) const;
  // The room to ask while replies alone are written; 0 when that is no more than the output's.
  std::size_t reply_room() const;

  // Asks the kernel for `room` when it is not the room asked already.
  void set(std::size_t room);
  // Back to a slow reader's room.
  void shrink() { set(limits_.socket_send_room); }

  // A stretch of the client's reading begins, `written` bytes written by now; once it began, follow
  // takes a look at it, and stop ends it (nothing waits for the client any more).
  void start_reading(std::chrono::steady_clock::time_point now, std::uint64_t written);
  void stop_reading() { reading_.reset(); }
  // Once a stretch of READ_SAMPLE passed (or the client read a socket's worth), the room follows what it
  // read (room_for_reader), a step a stretch up at most. `unread`: what the socket holds now.
  void follow(std::chrono::steady_clock::time_point now, std::uint64_t written, std::size_t unread);

 private:
  struct ReadMark {
    std::chrono::steady_clock::time_point at;
    std::uint64_t written = 0;
    std::size_t unread = 0;
  };
  const int fd_;
  const ConnLimits limits_;
  bool reply_room_grows_ = false;  // the kernel grants replies more room than the output has
  std::size_t capacity_ = 0;
  std::size_t asked_ = 0;
  std::optional<ReadMark> reading_;  // the stretch under way; none while nothing waits for the client
};

// While it lives, the socket has the room of replies (none when `room.reply_room()` is 0).
class ReplyRoom {
 public:
  ReplyRoom(int fd, const SocketRoom& room);
  ~ReplyRoom();
  ReplyRoom(const ReplyRoom&) = delete;
  ReplyRoom& operator=(const ReplyRoom&) = delete;

 private:
  const int fd_;
  const std::size_t grown_, back_;
};

}  // namespace kiv::broker
