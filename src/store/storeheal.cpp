/*
 * Brings a git store back to order after a process died in the middle of its work. heal_repo first
 * clears stale locks and temporaries, then repairs worktrees whose creation was cut, then merges
 * for which a MergeMark file is still on disk. The mark is written by MergeMark::set and removed
 * by its destructor, so one that remains points to a process that never got that far. Scratch
 * bundles are handled apart: claim_scratch takes a lock on its file, and heal_scratch tells dead
 * files by that lock or by a PID in the name. Repairs are reported as text lines.
 */
#include "store/storeheal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"
#include "store/blobbatch.hpp"
#include "store/gitrun.hpp"

namespace kiv::storeheal {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// For messages; system calls get the native path, since the lossy form may not name the same file.
std::string text_of(const fs::path& p) {
  return utf8::lossy(p.native());
}

// Besides being a report, the list is a signal: heal_repo takes a non-empty one as proof that some
// process died.
void tell(std::vector<std::string>& lines, std::string line) {
  diag::line(line);
  lines.push_back(std::move(line));
}

// The listing is finished before it is returned, so callers can delete entries while looping over
// it. A directory that is missing or cannot be opened gives an empty list.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool ends_with(const fs::path& p, std::string_view suffix) {
  return std::string_view(p.filename().native()).ends_with(suffix);
}

bool starts_with(const fs::path& p, std::string_view prefix) {
  return std::string_view(p.filename().native()).starts_with(prefix);
}

// Git's lock files and index-pack's temporaries in the places git makes them for this store's commands;
// with `loose`, also the temporaries of loose objects being written (objects/XX/tmp_obj_*).
std::vector<fs::path> leftover_candidates(const fs::path& repo, bool loose) {
  std::vector<fs::path> found;
  const auto locks_in = [&](const fs::path& dir) {
    for (const auto& p : entries_of(dir)) {
      std::error_code ec;
      // symlink_status does not follow links, so a symlink or directory named like a lock is
      // passed over.
      if (ends_with(p, ".lock") && fs::is_regular_file(fs::symlink_status(p, ec))) found.push_back(p);
    }
  };
  locks_in(repo);
  locks_in(repo / "objects");  // maintenance.lock of housekeeping cut short
  locks_in(repo / "objects" / "info");
  // Each linked worktree has its own admin directory here, with its own index and HEAD and so its
  // own locks.
  for (const auto& wt : entries_of(repo / "worktrees")) locks_in(wt);
  std::error_code ec;
  // Branch names may contain slashes, so refs can be nested to any depth and needs a recursive
  // walk.
  for (fs::recursive_directory_iterator it(repo / "refs", ec), end; !ec && it != end; it.increment(ec)) {
    if (ends_with(it->path(), ".lock") && it->is_regular_file(ec)) found.push_back(it->path());
  }
  for (const auto& p : entries_of(repo / "objects" / "pack")) {
    // The file type is not checked here; stat_all drops whatever is not a regular file.
    if (starts_with(p, "tmp_")) found.push_back(p);
  }
  if (loose) {
    for (const auto& dir : entries_of(repo / "objects")) {
      // Loose objects live in directories named by the first two hex digits of their id; the
      // length test leaves out "pack" and "info".
      if (dir.filename().native().size() != 2) continue;
      for (const auto& p : entries_of(dir)) {
        if (starts_with(p, "tmp_obj_")) found.push_back(p);
      }
    }
  }
  return found;
}

// Which of `wanted` some process has open: every readable /proc/PID/fd entry is looked at.
std::set<FileId> held_open(const std::set<FileId>& wanted) {
  std::set<FileId> held;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return held;
  while (dirent* e = ::readdir(proc)) {
    // Process directories in /proc have numeric names; the other entries are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone meanwhile, or another user's
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // Flag 0 follows the descriptor's link to the open file itself, so a match is found by
      // device and inode even if the file was renamed after it was opened.
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) != 0) continue;
      const FileId id{st.st_dev, st.st_ino};
      if (wanted.count(id)) held.insert(id);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

// A file as it was at one look. The id is checked again before removal, because the path may by
// then name another file.
struct Leftover {
  fs::path path;
  FileId id;
  std::chrono::system_clock::time_point mtime;
};

// Files that vanished since the listing are dropped without an error, since a live git may finish
// and remove its own lock at any moment.
std::vector<Leftover> stat_all(const std::vector<fs::path>& paths) {
  std::vector<Leftover> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back({p, {st.st_dev, st.st_ino}, mtime});
  }
  return out;
}

