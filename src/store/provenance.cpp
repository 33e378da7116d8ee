/*
 * Reads and writes the one-line HTML comment that carries a text's provenance, and orders versions
 * by their per-node counters. parse_header splits the first line into tokens and hands the vector
 * token to VersionVector::parse; render_header and render write the form those two read.
 * split_header relies on parse_header, so text without an acceptable header is body from its first
 * byte. Source and time are required in a header, while node and vector may be absent.
 */
#include "store/provenance.hpp"

#include <algorithm>

#include "platform/unicode.hpp"

namespace kiv::provenance {

namespace {

constexpr std::string_view SOURCE_PREFIX = "kiv:source=";
constexpr std::string_view TIME_PREFIX = "kiv:routed_at_ms=";
constexpr std::string_view NODE_PREFIX = "kiv:node=";
constexpr std::string_view VECTOR_PREFIX = "kiv:vector=";

// One optional "+", then at least one digit, nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: with v at 1844674407370955161 a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view source_text(ProvenanceSource source) {
  // These words must stay the ones parse_header accepts, or rendered headers would no longer read
  // back.
  return source == ProvenanceSource::Llm ? "llm" : "direct";
}

std::string_view order_name(VectorOrder order) {
  switch (order) {
    case VectorOrder::Equal:
      return "Equal";
    case VectorOrder::Ahead:
      return "Ahead";
    case VectorOrder::Behind:
      return "Behind";
    case VectorOrder::Concurrent:
      return "Concurrent";
  }
  return "?";
}

VersionVector VersionVector::parse(std::string_view text) {
  VersionVector out;
  size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Going one past the end is what stops the loop; pos equal to the size still yields a last,
    // empty item, which is skipped for want of a colon.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    // The first colon splits the item, so "a:1:2" has the count "1:2", which does not read. A bad
    // item is dropped alone and the others are kept.
    auto count = parse_u64(unicode::trim(item.substr(colon + 1)));
    if (!count) continue;
    auto node = unicode::trim(item.substr(0, colon));
    if (node.empty()) continue;
    // For a repeated node the last readable count wins, even a lower one: "a:3,a:1" gives 1. Only
    // raise() takes the maximum.
    out.entries_[std::string(node)] = *count;
  }
  return out;
}

std::string VersionVector::render() const {
  std::string out;
  for (const auto& [node, count] : entries_) {
    if (!out.empty()) out += ',';
    out += node;
    out += ':';
    out += std::to_string(count);
  }
  return out;
}

VectorOrder VersionVector::compare(const VersionVector& a, const VersionVector& b) {
  bool a_ahead = false;
  bool b_ahead = false;
  for (const auto& [node, x] : a.entries_) {
    auto it = b.entries_.find(node);
    // A node missing from b counts as behind even when x is 0, so {n:0} is Ahead of an empty
    // vector. Absent and zero are different here.
    if (it == b.entries_.end() || it->second < x) {
      a_ahead = true;
    } else if (it->second > x) {
      b_ahead = true;
    }
  }
  for (const auto& entry : b.entries_) {
    // Shared nodes were settled above; only nodes unknown to a are left to find. With a = {x:2}
    // and b = {x:1, z:1}, x puts a ahead and z puts b ahead, so the result is Concurrent.
    if (a.entries_.find(entry.first) == a.entries_.end()) b_ahead = true;
  }
  if (a_ahead && b_ahead) return VectorOrder::Concurrent;
  if (a_ahead) return VectorOrder::Ahead;
  if (b_ahead) return VectorOrder::Behind;
  return VectorOrder::Equal;
}

VersionVector VersionVector::merge(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  // Gives each node the higher of its two counts, so the result is never Behind or Concurrent to
  // either input.
  for (const auto& [node, y] : b.entries_) out.raise(node, y);
  return out;
}

void VersionVector::raise(std::string_view node, std::uint64_t value) {
  // try_emplace leaves an existing count alone, so a lower value cannot bring a counter down.
  auto [it, inserted] = entries_.try_emplace(std::string(node), value);
  if (!inserted) it->second = std::max(it->second, value);
}

std::optional<std::uint64_t> VersionVector::get(std::string_view node) const {
  auto it = entries_.find(std::string(node));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<ProvenanceHeader> parse_header(std::string_view text) {
  auto line = unicode::trim(first_line(text));
  constexpr std::string_view open = "<!--";
  constexpr std::string_view close = "-->";
  // The length test comes first because the two marks can overlap: "<!-->" begins with one and
  // ends with the other, and the length computed for the inner text would wrap below zero.
  if (line.size() < open.size() + close.size() || !line.starts_with(open) ||
      line.substr(line.size() - close.size()) != close) {
    return std::nullopt;
  }
  auto inner = line.substr(open.size(), line.size() - open.size() - close.size());

  // Each prefix: the last token wins, also when its value does not read.
  bool source_ok = false;
  bool time_ok = false;
  ProvenanceHeader header;
  for (auto token : unicode::split_white_space(unicode::trim(inner))) {
    if (token.starts_with(SOURCE_PREFIX)) {
      auto rest = token.substr(SOURCE_PREFIX.size());
      // Assigned rather than only set, so a later bad token cancels an earlier good one:
      // "kiv:source=llm kiv:source=x" ends with no header. The time works the same way.
      source_ok = rest == "direct" || rest == "llm";
      if (source_ok) header.source = rest == "llm" ? ProvenanceSource::Llm : ProvenanceSource::Direct;
    } else if (token.starts_with(TIME_PREFIX)) {
      auto t = parse_u64(token.substr(TIME_PREFIX.size()));
      time_ok = t.has_value();
      if (t) header.routed_at_ms = *t;
    } else if (token.starts_with(NODE_PREFIX)) {
      header.node = std::string(token.substr(NODE_PREFIX.size()));
    } else if (token.starts_with(VECTOR_PREFIX)) {
      // Replaces the whole vector instead of merging. The tokens were split at white space, so a
      // list written "a:1, b:2" would keep only a:1; render() puts no space after its commas.
      header.vector = VersionVector::parse(token.substr(VECTOR_PREFIX.size()));
    }
  }
  if (!source_ok || !time_ok) return std::nullopt;
  return header;
}

std::string render_header(const ProvenanceHeader& header) {
  std::string out = "<!-- kiv:source=";
  out += source_text(header.source);
  out += " kiv:routed_at_ms=";
  out += std::to_string(header.routed_at_ms);
  if (header.node) {
    out += " kiv:node=";
    out += *header.node;
  }
  // An empty vector is left out and reads back as empty, so nothing is lost.
  if (!header.vector.empty()) {
    out += " kiv:vector=";
    out += header.vector.render();
  }
  out += " -->";
  return out;
}

SplitText split_header(std::string_view text) {
  SplitText out;
  out.header = parse_header(text);
  if (!out.header) {
    out.body = std::string(text);
    return out;
  }
  auto nl = text.find('\n');
  // The body starts after the newline that ends the header line. A header with no newline after it
  // leaves the body empty.
  if (nl != std::string_view::npos) out.body = std::string(text.substr(nl + 1));
  return out;
}

}  // namespace kiv::provenance
