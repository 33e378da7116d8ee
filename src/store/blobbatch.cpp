#include "store/blobbatch.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/gitrun.hpp"

namespace kiv::blobbatch {

namespace {

using Clock = std::chrono::steady_clock;

// What git writes to standard error is kept up to this size; the rest is dropped.
constexpr std::size_t STDERR_KEPT = 64 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// Reads what the pipe holds into `into` (up to `keep` bytes in all; the rest is read and dropped);
// closes it at end of file or on an error.
void drain(process::Fd& fd, std::string& into, std::size_t keep) {
  char sink[4096];
  for (;;) {
    ssize_t n;
    if (into.size() < keep) {
      const std::size_t old = into.size();
      into.resize(old + std::min(READ_CHUNK, keep - old));
      n = ::read(fd.get(), into.data() + old, into.size() - old);
      into.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd.get(), sink, sizeof sink);
    }
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

}  // namespace

std::optional<std::string> blob_id(std::string_view bytes, std::size_t hex_digits) {
  gnutls_digest_algorithm_t algo;
  if (hex_digits == 40) {
    algo = GNUTLS_DIG_SHA1;
  } else if (hex_digits == 64) {
    algo = GNUTLS_DIG_SHA256;
  } else {
    return std::nullopt;
  }
  // git hashes "blob SIZE\0" followed by the bytes.
  const std::string head = "blob " + std::to_string(bytes.size()) + '\0';
  gnutls_hash_hd_t hd;
  if (gnutls_hash_init(&hd, algo) != 0) return std::nullopt;
  std::array<unsigned char, 32> digest{};
  const bool ok =
      gnutls_hash(hd, head.data(), head.size()) == 0 && gnutls_hash(hd, bytes.data(), bytes.size()) == 0;
  gnutls_hash_deinit(hd, digest.data());
  if (!ok) return std::nullopt;
  std::string out;
  out.reserve(hex_digits);
  for (std::size_t i = 0; i < hex_digits / 2; ++i) {
    out += HEX_DIGITS[digest[i] >> 4];
    out += HEX_DIGITS[digest[i] & 0xf];
  }
  return out;
}

tl::expected<BlobBatch, IoError> BlobBatch::read(const std::filesystem::path& repo,
                                                 const std::vector<std::string>& oids) {
  if (oids.empty()) return BlobBatch();
  KIV_TRY(auto cat, CatFile::start(repo));
  auto batch = cat.ask(oids);
  if (!batch) return batch;
  KIV_TRY(cat.finish());
  return batch;
}

int BlobBatch::take_answer(std::size_t& pos) {
  const std::string_view raw = raw_;
  // "OID TYPE SIZE\n" then SIZE bytes and "\n"; or "NAME missing\n" (also "ambiguous").
  const auto nl = raw.find('\n', pos);
  if (nl == std::string_view::npos) return 0;
  const std::string_view line = raw.substr(pos, nl - pos);
  const auto s1 = line.find(' ');
  const auto s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    items_.push_back({});
    pos = nl + 1;
    return 1;
  }
  const std::string_view type = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view size_text = line.substr(s2 + 1);
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || end != size_text.data() + size_text.size()) return -1;
  const std::size_t body = nl + 1;
  if (raw.size() - body < size + 1) return 0;
  if (raw[body + size] != '\n') return -1;
  items_.push_back({type == "blob", std::string(type), body, size, pos, s1});
  pos = body + size + 1;
  return 1;
}

std::optional<std::string_view> BlobBatch::blob(std::size_t i) const {
  if (i >= items_.size() || !items_[i].present) return std::nullopt;
  return std::string_view(raw_).substr(items_[i].offset, items_[i].length);
}

std::optional<std::string_view> BlobBatch::object(std::size_t i, std::string_view type) const {
  if (i >= items_.size() || items_[i].type.empty() || items_[i].type != type) return std::nullopt;
  return std::string_view(raw_).substr(items_[i].offset, items_[i].length);
}