// Removes the lock and temporary files nobody holds open once they are `age` old; one younger than
// that is waited for (at most `age`) and looked at again.
tl::expected<void, IoError> remove_leftovers(const fs::path& repo, std::chrono::milliseconds age, bool loose,
                                             std::vector<std::string>& lines) {
  auto left = stat_all(leftover_candidates(repo, loose));
  // At most two looks. With an age of 2000 ms, a lock 500 ms old is skipped at first, then is
  // about 2500 ms old after the sleep and is removed. One rewritten during the wait is young again
  // and stays.
  for (int look = 0; look < 2 && !left.empty(); ++look) {
    std::set<FileId> ids;
    for (const auto& l : left) ids.insert(l.id);
    const auto held = held_open(ids);
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> young;
    for (const auto& l : left) {
      // A held file is not added to young, so it is neither waited for nor looked at again in this
      // call.
      if (held.count(l.id)) continue;
      if (now - l.mtime < age) {
        young.push_back(l.path);
        continue;
      }
      struct stat st {};
      // Only the very file looked at: one made anew under the name since is somebody's.
      if (::lstat(l.path.c_str(), &st) != 0 || FileId{st.st_dev, st.st_ino} != l.id) continue;
      // ENOENT means somebody else removed it first, which is the wanted result anyway.
      if (::unlink(l.path.c_str()) != 0 && errno != ENOENT)
        return tl::unexpected(IoError::at_path("remove", l.path, errno));
      tell(lines, fmt::format("store {}: removed {} left by a git run that is gone", text_of(repo),
                              text_of(fs::relative(l.path, repo))));
    }
    // Without the second test the last look would sleep once more for nothing.
    if (young.empty() || look == 1) break;
    std::this_thread::sleep_for(age);
    left = stat_all(young);
  }
  return {};
}

// ---- Worktrees ----

