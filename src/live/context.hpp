// Live context writes: replaces a context file in place with a new body under a fresh provenance header,
// advancing this node's entry of the version vector (from the node's persistent epoch counter) so other
// nodes see the new version as ahead of what it was built from.
//
// One precedence rule: a version written by an agent turn (llm) does not overwrite a direct write younger
// than the precedence window. Time comes from the caller (`now_ms`); no clock is read here.
//
// Thread-safety: no lock; reading the current header, advancing the epoch and replacing the file are
// separate steps, so the caller runs one write per file at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/provenance.hpp"

namespace kiv::context {

struct WriteOutcome {
  enum class Kind { Written, Suppressed };
  Kind kind = Kind::Written;
  // Written: the time stamped into the new header. Suppressed: the time of the direct version that won.
  std::uint64_t routed_at_ms = 0;

  static WriteOutcome Written(std::uint64_t routed_at_ms) { return {Kind::Written, routed_at_ms}; }
  static WriteOutcome Suppressed(std::uint64_t direct_routed_at_ms) {
    return {Kind::Suppressed, direct_routed_at_ms};
  }
  // Written { routed_at_ms: N } / Suppressed { direct_routed_at_ms: N }
  std::string debug() const;
  bool operator==(const WriteOutcome&) const = default;
};

// The header of the file's current version; none when the file is absent, unreadable, not UTF-8 or has
// no header.
std::optional<provenance::ProvenanceHeader> read_header(const std::filesystem::path& path);

// Suppressed when an llm write meets a direct version stamped less than `precedence_window_ms` before
// `now_ms` (a version stamped later than `now_ms` counts as 0 ms old); Written { now_ms } otherwise.
WriteOutcome check_precedence(const std::optional<provenance::ProvenanceHeader>& current,
                              provenance::ProvenanceSource source, std::uint64_t now_ms,
                              std::uint64_t precedence_window_ms);

// Writes "HEADER\nBODY" over `path` unless precedence suppresses it (then one "PRECEDENCE_SUPPRESS:" line
// goes to standard error and nothing changes). The new vector is the current one merged with `extra`,
// with this node's entry raised to a freshly advanced epoch when the node has a key (no key: no node and
// no entry, the epoch untouched). Errors: advancing the epoch counter (file unwritten) and write_atomic's
// (the directory must exist).
[[nodiscard]] tl::expected<WriteOutcome, IoError> write_context_file(
    const std::filesystem::path& path, std::string_view body, provenance::ProvenanceSource source,
    std::uint64_t now_ms, std::uint64_t precedence_window_ms,
    const std::optional<provenance::VersionVector>& extra);

}  // namespace kiv::context
