// What a worktree's git index says of its files: for each path the blob id git gave the file and the
// stat data (times, device, inode, mode, owner, size) it saw when it hashed it. A file whose lstat still
// shows exactly that data holds that blob, by the rule git itself trusts, so a caller can know a file's
// blob id without reading and hashing it. An entry git recorded in the same timestamp tick as the index
// itself (or later) is "racy" (the file may have changed after it was hashed without a new time) and
// tells nothing, as do entries marked assume-unchanged, skip-worktree or intent-to-add and entries of a
// conflict. Only what git writes by default is read: index versions 2 and 3 without a split index, with
// a trailing checksum that matches (or the all-zero one of index.skipHash); anything else gives no index.
//
// Thread-safety: immutable once read; share freely.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::indexstat {

class IndexStat {
 public:
  // The index of the worktree at `worktree` (its ".git" file names the git directory, or ".git" is
  // that directory), for object ids of `hex_digits` hex digits (40 or 64). Absent when there is none
  // or it is not one of the forms above.
  static std::optional<IndexStat> read(const std::filesystem::path& worktree, std::size_t hex_digits);

  // The blob id (lower-case hex) of the regular file at `path`, whose lstat is `st`, when the index vouches
  // for it; absent otherwise.
  std::optional<std::string> unchanged_blob(std::string_view path, const struct stat& st) const;
  // Every entry of a regular file outside a conflict, with the file's lstat taken relative to the
  // directory `dir_fd` (links on the way are followed; entries whose file is gone are left out): `found`
  // gets the path (NUL-terminated), the lstat and unchanged_blob's answer.
  void each_file(int dir_fd,
                 const std::function<void(std::string_view, const struct stat&, std::optional<std::string>)>&
                     found) const;

 private:
  struct Entry {
    std::string_view path;  // into raw_
    std::uint32_t ctime_s, ctime_ns, mtime_s, mtime_ns, dev, ino, mode, uid, gid, size;
    std::size_t oid_at;  // offset of the raw id in raw_
    bool usable;         // stage 0 and no flag that makes the stat data untrustworthy
  };
  std::optional<std::string> vouch(const Entry& e, const struct stat& st) const;

  std::string raw_;
  std::vector<Entry> entries_;  // in index order: by path, then stage
  std::size_t id_bytes_ = 0;
  std::uint32_t index_mtime_s_ = 0, index_mtime_ns_ = 0;
};

}  // namespace kiv::indexstat