std::optional<std::string> read_regular(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  auto bytes = atomic::read_file(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Every regular file under the worktree by branch path, its ".git" left out.
std::vector<std::string> worktree_files(const fs::path& worktree) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A linked worktree has ".git" as a file, but a directory of that name is not entered either.
    // Deeper entries named ".git" are listed like others.
    if (it.depth() == 0 && it->path().filename() == ".git") {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // This must come before is_regular_file, which follows links and would accept a symlink to a
    // file.
    if (it->is_symlink(ec)) continue;
    if (it->is_regular_file(ec)) out.push_back(utf8::lossy(fs::relative(it->path(), worktree).native()));
  }
  return out;
}

// A strict prefix: "ab" is one of "abc", but "abc" is not one of itself. from_cut has already
// caught equal contents by their blob id.
bool is_prefix(std::string_view part, std::string_view whole) {
  return part.size() < whole.size() && whole.substr(0, part.size()) == part;
}

struct Versions {
  std::map<std::string, std::string> ids;  // branch path -> blob id
};

// Entries that are not regular files are left out, so put_back neither compares nor restores them.
tl::expected<Versions, IoError> versions_of(const branchstore::BranchStore& bs, std::string_view rev) {
  Versions v;
  KIV_TRY(const auto entries, bs.list_entries(rev));
  for (const auto& e : entries) {
    if (e.regular_file()) v.ids.emplace(e.path, e.oid);
  }
  return v;
}

// Puts `worktree` back to `base` file by file, as the header says; `writing` is the version the cut
// operation was writing (the fetched commit of a merge, the tip itself for a checkout).
tl::expected<void, IoError> put_back(const branchstore::BranchStore& bs, const fs::path& worktree,
                                     const std::string& base, const std::string& writing,
                                     std::vector<std::string>& lines) {
  KIV_TRY(const auto have, versions_of(bs, base));
  // For a cut checkout both versions are the same commit, and the second listing is saved.
  KIV_TRY(const auto incoming, writing == base ? have : versions_of(bs, writing));
  // The id's length tells the repository's hash, 40 digits for SHA-1 and 64 for SHA-256, so base
  // must be a full commit id and not a branch name or a short form.
  const std::size_t hex_digits = base.size();
  // The bytes of the version being written at `path`, when the listing has it.
  const auto incoming_bytes =
      [&](const std::string& path) -> tl::expected<std::optional<std::string>, IoError> {
    // An empty optional means the path is not in that version; a failure to read it is the outer
    // error.
    if (!incoming.ids.count(path)) return std::optional<std::string>();
    return bs.show_file(writing, path);
  };
  // Decides whether the file's contents can be the cut operation's work: the whole incoming blob
  // or a beginning of it, as a write stopped part way leaves. If the incoming text is "hello",
  // then "hel" or an empty file counts as cut, while "help" is taken for a user's edit.
  const auto from_cut = [&](const std::string& path,
                            const std::optional<std::string>& mine) -> tl::expected<bool, IoError> {
    if (!mine) return true;
    auto in = incoming.ids.find(path);
    if (in == incoming.ids.end()) return false;
    // The hash settles a completed write without fetching the blob from git.
    if (blobbatch::blob_id(*mine, hex_digits) == in->second) return true;
    KIV_TRY(const auto bytes, incoming_bytes(path));
    return bytes && (mine->empty() || is_prefix(*mine, *bytes));
  };
  std::set<std::string> seen;
  for (const auto& path : worktree_files(worktree)) {
    // Noted before any decision, so that a file kept as an edit is not taken for missing and
    // overwritten by the second loop.
    seen.insert(path);
    const fs::path file = worktree / fs::path(path);
    if (starts_with(file, MERGE_TEMP_PREFIX)) {
      std::error_code ec;
      fs::remove(file, ec);
      tell(lines, fmt::format("worktree {}: removed the cut merge's temporary {}", text_of(worktree), path));
      continue;
    }
    const auto mine = read_regular(file);
    // A file that already matches base is left untouched.
    auto base_id = have.ids.find(path);
    if (base_id != have.ids.end() && mine && blobbatch::blob_id(*mine, hex_digits) == base_id->second)
      continue;
    KIV_TRY(const bool cut, from_cut(path, mine));
    // An edit stays on disk even though the rest of the worktree goes back to base.
    if (!cut) {
      tell(lines, fmt::format("worktree {}: kept the uncommitted edit of {}", text_of(worktree), path));
      continue;
    }
    // The contents came from the incoming version and base has no such path, so going back means
    // deleting it.
    if (base_id == have.ids.end()) {
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) return tl::unexpected(IoError::at_path("remove", file, ec.value()));
      tell(lines,
           fmt::format("worktree {}: removed {}, which the cut operation added", text_of(worktree), path));
      continue;
    }
    KIV_TRY(const auto bytes, bs.show_file(base, path));
    // The path was in base's listing, so having no contents for it is an error and not an absent
    // file.
    if (!bytes) return tl::unexpected(IoError::other(fmt::format("{}:{} cannot be read", base, path)));
    KIV_TRY(atomic::write_atomic(file, *bytes));
    tell(lines, fmt::format("worktree {}: put {} back to {}", text_of(worktree), path, base.substr(0, 12)));
  }
  // The first loop saw just the files that exist; this one restores those of base that are gone,
  // for example deleted by the merge.
  for (const auto& [path, id] : have.ids) {
    if (seen.count(path)) continue;
    const fs::path file = worktree / fs::path(path);
    KIV_TRY(const auto bytes, bs.show_file(base, path));
    if (!bytes) return tl::unexpected(IoError::other(fmt::format("{}:{} cannot be read", base, path)));
    // The parent directory may have gone together with its last file.
    if (file.has_parent_path()) KIV_TRY(create_dirs(file.parent_path()));
    KIV_TRY(atomic::write_atomic(file, *bytes));
    tell(lines, fmt::format("worktree {}: put back {}, missing", text_of(worktree), path));
  }
  // The index as the commit has it; the files are left as they are now.
  KIV_TRY(gitrun::run_git({"reset", "-q"}, worktree, std::nullopt));
  return {};
}

// The branch comes from the mark's file name, the other three fields from its lines in this order.
struct Mark {
  std::string branch;
  fs::path worktree;
  std::string local;
  std::string fetched;
};

std::optional<Mark> read_mark(const fs::path& file) {
  auto text = atomic::read_file(file);
  if (!text) return std::nullopt;
  Mark m;
  m.branch = utf8::lossy(file.filename().native());
  std::string_view rest = *text;
  std::vector<std::string_view> fields;
  // Splits at newlines, where a final newline adds no field: "/w\nA\nB" gives three, "/w\nA\n"
  // gives two and is rejected.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    fields.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (fields.size() != 3 || fields[0].empty()) return std::nullopt;
  m.worktree = fs::path(std::string(fields[0]));
  m.local = std::string(fields[1]);
  m.fetched = std::string(fields[2]);
  return m;
}

