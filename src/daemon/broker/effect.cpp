#include "daemon/broker/effect.hpp"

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

bool is_durable(EffectKind kind) {
  return kind != EffectKind::Pty;
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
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

namespace {

struct Loaded {
  EffectJournal::Replayed sets;
  std::uint64_t whole = 0;  // bytes up to and with the last line feed
  bool torn = false;        // bytes follow the last line feed
  // The pending op whose DONE line the fragment after the last line feed is the start of, when it is the
  // only such op: that line was being written, so the effect had happened.
  std::optional<EffectKey> completed;
};

std::string done_line(EffectKey key) {
  return fmt::format("DONE {} {}", key.scope, key.op_id);
}

tl::expected<Loaded, IoError> load(const std::filesystem::path& path) {
  Loaded r;
  auto read = atomic::read_file(path);
  if (!read) {
    if (read.error().kind == IoErrorKind::NotFound) return r;
    IoError e = read.error();
    e.message = fmt::format("{}: {}", path.string(), e.message);
    return tl::unexpected(std::move(e));
  }
  // A fragment after the last line feed is what a cut-short append left: not a record.
  const std::size_t last_nl = read->rfind('\n');
  const std::size_t whole = last_nl == std::string::npos ? 0 : last_nl + 1;
  r.whole = whole;
  r.torn = whole < read->size();
  const std::string_view text = std::string_view(*read).substr(0, whole);
  if (!utf8::valid(text)) {
    return tl::unexpected(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto tok = unicode::split_white_space(line);
    if (tok.empty()) continue;
    auto at = [&](std::size_t i) -> std::optional<std::string_view> {
      if (i < tok.size()) return tok[i];
      return std::nullopt;
    };
    if (tok[0] == "PENDING") {
      auto key = parse_effect_key(at(1), at(2));
      if (key && !r.sets.done.count(*key)) r.sets.pending.insert(*key);
    } else if (tok[0] == "DONE") {
      auto key = parse_effect_key(at(1), at(2));
      if (key) {
        r.sets.pending.erase(*key);
        r.sets.done.insert(*key);
      }
    }
  }
  if (r.torn) {
    // Only a DONE line can be cut short after the PENDING line of its op, and only that op's.
    const std::string_view fragment = std::string_view(*read).substr(whole);
    std::size_t matches = 0;
    for (const EffectKey& key : r.sets.pending) {
      if (done_line(key).starts_with(fragment) && ++matches == 1) r.completed = key;
    }
    if (matches != 1) r.completed.reset();
    if (r.completed) {
      r.sets.pending.erase(*r.completed);
      r.sets.done.insert(*r.completed);
    }
  }
  return r;
}

}  // namespace

tl::expected<EffectJournal::Replayed, IoError> EffectJournal::replay(const std::filesystem::path& path) {
  KIV_TRY(auto r, load(path));
  return std::move(r.sets);
}

tl::expected<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const std::filesystem::path& path) {
  return open(path, [](int fd) { return ::fdatasync(fd); });
}

tl::expected<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const std::filesystem::path& path,
                                                                          SyncFn sync) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return tl::unexpected(IoError::at_path(parent, ec.value()));
  }
  KIV_TRY(auto loaded, load(path));
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(IoError::at_path(path, errno));
  if (loaded.torn) {
    // Cut the fragment off before anything is appended to it.
    if (::ftruncate(fd, static_cast<off_t>(loaded.whole)) != 0 || sync(fd) != 0) {
      IoError e = IoError::at_path(path, errno);
      ::close(fd);
      return tl::unexpected(std::move(e));
    }
  }
  if (!existed) {
    // The new file's directory entry must survive a crash as its lines do.
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  auto journal =
      std::make_shared<EffectJournal>(path, std::move(loaded.sets), fd, loaded.whole, std::move(sync));
  if (loaded.completed) {
    // The fragment is gone: write its whole line, so the next open replays the op as done too.
    KIV_TRY(journal->append_line(done_line(*loaded.completed)));
  }
  return journal;
}

EffectJournal::EffectJournal(std::filesystem::path path, Replayed sets, int fd, std::uint64_t size,
                             SyncFn sync)
    : path_(std::move(path)),
      done_(std::move(sets.done)),
      pending_(std::move(sets.pending)),
      fd_(fd),
      size_(size),
      sync_(std::move(sync)) {}

EffectJournal::~EffectJournal() {
  if (fd_ >= 0) ::close(fd_);
}

bool EffectJournal::is_done(EffectKey key) const {
  MutexLock lock(mu_);
  return done_.count(key) != 0;
}

bool EffectJournal::is_pending(EffectKey key) const {
  MutexLock lock(mu_);
  return pending_.count(key) != 0;
}

tl::expected<void, IoError> EffectJournal::append_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  {
    MutexLock lock(file_mu_);
    if (torn_) {
      // A failed write may have left part of its line: cut it off, or append nothing.
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
        return tl::unexpected(IoError::at_path(path_, errno));
      torn_ = false;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        torn_ = left < line.size();
        if (torn_ && ::ftruncate(fd_, static_cast<off_t>(size_)) == 0) torn_ = false;
        return tl::unexpected(IoError::at_path(path_, err));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    size_ += line.size();
  }
  // fdatasync covers every byte written before it began, our line included, whichever thread wrote
  // the others; so concurrent calls each flush without holding a lock.
  while (sync_(fd_) != 0) {
    if (errno != EINTR) return tl::unexpected(IoError::at_path(path_, errno));
  }
  return {};
}

void EffectJournal::settle(EffectKey key) {
  {
    MutexLock lock(mu_);
    running_.erase(key);
  }
  settled_.notify_all();
}

tl::expected<EffectOutcome, IoError> EffectJournal::run_once(std::uint64_t scope, std::uint64_t op_id,
                                                             EffectKind kind, const Action& action) {
  const EffectKey key{scope, op_id};
  {
    MutexLock lock(mu_);
    while (running_.count(key) != 0) settled_.wait(mu_);
    if (done_.count(key)) return EffectOutcome::AlreadyApplied;
    // Claimed: a call with the same key waits until this one has settled.
    running_.insert(key);
  }
  if (is_durable(kind)) {
    auto w = append_line(fmt::format("PENDING {} {} {}", scope, op_id, name(kind)));
    if (!w) {
      settle(key);
      return tl::unexpected(w.error());
    }
  }
  {
    MutexLock lock(mu_);
    pending_.insert(key);
  }

  tl::expected<void, IoError> result;
  try {
    result = action();
  } catch (const std::exception& e) {
    result = tl::unexpected(IoError::other(e.what()));
  } catch (...) {
    result = tl::unexpected(IoError::other("effect action failed"));
  }
  if (result && is_durable(kind)) {
    // DONE is on disk before the key counts as done and before the caller replies.
    auto w = append_line(fmt::format("DONE {} {}", scope, op_id));
    if (!w) result = tl::unexpected(w.error());
  }
  {
    MutexLock lock(mu_);
    if (result) {
      pending_.erase(key);
      done_.insert(key);
    }
    running_.erase(key);
  }
  settled_.notify_all();
  KIV_TRY(std::move(result));
  return EffectOutcome::Applied;
}

}  // namespace kiv::effect
