#include "store/syncmerge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "platform/process.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "store/blobbatch.hpp"
#include "store/indexstat.hpp"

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

// Whether the commit object text names `parent` among its parents (the header lines before the message).
bool has_parent(std::string_view commit, std::string_view parent) {
  std::size_t pos = 0;
  while (pos < commit.size()) {
    const std::size_t nl = std::min(commit.find('\n', pos), commit.size());
    const std::string_view line = commit.substr(pos, nl - pos);
    if (line.empty()) break;
    if (line.size() == 7 + parent.size() && line.substr(0, 7) == "parent " && line.substr(7) == parent)
      return true;
    pos = nl + 1;
  }
  return false;
}

// A regular file this process can open for reading: what reading it would find is known without the read.
bool readable_regular(const struct stat& st) {
  const uid_t me = ::geteuid();
  return S_ISREG(st.st_mode) && (me == 0 || (st.st_uid == me && (st.st_mode & S_IRUSR)));
}

IoError errno_error() {
  return IoError::from_errno(errno);
}

// Writes every accepted file whole or not at all: each goes to a temporary file beside its target, then
// each is renamed over its target. No sync: git leaves the merge commit and the ref to the page cache
// as well, so a merge lost to a crash is run again by the next pull, and a sync of thousands of new
// files would cost more than the rest of the merge. A failure before the renames removes every
// temporary file; renames done before a failed one stay. Files of one directory are made and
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
  // The header is the first line, and a newline byte is never part of a replaced sequence: converting
  // just that line gives the same header without copying the whole file.
  return provenance::parse_header(utf8::lossy(bytes.substr(0, bytes.find('\n'))));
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

bool takes(const branchstore::TreeEntry& entry) {
  return entry.regular_file() && is_safe_branch_path(entry.path);
}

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

bool held_locally(const branchstore::TreeEntry& entry, const std::optional<std::string>& mine) {
  return mine && (starts_with(entry.path, ARTIFACT_DIR_PREFIX) ||
                  blobbatch::blob_id(*mine, entry.oid.size()) == entry.oid);
}

std::set<std::string> known_paths(const std::vector<branchstore::TreeEntry>& fetched,
                                  const std::vector<std::string>& local_files) {
  std::set<std::string> known;
  for (const auto& e : fetched) {
    if (takes(e)) known.insert(e.path);
  }
  for (const auto& p : local_files) {
    if (!starts_with(p, CONFLICTS_PREFIX)) known.insert(p);
  }
  return known;
}

bool needs_origin(std::string_view path, bool held_mine) {
  return !held_mine && starts_with(path, ARTIFACT_DIR_PREFIX);
}

