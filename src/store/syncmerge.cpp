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
#include "store/mergeplan.hpp"
#include "store/storeheal.hpp"

namespace kiv::syncmerge {

namespace fs = std::filesystem;
using provenance::ProvenanceHeader;
using provenance::VectorOrder;
using provenance::VersionVector;

namespace {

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
    KIV_TRY(enter(target.parent_path()));
    int fd = -1;
    std::string tmp;
    for (int attempt = 0; fd < 0; ++attempt) {
      tmp = ".kiv-merge-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
      fd = ::openat(dir_fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt > 100))
        return tl::unexpected(IoError::at_path("create", dirs_.back() / tmp, errno));
    }
    const fs::path tmp_path = dirs_.back() / tmp;
    staged_.push_back({dirs_.size() - 1, std::move(tmp), target.filename().native()});
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        IoError e =
            n < 0 ? IoError::at_path("write", tmp_path, errno)
                  : IoError(IoErrorKind::WriteZero, "write " + tmp_path.string() + ": write returned 0");
        ::close(fd);
        return tl::unexpected(std::move(e));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return tl::unexpected(IoError::at_path("write", tmp_path, errno));
    return {};
  }

  tl::expected<void, IoError> commit() {
    if (staged_.empty()) return {};
    std::size_t open_dir = SIZE_MAX;  // none yet
    for (; done_ < staged_.size(); ++done_) {
      const auto& item = staged_[done_];
      if (item.dir != open_dir) {
        dir_fd_.reset(::open(dirs_[item.dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return tl::unexpected(IoError::at_path("open", dirs_[item.dir], errno));
        open_dir = item.dir;
      }
      // rename(2) replaces a link at the target itself; it never follows it.
      if (::renameat(dir_fd_.get(), item.tmp.c_str(), dir_fd_.get(), item.name.c_str()) != 0)
        return tl::unexpected(IoError::at_path("replace", dirs_[item.dir] / item.name, errno));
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
    KIV_TRY(create_dirs(dir));
    dir_fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) return tl::unexpected(IoError::at_path("open", dir, errno));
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

tl::expected<fs::path, IoError> branch_dir(const fs::path& root, std::string_view branch) {
  std::string_view dir;
  std::string_view rest;
  if (branch.starts_with(contextstore::AGENT_BRANCH_PREFIX)) {
    dir = contextstore::AGENTS_DIR;
    rest = branch.substr(contextstore::AGENT_BRANCH_PREFIX.size());
  } else if (branch.starts_with(contextstore::PROJECT_BRANCH_PREFIX)) {
    dir = contextstore::PROJECTS_DIR;
    rest = branch.substr(contextstore::PROJECT_BRANCH_PREFIX.size());
  } else {
    return tl::unexpected(IoError(IoErrorKind::InvalidInput, "not a context branch: " + std::string(branch)));
  }
  // The name comes from the serving node: "a-/abs" or "a-../x" must not become a path.
  KIV_TRY(contextstore::ContextStore::check_name(rest));
  return root / dir / fs::path(std::string(rest));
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
      if (e.path.starts_with(ARTIFACT_DIR_PREFIX)) continue;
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

namespace {

// The fetched commit, then its tree level by level, through `cat`: a read with its head and entries in.
// `listed` is false when the walk could not list the tree: not readable yet, or deeper than the walk
// goes (head.object(1, "tree") tells which).
struct Walk {
  FetchedRead read;
  bool listed = false;
};

tl::expected<Walk, IoError> walk_fetched(blobbatch::CatFile& cat, std::string_view fetched) {
  Walk walk;
  walk.read.commit = std::string(fetched);
  KIV_TRY(walk.read.head, cat.ask({std::string(fetched), std::string(fetched) + "^{tree}"}));
  if (const auto tree = walk.read.head.object(1, "tree")) {
    KIV_TRY(auto walked, blobbatch::list_tree(cat, *tree, walk.read.head.oid(1).size()));
    if (walked) {
      walk.read.entries = std::move(*walked);
      walk.listed = true;
    }
  }
  return walk;
}

// The rest of a read whose head and entries are in: the local files the rules compare and the fetched
// versions of them, through `cat`, which it then ends.
tl::expected<void, IoError> read_wanted(blobbatch::CatFile& cat, const fs::path& worktree,
                                        const std::map<std::string, std::string, std::less<>>& held,
                                        FetchedRead& read) {
  const std::size_t hex_digits = read.head.oid(0).empty() ? read.commit.size() : read.head.oid(0).size();
  const auto oids = scan_local(worktree, read.entries, held, hex_digits, read);
  KIV_TRY(read.blobs, cat.ask(oids));
  KIV_TRY(cat.finish());
  return {};
}

// The prepared cat-file run, else a new one.
tl::expected<blobbatch::CatFile, IoError> take_cat(const branchstore::BranchStore& bs, Prepared& prepared) {
  if (prepared.cat) return std::move(*prepared.cat);
  return blobbatch::CatFile::start(bs.repo());
}

// The fetched commit and its entries: walked through `cat`, else listed by git, which then says what is
// wrong or lists what the walk could not read.
tl::expected<FetchedRead, IoError> list_step(const branchstore::BranchStore& bs, blobbatch::CatFile& cat,
                                             std::string_view fetched) {
  KIV_TRY(auto walk, walk_fetched(cat, fetched));
  if (!walk.listed) {
    KIV_TRY(walk.read.entries, bs.list_entries(fetched));
  }
  return std::move(walk.read);
}

}  // namespace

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
  auto walk = walk_fetched(*prepared.cat, fetched);
  if (!walk) return give_up();
  if (!walk->read.head.object(1, "tree")) return false;
  // The walk could not read it all: apply_branch has git list it.
  if (!walk->listed) return true;
  if (!read_wanted(*prepared.cat, *dir, prepared.held, walk->read)) return give_up();
  prepared.cat.reset();
  prepared.read = std::move(walk->read);
  return true;
}

namespace {

// The inputs of one merge, and what it has found so far.
struct Merge {
  const contextstore::ContextStore& store;
  const branchstore::BranchStore& bs;
  std::string_view branch;
  std::string_view fetched;
  fs::path worktree;
  ApplyReport report;
  // Set while the worktree is being changed, until the branch holds the result.
  std::optional<storeheal::MergeMark> mark;
};

// First contact: git checks the whole fetched tree out, so nothing is read but the entries.
tl::expected<ApplyReport, IoError> adopt(Merge& m, Prepared& prepared) {
  KIV_TRY(auto cat, take_cat(m.bs, prepared));
  KIV_TRY(auto read, list_step(m.bs, cat, m.fetched));
  KIV_TRY(cat.finish());
  KIV_TRY(check_adoption(m.branch, read.entries));
  KIV_TRY(m.bs.create_branch(m.branch, m.fetched));
  KIV_TRY(m.bs.add_worktree(m.branch, m.worktree));
  m.report.adopted = true;
  for (auto& e : read.entries) m.report.accepted.push_back(std::move(e.path));
  return std::move(m.report);
}

// Read: what read_ahead read while the fetch ran, else one cat-file run now for the whole merge: the
// fetched commit (its parents tell the usual pull, one commit on top of the local tip, without a
// merge-base run), its tree level by level, then the fetched versions the worktree does not hold.
tl::expected<FetchedRead, IoError> read_step(Merge& m, Prepared& prepared) {
  if (prepared.read && prepared.read->commit == m.fetched) {
    KIV_TRY(m.bs.add_worktree(m.branch, m.worktree));
    return std::move(*prepared.read);
  }
  KIV_TRY(auto cat, take_cat(m.bs, prepared));
  KIV_TRY(auto read, list_step(m.bs, cat, m.fetched));
  KIV_TRY(m.bs.add_worktree(m.branch, m.worktree));
  KIV_TRY(read_wanted(cat, m.worktree, prepared.held, read));
  return read;
}

// Whether the local commit is behind the fetched one; none when the fetched one is behind the local one
// (nothing to do). Either the fetched commit names `local` as a parent, or one merge-base run answers.
tl::expected<std::optional<bool>, IoError> local_behind(const Merge& m, const FetchedRead& read,
                                                        const std::string& local) {
  const auto fetched_commit = read.head.object(0, "commit");
  if (fetched_commit && has_parent(*fetched_commit, local)) return true;
  KIV_TRY(const auto base, m.bs.merge_base(local, m.fetched));
  if (base == m.fetched) return std::nullopt;
  return std::optional<bool>(base == local);
}

// The fetched files as the per-file rules see them; views of `read`.
tl::expected<std::vector<FileCase>, IoError> file_cases(const Merge& m, const FetchedRead& read,
                                                        const std::string& local) {
  // The paths an artifact may belong to, listed only when a fetched artifact needs them.
  std::optional<std::set<std::string>> known;
  std::vector<FileCase> cases;
  cases.reserve(read.wanted.size());
  for (std::size_t i = 0; i < read.wanted.size(); ++i) {
    const std::string& p = read.entries[read.wanted[i]].path;
    const auto& mine = read.mine_of[i];
    FileCase c{p, std::nullopt, read.blobs.blob(i).value_or(std::string_view()), std::nullopt};
    if (mine) c.mine = std::string_view(*mine);
    if (needs_origin(p, mine.has_value())) {
      if (!known) {
        KIV_TRY(const auto local_files, m.bs.list_files(local));
        known = known_paths(read.entries, local_files);
      }
      auto origin = artifact_origin(*known, std::string_view(p).substr(ARTIFACT_DIR_PREFIX.size()));
      if (origin) {
        if (auto bytes = read_regular(m.worktree / fs::path(*origin)))
          c.origin_header = header_of_bytes(*bytes);
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// What the merge does with the files: none when there is nothing to do.
struct Decision {
  FilePlan plan;
  bool fast_forward = false;
};

tl::expected<std::optional<Decision>, IoError> decide_step(Merge& m, FetchedRead& read,
                                                           const std::string& local) {
  KIV_TRY(const auto behind, local_behind(m, read, local));
  if (!behind) return std::nullopt;
  m.report.skipped = std::move(read.skipped);
  KIV_TRY(const auto cases, file_cases(m, read, local));
  Decision d{plan_files(cases), false};
  d.fast_forward = fast_forwards(d.plan, !m.report.skipped.empty(), *behind);
  m.report.dropped = std::move(d.plan.dropped);
  return std::optional<Decision>(std::move(d));
}

// Removes the artifacts that the versions taken now settle (those they are ahead of); the artifact
// directory is listed once.
tl::expected<void, IoError> settle_artifacts(const Merge& m, const FilePlan& plan) {
  const auto artifacts = m.store.conflict_versions(m.worktree, std::nullopt);
  if (artifacts.empty()) return {};
  for (const auto& [p, theirs] : plan.accept) {
    if (p.starts_with(contextstore::CONFLICTS_DIR)) continue;
    const VersionVector fresh = parse_entry(theirs).vector;
    for (const auto& artifact : artifacts) {
      if (!contextstore::artifact_belongs_to(utf8::lossy(artifact.filename().native()), p)) continue;
      auto bytes = read_regular(artifact);
      if (!bytes || !settles(fresh, *bytes)) continue;
      std::error_code ec;
      fs::remove(artifact, ec);
      if (ec) return tl::unexpected(IoError::at_path("remove", artifact, ec.value()));
    }
  }
  return {};
}

// Write: the conflicts recorded, then the accepted versions, by git's fast-forward where it may stand
// in, else written whole (a torn context file would be committed as it is). True when the fast-forward
// has made the commit.
tl::expected<bool, IoError> write_step(Merge& m, const Decision& d) {
  for (const auto& [p, theirs] : d.plan.conflict) {
    KIV_TRY(m.store.record_conflict(m.worktree, p, theirs));
    m.report.conflicted.push_back(p);
  }
  // From here on the worktree changes: a merge cut short before the branch moves is put back by the
  // store's next heal. (Each conflict above was committed whole.)
  KIV_TRY(const auto head, m.bs.tip(m.branch));
  if (head) {
    KIV_TRY(auto mark, storeheal::MergeMark::set(m.bs.repo(), m.branch, m.worktree, *head, m.fetched));
    m.mark.emplace(std::move(mark));
  }
  if (d.fast_forward) KIV_TRY(m.bs.merge_ff_only(m.worktree, m.fetched));
  for (const auto& item : d.plan.accept) m.report.accepted.push_back(item.first);
  if (d.fast_forward) return true;
  {
    Writes writes;
    for (const auto& [p, theirs] : d.plan.accept) KIV_TRY(writes.stage(m.worktree / fs::path(p), theirs));
    KIV_TRY(writes.commit());
  }
  KIV_TRY(settle_artifacts(m, d.plan));
  return false;
}

// Commit: a merge commit with both commits as parents.
tl::expected<void, IoError> commit_step(Merge& m, const std::string& local) {
  const std::string message =
      "sync merge " + std::string(m.branch) + " <- " + std::string(m.fetched.substr(0, 8));
  // Each recorded conflict was committed on its own, moving the head past `local`.
  const auto known_head = m.report.conflicted.empty() ? std::optional<std::string>(local) : std::nullopt;
  KIV_TRY(m.report.merge_commit, m.bs.merge_commit(m.worktree, m.fetched, message, known_head));
  return {};
}

}  // namespace

tl::expected<ApplyReport, IoError> apply_branch(const contextstore::ContextStore& store,
                                                std::string_view branch, std::string_view fetched,
                                                Prepared prepared) {
  KIV_TRY(auto worktree, branch_dir(store.root(), branch));
  Merge m{store, store.branch_store(), branch, fetched, std::move(worktree), {}, std::nullopt};
  m.report.branch = std::string(branch);
  KIV_TRY(const auto local_tip, m.bs.tip(branch));
  if (local_tip && fetched == *local_tip) {
    if (prepared.cat) (void)prepared.cat->finish();
    KIV_TRY(m.bs.add_worktree(branch, m.worktree));
    return std::move(m.report);
  }
  if (!local_tip) return adopt(m, prepared);
  const std::string& local = *local_tip;
  KIV_TRY(auto read, read_step(m, prepared));
  KIV_TRY(const auto decision, decide_step(m, read, local));
  if (!decision) return std::move(m.report);
  KIV_TRY(const bool fast_forwarded, write_step(m, *decision));
  if (!fast_forwarded) KIV_TRY(commit_step(m, local));
  return std::move(m.report);
}

}  // namespace kiv::syncmerge