// If putting back fails, the early return leaves the mark in place, so a later heal tries again. A
// mark that cannot be parsed, or whose worktree is gone, is just deleted.
tl::expected<void, IoError> heal_marked(const branchstore::BranchStore& bs, const fs::path& file,
                                        std::vector<std::string>& lines) {
  const auto mark = read_mark(file);
  std::error_code ec;
  if (mark && branchstore::is_context_branch(mark->branch) &&
      fs::exists(fs::symlink_status(mark->worktree / ".git", ec))) {
    KIV_TRY(const auto tip, bs.tip(mark->branch));
    // A branch that moved holds the merge: git moves it last.
    if (tip && *tip == mark->local) {
      tell(lines, fmt::format("worktree {}: the merge of {} into {} was cut short", text_of(mark->worktree),
                              mark->fetched.substr(0, 12), mark->branch));
      // When the fetched commit is not in the store, or that cannot be told, base stands in for
      // it. Files that differ from base and are not a beginning of its version are then kept as
      // edits.
      const bool fetched_held = bs.has_commit(mark->fetched).value_or(false);
      KIV_TRY(put_back(bs, mark->worktree, mark->local, fetched_held ? mark->fetched : mark->local, lines));
    }
  }
  fs::remove(file, ec);
  return {};
}

// A worktree whose creation was cut short: put back to its branch's tip, or unregistered when it never
// got its ".git" file.
tl::expected<void, IoError> heal_created(const branchstore::BranchStore& bs, const fs::path& admin,
                                         std::vector<std::string>& lines) {
  const auto gitdir = atomic::read_file(admin / "gitdir");
  // The gitdir file holds the path of the worktree's ".git": "/w/a/.git" plus a newline is
  // trimmed, and its parent "/w/a" is the worktree.
  const fs::path dot_git = gitdir ? fs::path(std::string(unicode::trim(*gitdir))) : fs::path();
  const fs::path worktree = dot_git.parent_path();
  std::error_code ec;
  // git worktree prune skips locked entries, so this has to go before the prune below.
  fs::remove(admin / "locked", ec);
  if (!dot_git.empty() && fs::exists(fs::symlink_status(dot_git, ec))) {
    // git first writes a placeholder HEAD (the null id), so HEAD counts only when it names a commit.
    KIV_TRY(const auto head, gitrun::run_git_with({"rev-parse", "--verify", "-q", "HEAD^{commit}"}, worktree,
                                                  std::nullopt, gitrun::GIT_TIMEOUT));
    if (head.success()) {
      tell(lines, fmt::format("worktree {}: its creation was cut short", text_of(worktree)));
      const std::string tip = head.stdout_text();
      // The checkout was writing the tip itself, so the tip is both base and incoming:
      // half-written files are completed and missing ones added.
      return put_back(bs, worktree, tip, tip, lines);
    }
    // No HEAD yet: git sets it before the checkout, so nothing of the branch is there.
    fs::remove(dot_git, ec);
  }
  // Prune drops entries whose ".git" no longer exists, which is why dot_git is removed first.
  KIV_TRY(gitrun::run_git({"-C", bs.repo().native(), "worktree", "prune"}, std::nullopt, std::nullopt));
  // A directory that holds anything stays.
  if (!worktree.empty() && fs::is_empty(worktree, ec)) fs::remove(worktree, ec);
  tell(lines, fmt::format("store {}: unregistered the worktree {}, whose creation was cut short",
                          text_of(bs.repo()), text_of(worktree)));
  return {};
}