FilePlan plan_files(const std::vector<FileCase>& files) {
  FilePlan plan;
  for (const auto& f : files) {
    const std::string p(f.path);
    if (starts_with(p, ARTIFACT_DIR_PREFIX)) {
      if (f.mine) continue;
      // A local file that already covers the conflicting version makes the artifact moot.
      if (f.origin_header) {
        auto order = VersionVector::compare(f.origin_header->vector, parse_entry(f.theirs).vector);
        if (order == VectorOrder::Equal || order == VectorOrder::Ahead) {
          plan.dropped.push_back(p);
          continue;
        }
      }
      plan.accept.emplace_back(p, f.theirs);
      continue;
    }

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

bool settles(const VersionVector& accepted, std::string_view artifact) {
  return VersionVector::compare(accepted, parse_entry(artifact).vector) == VectorOrder::Ahead;
}

namespace {

// The local files a merge compares with the fetched entries, into `scan`'s wanted, mine_of and skipped;
// returns the ids of the fetched versions to read. A local file that is already the fetched blob (same
// git object id) takes no part in the per-file rules, and neither does a fetched artifact beside a local
// one: neither is read from git. The index tells most files' ids from their stat data alone, as git's own
// status does (`held` where prepare() read it); the others are read and hashed.
std::vector<std::string> scan_local(const fs::path& worktree,
                                    const std::vector<branchstore::TreeEntry>& entries,
                                    const std::map<std::string, std::string, std::less<>>& held_ids,
                                    std::size_t hex_digits, FetchedRead& scan) {
  std::vector<std::string> oids;
  const process::Fd worktree_fd(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Read here only when prepare() could not look.
  const auto index =
      worktree_fd && held_ids.empty() ? indexstat::IndexStat::read(worktree, hex_digits) : std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!takes(e) || link_on_way(worktree, e.path)) {
      scan.skipped.push_back(e.path);
      continue;
    }
    bool other_blob = false;  // the index says the local file is another blob
    if (auto held = held_ids.find(e.path); held != held_ids.end()) {
      if (held->second == e.oid) continue;
      other_blob = true;
    }
    struct stat st {};
    if (worktree_fd && ::fstatat(worktree_fd.get(), e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        readable_regular(st)) {
      // A readable regular file: what reading it would find, without the read.
      if (starts_with(e.path, ARTIFACT_DIR_PREFIX)) continue;
      if (index) {
        const auto id = index->unchanged_blob(e.path, st);
        if (id && *id == e.oid) continue;
        if (id) other_blob = true;
      }
    }
    auto mine = worktree_fd ? read_regular_at(worktree_fd.get(), e.path.c_str())
                            : read_regular(worktree / fs::path(e.path));
    if (!other_blob && held_locally(e, mine)) continue;
    oids.push_back(e.oid);
    scan.wanted.push_back(i);
    scan.mine_of.push_back(std::move(mine));
  }
  return oids;
}

}  // namespace

Prepared prepare(const contextstore::ContextStore& store, std::string_view branch) {
  Prepared prepared;
  const auto& bs = store.branch_store();
  auto dir = branch_dir(store.root(), branch);
  if (!dir) return prepared;
  auto tip = bs.tip(branch);
  std::error_code ec;
  if (!tip || !*tip || !fs::exists(fs::symlink_status(*dir / ".git", ec))) return prepared;
  if (auto cat = blobbatch::CatFile::start(bs.repo())) prepared.cat = std::move(*cat);
  const process::Fd worktree_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto index = worktree_fd ? indexstat::IndexStat::read(*dir, (*tip)->size()) : std::nullopt;
  if (!index) return prepared;
  // What the index cannot vouch for (a file changed since, or racy) is hashed here, still beside the fetch.
  const std::size_t hex_digits = (*tip)->size();
  index->each_file(worktree_fd.get(),
                   [&](std::string_view path, const struct stat& st, std::optional<std::string> id) {
                     if (!readable_regular(st)) return;
                     if (!id) {
                       auto bytes = read_regular_at(worktree_fd.get(), path.data());
                       if (bytes) id = blobbatch::blob_id(*bytes, hex_digits);
                     }
                     if (id) prepared.held.emplace(path, std::move(*id));
                   });
  return prepared;
}

bool read_ahead(Prepared& prepared, const contextstore::ContextStore& store, std::string_view branch,
                std::string_view fetched) {
  if (!prepared.cat || prepared.read) return true;
  auto dir = branch_dir(store.root(), branch);
  if (!dir) return true;
  // Whatever fails here is left to apply_branch, which reads again and tells its own errors.
  const auto give_up = [&] {
    prepared.cat.reset();
    return true;
  };
  auto head = prepared.cat->ask({std::string(fetched), std::string(fetched) + "^{tree}"});
  if (!head) return give_up();
  const auto tree = head->object(1, "tree");
  if (!tree) return false;
  auto walked = blobbatch::list_tree(*prepared.cat, *tree, head->oid(1).size());
  if (!walked) return give_up();
  // The walk could not read it all: apply_branch has git list it.
  if (!*walked) return true;
  FetchedRead read;
  const std::size_t hex_digits = head->oid(0).empty() ? fetched.size() : head->oid(0).size();
  const auto oids = scan_local(*dir, **walked, prepared.held, hex_digits, read);
  auto blobs = prepared.cat->ask(oids);
  if (!blobs) return give_up();
  if (!prepared.cat->finish()) return give_up();
  prepared.cat.reset();
  read.commit = std::string(fetched);
  read.head = std::move(*head);
  read.entries = std::move(**walked);
  read.blobs = std::move(*blobs);
  prepared.read = std::move(read);
  return true;
}

tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                std::string_view branch, std::string_view fetched,
                                                Prepared prepared) {
  ApplyReport report;
  report.branch = std::string(branch);
  const auto& bs = store.branch_store();

  auto dir = branch_dir(store.root(), branch);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const fs::path& worktree = *dir;

  auto local_tip = bs.tip(branch);
  if (!local_tip) return tl::unexpected(std::move(local_tip.error()));
  if (*local_tip && fetched == **local_tip) {
    if (prepared.cat) (void)prepared.cat->finish();
    if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));
    return report;
  }

  std::optional<blobbatch::BlobBatch> head;
  std::vector<branchstore::TreeEntry> remote_entries;
  FetchedRead scan;  // wanted, mine_of and skipped
  std::optional<blobbatch::BlobBatch> blobs;
  if (prepared.read && (prepared.read->commit != fetched || !*local_tip)) prepared.read.reset();
  if (prepared.read) {
    // Read while the fetch ran.
    FetchedRead& read = *prepared.read;
    head = std::move(read.head);
    remote_entries = std::move(read.entries);
    blobs = std::move(read.blobs);
    scan = std::move(read);
    if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));
  } else {
    // One cat-file run serves the whole merge: the fetched commit (its parents tell the usual pull, one
    // commit on top of the local tip, without a merge-base run), its tree level by level, then the
    // fetched versions the worktree does not hold.
    auto cat = prepared.cat ? tl::expected<blobbatch::CatFile, IoError>(std::move(*prepared.cat))
                            : blobbatch::CatFile::start(bs.repo());
    if (!cat) return tl::unexpected(std::move(cat.error()));
    auto asked = cat->ask({std::string(fetched), std::string(fetched) + "^{tree}"});
    if (!asked) return tl::unexpected(std::move(asked.error()));
    head = std::move(*asked);
    std::optional<std::vector<branchstore::TreeEntry>> listed;
    if (auto tree = head->object(1, "tree")) {
      auto walked = blobbatch::list_tree(*cat, *tree, head->oid(1).size());
      if (!walked) return tl::unexpected(std::move(walked.error()));
      listed = std::move(*walked);
    }
    if (!listed) {
      // git's own listing then says what is wrong, or lists what the walk could not read.
      auto entries = bs.list_entries(fetched);
      if (!entries) return tl::unexpected(std::move(entries.error()));
      listed = std::move(*entries);
    }
    remote_entries = std::move(*listed);

    if (!*local_tip) {
      if (auto done = cat->finish(); !done) return tl::unexpected(std::move(done.error()));
      if (auto ok = check_adoption(branch, remote_entries); !ok) return tl::unexpected(std::move(ok.error()));
      if (auto r = bs.create_branch(branch, fetched); !r) return tl::unexpected(std::move(r.error()));
      if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));
      report.adopted = true;
      for (auto& e : remote_entries) report.accepted.push_back(std::move(e.path));
      return report;
    }

    if (auto r = bs.add_worktree(branch, worktree); !r) return tl::unexpected(std::move(r.error()));

    const std::size_t hex_digits = head->oid(0).empty() ? fetched.size() : head->oid(0).size();
    const auto oids = scan_local(worktree, remote_entries, prepared.held, hex_digits, scan);
    auto asked_blobs = cat->ask(oids);
    if (!asked_blobs) return tl::unexpected(std::move(asked_blobs.error()));
    blobs = std::move(*asked_blobs);
    if (auto done = cat->finish(); !done) return tl::unexpected(std::move(done.error()));
  }
  const std::string local = **local_tip;
  auto& wanted = scan.wanted;
  auto& mine_of = scan.mine_of;

  // Either local behind fetched, or one merge-base run answers both questions: fetched behind local
  // (nothing to do), or local behind fetched. The reads above are wasted only in the first case.
  bool local_behind = false;
  const auto fetched_commit = head->object(0, "commit");
  if (fetched_commit && has_parent(*fetched_commit, local)) {
    local_behind = true;
  } else {
    auto base = bs.merge_base(local, fetched);
    if (!base) return tl::unexpected(std::move(base.error()));
    if (*base == fetched) return report;
    local_behind = *base == local;
  }
  report.skipped = std::move(scan.skipped);

  // The paths an artifact may belong to, listed only when a fetched artifact needs them.
  std::optional<std::set<std::string>> known;
  std::vector<FileCase> cases;
  cases.reserve(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string& p = remote_entries[wanted[i]].path;
    const auto& mine = mine_of[i];
    FileCase c{p, std::nullopt, blobs->blob(i).value_or(std::string_view()), std::nullopt};
    if (mine) c.mine = std::string_view(*mine);
    if (needs_origin(p, mine.has_value())) {
      if (!known) {
        auto local_files = bs.list_files(local);
        if (!local_files) return tl::unexpected(std::move(local_files.error()));
        known = known_paths(remote_entries, *local_files);
      }
      auto origin = artifact_origin(*known, std::string_view(p).substr(ARTIFACT_DIR_PREFIX.size()));
      if (origin) {
        if (auto bytes = read_regular(worktree / fs::path(*origin)))
          c.origin_header = header_of_bytes(*bytes);
      }
    }
    cases.push_back(std::move(c));
  }
  FilePlan plan = plan_files(cases);
  const bool fast_forward = fast_forwards(plan, !report.skipped.empty(), local_behind);
  report.dropped = std::move(plan.dropped);

  for (const auto& [p, theirs] : plan.conflict) {
    if (auto r = store.record_conflict(worktree, p, theirs); !r) return tl::unexpected(std::move(r.error()));
    report.conflicted.push_back(p);
  }

  if (fast_forward) {
    if (auto r = bs.merge_ff_only(worktree, fetched); !r) return tl::unexpected(std::move(r.error()));
    for (const auto& item : plan.accept) report.accepted.push_back(item.first);
    return report;
  }

  {
    // Written whole or not at all: a torn context file would be committed as it is.
    Writes writes;
    for (const auto& [p, theirs] : plan.accept) {
      if (auto r = writes.stage(worktree / fs::path(p), theirs); !r)
        return tl::unexpected(std::move(r.error()));
    }
    if (auto r = writes.commit(); !r) return tl::unexpected(std::move(r.error()));
  }
  // The artifact directory is listed once: a version taken now settles the artifacts it is ahead of.
  const auto artifacts = store.conflict_versions(worktree, std::nullopt);
  for (const auto& [p, theirs] : plan.accept) {
    report.accepted.push_back(p);
    if (artifacts.empty() || starts_with(p, CONFLICTS_PREFIX)) continue;
    const VersionVector fresh = parse_entry(theirs).vector;
    for (const auto& artifact : artifacts) {
      if (!contextstore::artifact_belongs_to(utf8::lossy(artifact.filename().native()), p)) continue;
      auto bytes = read_regular(artifact);
      if (!bytes || !settles(fresh, *bytes)) continue;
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
