#include "store/atomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/utf8.hpp"

namespace kiv::atomic {

namespace fs = std::filesystem;

bool is_retryable(const IoError& e) {
  if (e.os_code != 0) {
    return e.os_code == EACCES || e.os_code == EPERM || e.os_code == EBUSY || e.os_code == ETXTBSY;
  }
  return e.kind == IoErrorKind::PermissionDenied;
}

tl::expected<void, IoError> rename_with_retry(const fs::path& from, const fs::path& to,
                                              std::uint32_t max_attempts, const RenameHooks& hooks) {
  std::uint32_t n = 0;
  for (;;) {
    tl::expected<void, IoError> r;
    if (hooks.rename) {
      r = hooks.rename(from, to);
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      r = tl::unexpected(IoError::last());
    }
    if (r) return r;
    ++n;
    if (n >= max_attempts || !is_retryable(r.error())) return r;
    std::chrono::milliseconds pause(std::min<std::uint32_t>(2 * n, 50));
    if (hooks.pause) {
      hooks.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

namespace {

std::atomic<std::uint64_t> g_write_counter{0};

// The target's own name, or "epoch" when it has none usable (a root, "." or "..", or not UTF-8).
std::string base_name(const fs::path& target, bool& has_name) {
  std::string name = target.filename().string();
  has_name = !(name.empty() || name == "." || name == ".." || !utf8::valid(name));
  return has_name ? name : std::string("epoch");
}

// The writer's pid in a temporary name of `base` ("<base>.<pid>-<n>.tmp"), or none for any other name.
std::optional<pid_t> writer_pid(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.')
    return std::nullopt;
  name.remove_prefix(base.size() + 1);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  name.remove_suffix(suffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
  long long pid = 0;
  for (char c : name.substr(0, dash)) {
    pid = pid * 10 + (c - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  }
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of `base` in `dir` whose writer was killed before it could rename or remove
// them (they may hold copies of secrets). Only a pid that no longer exists counts: a live writer's file,
// or one of a process we may not signal, stays; so do this process's own. Best effort.
void remove_stale_temporaries(const fs::path& dir, std::string_view base) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    auto pid = writer_pid(e->d_name, base);
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Flushes the directory entry of a completed rename; best effort (some file systems refuse it).
void sync_dir(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

tl::expected<void, IoError> write_atomic(const fs::path& target, std::string_view data, FileMode mode,
                                         const RenameHooks& hooks) {
  bool has_name = false;
  const std::string base = base_name(target, has_name);
  const fs::path dir = has_name ? target.parent_path() : target;
  const mode_t create_mode = mode == FileMode::Secret ? 0600 : 0666;

  remove_stale_temporaries(dir, base);

  // Each write gets its own temporary file: two writers of one target never touch each other's.
  fs::path tmp;
  int fd = -1;
  for (;;) {
    std::uint64_t n = g_write_counter.fetch_add(1, std::memory_order_relaxed);
    tmp = dir / fmt::format("{}.{}-{}.tmp", base, static_cast<long>(::getpid()), n);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd >= 0) break;
    // A leftover of an earlier process with our pid, or a link planted there: never written through.
    if (errno == EEXIST || errno == ELOOP) continue;
    if (errno == EINTR) continue;
    return tl::unexpected(IoError::last());
  }

  auto fail = [&](IoError e) -> tl::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(e));
  };

  // The umask may have narrowed the mode further, never widened it; pin secrets to exactly 0600.
  if (mode == FileMode::Secret && ::fchmod(fd, 0600) != 0) return fail(IoError::last());
  if (auto e = write_all(fd, data)) return fail(std::move(*e));
  // Durable before visible: a crash after the rename must not leave an empty or partial target.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fail(IoError::last());
  }
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0 && errno != EINTR) return fail(IoError::last());

  if (auto r = rename_with_retry(tmp, target, WRITE_ATTEMPTS, hooks); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  sync_dir(has_name ? target : target / base);
  return {};
}

tl::expected<void, IoError> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part.empty() || part == "." || part == "..") continue;
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return tl::unexpected(IoError::from_errno(ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // raced
    return tl::unexpected(IoError::from_errno(err));
  }
  return {};
}

tl::expected<std::string, IoError> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::last());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return tl::unexpected(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

RecordText read_record_text(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    // Only a record that is not there at all is silently empty. Any other failure says nothing about the
    // content: the file stays, and the caller must not replace it.
    if (text.error().os_code == ENOENT || text.error().os_code == ENOTDIR) return {};
    diag::linef("{}: could not read record ({}); left in place, loaded as empty", path.string(),
                text.error().message);
    return RecordText{std::nullopt, std::move(text.error())};
  }
  if (!utf8::valid(*text)) {
    set_aside(path, "stream did not contain valid UTF-8");
    return {};
  }
  return RecordText{std::move(*text), std::nullopt};
}

void ReadGuard::set(fs::path path, IoError error) {
  unread_ = std::move(path);
  error_ = std::move(error);
}

std::optional<IoError> ReadGuard::check_save(const fs::path& path) const {
  if (!unread_) return std::nullopt;
  std::error_code ec;
  const bool same =
      path.lexically_normal() == unread_->lexically_normal() || fs::equivalent(path, *unread_, ec);
  if (!same) return std::nullopt;
  return IoError(
      error_.kind,
      fmt::format("{} could not be read ({}); not replacing it", unread_->string(), error_.message),
      error_.os_code);
}

void set_aside(const fs::path& path, std::string_view reason) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (secs < 0) secs = 0;
  const std::string base = fmt::format("{}.corrupt-{}", path.filename().string(), secs);
  fs::path aside;
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    aside = path.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      diag::linef("{}: unreadable record ({}); set aside as {}", path.string(), reason,
                  aside.filename().string());
      return;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  diag::linef("{}: unreadable record ({}); could not set it aside: {}", path.string(), reason,
              IoError::from_errno(err).message);
}

tl::expected<void, IoError> save_json_value(const fs::path& path,
                                            const tl::expected<json::Value, json::Error>& value,
                                            FileMode mode) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = create_dir_all(parent); !r) return r;
  }
  if (!value) return tl::unexpected(IoError::other(value.error().message));
  auto text = json::dump_indented(*value);
  if (!text) return tl::unexpected(IoError::other(text.error().message));
  return write_atomic(path, *text, mode);
}

std::optional<IoError> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace kiv::atomic
