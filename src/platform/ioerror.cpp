/*
 * Turns errno values into errors that carry a kind to branch on and a text to show. Each error
 * built here goes through from_errno; the path forms then rewrite only the message, so kind and
 * code still match the errno.
 */
#include "platform/ioerror.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace kiv {

// Unlisted codes become Other: ENOTDIR (20) keeps its number only in os_code and the text.
// InvalidData, UnexpectedEof and WriteZero have no errno here and never come from this function.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    // On Linux EWOULDBLOCK is the same number, so this label covers both.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::Other:
      return "Other";
  }
  // Reached only by a value outside the enumerators; without a default above, compilers can warn
  // when a new kind lacks a case.
  return "Other";
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // The text may be a static string with `buf` left unwritten, so only the returned pointer is
  // read.
  const char* text = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  return IoError(kind_of_errno(err), fmt::format("{} (os error {})", text, err), err);
}

// Call it straight after the failure, since any library call in between may change errno.
IoError IoError::last() {
  return from_errno(errno);
}

IoError IoError::at_path(std::string_view what, const std::filesystem::path& path, int err) {
  IoError e = from_errno(err);
  e.message = fmt::format("{} {}: {}", what, path.string(), e.message);
  return e;
}

IoError IoError::at_path(const std::filesystem::path& path, int err) {
  IoError e = from_errno(err);
  e.message = fmt::format("{}: {}", path.string(), e.message);
  return e;
}

tl::expected<void, IoError> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // With `ec` given, OS failures are reported there, not thrown; a directory that already exists
  // is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(IoError::at_path("create", dir, ec.value()));
  return {};
}

}  // namespace kiv
