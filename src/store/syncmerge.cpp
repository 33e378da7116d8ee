#include "store/syncmerge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
#include <system_error>

#include "platform/process.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/blobbatch.hpp"

namespace kiv::syncmerge {

namespace fs = std::filesystem;
using provenance::ProvenanceHeader;
using provenance::VectorOrder;
using provenance::VersionVector;

namespace {

constexpr std::string_view CONFLICTS_PREFIX = ".conflicts";
constexpr std::string_view ARTIFACT_DIR_PREFIX = ".conflicts/";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The bytes of a regular file at `rel` under the directory `dir_fd` (or at `rel` itself with AT_FDCWD);
// absent for anything that cannot be read as one (a link included). Opening relative to an open
// directory spares resolving the whole path once per file.
std::optional<std::string> read_regular_at(int dir_fd, const char* rel) {
  int fd = ::openat(dir_fd, rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte more than the size: a short read then tells the end without another call.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      if (have == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
      if (n == 0 || have < data.size()) {
        data.resize(have);
        out = std::move(data);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_regular(const fs::path& p) {
  return read_regular_at(AT_FDCWD, p.c_str());
}

// A linked directory on the way would carry a write out of the worktree, wherever the link points.
bool link_on_way(const fs::path& worktree, std::string_view rel) {
  fs::path at = worktree;
  size_t pos = 0;
  for (;;) {
    auto slash = rel.find('/', pos);
    if (slash == std::string_view::npos) return false;
    at /= fs::path(std::string(rel.substr(pos, slash - pos)));
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    pos = slash + 1;
  }
}

// merge_base on a thread of its own, so that its git start overlaps the caller's; run on the spot when no
// thread can be had.
std::future<tl::expected<std::optional<std::string>, IoError>> merge_base_beside(
    const branchstore::BranchStore& bs, std::string a, std::string b) {
  auto job = [&bs, a = std::move(a),
              b = std::move(b)]() -> tl::expected<std::optional<std::string>, IoError> {
    try {
      return bs.merge_base(a, b);
    } catch (const std::exception& e) {
      return tl::unexpected(IoError::other(e.what()));
    } catch (...) {
      return tl::unexpected(IoError::other("merge-base failed"));
    }
  };
  try {
    return std::async(std::launch::async, job);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, job);
  }
}

IoError errno_error() {
  return IoError::from_errno(errno);
}

// Writes every accepted file whole or not at all: each goes to a temporary file beside its target, one
// file-system sync makes them all durable, then each is renamed over its target. (One sync per file
// would cost milliseconds per file on a journalling file system.) A failure before the renames removes
// every temporary file; renames done before a failed one stay. Files of one directory are made and
// renamed relative to that directory, so the path to it is resolved once per run of files, not twice
// per file.
class Writes {
 public:
  ~Writes() {
    for (std::size_t i = done_; i < staged_.size(); ++i) {
      const auto& item = staged_[i];
      ::unlink((dirs_[item.dir] / item.tmp).c_str());
    }
  }

  tl::expected<void, IoError> stage(const fs::path& target, std::string_view bytes) {
    if (auto r = enter(target.parent_path()); !r) return r;
    int fd = -1;
    std::string tmp;
    for (int attempt = 0; fd < 0; ++attempt) {
      tmp = ".kiv-merge-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
      fd = ::openat(dir_fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt > 100)) return tl::unexpected(errno_error());
    }
    staged_.push_back({dirs_.size() - 1, std::move(tmp), target.filename().native()});
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        IoError e = n < 0 ? errno_error() : IoError(IoErrorKind::WriteZero, "write returned 0");
        ::close(fd);
        return tl::unexpected(std::move(e));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return tl::unexpected(errno_error());
    return {};
  }

  tl::expected<void, IoError> commit() {
    if (staged_.empty()) return {};
    if (::syncfs(dir_fd_.get()) != 0) return tl::unexpected(errno_error());
    std::size_t open_dir = SIZE_MAX;  // none yet
    for (; done_ < staged_.size(); ++done_) {
      const auto& item = staged_[done_];
      if (item.dir != open_dir) {
        dir_fd_.reset(::open(dirs_[item.dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return tl::unexpected(errno_error());
        open_dir = item.dir;
      }
      // rename(2) replaces a link at the target itself; it never follows it.
      if (::renameat(dir_fd_.get(), item.tmp.c_str(), dir_fd_.get(), item.name.c_str()) != 0)
        return tl::unexpected(errno_error());
    }
    return {};
  }

 private:
  struct Staged {
    std::size_t dir;  // index into dirs_
    std::string tmp;
    std::string name;
  };

  // Makes `dir` the directory new files go to, creating it when needed.
  tl::expected<void, IoError> enter(const fs::path& dir) {
    if (!dirs_.empty() && dirs_.back() == dir && dir_fd_) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
    dir_fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) return tl::unexpected(errno_error());
    dirs_.push_back(dir);
    return {};
  }

  std::vector<fs::path> dirs_;
  std::vector<Staged> staged_;
  std::size_t done_ = 0;
  process::Fd dir_fd_;  // the directory of the latest run of files
  std::uint64_t next_ = 0;
};

}  // namespace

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

std::optional<ProvenanceHeader> header_of_bytes(std::string_view bytes) {
  return provenance::parse_header(utf8::lossy(bytes));
}

ProvenanceHeader parse_entry(std::string_view bytes) {
  auto h = header_of_bytes(bytes);
  return h ? std::move(*h) : ProvenanceHeader{};
}

tl::expected<fs::path, IoError> branch_dir(const fs::path& root, std::string_view branch) {
  std::string_view dir;
  std::string_view rest;
  if (starts_with(branch, contextstore::AGENT_BRANCH_PREFIX)) {
    dir = contextstore::AGENTS_DIR;
    rest = branch.substr(contextstore::AGENT_BRANCH_PREFIX.size());
  } else if (starts_with(branch, contextstore::PROJECT_BRANCH_PREFIX)) {
    dir = contextstore::PROJECTS_DIR;
    rest = branch.substr(contextstore::PROJECT_BRANCH_PREFIX.size());
  } else {
    return tl::unexpected(IoError(IoErrorKind::InvalidInput, "not a context branch: " + std::string(branch)));
  }
  // The name comes from the serving node: "a-/abs" or "a-../x" must not become a path.
  if (auto ok = contextstore::ContextStore::check_name(rest); !ok)
    return tl::unexpected(std::move(ok.error()));
  return root / dir / fs::path(std::string(rest));
}

std::optional<std::string> artifact_origin(const std::set<std::string>& known, std::string_view name) {
  for (const auto& p : known) {
    if (contextstore::artifact_belongs_to(name, p)) return p;
  }
  return std::nullopt;
}

bool is_safe_branch_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  // The artifact directory holds artifacts and nothing else: a file in its place, or a directory inside
  // it, would make every later conflict of the branch fail to record or clear.
  if (path == CONFLICTS_PREFIX) return false;
  if (starts_with(path, ARTIFACT_DIR_PREFIX) &&
      path.find('/', ARTIFACT_DIR_PREFIX.size()) != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  for (;;) {
    auto slash = path.find('/', pos);
    auto part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't') {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                std::string_view branch, std::string_view fetched) {
  ApplyReport report;
  report.branch = std::string(branch);
  const auto& bs = store.branch_store();

  auto dir = branch_dir(store.root(), branch);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const fs::path& worktree = *dir;

  auto local_tip = bs.tip(branch);
  if (!local_tip) return tl::unexpected(std::move(local_tip.error()));
  // Whether either commit holds the other, asked while the fetched tree is listed.
  std::future<tl::expected<std::optional<std::string>, IoError>> base_query;
  if (*local_tip && **local_tip != fetched)
    base_query = merge_base_beside(bs, **local_tip, std::string(fetched));

  auto remote_entries = bs.list_entries(fetched);
  if (!remote_entries) return tl::unexpected(std::move(remote_entries.error()));
  // A link would lead the node's own later writes wherever it points; only plain files are taken.
  const auto safe = [](const branchstore::TreeEntry& e) {
    return e.regular_file() && is_safe_branch_path(e.path);
  };

  if (!*local_tip) {
    // git would check the whole tree out: refuse it before anything is made.
    for (const auto& e : *remote_entries) {
      if (!safe(e)) {
        return tl::unexpected(IoError(
            IoErrorKind::InvalidData,
            "fetched branch " + std::string(branch) + " holds an unsafe path " + quote::debug_str(e.path)));
      }
    }
    if (auto r = bs.create_branch(branch, fetched); !r) return tl::unexpected(std::move(r.error()));
    if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));
    report.adopted = true;
    for (auto& e : *remote_entries) report.accepted.push_back(std::move(e.path));
    return report;
  }
  const std::string local = **local_tip;

  if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));

  if (fetched == local) return report;

  // The paths an artifact may belong to, listed only when a fetched artifact needs them.
  std::optional<std::set<std::string>> known;
  const auto known_paths = [&]() -> tl::expected<const std::set<std::string>*, IoError> {
    if (known) return &*known;
    auto local_files = bs.list_files(local);
    if (!local_files) return tl::unexpected(std::move(local_files.error()));
    known.emplace();
    for (const auto& e : *remote_entries) {
      if (safe(e)) known->insert(e.path);
    }
    for (const auto& p : *local_files) {
      if (!starts_with(p, CONFLICTS_PREFIX)) known->insert(p);
    }
    return &*known;
  };

  // The local files first: one that is already the fetched blob (same git object id) needs no read
  // from git, and neither does the fetched artifact beside a local one. The rest, read in one git run.
  constexpr std::size_t HELD = SIZE_MAX;
  std::vector<const branchstore::TreeEntry*> wanted;
  std::vector<std::optional<std::string>> mine_of;
  std::vector<std::size_t> blob_at;  // index among `oids`, or HELD
  std::vector<std::string> oids;
  std::vector<std::string> skipped;
  const process::Fd worktree_fd(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& e : *remote_entries) {
    if (!safe(e) || link_on_way(worktree, e.path)) {
      skipped.push_back(e.path);
      continue;
    }
    auto mine = worktree_fd ? read_regular_at(worktree_fd.get(), e.path.c_str())
                            : read_regular(worktree / fs::path(e.path));
    const bool held = mine && (starts_with(e.path, ARTIFACT_DIR_PREFIX) ||
                               blobbatch::blob_id(*mine, e.oid.size()) == e.oid);
    blob_at.push_back(held ? HELD : oids.size());
    if (!held) oids.push_back(e.oid);
    wanted.push_back(&e);
    mine_of.push_back(std::move(mine));
  }
  auto blobs = blobbatch::BlobBatch::read(bs.repo(), oids);

  // One run answers both questions: fetched behind local (nothing to do), or local behind fetched. It
  // was asked before the reads above, which are wasted only in the first case.
  auto base = base_query.get();
  if (!base) return tl::unexpected(std::move(base.error()));
  if (*base == fetched) return report;
  const bool local_behind = *base == local;
  if (!blobs) return tl::unexpected(std::move(blobs.error()));
  report.skipped = std::move(skipped);

  std::vector<std::pair<std::string, std::string_view>> to_accept;
  std::vector<std::pair<std::string, std::string_view>> to_conflict;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string& p = wanted[i]->path;
    const auto& mine = mine_of[i];
    const std::string_view theirs =
        blob_at[i] == HELD ? std::string_view(*mine) : blobs->blob(blob_at[i]).value_or(std::string_view());

    if (starts_with(p, ARTIFACT_DIR_PREFIX)) {
      if (mine) continue;
      auto paths = known_paths();
      if (!paths) return tl::unexpected(std::move(paths.error()));
      auto origin = artifact_origin(**paths, std::string_view(p).substr(ARTIFACT_DIR_PREFIX.size()));
      std::optional<ProvenanceHeader> origin_header;
      if (origin) {
        if (auto bytes = read_regular(worktree / fs::path(*origin))) origin_header = header_of_bytes(*bytes);
      }
      if (origin_header) {
        auto order = VersionVector::compare(origin_header->vector, parse_entry(theirs).vector);
        if (order == VectorOrder::Equal || order == VectorOrder::Ahead) {
          report.dropped.push_back(p);
          continue;
        }
      }
      to_accept.emplace_back(p, theirs);
      continue;
    }

    if (mine && *mine == theirs) continue;
    std::optional<ProvenanceHeader> local_header;
    if (mine) local_header = parse_entry(*mine);
    switch (merge_decision(local_header, parse_entry(theirs))) {
      case MergeDecision::TakeRemote:
        to_accept.emplace_back(p, theirs);
        break;
      case MergeDecision::KeepLocal:
        report.dropped.push_back(p);
        break;
      case MergeDecision::Conflict:
        to_conflict.emplace_back(p, theirs);
        break;
    }
  }

