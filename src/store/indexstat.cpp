#include "store/indexstat.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unicode.hpp"
#include "store/atomic.hpp"

namespace kiv::indexstat {

namespace fs = std::filesystem;

namespace {

// An index larger than this is left unread: hashing the files is then no worse than reading it.
constexpr std::size_t MAX_INDEX_BYTES = std::size_t{64} << 20;
constexpr std::size_t STAT_BYTES = 40;  // ten 32-bit fields before the id
constexpr std::uint16_t FLAG_VALID = 0x8000, FLAG_EXTENDED = 0x4000, FLAG_STAGE = 0x3000, NAME_MASK = 0x0fff;
constexpr std::uint16_t FLAG2_SKIP_WORKTREE = 0x4000, FLAG2_INTENT_TO_ADD = 0x2000;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

// The index file of the worktree's git directory.
std::optional<fs::path> index_path(const fs::path& worktree) {
  const fs::path dot_git = worktree / ".git";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dot_git, ec))) return dot_git / "index";
  auto text = atomic::read_file(dot_git);
  if (!text || text->size() > 4096) return std::nullopt;
  constexpr std::string_view prefix = "gitdir: ";
  const std::string_view line = unicode::trim(*text);
  if (!line.starts_with(prefix)) return std::nullopt;
  const fs::path gitdir(std::string(line.substr(prefix.size())));
  return (gitdir.is_absolute() ? gitdir : worktree / gitdir) / "index";
}

// The whole file and its modification time, read from one open descriptor.
std::optional<std::string> read_index(const fs::path& path, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= MAX_INDEX_BYTES) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < data.size()) {
      const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (have == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

bool checksum_matches(std::string_view body, std::string_view trailer) {
  if (std::all_of(trailer.begin(), trailer.end(), [](char c) { return c == '\0'; })) return true;
  const gnutls_digest_algorithm_t algo = trailer.size() == 20 ? GNUTLS_DIG_SHA1 : GNUTLS_DIG_SHA256;
  std::array<unsigned char, 32> digest{};
  if (gnutls_hash_fast(algo, body.data(), body.size(), digest.data()) != 0) return false;
  return std::memcmp(digest.data(), trailer.data(), trailer.size()) == 0;
}

}  // namespace

std::optional<IndexStat> IndexStat::read(const fs::path& worktree, std::size_t hex_digits) {
  if (hex_digits != 40 && hex_digits != 64) return std::nullopt;
  const auto path = index_path(worktree);
  if (!path) return std::nullopt;
  struct stat st {};
  auto data = read_index(*path, st);
  if (!data) return std::nullopt;

  IndexStat index;
  index.raw_ = std::move(*data);
  index.id_bytes_ = hex_digits / 2;
  index.index_mtime_s_ = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  index.index_mtime_ns_ = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  const std::string_view raw = index.raw_;
  const std::size_t id = index.id_bytes_;
  if (raw.size() < 12 + id || raw.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = be32(raw.data() + 4);
  if (version != 2 && version != 3) return std::nullopt;
  const std::string_view body = raw.substr(0, raw.size() - id);
  if (!checksum_matches(body, raw.substr(body.size()))) return std::nullopt;

  const std::uint32_t count = be32(raw.data() + 8);
  std::size_t pos = 12;
  index.entries_.reserve(std::min<std::size_t>(count, body.size() / (STAT_BYTES + id + 2)));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = STAT_BYTES + id + 2;
    if (body.size() - pos < fixed) return std::nullopt;
    const char* p = raw.data() + pos;
    Entry e{};
    e.ctime_s = be32(p), e.ctime_ns = be32(p + 4), e.mtime_s = be32(p + 8), e.mtime_ns = be32(p + 12);
    e.dev = be32(p + 16), e.ino = be32(p + 20), e.mode = be32(p + 24), e.uid = be32(p + 28);
    e.gid = be32(p + 32), e.size = be32(p + 36);
    e.oid_at = pos + STAT_BYTES;
    const std::uint16_t flags = be16(p + STAT_BYTES + id);
    std::size_t name_at = pos + fixed;
    std::uint16_t flags2 = 0;
    if (flags & FLAG_EXTENDED) {
      if (version < 3 || body.size() - name_at < 2) return std::nullopt;
      flags2 = be16(raw.data() + name_at);
      name_at += 2;
    }
    // The length field saturates at 0xfff; the NUL ends the name either way.
    const std::size_t nul = body.find('\0', name_at);
    if (nul == std::string_view::npos) return std::nullopt;
    const std::size_t name_len = nul - name_at;
    if ((flags & NAME_MASK) != std::min<std::size_t>(name_len, NAME_MASK)) return std::nullopt;
    e.path = raw.substr(name_at, name_len);
    e.usable = (flags & (FLAG_VALID | FLAG_STAGE)) == 0 &&
               (flags2 & (FLAG2_SKIP_WORKTREE | FLAG2_INTENT_TO_ADD)) == 0;
    // Looked up by binary search: out of order, nothing here can be trusted to be found.
    if (!index.entries_.empty() && e.path < index.entries_.back().path) return std::nullopt;
    index.entries_.push_back(e);
    // Entries are padded with 1 to 8 NULs to a multiple of 8 bytes.
    pos += (name_at - pos + name_len + 8) & ~std::size_t{7};
    if (pos > body.size()) return std::nullopt;
  }
  // A split index keeps most entries in another file: what is here is not the whole picture.
  while (body.size() - pos >= 8) {
    if (raw.substr(pos, 4) == "link") return std::nullopt;
    const std::size_t len = be32(raw.data() + pos + 4);
    if (body.size() - pos - 8 < len) return std::nullopt;
    pos += 8 + len;
  }
  if (pos != body.size()) return std::nullopt;
  return index;
}

std::optional<std::string> IndexStat::unchanged_blob(std::string_view path, const struct stat& st) const {
  auto [lo, hi] = std::equal_range(entries_.begin(), entries_.end(), path, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Entry>) {
      return a.path < b;
    } else {
      return a < b.path;
    }
  });
  // One entry, at stage 0: more than one means a conflict.
  if (hi - lo != 1) return std::nullopt;
  return vouch(*lo, st);
}