std::string_view BlobBatch::oid(std::size_t i) const {
  if (i >= items_.size()) return {};
  return std::string_view(raw_).substr(items_[i].oid_offset, items_[i].oid_length);
}

// ---- CatFile ----

tl::expected<CatFile, IoError> CatFile::start(const std::filesystem::path& repo,
                                              std::chrono::nanoseconds timeout) {
  CatFile cat;
  cat.timeout_ = timeout;
  cat.args_ = {"-C", repo.native(), "cat-file", "--batch"};
  process::Command cmd = gitrun::command(cat.args_, std::nullopt);
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::Pipe;
  KIV_TRY(auto child, process::Child::spawn(cmd));
  cat.in_ = child.take_stdin();
  cat.out_ = child.take_stdout();
  cat.err_ = child.take_stderr();
  cat.child_.emplace(std::move(child));
  for (process::Fd* fd : {&cat.in_, &cat.out_, &cat.err_}) {
    if (!set_nonblocking(fd->get())) return tl::unexpected(IoError::last());
  }
  return cat;
}

CatFile::~CatFile() {
  if (!child_ || child_->pid() <= 0 || done_) return;
  in_.reset();
  out_.reset();
  err_.reset();
  // Its exit is collected by the reaper once the handle goes.
  (void)child_->kill();
}

IoError CatFile::timed_out() {
  broken_ = true;
  (void)child_->kill();
  (void)child_->wait();
  done_ = true;
  return IoError(IoErrorKind::TimedOut, gitrun::timeout_text(args_, timeout_));
}

tl::expected<void, IoError> CatFile::pump(const std::string& input, std::size_t& written, std::string& out) {
  // The clock starts with the first request: a run started ahead of its work has not been slow yet.
  if (!deadline_) deadline_ = Clock::now() + timeout_;
  if (Clock::now() >= *deadline_) return tl::unexpected(timed_out());
  pollfd fds[3];
  nfds_t n = 0;
  int at_in = -1, at_out = -1, at_err = -1;
  if (in_ && written < input.size()) at_in = static_cast<int>(n), fds[n++] = {in_.get(), POLLOUT, 0};
  if (out_) at_out = static_cast<int>(n), fds[n++] = {out_.get(), POLLIN, 0};
  if (err_) at_err = static_cast<int>(n), fds[n++] = {err_.get(), POLLIN, 0};
  const int ready = ::poll(fds, n, ms_until(*deadline_));
  if (ready < 0 && errno != EINTR) return tl::unexpected(IoError::last());
  if (ready <= 0) return {};
  if (at_in >= 0 && fds[at_in].revents) {
    while (written < input.size()) {
      const ssize_t w = ::write(in_.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      // The run stopped reading: its output (or its exit) tells why.
      in_.reset();
      break;
    }
  }
  if (at_out >= 0 && fds[at_out].revents) drain(out_, out, SIZE_MAX);
  if (at_err >= 0 && fds[at_err].revents) drain(err_, stderr_, STDERR_KEPT);
  return {};
}

tl::expected<process::ExitStatus, IoError> CatFile::reap() {
  if (!deadline_) deadline_ = Clock::now() + timeout_;
  in_.reset();
  std::string rest;
  std::size_t none = 0;
  while (out_ || err_) {
    rest.clear();
    KIV_TRY(pump(std::string(), none, rest));
  }
  // Both streams are at their end: the run is exiting. A pidfd says when it has.
  const process::Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0)));
  for (;;) {
    KIV_TRY(const bool exited, child_->has_exited());
    if (exited) break;
    if (Clock::now() >= *deadline_) return tl::unexpected(timed_out());
    pollfd fd{exit_fd.get(), POLLIN, 0};
    (void)::poll(exit_fd ? &fd : nullptr, exit_fd ? 1 : 0, exit_fd ? ms_until(*deadline_) : 1);
  }
  done_ = true;
  return child_->wait();
}

