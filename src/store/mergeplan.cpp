/*
 * Decides, file by file, what a fetched branch may change in the local copy when both sides carry
 * version vectors in their first lines. Entries are first screened by path and type, then
 * plan_files() sorts the contents into accepted, dropped and conflicting ones. Conflict artifacts,
 * kept under a directory of their own, follow separate rules based on the file they came from. The
 * functions work on their arguments alone and write no files; carrying out the plan is left to the
 * caller.
 */
#include "store/mergeplan.hpp"

#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/blobbatch.hpp"
#include "store/contextstore.hpp"

namespace kiv::syncmerge {

using provenance::ProvenanceHeader;
using provenance::VectorOrder;
using provenance::VersionVector;

// The comparison describes its first argument, so Ahead means the remote is newer. Equal vectors
// count as a conflict because plan_files() asks only when the bytes differ, and then neither side
// can be shown to be newer.
MergeDecision merge_decision(const std::optional<ProvenanceHeader>& local, const ProvenanceHeader& remote) {
  if (!local) return MergeDecision::TakeRemote;
  switch (VersionVector::compare(remote.vector, local->vector)) {
    case VectorOrder::Ahead:
      return MergeDecision::TakeRemote;
    case VectorOrder::Behind:
      return MergeDecision::KeepLocal;
    case VectorOrder::Equal:
    case VectorOrder::Concurrent:
      break;
  }
  return MergeDecision::Conflict;
}

// Without a newline, find gives npos and the whole input is taken as the header line.
std::optional<ProvenanceHeader> header_of_bytes(std::string_view bytes) {
  // The header is the first line, and a newline byte is never part of a replaced sequence: converting
  // just that line gives the same header without copying the whole file.
  return provenance::parse_header(utf8::lossy(bytes.substr(0, bytes.find('\n'))));
}

// A file without a header gets a default one, so two differing files that both lack a header
// compare as equal and end up as a conflict, not as a silent overwrite.
ProvenanceHeader parse_entry(std::string_view bytes) {
  auto h = header_of_bytes(bytes);
  return h ? std::move(*h) : ProvenanceHeader{};
}

std::optional<std::string> artifact_origin(const std::set<std::string>& known, std::string_view name) {
  for (const auto& p : known) {
    if (contextstore::artifact_belongs_to(name, p)) return p;
  }
  return std::nullopt;
}

bool is_safe_branch_path(std::string_view path) {
  // A NUL byte would cut the name short in system calls, and a leading slash would make it
  // absolute.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  // The artifact directory holds artifacts and nothing else: a file in its place, or a directory inside
  // it, would make every later conflict of the branch fail to record or clear.
  if (path == contextstore::CONFLICTS_DIR) return false;
  if (path.starts_with(ARTIFACT_DIR_PREFIX) &&
      path.find('/', ARTIFACT_DIR_PREFIX.size()) != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  for (;;) {
    auto slash = path.find('/', pos);
    // Empty parts are refused too: "a//b" has one in the middle, and "a/" leaves one after its
    // last slash.
    auto part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    // Setting bit 0x20 lowers an ASCII letter, so ".GIT" and ".Git" are caught as well, which
    // matters on file systems that ignore case; ".github" passes because of its length.
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't') {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

bool takes(const branchstore::TreeEntry& entry) {
  return entry.regular_file() && is_safe_branch_path(entry.path);
}

// One refused entry rejects the whole branch, whereas known_paths() just passes over such entries.
tl::expected<void, IoError> check_adoption(std::string_view branch,
                                           const std::vector<branchstore::TreeEntry>& entries) {
  for (const auto& e : entries) {
    if (!takes(e)) {
      return tl::unexpected(IoError(
          IoErrorKind::InvalidData,
          "fetched branch " + std::string(branch) + " holds an unsafe path " + quote::debug_str(e.path)));
    }
  }
  return {};
}

// An artifact counts as held by its name alone, whatever its bytes, which matches plan_files()
// leaving existing artifacts as they are. Other files must hash to the fetched id.
bool held_locally(const branchstore::TreeEntry& entry, const std::optional<std::string>& mine) {
  return mine && (entry.path.starts_with(ARTIFACT_DIR_PREFIX) ||
                  blobbatch::blob_id(*mine, entry.oid.size()) == entry.oid);
}

std::set<std::string> known_paths(const std::vector<branchstore::TreeEntry>& fetched,
                                  const std::vector<std::string>& local_files) {
  std::set<std::string> known;
  for (const auto& e : fetched) {
    if (takes(e)) known.insert(e.path);
  }
  for (const auto& p : local_files) {
    if (!p.starts_with(contextstore::CONFLICTS_DIR)) known.insert(p);
  }
  return known;
}

// Only these artifacts reach the origin_header check in plan_files(); for the rest, looking up the
// origin would be wasted work.
bool needs_origin(std::string_view path, bool held_mine) {
  return !held_mine && path.starts_with(ARTIFACT_DIR_PREFIX);
}

FilePlan plan_files(const std::vector<FileCase>& files) {
  FilePlan plan;
  for (const auto& f : files) {
    const std::string p(f.path);
    if (p.starts_with(ARTIFACT_DIR_PREFIX)) {
      if (f.mine) continue;
      // A local file that already covers the conflicting version makes the artifact moot.
      if (f.origin_header) {
        // Here the local side is the first argument, the reverse of merge_decision(), so Ahead
        // means the local file is newer.
        auto order = VersionVector::compare(f.origin_header->vector, parse_entry(f.theirs).vector);
        if (order == VectorOrder::Equal || order == VectorOrder::Ahead) {
          plan.dropped.push_back(p);
          continue;
        }
      }
      plan.accept.emplace_back(p, f.theirs);
      continue;
    }

    // Identical files enter no list and so do not stand in the way of fast_forwards().
    if (f.mine && *f.mine == f.theirs) continue;
    std::optional<ProvenanceHeader> local_header;
    if (f.mine) local_header = parse_entry(*f.mine);
    switch (merge_decision(local_header, parse_entry(f.theirs))) {
      case MergeDecision::TakeRemote:
        plan.accept.emplace_back(p, f.theirs);
        break;
      case MergeDecision::KeepLocal:
        plan.dropped.push_back(p);
        break;
      case MergeDecision::Conflict:
        plan.conflict.emplace_back(p, f.theirs);
        break;
    }
  }
  return plan;
}

bool fast_forwards(const FilePlan& plan, bool any_skipped, bool local_behind) {
  return local_behind && plan.dropped.empty() && plan.conflict.empty() && !any_skipped;
}

// Stricter than the check in plan_files(): an equal vector does not settle an artifact, only a
// newer one does.
bool settles(const VersionVector& accepted, std::string_view artifact) {
  return VersionVector::compare(accepted, parse_entry(artifact).vector) == VectorOrder::Ahead;
}

}  // namespace kiv::syncmerge
