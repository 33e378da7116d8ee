// Whole-file replacement: a reader finds the old content or the new one, never a mixture.
//
// The data goes to a temporary file of its own beside the target ("<name>.<pid>-<n>.tmp", unique per write
// so concurrent writers never share one, created exclusively so that nothing in its place, a planted link
// least of all, is ever written through), is flushed to disk, and is renamed over the target. A rename
// refused with access denied or a sharing violation (EACCES, EPERM, EBUSY, ETXTBSY) is retried with short
// pauses. A failed write removes its temporary file; the temporaries of the target left by writers that
// were killed mid-write (their process no longer runs) are removed by the next write.
//
// Thread-safety: no shared state; any thread may call these at any time. The pauses block the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/json.hpp"

namespace kiv::atomic {

// Default: the usual creation mode (0666 less the umask). Secret: 0600, set before any byte is written.
enum class FileMode { Default, Secret };

// Test seams for the rename loop; an empty member means the real rename(2) or sleep.
struct RenameHooks {
  std::function<tl::expected<void, IoError>(const std::filesystem::path& from,
                                            const std::filesystem::path& to)>
      rename;
  std::function<void(std::chrono::milliseconds)> pause;
};

inline constexpr std::uint32_t WRITE_ATTEMPTS = 10;

// True for the errors a rename is retried on: OS codes EACCES/EPERM (access denied) and EBUSY/ETXTBSY
// (sharing violation); without an OS code, the permission-denied kind.
bool is_retryable(const IoError& e);

// Renames `from` over `to`, up to `max_attempts` tries, pausing min(2 x n, 50) ms after the n-th
// retryable failure. Errors: the last rename's error (a non-retryable one at once).
[[nodiscard]] tl::expected<void, IoError> rename_with_retry(const std::filesystem::path& from,
                                                            const std::filesystem::path& to,
                                                            std::uint32_t max_attempts,
                                                            const RenameHooks& hooks = {});

// Replaces `target` with exactly `data`. The target's directory must exist. Errors: the write's error
// (target untouched, temporary removed) or the rename's error after the retries (temporary removed).
// First removes the target's temporaries whose writer process is gone (never this process's own, nor
// those of a process that still runs).
[[nodiscard]] tl::expected<void, IoError> write_atomic(const std::filesystem::path& target,
                                                       std::string_view data,
                                                       FileMode mode = FileMode::Default,
                                                       const RenameHooks& hooks = {});

// Creates `dir` and every missing ancestor, each new directory with mode 0700 (already existing ones are
// left as they are). Errors: the first mkdir failure; "Not a directory" when a file is in the way.
[[nodiscard]] tl::expected<void, IoError> create_dir_all(const std::filesystem::path& dir);

// ---- Loading record files ----
// Loading a record never fails, but a record must not be destroyed by the next save:
//  - a missing file loads silently as empty;
//  - text that was read but is not UTF-8 or does not decode is damage: the file is first renamed aside as
//    "<name>.corrupt-<unix seconds>" with one diagnostic line;
//  - a file that exists but could not be read (EMFILE, ENOMEM, EIO, EACCES, ...) may be healthy: it stays
//    where it is, one diagnostic line is written, and the store that loaded it as empty refuses to save
//    over it (see ReadGuard).

// The whole file's bytes. Errors: the open's or the read's error.
[[nodiscard]] tl::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// What reading a record file gave.
struct RecordText {
  std::optional<std::string> text;    // the whole file as UTF-8 text; none when absent, unread or set aside
  std::optional<IoError> read_error;  // the file exists but could not be read; it was left in place
};

// Reads a record file by the rules above (a non-UTF-8 file is set aside; a read failure is reported).
RecordText read_record_text(const std::filesystem::path& path);

// Renames `path` to "<name>.corrupt-<unix seconds>" (never over an earlier one) and writes one diagnostic
// line naming the reason. A failed rename is reported in that line and otherwise ignored.
void set_aside(const std::filesystem::path& path, std::string_view reason);

// Part of a record store loaded from a file: remembers that the file exists but could not be read, so that
// saving the store (loaded as empty) over that file is refused. Copies of the store carry it; it takes no
// part in comparing stores.
class ReadGuard {
 public:
  void set(std::filesystem::path path, IoError error);
  // The error refusing a save to `path` when `path` is the file that could not be read: the read failure's
  // kind and code, its text naming the file and the failure.
  [[nodiscard]] std::optional<IoError> check_save(const std::filesystem::path& path) const;

  bool operator==(const ReadGuard&) const { return true; }

 private:
  std::optional<std::filesystem::path> unread_;
  IoError error_;
};

// Loads a JSON record of type T (a json::Schema record with a `ReadGuard read_guard` member): empty T when
// the file is missing, when it cannot be read (noted in the guard), or, after setting the file aside, when
// its text is damaged.
template <class T>
T load_json_record(const std::filesystem::path& path) {
  RecordText read = read_record_text(path);
  if (!read.text) {
    T out{};
    if (read.read_error) out.read_guard.set(path, std::move(*read.read_error));
    return out;
  }
  auto rec = json::decode_text<T>(*read.text);
  if (!rec) {
    set_aside(path, rec.error().message);
    return T{};
  }
  return std::move(*rec);
}

// Saves a JSON record as indented text: creates the parent directory (0700), then write_atomic. Errors: the
// directory creation's, the JSON writer's (kind Other) or write_atomic's.
[[nodiscard]] tl::expected<void, IoError> save_json_value(const std::filesystem::path& path,
                                                          const tl::expected<json::Value, json::Error>& value,
                                                          FileMode mode);

// save_json_value of the record, refused (nothing written) when the record was loaded from `path` and that
// file could not be read.
template <class T>
[[nodiscard]] tl::expected<void, IoError> save_json_record(const std::filesystem::path& path, const T& record,
                                                           FileMode mode = FileMode::Default) {
  if (auto refused = record.read_guard.check_save(path)) return tl::unexpected(std::move(*refused));
  return save_json_value(path, json::encode(record), mode);
}

// Writes all of `data` to `fd`, retrying short writes and EINTR.
[[nodiscard]] std::optional<IoError> write_all(int fd, std::string_view data);

}  // namespace kiv::atomic
