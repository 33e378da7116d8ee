/*
 * Remembers which effects, keyed by a scope and an operation number, were begun and which
 * finished, so that run_once skips one already done even after a restart. open replays the file
 * into the done and pending sets; for a durable kind, run_once writes a PENDING line before the
 * action and a DONE line after it, each synced before it goes on. mu_ guards the sets and the
 * writes but is let go while an action runs; running_ and settled_ make calls for the same key
 * take turns. Pty effects write no line, so a restart forgets them.
 */
#include "daemon/effect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"

namespace kiv::effect {

std::string_view name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  return "pty";
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

namespace {

// Takes plain decimal digits alone: an empty text, a sign, a space or a value above UINT64_MAX
// gives none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product would wrap. With v = 1844674407370955161, a digit 5
    // passes and gives UINT64_MAX exactly; a digit 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

IoError io_error_at(const std::filesystem::path& p, int err) {
  IoError e = IoError::from_errno(err);
  e.message = fmt::format("{}: {}", p.string(), e.message);
  return e;
}

}  // namespace

std::optional<EffectKey> parse_effect_key(std::optional<std::string_view> scope,
                                          std::optional<std::string_view> op_id) {
  if (!scope || !op_id) return std::nullopt;
  auto s = parse_u64(*scope);
  auto o = parse_u64(*op_id);
  if (!s || !o) return std::nullopt;
  return EffectKey{*s, *o};
}

// Reads the lines in order; blank lines, unknown first words and lines whose key does not parse
// are skipped. The kind at the end of a PENDING line is not read back.
tl::expected<EffectJournal::Replayed, IoError> EffectJournal::replay(const std::filesystem::path& path) {
  Replayed r;
  auto read = atomic::read_file(path);
  if (!read) {
    // No file yet means nothing was ever recorded: empty sets, not an error.
    if (read.error().kind == IoErrorKind::NotFound) return r;
    IoError e = read.error();
    e.message = fmt::format("{}: {}", path.string(), e.message);
    return tl::unexpected(std::move(e));
  }
  const std::string& text = *read;
  if (!utf8::valid(text)) {
    return tl::unexpected(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto tok = unicode::split_white_space(line);
    if (tok.empty()) continue;
    auto at = [&](std::size_t i) -> std::optional<std::string_view> {
      if (i < tok.size()) return tok[i];
      return std::nullopt;
    };
    if (tok[0] == "PENDING") {
      auto key = parse_effect_key(at(1), at(2));
      // DONE wins in either order: a PENDING after it is ignored here, and one before it is erased
      // below. A key is thus in one set at most, and repeated lines change nothing.
      if (key && !r.done.count(*key)) r.pending.insert(*key);
    } else if (tok[0] == "DONE") {
      auto key = parse_effect_key(at(1), at(2));
      if (key) {
        r.pending.erase(*key);
        r.done.insert(*key);
      }
    }
  }
  return r;
}

tl::expected<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected(io_error_at(parent, ec.value()));
  }
  auto sets = replay(path);
  if (!sets) return tl::unexpected(sets.error());
  // Asked before the open below, since O_CREAT makes the file exist either way.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(io_error_at(path, errno));
  if (!existed) {
    // The new file's directory entry must survive a crash as its lines do.
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return std::make_shared<EffectJournal>(path, std::move(*sets), fd);
}

EffectJournal::EffectJournal(std::filesystem::path path, Replayed sets, int fd)
    : path_(std::move(path)), done_(std::move(sets.done)), pending_(std::move(sets.pending)), fd_(fd) {}

EffectJournal::~EffectJournal() {
  if (fd_ >= 0) ::close(fd_);
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mu_);
  return done_.count(key) != 0;
}

bool EffectJournal::is_pending(EffectKey key) const {
  std::lock_guard lock(mu_);
  return pending_.count(key) != 0;
}

// Returns once the line is on disk. run_once calls it with mu_ held, so lines of two threads
// cannot mix.
tl::expected<void, IoError> EffectJournal::append_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take part of the line; the loop goes on from where it stopped.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(io_error_at(path_, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return tl::unexpected(io_error_at(path_, errno));
  }
  return {};
}

// An action that fails or throws leaves its key pending and not done, so a later call runs it
// again, adding another PENDING line if the kind is durable.
tl::expected<EffectOutcome, IoError> EffectJournal::run_once(std::uint64_t scope, std::uint64_t op_id,
                                                             EffectKind kind, const Action& action) {
  const EffectKey key{scope, op_id};
  std::unique_lock lock(mu_);
  // A second caller of a running key waits here, then finds it done or takes its own turn. An
  // action that calls run_once with its own key would wait for itself forever.
  settled_.wait(lock, [&] { return running_.count(key) == 0; });
  if (done_.count(key)) return EffectOutcome::AlreadyApplied;
  if (is_durable(kind)) {
    auto w = append_line(fmt::format("PENDING {} {} {}", scope, op_id, name(kind)));
    // Without a PENDING line on disk the action does not run, so a crash in the middle leaves a
    // trace for replay.
    if (!w) return tl::unexpected(w.error());
  }
  pending_.insert(key);
  running_.insert(key);
  // Released so that a slow action does not hold up other keys; running_ keeps this one reserved.
  lock.unlock();

  tl::expected<void, IoError> result;
  try {
    result = action();
  } catch (const std::exception& e) {
    result = tl::unexpected(IoError::other(e.what()));
  } catch (...) {
    result = tl::unexpected(IoError::other("effect action failed"));
  }

  lock.lock();
  running_.erase(key);
  // Waiters wake but need mu_, which is held until the return, so they see done_ already updated.
  settled_.notify_all();
  if (!result) return tl::unexpected(result.error());
  if (is_durable(kind)) {
    auto w = append_line(fmt::format("DONE {} {}", scope, op_id));
    // The action has run by now, yet the key stays pending, since its end is not on disk.
    if (!w) return tl::unexpected(w.error());
  }
  pending_.erase(key);
  done_.insert(key);
  return EffectOutcome::Applied;
}

}  // namespace kiv::effect
