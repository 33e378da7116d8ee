#include "daemon/broker/sockroom.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace kiv::broker {

namespace {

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

SocketRoom::SocketRoom(int fd, const ConnLimits& limits) : fd_(fd), limits_(limits) {
  if (fd_ < 0) return;
  reply_room_grows_ = reply_room_grows(fd_, limits_);
  capacity_ = send_capacity(fd_, limits_.socket_send_room);
  asked_ = limits_.socket_send_room;
}

std::optional<std::size_t> SocketRoom::unread() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t SocketRoom::output_fits(std::size_t unread) const {
  if (capacity_ == 0 || unread >= capacity_) return SIZE_MAX;
  return capacity_ - unread;
}

std::size_t SocketRoom::reply_room() const {
  return reply_room_grows_ && limits_.reply_send_room > asked_ ? limits_.reply_send_room : 0;
}

void SocketRoom::set(std::size_t room) {
  if (room == asked_) return;
  asked_ = room;
  capacity_ = send_capacity(fd_, room);
}

void SocketRoom::start_reading(std::chrono::steady_clock::time_point now, std::uint64_t written) {
  if (reading_) return;
  if (const auto n = unread()) reading_ = ReadMark{now, written, *n};
}

void SocketRoom::follow(std::chrono::steady_clock::time_point now, std::uint64_t written,
                        std::size_t unread) {
  if (!reading_) return;
  // The socket counts its own overhead in what it holds, so the estimate is kept from going below none.
  const std::int64_t read = static_cast<std::int64_t>(written - reading_->written) +
                            static_cast<std::int64_t>(reading_->unread) - static_cast<std::int64_t>(unread);
  // A stretch ends after READ_SAMPLE, or sooner once the client read a socket's worth.
  if (now - reading_->at < READ_SAMPLE && read < static_cast<std::int64_t>(capacity_)) return;
  const std::size_t room =
      limits_.fast_reader_room > limits_.socket_send_room
          ? room_for_reader(read > 0 ? static_cast<std::uint64_t>(read) : 0, now - reading_->at,
                            limits_.socket_send_room, limits_.fast_reader_room)
          : asked_;
  reading_ = ReadMark{now, written, unread};
  // One burst of reading is not yet a fast reader: a step a stretch up, straight down.
  set(std::min(room, 2 * asked_));
}

ReplyRoom::ReplyRoom(int fd, const SocketRoom& room)
    : fd_(fd), grown_(room.reply_room()), back_(room.asked()) {
  if (grown_ > 0) ask_send_room(fd_, grown_);
}

ReplyRoom::~ReplyRoom() {
  if (grown_ > 0) ask_send_room(fd_, back_);
}

}  // namespace kiv::broker
