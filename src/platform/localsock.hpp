// Local sockets: the machine-local, same-user byte streams between a broker and its clients.
//
// A name such as "kiv-daemon-1-2.sock" maps to a Unix stream socket DIR/NAME, where DIR is the private
// runtime directory ($XDG_RUNTIME_DIR/kiv-core when that is an absolute path, else /tmp/kiv-core-<uid>), kept
// 0700 and refused when another user owns it. The socket file is 0600 and every accepted peer of another uid
// is closed before anything is read from it, so other users can neither reach nor talk to a listener.
//
// Thread-safety: a Listener may be used by one accepting thread. A Stream is owned by one thread; after
// split() the ReadHalf and the WriteHalf may be used from two threads at once (one each). Several threads
// sharing one WriteHalf must serialise their writes themselves.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::localsock {

// A source of bytes. read_some blocks until at least one byte or the end of the stream (0) arrives.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual tl::expected<std::size_t, IoError> read_some(void* buf, std::size_t len) = 0;
};

// A sink of bytes. write_all writes every byte or fails; flush pushes buffered bytes out.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual tl::expected<void, IoError> write_all(const void* buf, std::size_t len) = 0;
  [[nodiscard]] virtual tl::expected<void, IoError> flush() = 0;
  // Writes `a` then `b` whole. Sockets gather both into one system call (no copy), so a reader is not
  // woken between them; others write them one after the other.
  [[nodiscard]] virtual tl::expected<void, IoError> write_all2(const void* a, std::size_t alen, const void* b,
                                                               std::size_t blen) {
    auto r = write_all(a, alen);
    if (!r) return r;
    return write_all(b, blen);
  }
};

// Fills `buf` whole. An end of stream before that is UnexpectedEof "failed to fill whole buffer".
[[nodiscard]] tl::expected<void, IoError> read_exact(Reader& r, void* buf, std::size_t len);

namespace detail {
// Owns one descriptor and its read-ahead buffer; shared by the halves of a split stream, closed when the
// last one goes. Only one thread reads at a time, so the buffer needs no lock.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

  // Small reads are served from one larger receive, so a frame's prefix and body usually cost one call.
  tl::expected<std::size_t, IoError> read(void* buf, std::size_t len);
  // Bytes received ahead and not yet read.
  std::size_t buffered() const { return rend_ - rpos_; }

 private:
  int fd_;
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
};
tl::expected<std::size_t, IoError> read_fd(int fd, void* buf, std::size_t len);
tl::expected<void, IoError> write_fd(int fd, const void* buf, std::size_t len);
tl::expected<void, IoError> write_fd2(int fd, const void* a, std::size_t alen, const void* b,
                                      std::size_t blen);
}  // namespace detail

class ReadHalf final : public Reader {
 public:
  explicit ReadHalf(std::shared_ptr<detail::Fd> fd) : fd_(std::move(fd)) {}
  tl::expected<std::size_t, IoError> read_some(void* buf, std::size_t len) override {
    return fd_->read(buf, len);
  }
  // Bytes received ahead and not yet read: read_some gives them without a system call. For readers that
  // move on to their own non-blocking reads of native_handle.
  std::size_t buffered() const { return fd_->buffered(); }
  int native_handle() const { return fd_->get(); }

 private:
  std::shared_ptr<detail::Fd> fd_;
};

class WriteHalf final : public Writer {
 public:
  explicit WriteHalf(std::shared_ptr<detail::Fd> fd) : fd_(std::move(fd)) {}
  tl::expected<void, IoError> write_all(const void* buf, std::size_t len) override {
    return detail::write_fd(fd_->get(), buf, len);
  }
  tl::expected<void, IoError> flush() override { return {}; }  // unbuffered
  tl::expected<void, IoError> write_all2(const void* a, std::size_t alen, const void* b,
                                         std::size_t blen) override {
    return detail::write_fd2(fd_->get(), a, alen, b, blen);
  }
  // The descriptor, for writers that do their own non-blocking writes; it stays open while this half does.
  int native_handle() const { return fd_->get(); }

 private:
  std::shared_ptr<detail::Fd> fd_;
};

// A connected full-duplex stream. Writes never raise SIGPIPE: a vanished peer is a BrokenPipe error.
class Stream final : public Reader, public Writer {
 public:
  explicit Stream(int fd) : fd_(std::make_shared<detail::Fd>(fd)) {}
  tl::expected<std::size_t, IoError> read_some(void* buf, std::size_t len) override {
    return fd_->read(buf, len);
  }
  tl::expected<void, IoError> write_all(const void* buf, std::size_t len) override {
    return detail::write_fd(fd_->get(), buf, len);
  }
  tl::expected<void, IoError> flush() override { return {}; }
  tl::expected<void, IoError> write_all2(const void* a, std::size_t alen, const void* b,
                                         std::size_t blen) override {
    return detail::write_fd2(fd_->get(), a, alen, b, blen);
  }

  // The two halves; the descriptor closes when both are gone. The stream itself is consumed.
  std::pair<ReadHalf, WriteHalf> split() && { return {ReadHalf(fd_), WriteHalf(fd_)}; }

  int native_handle() const { return fd_->get(); }

  // Shuts both directions of the connection down (the descriptor stays open): a read blocked on this
  // stream, or on a half split from it, returns end of stream, and the peer sees the stream end too.
  void shutdown();

 private:
  std::shared_ptr<detail::Fd> fd_;
};

// Creates `dir` (mode 0700) when missing; refuses it when it is not a directory or another user owns it
// (PermissionDenied), and narrows a looser mode of our own directory to 0700.
[[nodiscard]] tl::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir);

// The private runtime directory, created and checked as ensure_private_dir does.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> runtime_dir();

// DIR/NAME for a name without path separators (InvalidInput otherwise, or when the path is too long
// for a socket address). Prepares the directory.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> socket_path(std::string_view name);

class Listener {
 public:
  // Listens on the name's socket in the runtime directory.
  // Errors: AddrInUse when a live listener holds the name; the directory's or the OS's error otherwise.
  [[nodiscard]] static tl::expected<Listener, IoError> listen(std::string_view name);
  // The same on an explicit socket path (its directory must exist; it is not checked).
  [[nodiscard]] static tl::expected<Listener, IoError> listen_path(const std::filesystem::path& path);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket and removes its file when the file is still ours.
  ~Listener();

  // Blocks until a peer of our own uid connects. Peers of another uid are closed unread and skipped.
  [[nodiscard]] tl::expected<Stream, IoError> accept();

  // Wakes a thread blocked in accept (it fails with InvalidInput) and makes later accepts fail at once.
  // The socket and its file stay until the Listener is destroyed; peers that connect meanwhile are refused
  // or left unanswered. May be called from any thread while another accepts.
  void shutdown();

  const std::filesystem::path& path() const { return path_; }
  // The listening descriptor, for a thread that polls it beside others before it accepts.
  int native_handle() const { return fd_; }

 private:
  Listener(int fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Connects to the name's socket; fails at once (NotFound or ConnectionRefused) when nobody listens.
[[nodiscard]] tl::expected<Stream, IoError> connect(std::string_view name);
[[nodiscard]] tl::expected<Stream, IoError> connect_path(const std::filesystem::path& path);

}  // namespace kiv::localsock
