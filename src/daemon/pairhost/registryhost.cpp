/*
 * Drops a rejoined machine's old node ids from a subnet's JSON registry and records them in a
 * second file. The eviction reads and parses the registry and stops quietly at the first step that
 * yields nothing. It then edits the parsed copy in memory: tombstones and log lines come first,
 * removal next, and the two file writes last. Both writes take the same route, a flushed temporary
 * file renamed over the target, with retries for the rename alone.
 */
#include "daemon/pairhost/registryhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/json.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"

namespace kiv::registryhost {

namespace fs = std::filesystem;

namespace {

// Writes the temporary file whole and makes its data durable, so the rename can never expose an empty or
// torn registry after a crash.
std::optional<IoError> write_durable(const fs::path& path, std::string_view bytes) {
  // O_TRUNC lets the write start afresh over a temporary file left behind by an earlier failed
  // attempt.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoError::last();
  if (auto e = atomic::write_all(fd, bytes)) {
    ::close(fd);
    return e;
  }
  // A signal can interrupt the flush, so EINTR repeats it. Other errors are captured before
  // close(), which may overwrite errno.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) {
      IoError e = IoError::last();
      ::close(fd);
      return e;
    }
  }
  // On Linux an interrupted close() has still released the descriptor, and the data is already
  // flushed, so EINTR counts as success and the call is not repeated.
  if (::close(fd) != 0 && errno != EINTR) return IoError::last();
  return std::nullopt;
}

tl::expected<void, IoError> rename_once(const fs::path& from, const fs::path& to,
                                        const atomic::RenameHooks& h) {
  if (h.rename) return h.rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(IoError::last());
  return {};
}

// The first `n` characters of `text` (fewer when it is shorter).
std::string first_chars(std::string_view text, std::size_t n) {
  // `pos` is a byte offset that moves by whole characters, so the cut never splits one: eight
  // two-byte characters with n = 8 give 16 bytes.
  std::string s = utf8::lossy(text);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    if (!utf8::next(s, pos)) break;
  }
  return s.substr(0, pos);
}

// The registry file's text as UTF-8; none when it is absent, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = atomic::read_file(path);
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string now_ms_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which is written as 0.
  return std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace

tl::expected<fs::path, IoError> registry_file_path(const fs::path& dir, std::string_view subnet) {
  // The explicit length 3 keeps the NUL in the search set, where a plain literal would end before
  // it. A leading slash matters because joining an absolute path discards `dir`: "/x" would give
  // "/x.json".
  const bool bad = subnet.empty() || subnet == "." || subnet == ".." ||
                   subnet.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad)
    return tl::unexpected(
        IoError(IoErrorKind::InvalidInput,
                fmt::format("subnet name {} cannot name a registry file", quote::debug_str(subnet))));
  return dir / (std::string(subnet) + ".json");
}

fs::path repair_evict_meta_path(const fs::path& dir) {
  return dir / REPAIR_EVICT_META;
}

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  // "home.json" gives "home.json.tmp" and "repair-evict.meta" gives "repair-evict.json.tmp". The
  // directory stays the same because rename() cannot cross filesystems.
  tmp.replace_extension("json.tmp");
  return tmp;
}

tl::expected<void, IoError> write_file_atomic(const fs::path& target, std::string_view bytes,
                                              const atomic::RenameHooks& hooks) {
  const fs::path tmp = temp_path_for(target);
  if (auto e = write_durable(tmp, bytes)) return tl::unexpected(std::move(*e));
  for (int attempt = 0;; ++attempt) {
    auto r = rename_once(tmp, target, hooks);
    if (r) return {};
    // The last failure returns before any pause, so the waits add up to at most 20 + 40 + 80 + 160
    // = 300 ms.
    if (attempt + 1 >= WRITE_RENAME_ATTEMPTS) return r;
    const std::chrono::milliseconds pause(20 << attempt);
    if (hooks.pause)
      hooks.pause(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

std::string log_safe(std::string_view text) {
  const std::string s = utf8::lossy(text);
  std::string out;
  std::size_t pos = 0;
  std::size_t shown = 0;
  while (pos < s.size()) {
    // Tested before decoding, so a text of exactly 128 characters gets no ellipsis. An escape
    // counts as one character: a newline uses up one of the 128 but adds two bytes.
    if (shown == LOG_TEXT_MAX) {
      out += "…";
      break;
    }
    auto cp = utf8::next(s, pos);
    if (!cp) break;  // cannot happen after lossy()
    ++shown;
    if (quote::printable(*cp)) {
      utf8::append(out, *cp);
      continue;
    }
    switch (*cp) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
    }
  }
  return out;
}

std::vector<RekeyedEviction> evict_rekeyed_machine(roster::RosterStore& roster, std::string_view subnet,
                                                   std::string_view new_node,
                                                   const registry::JoinerIntro& intro, const fs::path& dir,
                                                   const EvictHooks& hooks) {
  std::vector<RekeyedEviction> out;
  auto path = registry_file_path(dir, subnet);
  if (!path) return out;
  auto text = read_text(*path);
  if (!text) return out;
  auto reg = registry::read_registry(*text);
  if (!reg) return out;
  const auto stale = registry::find_rekeyed_instances(*reg, intro, new_node);
  if (stale.empty()) return out;

  for (const auto& old_node : stale) {
    roster.add_tombstone(subnet, old_node, now_ms_text());
    std::string line = fmt::format(
        "MACHINE_REKEYED:{} machine '{}' (id {}…): last seen as {}…, now presents {}… (roster tombstoned — "
        "awareness only, not a block)",
        log_safe(subnet), log_safe(intro.label), log_safe(first_chars(intro.machine_id, 8)),
        log_safe(first_chars(old_node, 8)), log_safe(first_chars(new_node, 8)));
    if (hooks.log)
      hooks.log(line);
    else
      diag::line(line);
    // The result carries the ids and label in full and unescaped, unlike the log line.
    out.push_back(RekeyedEviction{intro.label, intro.machine_id, old_node, std::string(new_node)});
  }

  auto is_stale = [&](const registry::Instance& i) {
    return std::find(stale.begin(), stale.end(), i.node) != stale.end();
  };
  // Erasing a key invalidates its iterator, so the loop continues from the one erase() returns. A
  // key listing only the old node disappears, while one listing the old and the new node keeps the
  // new.
  for (auto it = reg->by_id.begin(); it != reg->by_id.end();) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), is_stale), list.end());
    it = list.empty() ? reg->by_id.erase(it) : std::next(it);
  }
  // If rendering or writing fails, the old ids stay in the file, and a later eviction reads them
  // from there again.
  if (auto pretty = registry::render_registry(*reg)) (void)write_file_atomic(*path, *pretty, hooks.rename);

  const fs::path meta = repair_evict_meta_path(dir);
  std::vector<std::string> evicted;
  // An absent or undecodable list counts as empty, so the file then holds just this call's ids.
  // Appending does not look for duplicates.
  if (auto meta_text = read_text(meta)) {
    auto prior = json::decode_text<std::vector<std::string>>(*meta_text);
    if (prior) evicted = std::move(*prior);
  }
  evicted.insert(evicted.end(), stale.begin(), stale.end());
  auto meta_value = json::encode(evicted);
  if (meta_value) {
    if (auto pretty = json::dump_indented(*meta_value)) (void)write_file_atomic(meta, *pretty, hooks.rename);
  }
  return out;
}

}  // namespace kiv::registryhost
