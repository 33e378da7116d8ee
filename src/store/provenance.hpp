// The provenance header of a context file (one HTML-comment line naming how, when and by which node a
// version was written) and the version vector it carries, with the vector's four-way comparison,
// pointwise merge and raise. The reader is tolerant (free token order, unknown tokens ignored); the
// renderer always writes the one exact form.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::provenance {

enum class ProvenanceSource { Direct, Llm };

// "direct" or "llm".
std::string_view source_text(ProvenanceSource source);

// How vector a stands against vector b.
enum class VectorOrder { Equal, Ahead, Behind, Concurrent };

std::string_view order_name(VectorOrder order);

// Node text to counter, in ascending byte order of the node text. A counter of 0 is an entry of its own,
// not the same as no entry.
class VersionVector {
 public:
  using Entries = std::map<std::string, std::uint64_t>;

  VersionVector() = default;
  explicit VersionVector(Entries entries) : entries_(std::move(entries)) {}

  // Never fails: malformed items are skipped, a later item for a node replaces an earlier one.
  static VersionVector parse(std::string_view text);
  // "node:count" items joined by ",", in node order; empty text for an empty vector.
  std::string render() const;

  static VectorOrder compare(const VersionVector& a, const VersionVector& b);
  // Pointwise maximum; every node of either input.
  static VersionVector merge(const VersionVector& a, const VersionVector& b);
  // The count of `node` becomes max(current, value); the entry is created when absent.
  void raise(std::string_view node, std::uint64_t value);

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::optional<std::uint64_t> get(std::string_view node) const;

  bool operator==(const VersionVector&) const = default;

 private:
  Entries entries_;
};

struct ProvenanceHeader {
  ProvenanceSource source = ProvenanceSource::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;  // absent and empty differ
  VersionVector vector;

  bool operator==(const ProvenanceHeader&) const = default;
};

// The header on the first line of `text`, or nothing. Never fails otherwise.
std::optional<ProvenanceHeader> parse_header(std::string_view text);

// The header line, without a line terminator.
std::string render_header(const ProvenanceHeader& header);

struct SplitText {
  std::optional<ProvenanceHeader> header;
  std::string body;  // everything after the header line, or the whole text when there is no header
};

SplitText split_header(std::string_view text);

}  // namespace kiv::provenance
