/*
 * Serves stream connections over Unix domain sockets between processes of one user, with each name
 * a socket file in that user's private runtime directory. A name is checked and turned into a path
 * by `socket_path`, which also creates the directory; `Listener::listen` and `connect` then go on
 * with that path. Binding runs under a directory lock and uses `connect_path` as the probe that
 * tells a live socket file from a stale one. `accept` hands out streams only to peers with the
 * same effective uid. Bytes then pass through the detail layer, where writes loop until all is
 * sent and reads may come from a read-ahead buffer.
 */
#include "platform/localsock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/quote.hpp"

namespace kiv::localsock {

namespace detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// One `recv`, repeated only when a signal interrupts it. It may return fewer bytes than asked for,
// and 0 for a non-zero `len` means the peer has finished sending; `read_exact` builds on both.
tl::expected<std::size_t, IoError> read_fd(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(IoError::last());
  }
}

tl::expected<void, IoError> write_fd(int fd, const void* buf, std::size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    // MSG_NOSIGNAL makes a vanished peer show up as an EPIPE error here; without it SIGPIPE would
    // by default end the whole process.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    if (n == 0) return tl::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Sends `a` and then `b` as one gathered write, so a header and its body need neither a joined
// copy nor two system calls. After a short write the two entries are advanced and the rest is sent
// again.
tl::expected<void, IoError> write_fd2(int fd, const void* a, std::size_t alen, const void* b,
                                      std::size_t blen) {
  iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
  int first = 0;
  while (first < 2) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<std::size_t>(2 - first);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::last());
    }
    // Zero bytes sent is an error only while bytes are still owed. With both parts empty the sum
    // is 0, and the loop below steps over both entries and ends.
    if (n == 0 && iov[first].iov_len + (first == 0 ? iov[1].iov_len : 0) > 0) {
      return tl::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    auto left = static_cast<std::size_t>(n);
    // Steps over finished parts, then trims the one cut short. With parts of 4 and 10 bytes and 6
    // sent, the first uses up 4, `left` is 2, and the next round sends the second from offset 2
    // with 8 bytes to go. The `>=` also skips an empty part, so the loop cannot stall on it.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

namespace {
constexpr std::size_t READ_AHEAD = 64 * 1024;
}

// Buffered bytes go out first, even if fewer than `len`, so a call never blocks while data is at
// hand. Only an empty buffer leads to the socket, which keeps the bytes in order when a large read
// bypasses the buffer. If 100 bytes arrive for a 4-byte read, the other 96 serve later calls
// without a system call. The positions change without a lock here.
tl::expected<std::size_t, IoError> Fd::read(void* buf, std::size_t len) {
  if (rpos_ < rend_) {
    std::size_t n = std::min(len, rend_ - rpos_);
    std::memcpy(buf, rbuf_.get() + rpos_, n);
    rpos_ += n;
    return n;
  }
  if (len >= READ_AHEAD) return read_fd(fd_, buf, len);  // large reads go straight to the caller
  if (!rbuf_) rbuf_ = std::make_unique<char[]>(READ_AHEAD);
  auto n = read_fd(fd_, rbuf_.get(), READ_AHEAD);
  // On an error or end of stream the positions stay equal, so the buffer still counts as empty and
  // the next call asks the socket again.
  if (!n || *n == 0) return n;
  rpos_ = 0;
  rend_ = *n;
  std::size_t take = std::min(len, rend_);
  std::memcpy(buf, rbuf_.get(), take);
  rpos_ = take;
  return take;
}

}  // namespace detail

tl::expected<void, IoError> read_exact(Reader& r, void* buf, std::size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    KIV_TRY(const std::size_t n, r.read_some(p, len));
    // The stream ended early. Bytes already copied into `buf` are consumed and cannot be read
    // again.
    if (n == 0) return tl::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    p += n;
    len -= n;
  }
  return {};
}

namespace {

tl::expected<sockaddr_un, IoError> make_addr(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // `>=` leaves room for the terminating zero that the zeroed `addr` supplies: with the 108-byte
  // `sun_path` of Linux, the longest path accepted is 107 bytes.
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidInput, fmt::format("local socket path too long: {}", s)));
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

tl::expected<int, IoError> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(IoError::last());
  return fd;
}

// Serialises the probe-unlink-bind of one directory between processes, so two binders racing for a
// stale name cannot unlink each other's fresh socket.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

tl::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(IoError::at_path(dir, errno));
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link under this name is refused as not being a
  // directory. The checks matter because mkdir accepts an existing entry, and in /tmp another user
  // may have created it.
  if (::lstat(dir.c_str(), &st) != 0) return tl::unexpected(IoError::at_path(dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(IoError(IoErrorKind::PermissionDenied,
                                  fmt::format("runtime directory {} is not a directory", dir.string())));
  }
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(IoError(IoErrorKind::PermissionDenied,
                                  fmt::format("runtime directory {} is owned by uid {}, not by uid {}",
                                              dir.string(), st.st_uid, ::geteuid())));
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 gives 0 and is left as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return tl::unexpected(IoError::at_path(dir, errno));
  }
  return {};
}