void IndexStat::each_file(int dir_fd, const std::function<void(std::string_view, const struct stat&,
                                                               std::optional<std::string>)>& found) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    // Entries of one path sit together: a conflict's stages are skipped whole.
    if ((i > 0 && entries_[i - 1].path == e.path) ||
        (i + 1 < entries_.size() && entries_[i + 1].path == e.path))
      continue;
    if ((e.mode & 0170000) != 0100000) continue;
    struct stat st {};
    // Names in the index end in a NUL byte.
    if (::fstatat(dir_fd, e.path.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found(e.path, st, vouch(e, st));
  }
}

std::optional<std::string> IndexStat::vouch(const Entry& e, const struct stat& st) const {
  if (!e.usable) return std::nullopt;
  if (!S_ISREG(st.st_mode) || (e.mode & 0170000) != 0100000 || ((e.mode ^ st.st_mode) & 0100) != 0)
    return std::nullopt;
  const auto u32 = [](auto v) { return static_cast<std::uint32_t>(v); };
  if (e.ctime_s != u32(st.st_ctim.tv_sec) || e.ctime_ns != u32(st.st_ctim.tv_nsec) ||
      e.mtime_s != u32(st.st_mtim.tv_sec) || e.mtime_ns != u32(st.st_mtim.tv_nsec) ||
      e.dev != u32(st.st_dev) || e.ino != u32(st.st_ino) || e.uid != u32(st.st_uid) ||
      e.gid != u32(st.st_gid) || e.size != u32(st.st_size)) {
    return std::nullopt;
  }
  // Racy: changed in the tick the index was written in (or later), so a change in that same tick could
  // have left every field as it was.
  const auto racy = [this](std::uint32_t s, std::uint32_t ns) {
    return s > index_mtime_s_ || (s == index_mtime_s_ && ns >= index_mtime_ns_);
  };
  if (racy(e.mtime_s, e.mtime_ns) || racy(e.ctime_s, e.ctime_ns)) return std::nullopt;
  std::string hex;
  hex.reserve(id_bytes_ * 2);
  for (std::size_t i = 0; i < id_bytes_; ++i) {
    const auto b = static_cast<unsigned char>(raw_[e.oid_at + i]);
    hex += HEX_DIGITS[b >> 4];
    hex += HEX_DIGITS[b & 0xf];
  }
  return hex;
}

}  // namespace kiv::indexstat