IoError CatFile::failure(const process::ExitStatus& status) {
  gitrun::GitOutput out;
  if (utf8::valid(stderr_)) out.stderr = stderr_;
  out.code = status.code;
  return IoError(IoErrorKind::Other, gitrun::failure_text(args_, out));
}

tl::expected<BlobBatch, IoError> CatFile::ask(const std::vector<std::string>& names) {
  BlobBatch batch;
  if (names.empty()) return batch;
  if (broken_ || done_) return tl::unexpected(IoError::other("cat-file run has ended"));
  std::string input;
  for (const auto& name : names) {
    input += name;
    input += '\n';
  }
  batch.items_.reserve(names.size());
  std::size_t written = 0, pos = 0;
  for (;;) {
    while (batch.items_.size() < names.size()) {
      const int taken = batch.take_answer(pos);
      if (taken == 0) break;
      if (taken < 0) {
        broken_ = true;
        return tl::unexpected(
            IoError(IoErrorKind::InvalidData,
                    "unexpected cat-file output for " + quote::debug_str(names[batch.items_.size()])));
      }
    }
    if (batch.items_.size() == names.size()) return batch;
    if (!out_) {
      // The run ended before it answered: its exit tells whether it failed.
      broken_ = true;
      KIV_TRY(const auto status, reap());
      if (!status.success()) return tl::unexpected(failure(status));
      return tl::unexpected(
          IoError(IoErrorKind::InvalidData,
                  "unexpected cat-file output for " + quote::debug_str(names[batch.items_.size()])));
    }
    KIV_TRY(pump(input, written, batch.raw_));
  }
}

tl::expected<void, IoError> CatFile::finish() {
  if (done_) return {};
  KIV_TRY(const auto status, reap());
  if (!status.success()) return tl::unexpected(failure(status));
  return {};
}

// ---- list_tree ----

namespace {

struct RawEntry {
  std::uint32_t mode = 0;  // canonical
  std::string name;
  std::string oid;
  std::size_t subtree = SIZE_MAX;  // index among the trees read, for a directory
};

constexpr std::uint32_t TYPE_MASK = 0170000, DIR_MODE = 0040000, FILE_MODE = 0100000, LINK_MODE = 0120000,
                        GITLINK_MODE = 0160000;

// The mode as git reads trees: a file keeps only whether it is executable, anything unknown is a
// submodule link.
std::uint32_t canonical_mode(std::uint32_t mode) {
  switch (mode & TYPE_MASK) {
    case FILE_MODE:
      return FILE_MODE | ((mode & 0100) ? 0755 : 0644);
    case LINK_MODE:
      return LINK_MODE;
    case DIR_MODE:
      return DIR_MODE;
    default:
      return GITLINK_MODE;
  }
}

// "MODE NAME\0" and the raw id, repeated; absent when the bytes are not that.
std::optional<std::vector<RawEntry>> parse_tree(std::string_view bytes, std::size_t hex_digits) {
  const std::size_t id_bytes = hex_digits / 2;
  std::vector<RawEntry> entries;
  while (!bytes.empty()) {
    const auto space = bytes.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 7) return std::nullopt;
    std::uint32_t mode = 0;
    for (char c : bytes.substr(0, space)) {
      if (c < '0' || c > '7') return std::nullopt;
      mode = (mode << 3) | static_cast<std::uint32_t>(c - '0');
    }
    const auto nul = bytes.find('\0', space + 1);
    if (nul == std::string_view::npos || nul == space + 1 || bytes.size() - nul - 1 < id_bytes)
      return std::nullopt;
    RawEntry e;
    e.mode = canonical_mode(mode);
    e.name = std::string(bytes.substr(space + 1, nul - space - 1));
    e.oid.reserve(hex_digits);
    for (std::size_t i = 0; i < id_bytes; ++i) {
      const auto b = static_cast<unsigned char>(bytes[nul + 1 + i]);
      e.oid += HEX_DIGITS[b >> 4];
      e.oid += HEX_DIGITS[b & 0xf];
    }
    entries.push_back(std::move(e));
    bytes.remove_prefix(nul + 1 + id_bytes);
  }
  return entries;
}

}  // namespace

