// IoError: an I/O failure with a kind and a display text, shared by every module that touches files,
// sockets or processes; and KIV_TRY (KIV_CO_TRY in a coroutine), which passes the error of a failed
// tl::expected up to the caller.
//
// Thread-safety: plain values and a macro.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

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
  // A file-system failure that names its path: "WHAT PATH: TEXT (os error N)", e.g.
  // "create /s/agents: Not a directory (os error 20)", or "PATH: TEXT (os error N)" without `what`;
  // kind and code from `err`.
  static IoError at_path(std::string_view what, const std::filesystem::path& path, int err);
  static IoError at_path(const std::filesystem::path& path, int err);

  const std::string& to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

IoErrorKind kind_of_errno(int err);
std::string_view kind_name(IoErrorKind kind);

// Makes `dir` and its missing parents. Error: IoError::at_path("create", dir, ...).
[[nodiscard]] tl::expected<void, IoError> create_dirs(const std::filesystem::path& dir);

}  // namespace kiv

// KIV_TRY passes the error of a failed tl::expected up: the calling function returns
// tl::unexpected(error) (its own error type must be constructible from that error). Two forms, each a
// statement of its own:
//
//   KIV_TRY(expr);              // any value is dropped; fits tl::expected<void, E> too
//   KIV_TRY(auto v, expr);      // the value moves into the declaration (`auto v`, `const auto v`) or,
//                               // given an existing lvalue (`report.commit`), is assigned to it
//
// An expression with a comma outside brackets (a template's argument list) goes in parentheses. The
// second form declares a hidden variable named after the line, so it must stand in a block (never as
// the bare body of an if) and at most once a line. Plain declarations rather than GNU statement
// expressions: both compilers take them under -Wpedantic, and the value is moved, never copied.
//
// KIV_CO_TRY is the same for a coroutine whose result is a tl::expected (it returns with co_return); the
// expression may be a co_await: `KIV_CO_TRY(auto frame, co_await read_frame(stream));`.
#define KIV_TRY(...) KIV_TRY_PICK_(__VA_ARGS__, KIV_TRY_BIND_, KIV_TRY_CHECK_, unused)(return, __VA_ARGS__)
#define KIV_CO_TRY(...) \
  KIV_TRY_PICK_(__VA_ARGS__, KIV_TRY_BIND_, KIV_TRY_CHECK_, unused)(co_return, __VA_ARGS__)
#define KIV_TRY_PICK_(one, two, form, ...) form
#define KIV_TRY_CHECK_(ret, expr)                                                   \
  do {                                                                              \
    auto kiv_try_result_ = (expr);                                                  \
    if (!kiv_try_result_) ret ::tl::unexpected(std::move(kiv_try_result_).error()); \
  } while (0)
#define KIV_TRY_BIND_(ret, decl, expr) \
  KIV_TRY_BIND_AT_(ret, KIV_TRY_CAT_(kiv_try_result_, __LINE__), decl, expr)
#define KIV_TRY_BIND_AT_(ret, tmp, decl, expr)            \
  auto tmp = (expr);                                      \
  if (!tmp) ret ::tl::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define KIV_TRY_CAT_(a, b) KIV_TRY_CAT2_(a, b)
#define KIV_TRY_CAT2_(a, b) a##b
