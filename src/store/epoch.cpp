#include "store/epoch.hpp"

#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "platform/fatal.hpp"
#include "platform/filelock.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::epoch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t EPOCH_MAX = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void overflow() {
  fatal("epoch counter overflowed u64 \u2014 unreachable in any real lifetime");
}

// The counter's value by the load rule; an absent file is 0. Errors: any other read failure, which says
// nothing about the value.
tl::expected<std::uint64_t, IoError> read_value(const fs::path& path) {
  auto text = atomic::read_file(path);
  if (!text) {
    if (text.error().os_code == ENOENT || text.error().os_code == ENOTDIR) return 0;
    return tl::unexpected(std::move(text.error()));
  }
  if (!utf8::valid(*text)) return 0;
  return EpochCounter::parse(*text);
}

}  // namespace

std::uint64_t EpochCounter::parse(std::string_view text) {
  std::string_view s = unicode::trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (EPOCH_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

EpochCounter EpochCounter::open(fs::path path) {
  std::uint64_t v = read_value(path).value_or(0);
  return EpochCounter(std::move(path), v);
}

EpochCounter EpochCounter::open_default() {
  return open(perch::epoch_path());
}

tl::expected<std::uint64_t, IoError> EpochCounter::next() {
  if (current_ == EPOCH_MAX) overflow();
  const fs::path parent = path_.parent_path();
  if (!parent.empty()) {
    KIV_TRY(atomic::create_dir_all(parent));
  }
  fs::path lock_path = path_;
  lock_path += ".lock";
  KIV_TRY(const auto lock, FileLock::acquire(lock_path));
  // Another counter on this file may have advanced it since we loaded. A file that cannot be read now
  // (a transient failure) must not be overwritten with a value that may lie behind it.
  KIV_TRY(const std::uint64_t stored, read_value(path_));
  std::uint64_t base = std::max(current_, stored);
  if (base == EPOCH_MAX) overflow();
  std::uint64_t value = base + 1;
  KIV_TRY(atomic::write_atomic(path_, std::to_string(value)));
  current_ = value;
  return value;
}

}  // namespace kiv::epoch
