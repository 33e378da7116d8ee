/*
 * Replaces a context file's body while carrying its version history forward. write_context_file
 * reads the current header, lets check_precedence decide from it, then builds the new vector and
 * writes header and body together. A suppressed write returns before the node key or epoch counter
 * is touched, so it uses up no epoch.
 */
#include "live/context.hpp"

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/utf8.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/epoch.hpp"
#include "store/nodeid.hpp"

namespace kiv::context {

using provenance::ProvenanceHeader;
using provenance::ProvenanceSource;
using provenance::VersionVector;

std::string WriteOutcome::debug() const {
  if (kind == Kind::Written) return fmt::format("Written {{ routed_at_ms: {} }}", routed_at_ms);
  return fmt::format("Suppressed {{ direct_routed_at_ms: {} }}", routed_at_ms);
}

std::optional<ProvenanceHeader> read_header(const std::filesystem::path& path) {
  auto bytes = atomic::read_file(path);
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  return provenance::parse_header(*bytes);
}

WriteOutcome check_precedence(const std::optional<ProvenanceHeader>& current, ProvenanceSource source,
                              std::uint64_t now_ms, std::uint64_t precedence_window_ms) {
  if (source == ProvenanceSource::Llm && current && current->source == ProvenanceSource::Direct) {
    // The subtraction is unsigned, so a header stamped after now_ms must be clamped to age 0 or it
    // would wrap to a huge age and escape suppression. With a window of 5000 and a direct write at
    // 10000, an llm write at 14999 is suppressed and one at 15000 goes through; a window of 0
    // suppresses nothing.
    const std::uint64_t age = now_ms > current->routed_at_ms ? now_ms - current->routed_at_ms : 0;
    if (age < precedence_window_ms) return WriteOutcome::Suppressed(current->routed_at_ms);
  }
  return WriteOutcome::Written(now_ms);
}

tl::expected<WriteOutcome, IoError> write_context_file(const std::filesystem::path& path,
                                                       std::string_view body, ProvenanceSource source,
                                                       std::uint64_t now_ms,
                                                       std::uint64_t precedence_window_ms,
                                                       const std::optional<VersionVector>& extra) {
  const auto current = read_header(path);
  const WriteOutcome precedence = check_precedence(current, source, now_ms, precedence_window_ms);
  if (precedence.kind == WriteOutcome::Kind::Suppressed) {
    diag::linef("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})", path.string(),
                precedence_window_ms, precedence.routed_at_ms);
    return precedence;
  }

  // A file without a readable header starts from an empty vector, so its earlier history is not
  // carried over.
  VersionVector vector = current ? current->vector : VersionVector{};
  if (extra) vector = VersionVector::merge(vector, *extra);

  std::optional<std::string> node;
  if (auto key = nodeid::load_node_key()) {
    node = identity::pubkey_hex(identity::verifying_key(*key));
    auto counter = epoch::EpochCounter::load();
    // The epoch advances before the file is replaced, so a failed write_atomic still leaves that
    // number used and the next write gets a later one.
    KIV_TRY(const std::uint64_t next, counter.next());
    vector.raise(*node, next);
  }

  ProvenanceHeader header{source, now_ms, node, std::move(vector)};
  std::string text = provenance::render_header(header);
  text += '\n';
  text.append(body);
  KIV_TRY(atomic::write_atomic(path, text));
  return WriteOutcome::Written(now_ms);
}

}  // namespace kiv::context
