// The meet book: how a joiner on this machine finds a meet endpoint of another process knowing only its
// id. The QUIC layer's own address book only knows keys bound in this process; every meet endpoint also
// leaves its socket addresses in a per-user directory, one file per endpoint named by its id in hex, and
// removes the file when it goes. A joiner whose process does not know the id reads the file.
//
// Nothing secret is stored: ids are public and a wrong address only makes the handshake fail, since the
// dialer pins the id. The directory must be a real directory of this user with no access for others;
// otherwise nothing is published or read. Files older than MEET_BOOK_STALE (left by a process that died)
// are swept whenever an endpoint publishes.
//
// Entries are written through an exclusive temporary file and a rename, so a reader never sees half a file
// and a link planted in the way is never written through; a link in an entry's place is not read.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

#include <asio/ip/udp.hpp>

#include "proto/identity.hpp"

namespace kiv::pairing {

inline constexpr std::chrono::minutes MEET_BOOK_STALE{5};
// The most of an entry that is read; a real one holds a few addresses.
inline constexpr std::size_t MEET_BOOK_MAX_BYTES = 64 * 1024;

// $XDG_RUNTIME_DIR/kiv-core-meet when that variable holds an absolute path, else <temporary
// directory>/kiv-core-meet-<uid>.
std::filesystem::path meet_book_dir();

// One published entry; dropping it removes the file.
class MeetBookEntry {
 public:
  MeetBookEntry() = default;
  MeetBookEntry(MeetBookEntry&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  MeetBookEntry& operator=(MeetBookEntry&& o) noexcept;
  ~MeetBookEntry();
  MeetBookEntry(const MeetBookEntry&) = delete;
  MeetBookEntry& operator=(const MeetBookEntry&) = delete;

  bool published() const { return !path_.empty(); }

 private:
  friend MeetBookEntry publish_meet_addrs(const std::filesystem::path&, const identity::Bytes32&,
                                          const std::vector<asio::ip::udp::endpoint>&);
  explicit MeetBookEntry(std::filesystem::path p) : path_(std::move(p)) {}
  void remove();
  std::filesystem::path path_;
};

// Publishes `addrs` for `id` in `dir` (created 0700 when absent). An unusable directory or a failed write
// publishes nothing (the entry says so).
MeetBookEntry publish_meet_addrs(const std::filesystem::path& dir, const identity::Bytes32& id,
                                 const std::vector<asio::ip::udp::endpoint>& addrs);
// The addresses published for `id`; empty when there is no entry or the directory is unusable.
std::vector<asio::ip::udp::endpoint> lookup_meet_addrs(const std::filesystem::path& dir,
                                                       const identity::Bytes32& id);

}  // namespace kiv::pairing
