// IoError: an I/O failure with a kind and a display text, shared by every module that touches files,
// sockets or processes.
//
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  WouldBlock,
  Interrupted,
  WriteZero,
  Unsupported,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // errno when the error came from the OS, else 0

  IoError() = default;
  IoError(IoErrorKind k, std::string msg, int code = 0) : kind(k), message(std::move(msg)), os_code(code) {}

  // The OS text with its code, e.g. "No such file or directory (os error 2)".
  static IoError from_errno(int err);
  // Same, with the last errno.
  static IoError last();
  static IoError other(std::string msg) { return IoError(IoErrorKind::Other, std::move(msg)); }

  const std::string& to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

IoErrorKind kind_of_errno(int err);
std::string_view kind_name(IoErrorKind kind);

}  // namespace kiv