  for (const auto& [p, theirs] : to_conflict) {
    if (auto r = store.record_conflict(worktree, p, theirs); !r) return tl::unexpected(std::move(r.error()));
    report.conflicted.push_back(p);
  }

  // A skipped path must not arrive through git's checkout either, so it rules out the fast-forward.
  if (report.dropped.empty() && report.conflicted.empty() && report.skipped.empty()) {
    if (local_behind) {
      if (auto r = bs.merge_ff_only(worktree, fetched); !r) return tl::unexpected(std::move(r.error()));
      for (const auto& item : to_accept) report.accepted.push_back(item.first);
      return report;
    }
  }

  {
    // Written whole or not at all: a torn context file would be committed as it is.
    Writes writes;
    for (const auto& [p, theirs] : to_accept) {
      if (auto r = writes.stage(worktree / fs::path(p), theirs); !r)
        return tl::unexpected(std::move(r.error()));
    }
    if (auto r = writes.commit(); !r) return tl::unexpected(std::move(r.error()));
  }
  // The artifact directory is listed once: a version taken now settles the artifacts it is ahead of.
  const auto artifacts = store.conflict_versions(worktree, std::nullopt);
  for (const auto& [p, theirs] : to_accept) {
    report.accepted.push_back(p);
    if (artifacts.empty() || starts_with(p, CONFLICTS_PREFIX)) continue;
    const VersionVector fresh = parse_entry(theirs).vector;
    for (const auto& artifact : artifacts) {
      if (!contextstore::artifact_belongs_to(utf8::lossy(artifact.filename().native()), p)) continue;
      auto bytes = read_regular(artifact);
      if (!bytes) continue;
      if (VersionVector::compare(fresh, parse_entry(*bytes).vector) != VectorOrder::Ahead) continue;
      std::error_code ec;
      fs::remove(artifact, ec);
      if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
    }
  }

  const std::string message =
      "sync merge " + std::string(branch) + " <- " + std::string(fetched.substr(0, 8));
  // Each recorded conflict was committed on its own, moving the head past `local`.
  auto commit = bs.merge_commit(worktree, fetched, message,
                                report.conflicted.empty() ? std::optional<std::string>(local) : std::nullopt);
  if (!commit) return tl::unexpected(std::move(commit.error()));
  report.merge_commit = std::move(*commit);
  return report;
}

}  // namespace kiv::syncmerge
