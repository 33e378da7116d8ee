// The subnet registry on disk: one pretty-printed JSON file per subnet ("NAME.json") in a registry
// directory chosen by the caller, the "repair-evict.meta" list of evicted node ids beside them, the
// five-try atomic write both use, and the eviction of a machine that joined again under a new node id.
//
// Subnet names become file names, so a name that could leave the directory (empty, ".", "..", or holding
// "/", "\" or NUL) is refused. Peer-chosen text in the eviction's log line is shown with its control
// characters escaped and cut to a bounded length, so it can never forge another line.
//
// Thread-safety: no lock; the pairing responder runs one eviction at a time. The rename pauses block the
// caller.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "net/registry.hpp"
#include "platform/ioerror.hpp"
#include "store/atomic.hpp"
#include "store/roster.hpp"

namespace kiv::registryhost {

inline constexpr std::string_view REPAIR_EVICT_META = "repair-evict.meta";
inline constexpr int WRITE_RENAME_ATTEMPTS = 5;
// Longest peer-chosen text shown in a log line, in characters.
inline constexpr std::size_t LOG_TEXT_MAX = 128;

struct RekeyedEviction {
  std::string label;
  std::string machine_id;
  std::string old_node;
  std::string new_node;

  bool operator==(const RekeyedEviction&) const = default;
};

// DIR/NAME.json. Errors (kind InvalidInput, nothing touched): a subnet name that is empty, "." or "..",
// or holds "/", "\" or NUL.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> registry_file_path(
    const std::filesystem::path& dir, std::string_view subnet);
// DIR/repair-evict.meta.
std::filesystem::path repair_evict_meta_path(const std::filesystem::path& dir);

// The temporary file of a write: the target with its extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes `bytes` whole to the temporary file, flushes them to disk and renames it over `target`, up to 5
// attempts with pauses of 20, 40, 80 and 160 ms after the first four failures (any error counts). Errors:
// the write's error at once; the fifth rename's error (the temporary file is then left in place).
[[nodiscard]] tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                            std::string_view bytes,
                                                            const atomic::RenameHooks& hooks = {});

// `text` with control characters escaped (\n, \r, \t, \u{..}), malformed bytes as U+FFFD, cut after
// LOG_TEXT_MAX characters with "…".
std::string log_safe(std::string_view text);

// Test seams of an eviction; empty members mean standard error and the real rename and sleep.
struct EvictHooks {
  std::function<void(std::string_view line)> log;
  atomic::RenameHooks rename;
};

// When the subnet's registry in `dir` lists the intro's machine under node ids other than `new_node`:
// tombstones each in `roster` (in memory), logs a "MACHINE_REKEYED:" line for each, removes them from
// every list of the registry (dropping keys left empty), rewrites the registry and appends them to
// "repair-evict.meta". Never fails: an absent or unreadable registry means no eviction, and failing writes
// are ignored. The line and the tombstones come before the writes.
std::vector<RekeyedEviction> evict_rekeyed_machine(roster::RosterStore& roster, std::string_view subnet,
                                                   std::string_view new_node,
                                                   const registry::JoinerIntro& intro,
                                                   const std::filesystem::path& dir,
                                                   const EvictHooks& hooks = {});

}  // namespace kiv::registryhost