tl::expected<std::optional<std::vector<branchstore::TreeEntry>>, IoError> list_tree(CatFile& cat,
                                                                                    std::string_view tree,
                                                                                    std::size_t hex_digits,
                                                                                    std::size_t max_entries) {
  using Listing = std::optional<std::vector<branchstore::TreeEntry>>;
  if (hex_digits != 40 && hex_digits != 64) return Listing();
  std::vector<std::vector<RawEntry>> trees;
  auto root = parse_tree(tree, hex_digits);
  if (!root) return Listing();
  trees.push_back(std::move(*root));
  // One round per level; a subtree met twice is read once.
  std::map<std::string, std::size_t, std::less<>> read_as;
  std::vector<std::size_t> level{0};
  for (std::size_t depth = 0; !level.empty(); ++depth) {
    // A round trip a level: deeper trees are left to git's own listing.
    if (depth == MAX_TREE_DEPTH) return Listing();
    std::vector<std::string> ask;
    std::vector<RawEntry*> waiting;
    for (std::size_t t : level) {
      for (auto& e : trees[t]) {
        if (e.mode != DIR_MODE) continue;
        waiting.push_back(&e);
        if (read_as.emplace(e.oid, SIZE_MAX).second) ask.push_back(e.oid);
      }
    }
    level.clear();
    KIV_TRY(const auto batch, cat.ask(ask));
    for (std::size_t i = 0; i < ask.size(); ++i) {
      auto bytes = batch.object(i, "tree");
      if (!bytes) return Listing();
      auto sub = parse_tree(*bytes, hex_digits);
      if (!sub) return Listing();
      // `waiting` points into trees' vectors, which do not move: only the outer vector grows.
      trees.push_back(std::move(*sub));
      read_as[ask[i]] = trees.size() - 1;
      level.push_back(trees.size() - 1);
    }
    for (RawEntry* e : waiting) e->subtree = read_as.at(e->oid);
  }

  // Each distinct tree was read once, but the listing holds a subtree once per name it has: count first.
  // No tree can hold itself (ids are hashes of the contents), so the counting ends; it stops at the bound.
  std::vector<std::size_t> size_of(trees.size(), SIZE_MAX);  // entries under each tree; SIZE_MAX: unknown
  const std::function<std::size_t(std::size_t)> count = [&](std::size_t t) -> std::size_t {
    if (size_of[t] != SIZE_MAX) return size_of[t];
    std::size_t n = 0;
    for (const auto& e : trees[t]) {
      n += 1;
      if (e.mode == DIR_MODE) n += count(e.subtree);
      if (n > max_entries) break;
    }
    return size_of[t] = std::min(n, max_entries + 1);
  };
  if (count(0) > max_entries) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("tree lists more than {} entries", max_entries)));
  }

  // Depth first, each tree in its own order, as ls-tree recurses.
  std::vector<branchstore::TreeEntry> out;
  struct Frame {
    std::size_t tree, next, prefix;
  };
  std::vector<Frame> stack{{0, 0, 0}};
  std::string path;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == trees[top.tree].size()) {
      stack.pop_back();
      continue;
    }
    const RawEntry& e = trees[top.tree][top.next++];
    path.resize(top.prefix);
    path += e.name;
    if (e.mode == DIR_MODE) {
      path += '/';
      stack.push_back({e.subtree, 0, path.size()});
      continue;
    }
    out.push_back({fmt::format("{:06o}", e.mode), e.mode == GITLINK_MODE ? "commit" : "blob", e.oid,
                   utf8::lossy(path)});
  }
  return Listing(std::move(out));
}

}  // namespace kiv::blobbatch