bool pid_runs(pid_t pid) {
  // Signal 0 delivers nothing and just tests for the process; EPERM means it exists but belongs to
  // another user. Zero and negative values would address process groups, hence the first test.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The PID of "serve-ID-PID-N.bundle" (or its ".lock"), when the name has that shape.
std::optional<pid_t> serve_pid(std::string_view name) {
  if (!name.starts_with("serve-")) return std::nullopt;
  if (name.ends_with(".lock")) name.remove_suffix(5);
  if (!name.ends_with(".bundle")) return std::nullopt;
  name.remove_suffix(7);
  // Searching from the right lets the ID contain dashes: "serve-a-b-123-4.bundle" gives 123.
  const auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto before = name.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  const std::string digits(name.substr(before + 1, last - before - 1));
  // Nine digits at most, so the largest value, 999999999, fits a 32-bit pid_t.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
    return std::nullopt;
  return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

// Removes `path` when nobody holds its flock; true when it did.
bool remove_if_unlocked(const fs::path& path) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from hanging on a FIFO.
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  // The name may have been given to a new file between the open and the lock. unlink works by
  // name, so the name must still lead to the locked file.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

tl::expected<MergeMark, IoError> MergeMark::set(const fs::path& repo, std::string_view branch,
                                                const fs::path& worktree, std::string_view local,
                                                std::string_view fetched) {
  const fs::path dir = repo / MERGE_MARKS_DIR;
  KIV_TRY(create_dirs(dir));
  const fs::path file = dir / fs::path(std::string(branch));
  // The leading dot marks a file still being written; heal_repo deletes such files without reading
  // them.
  const fs::path tmp = dir / fs::path("." + std::string(branch) + ".new");
  // The path is made absolute because the healing process may run in another directory. read_mark
  // depends on this order of lines.
  const std::string text = fmt::format("{}\n{}\n{}", fs::absolute(worktree).native(), local, fetched);
  {
    process::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return tl::unexpected(IoError::at_path("create", tmp, errno));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return tl::unexpected(IoError::at_path("write", tmp, errno));
  }
  // The rename puts the complete mark under its final name in one step, so a reader never finds
  // half of one there.
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    return tl::unexpected(IoError::at_path("replace", file, errno));
  return MergeMark(file);
}

// Runs on success and on error returns alike, so those paths need no cleanup of their own.
MergeMark::~MergeMark() {
  if (!file_.empty()) ::unlink(file_.c_str());
}

tl::expected<std::vector<std::string>, IoError> heal_repo(const branchstore::BranchStore& bs,
                                                          const HealOptions& options) {
  std::vector<std::string> lines;
  const fs::path& repo = bs.repo();
  // Stale locks go first, because the git commands run by the later steps, such as the index
  // reset, would fail on them.
  KIV_TRY(remove_leftovers(repo, options.lock_age, false, lines));
  for (const auto& admin : entries_of(repo / "worktrees")) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(admin / "locked", ec))) KIV_TRY(heal_created(bs, admin, lines));
  }
  for (const auto& file : entries_of(repo / MERGE_MARKS_DIR)) {
    if (starts_with(file, ".")) {
      std::error_code ec;
      fs::remove(file, ec);
      continue;
    }
    KIV_TRY(heal_marked(bs, file, lines));
  }
  // A process that died may also have been writing loose objects: looked for once something showed a
  // death, or when asked (a store being opened), as it means a look into every object directory.
  if (options.loose_objects || !lines.empty()) {
    std::vector<std::string> loose;
    // This pass looks at the locks again too, so a young file can cost a second wait of lock_age.
    KIV_TRY(remove_leftovers(repo, options.lock_age, true, loose));
    for (auto& l : loose) lines.push_back(std::move(l));
  }
  return lines;
}

// Creates the file and returns it locked; the lock lasts as long as the descriptor stays open.
// There are at most two attempts, the second after a dead pull's file was removed or the new file
// was lost to a heal.
tl::expected<process::Fd, IoError> claim_scratch(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    process::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      // O_EXCL makes an existing file show up as EEXIST. On the first attempt that may be a dead
      // pull's file; on the second, somebody else was quicker.
      if (errno != EEXIST || attempt > 0) return tl::unexpected(IoError::at_path("create", path, errno));
      if (!remove_if_unlocked(path))
        return tl::unexpected(IoError(IoErrorKind::AlreadyExists,
                                      fmt::format("scratch file {} is held by a live pull", text_of(path))));
      continue;
    }
    // This waits, since a heal may hold the lock for a moment; a signal just restarts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return tl::unexpected(IoError::at_path("lock", path, errno));
    }
    // A heal may have taken the new file for a dead pull's between the create and the lock.
    struct stat held {
    }, named{};
    // The lock is worth something only if the name still leads to this file; otherwise another
    // pull could create and lock its own under the same path.
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    if (attempt > 0) return tl::unexpected(IoError::at_path("create", path, ENOENT));
  }
}

// Names of neither shape are left alone. A "recv-" bundle is judged by its lock, a "serve-" one by
// the PID in its name, so a PID taken over by another process keeps the file until that one ends.
std::vector<std::string> heal_scratch(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& p : entries_of(dir)) {
    const std::string name = utf8::lossy(p.filename().native());
    if (name.starts_with("recv-") && name.ends_with(".bundle")) {
      if (remove_if_unlocked(p))
        tell(lines, fmt::format("scratch {}: removed {} of a pull that is gone", text_of(dir), name));
    } else if (const auto pid = serve_pid(name); pid && !pid_runs(*pid)) {
      if (::unlink(p.c_str()) == 0)
        tell(lines, fmt::format("scratch {}: removed {} of a serve that is gone", text_of(dir), name));
    }
  }
  return lines;
}

}  // namespace kiv::storeheal
