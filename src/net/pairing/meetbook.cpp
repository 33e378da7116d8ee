/*
 * Hands the socket addresses of meet endpoints from one process to another through small files.
 * Publishing checks the directory, clears old files, writes the new one and returns an entry that
 * owns it; lookup applies the same directory check before parsing. Failures appear as an empty
 * entry or list, so callers must manage without the book.
 */
#include "net/pairing/meetbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

#include "net/endpoint.hpp"
#include "store/atomic.hpp"

namespace kiv::pairing {

namespace fs = std::filesystem;

namespace {

// A directory of ours that nobody else can write into (or read from).
bool usable_dir(const fs::path& dir, bool create) {
  // The result is ignored because the directory may already exist; the checks below decide.
  if (create) (void)::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Mode 0755 leaves 055 under the mask and is refused; 0700 leaves 0.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void sweep_stale(const fs::path& dir) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - MEET_BOOK_STALE;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // On failure last_write_time returns the minimum time, which is below any cutoff; testing e2
    // afterwards keeps such a file.
    if (it->is_regular_file(e2) && fs::last_write_time(it->path(), e2) < cutoff && !e2) {
      fs::remove(it->path(), e2);
    }
  }
}

}  // namespace

fs::path meet_book_dir() {
  // A relative value is ignored as if unset.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    return fs::path(run) / "kiv-core-meet";
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("kiv-core-meet-" + std::to_string(::geteuid()));
}

MeetBookEntry& MeetBookEntry::operator=(MeetBookEntry&& o) noexcept {
  if (this != &o) {
    // The file owned so far must go before its path is overwritten, or nothing would delete it.
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

MeetBookEntry::~MeetBookEntry() {
  remove();
}

void MeetBookEntry::remove() {
  // Empty means never published or moved from.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

MeetBookEntry publish_meet_addrs(const fs::path& dir, const identity::Bytes32& id,
                                 const std::vector<asio::ip::udp::endpoint>& addrs) {
  if (!usable_dir(dir, true)) return {};
  sweep_stale(dir);
  const fs::path target = dir / identity::hex_encode(std::span<const std::uint8_t>(id));
  std::string text;
  for (const auto& a : addrs) text += endpoint::socket_addr_text(a) + '\n';
  if (!atomic::write_atomic(target, text)) return {};
  return MeetBookEntry(target);
}

std::vector<asio::ip::udp::endpoint> lookup_meet_addrs(const fs::path& dir, const identity::Bytes32& id) {
  std::vector<asio::ip::udp::endpoint> out;
  if (!usable_dir(dir, false)) return out;
  // A link in an entry's place is not ours: it is not followed.
  const fs::path path = dir / identity::hex_encode(std::span<const std::uint8_t>(id));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Sixteen full reads reach the 64 KiB limit, and the next one ends the loop.
    if (n > 0 && text.size() < MEET_BOOK_MAX_BYTES) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Unparsable lines are skipped, so the remaining addresses still count.
    if (auto a = endpoint::parse_socket_addr(line)) out.push_back(*a);
  }
  return out;
}

}  // namespace kiv::pairing