tl::expected<std::filesystem::path, IoError> runtime_dir() {
  std::filesystem::path dir;
  // A relative value is ignored as if unset, as the base-directory rules ask.
  auto xdg = env::get("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    dir = std::filesystem::path(*xdg) / "kiv-core";
  } else {
    dir = fmt::format("/tmp/kiv-core-{}", ::geteuid());
  }
  KIV_TRY(ensure_private_dir(dir));
  return dir;
}

tl::expected<std::filesystem::path, IoError> socket_path(std::string_view name) {
  // The name must be a single path component, so that it cannot lead out of the runtime directory;
  // a zero byte would cut the path short in system calls.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidInput, "invalid local socket name " + quote::debug_str(name)));
  }
  KIV_TRY(const auto dir, runtime_dir());
  std::filesystem::path p = dir / std::string(name);
  // Called only for its length check, so that an overlong path fails here; the address itself is
  // dropped.
  KIV_TRY(make_addr(p));
  return p;
}

tl::expected<Listener, IoError> Listener::listen(std::string_view name) {
  KIV_TRY(const auto p, socket_path(name));
  return listen_path(p);
}

tl::expected<Listener, IoError> Listener::listen_path(const std::filesystem::path& path) {
  KIV_TRY(const sockaddr_un addr, make_addr(path));
  KIV_TRY(const int fd, new_socket());
  auto fail = [&](IoError e) -> tl::expected<Listener, IoError> {
    ::close(fd);
    return tl::unexpected(std::move(e));
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  // Held until the function returns, thus past `listen`. A socket that is bound but not yet
  // listening refuses connections, so another binder probing in that gap would take it for stale
  // and unlink it.
  DirLock lock(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  if (::bind(fd, sa, sizeof addr) != 0) {
    if (errno != EADDRINUSE) return fail(IoError::at_path(path, errno));
    // A file is there: a live listener keeps it, a stale one (nobody answers) is replaced.
    auto probe = connect_path(path);
    if (probe) {
      return fail(IoError(IoErrorKind::AddrInUse,
                          fmt::format("{}: a listener is already serving this name", path.string()),
                          EADDRINUSE));
    }
    // Only a refused connection marks the file as stale. Any other failure, such as missing
    // permission, proves nothing about the listener, so the file stays.
    if (probe.error().os_code != ECONNREFUSED) return fail(probe.error());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(IoError::at_path(path, errno));
    if (::bind(fd, sa, sizeof addr) != 0) return fail(IoError::at_path(path, errno));
  }
  // The mode is set before listening starts, so no client can connect while the file still has the
  // mode bind gave it.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    // The error is built first, because the clean-up calls may change `errno`.
    IoError e = IoError::at_path(path, errno);
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  // Device and inode identify the file this listener created, which the destructor compares before
  // it unlinks the path.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    IoError e = IoError::at_path(path, errno);
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  return Listener(fd, path, st.st_dev, st.st_ino);
}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    // `old` takes over the current socket and is destroyed at the end of this block, which removes
    // its file and closes it.
    Listener old(std::move(*this));
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ < 0) return;
  struct stat st {};
  // Another listener may have replaced a file we no longer serve; leave that one alone.
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
}

tl::expected<Stream, IoError> Listener::accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Errors that concern only the one pending peer are not the listener's failure.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return tl::unexpected(IoError::last());
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer of another user, or one whose credentials cannot be read, is closed without a reply,
    // and the wait goes on.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != ::geteuid()) {
      ::close(c);
      continue;
    }
    return Stream(c);
  }
}

// Wakes a thread blocked in `accept`, which then returns an error. The descriptor stays open until
// the destructor, so its number cannot be reused under that thread.
void Listener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Stream::shutdown() {
  ::shutdown(fd_->get(), SHUT_RDWR);
}

tl::expected<Stream, IoError> connect_path(const std::filesystem::path& path) {
  KIV_TRY(const sockaddr_un addr, make_addr(path));
  KIV_TRY(const int sock, new_socket());
  // The stream owns the socket from here on, so the error return below needs no close of its own.
  Stream s(sock);
  // Room in the kernel for a whole large request (a megabyte of data as base64), so it crosses at once
  // rather than in turns of the default ~200 KB, each waiting for the broker to read. Still a bound: a
  // client whose broker stops reading blocks once it is full. The kernel caps it at net.core.wmem_max.
  const int send_room = 1 << 20;
  (void)::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_room, sizeof send_room);
  for (;;) {
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (errno == EINTR) continue;
    if (errno == EISCONN) return s;  // an interrupted connect that completed meanwhile
    return tl::unexpected(IoError::at_path(path, errno));
  }
}

tl::expected<Stream, IoError> connect(std::string_view name) {
  KIV_TRY(const auto p, socket_path(name));
  return connect_path(p);
}

}  // namespace kiv::localsock
