#include "store/branchstore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/quote.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/gitrun.hpp"

namespace kiv::branchstore {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Paths go to git as the bytes the file system holds: a name that is not UTF-8 is still the same file.
std::string path_text(const fs::path& p) {
  return p.native();
}

// Repository commands run with "-C REPO", so a relative path argument must not be taken relative to
// the repository.
std::string abs_path_text(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return path_text(ec ? p : abs);
}

tl::expected<std::string, IoError> strict_text(const Args& args,
                                               const std::optional<fs::path>& cwd = std::nullopt,
                                               const std::optional<std::string>& input = std::nullopt) {
  KIV_TRY(const auto out, gitrun::run_git(args, cwd, input));
  return out.stdout_text();
}

tl::expected<void, IoError> strict(const Args& args, const std::optional<fs::path>& cwd = std::nullopt) {
  KIV_TRY(gitrun::run_git(args, cwd, std::nullopt));
  return {};
}

tl::expected<gitrun::GitOutput, IoError> probe(const Args& args,
                                               const std::optional<fs::path>& cwd = std::nullopt) {
  return gitrun::run_git_with(args, cwd, std::nullopt, gitrun::GIT_TIMEOUT);
}

tl::expected<bool, IoError> probe_yes(const Args& args, const std::optional<fs::path>& cwd = std::nullopt) {
  KIV_TRY(const auto out, probe(args, cwd));
  return out.success();
}

// 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A bundle's header: the text before the first empty line (none when the file has no such line within
// its first 16 MiB).
tl::expected<std::string, IoError> bundle_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected(IoError::at_path("open", file, errno));
  std::string text;
  char buf[8192];
  constexpr std::size_t limit = std::size_t{16} << 20;
  std::size_t searched = 0;
  while (text.size() < limit && in.read(buf, sizeof buf).gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    auto end = text.find("\n\n", searched == 0 ? 0 : searched - 1);
    if (end != std::string::npos) {
      text.resize(end + 1);
      return text;
    }
    searched = text.size();
  }
  return std::string();
}

std::string heads_ref(std::string_view branch) {
  return "refs/heads/" + std::string(branch);
}

// The NUL-terminated items of a "-z" listing, empty items left out.
std::vector<std::string_view> nul_items(std::string_view rest) {
  std::vector<std::string_view> items;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto item = rest.substr(0, end);
    if (!item.empty()) items.push_back(item);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

// One "OID REF" line of a bundle header; the signature, v3 capabilities and prerequisites are not refs.
struct HeaderRef {
  std::string_view id;
  std::string_view ref;
};

std::vector<HeaderRef> header_refs(std::string_view header) {
  std::vector<HeaderRef> refs;
  while (!header.empty()) {
    auto nl = header.find('\n');
    auto line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == '@' || line[0] == '-') continue;
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    refs.push_back({line.substr(0, blank), unicode::trim(line.substr(blank + 1))});
  }
  return refs;
}

// An object id with nothing but white space after it, as git writes a loose ref.
std::optional<std::string> loose_ref_id(std::string_view text) {
  auto id = text.substr(0, std::min(text.find_first_of(" \t\r\n"), text.size()));
  if (!is_object_id(id) || !unicode::trim(text.substr(id.size())).empty()) return std::nullopt;
  return std::string(id);
}

// What git's ref files say of the branch, read the way git resolves a name: the loose ref file, else
// the packed-refs line. Absent when the files leave the answer to git (a name that is not a context
// branch's, a symbolic or unreadable ref): each tip read here saves a git start, and a pull reads
// several.
std::optional<std::optional<std::string>> tip_from_files(const fs::path& repo, std::string_view branch) {
  if (!is_context_branch(branch)) return std::nullopt;
  const std::string ref = heads_ref(branch);
  int fd = ::open((repo / ref).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    std::string text;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() > 1024) {
        if (n < 0) text.clear();
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto id = loose_ref_id(text);
    if (!id) return std::nullopt;
    return std::optional<std::string>(std::move(*id));
  }
  if (errno != ENOENT) return std::nullopt;
  auto packed = atomic::read_file(repo / "packed-refs");
  if (!packed) {
    if (packed.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return std::nullopt;
  }
  std::string_view rest = *packed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || !is_object_id(line.substr(0, blank))) return std::nullopt;
    if (line.substr(blank + 1) == ref) return std::optional<std::string>(std::string(line.substr(0, blank)));
  }
  return std::optional<std::string>();
}

// Whether creation ran to its end: the files `git init` makes and the settings made after it. A creation
// cut short (a full disk, a crash) leaves some of them out, and then runs again.
bool fully_created(const fs::path& repo) {
  std::error_code ec;
  for (const char* dir : {"objects", "refs"}) {
    if (!fs::is_directory(repo / dir, ec)) return false;
  }
  if (!fs::is_regular_file(repo / "HEAD", ec)) return false;
  auto config = atomic::read_file(repo / "config");
  if (!config) return false;
  // "autocrlf = false" in the [core] section, as `git config` writes it.
  bool in_core = false;
  std::string_view rest = *config;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string line(unicode::trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
    if (!line.empty() && line[0] == '[') {
      in_core = line == "[core]";
    } else if (in_core && line == "autocrlf=false") {
      return true;
    }
  }
  return false;
}

// A seed commit's message body: random, so that two stores seeding one branch, even within one second,
// make different root commits and so unrelated histories.
std::string seed_token() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return "token " + identity::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

tl::expected<void, IoError> ensure_attributes(const fs::path& repo) {
  const fs::path file = repo / "info" / "attributes";
  if (auto current = atomic::read_file(file); current && *current == ATTRIBUTES_TEXT) return {};
  KIV_TRY(create_dirs(file.parent_path()));
  return atomic::write_atomic(file, ATTRIBUTES_TEXT);
}

}  // namespace

bool is_context_branch(std::string_view name) {
  for (auto prefix : {AGENT_BRANCH_PREFIX, PROJECT_BRANCH_PREFIX}) {
    if (name.starts_with(prefix))
      return identity::validate_endpoint_id(name.substr(prefix.size())).has_value();
  }
  return false;
}

Args BranchStore::repo_args(std::initializer_list<std::string_view> rest) const {
  Args args{"-C", path_text(repo_)};
  for (auto a : rest) args.emplace_back(a);
  return args;
}

tl::expected<BranchStore, IoError> BranchStore::init_repo(const fs::path& repo) {
  std::error_code ec;
  BranchStore store(repo);
  if (!fully_created(repo)) {
    // `git init` over a part-made repository keeps what is there and adds what is missing.
    KIV_TRY(create_dirs(repo));
    KIV_TRY(strict({"init", "--bare", path_text(repo)}));
    KIV_TRY(strict(store.repo_args({"config", "core.autocrlf", "false"})));
    // git before 2.48 does not know this setting; whatever happens is ignored.
    (void)probe(store.repo_args({"config", "worktree.useRelativePaths", "true"}));
  }
  // Also for a repository made before the file existed.
  KIV_TRY(ensure_attributes(repo));
  return store;
}

tl::expected<bool, IoError> BranchStore::has_branch(std::string_view branch) const {
  if (auto known = tip_from_files(repo_, branch)) return known->has_value();
  return probe_yes(repo_args({"show-ref", "--verify", "--quiet", heads_ref(branch)}));
}

tl::expected<bool, IoError> BranchStore::has_commit(std::string_view rev) const {
  return probe_yes(repo_args({"cat-file", "-e", std::string(rev) + "^{commit}"}));
}

tl::expected<bool, IoError> BranchStore::is_ancestor(std::string_view a, std::string_view b) const {
  return probe_yes(repo_args({"merge-base", "--is-ancestor", a, b}));
}

tl::expected<std::optional<std::string>, IoError> BranchStore::merge_base(std::string_view a,
                                                                          std::string_view b) const {
  KIV_TRY(const auto out, probe(repo_args({"merge-base", a, b})));
  // Exit 1 with nothing written: no common ancestor. Anything else unsuccessful is a failure.
  if (out.code && *out.code == 1 && out.stdout.empty()) return std::optional<std::string>();
  if (!out.success())
    return tl::unexpected(IoError(IoErrorKind::Other, gitrun::failure_text({"merge-base"}, out)));
  return std::optional<std::string>(out.stdout_text());
}

tl::expected<std::optional<std::string>, IoError> BranchStore::tip(std::string_view branch) const {
  if (auto known = tip_from_files(repo_, branch)) return std::move(*known);
  KIV_TRY(const auto out, probe(repo_args({"rev-parse", "--verify", "--quiet", heads_ref(branch)})));
  if (!out.success()) return std::optional<std::string>();
  return std::optional<std::string>(out.stdout_text());
}

tl::expected<std::vector<std::string>, IoError> BranchStore::list_files(std::string_view rev) const {
  // NUL-separated, so paths with non-ASCII characters come back verbatim instead of quoted.
  KIV_TRY(const auto out, gitrun::run_git(repo_args({"ls-tree", "-r", "--name-only", "-z", rev}),
                                          std::nullopt, std::nullopt));
  std::vector<std::string> files;
  for (auto item : nul_items(out.stdout)) files.push_back(utf8::lossy(item));
  return files;
}

tl::expected<std::vector<TreeEntry>, IoError> BranchStore::list_entries(std::string_view rev,
                                                                        std::size_t max_entries) const {
  // A line of an entry: its mode, type and id, and a path of a few hundred bytes.
  constexpr std::size_t ENTRY_BYTES = 640;
  const std::size_t max_bytes = max_entries > SIZE_MAX / ENTRY_BYTES ? SIZE_MAX : max_entries * ENTRY_BYTES;
  KIV_TRY(const auto out,
          gitrun::run_git_bounded(repo_args({"ls-tree", "-r", "-z", rev}), std::nullopt, max_bytes));
  std::vector<TreeEntry> entries;
  const auto items = nul_items(out.stdout);
  if (items.size() > max_entries) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidData, fmt::format("tree lists more than {} entries", max_entries)));
  }
  // "MODE TYPE OID<TAB>PATH"
  for (auto item : items) {
    auto tab = item.find('\t');
    auto meta = item.substr(0, tab);
    auto s1 = meta.find(' ');
    auto s2 = s1 == std::string_view::npos ? s1 : meta.find(' ', s1 + 1);
    if (tab == std::string_view::npos || s2 == std::string_view::npos) {
      return tl::unexpected(
          IoError(IoErrorKind::InvalidData, "unexpected tree listing entry: " + quote::debug_str(item)));
    }
    entries.push_back({std::string(meta.substr(0, s1)), std::string(meta.substr(s1 + 1, s2 - s1 - 1)),
                       std::string(meta.substr(s2 + 1)), utf8::lossy(item.substr(tab + 1))});
  }
  return entries;
}

tl::expected<std::optional<std::string>, IoError> BranchStore::show_file(std::string_view rev,
                                                                         std::string_view path) const {
  KIV_TRY(auto out, probe(repo_args({"show", std::string(rev) + ":" + std::string(path)})));
  if (!out.success()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out.stdout));
}

tl::expected<void, IoError> BranchStore::create_branch(std::string_view branch,
                                                       std::string_view start) const {
  return strict(repo_args({"branch", branch, start}));
}

tl::expected<void, IoError> BranchStore::ensure_branch(std::string_view branch) const {
  KIV_TRY(const bool has, has_branch(branch));
  if (has) return {};
  KIV_TRY(const auto tree, strict_text(repo_args({"mktree"}), std::nullopt, std::string()));
  KIV_TRY(
      const auto seed,
      strict_text(repo_args({"commit-tree", tree, "-m", "seed " + std::string(branch), "-m", seed_token()})));
  return strict(repo_args({"branch", branch, seed}));
}

tl::expected<void, IoError> BranchStore::add_worktree(std::string_view branch, const fs::path& dir) const {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / ".git", ec))) return {};
  KIV_TRY(ensure_branch(branch));
  if (dir.has_parent_path()) KIV_TRY(create_dirs(dir.parent_path()));
  return strict(repo_args({"worktree", "add", abs_path_text(dir), branch}));
}

tl::expected<std::optional<std::string>, IoError> BranchStore::commit_worktree(
    const fs::path& worktree, const std::vector<std::string>& paths, std::string_view message) const {
  Args add{"add", "--"};
  if (paths.empty()) {
    add.emplace_back(".");
  } else {
    add.insert(add.end(), paths.begin(), paths.end());
  }
  KIV_TRY(strict(add, worktree));
  KIV_TRY(const bool clean, probe_yes({"diff", "--cached", "--quiet"}, worktree));
  if (clean) return std::optional<std::string>();
  KIV_TRY(strict({"commit", "-m", std::string(message)}, worktree));
  KIV_TRY(auto head, strict_text({"rev-parse", "HEAD"}, worktree));
  return std::optional<std::string>(std::move(head));
}

tl::expected<void, IoError> BranchStore::merge_ff_only(const fs::path& worktree, std::string_view rev) const {
  return strict({"merge", "--ff-only", std::string(rev)}, worktree);
}

tl::expected<std::string, IoError> BranchStore::merge_commit(
    const fs::path& worktree, std::string_view other, std::string_view message,
    const std::optional<std::string>& known_head) const {
  KIV_TRY(strict({"add", "-A", "--", "."}, worktree));
  KIV_TRY(const auto tree, strict_text({"write-tree"}, worktree));
  KIV_TRY(const auto head, (known_head ? tl::expected<std::string, IoError>(*known_head)
                                       : strict_text({"rev-parse", "HEAD"}, worktree)));
  KIV_TRY(auto commit,
          strict_text({"commit-tree", tree, "-p", head, "-p", std::string(other), "-m", std::string(message)},
                      worktree));
  // New value first, then the value HEAD must still hold.
  KIV_TRY(strict({"update-ref", "HEAD", commit, head}, worktree));
  return commit;
}

tl::expected<std::vector<BranchStore::BundlePick>, IoError> BranchStore::bundle_picks(
    const std::vector<BundleItem>& items) const {
  std::vector<BundlePick> picks;
  for (const auto& item : items) {
    KIV_TRY(auto t, tip(item.branch));
    if (!t) continue;
    // The known tip comes from the other node: only a full object id reaches git.
    const bool thin = item.known_tip && is_object_id(*item.known_tip);
    if (thin && *item.known_tip == *t) continue;
    picks.push_back({&item, std::move(*t), thin});
  }
  return picks;
}

Args BranchStore::one_run_args(const std::string& target, const std::vector<BundlePick>& picks) const {
  Args args = repo_args({"bundle", "create", target});
  for (const auto& pick : picks) {
    if (pick.thin) args.push_back("^" + *pick.item->known_tip + "^{commit}");
  }
  for (const auto& pick : picks) args.push_back(pick.item->branch);
  return args;
}

tl::expected<std::size_t, IoError> BundleStream::read(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  if (start_off_ < start_.size()) {
    got = std::min(buf.size(), start_.size() - start_off_);
    std::copy_n(start_.data() + start_off_, got, buf.data());
    start_off_ += got;
    if (start_off_ == start_.size()) {
      start_.clear();
      start_.shrink_to_fit();
      start_off_ = 0;
    }
    if (got == buf.size()) return got;
  }
  KIV_TRY(const std::size_t more, git_.read(buf.subspan(got)));
  return got + more;
}

tl::expected<std::optional<BundleStream>, IoError> BranchStore::bundle_stream(
    const std::vector<BundleItem>& items) const {
  KIV_TRY(const auto picks, bundle_picks(items));
  if (picks.empty()) return std::nullopt;
  auto git = gitrun::GitStream::start(one_run_args("-", picks), std::nullopt);
  if (!git) return std::nullopt;
  // The header comes first; its refs are checked before a byte of the bundle goes anywhere.
  constexpr std::size_t limit = std::size_t{16} << 20;
  std::string start;
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos && start.size() < limit) {
    const std::size_t had = start.size();
    start.resize(had + 65536);
    auto n = git->read({reinterpret_cast<std::uint8_t*>(start.data()) + had, 65536});
    start.resize(had + (n ? *n : 0));
    if (!n || *n == 0) break;
    header_end = start.find("\n\n", had == 0 ? 0 : had - 1);
  }
  if (header_end == std::string::npos) {
    // Git refused, or wrote no bundle: reap it; the other way decides.
    if (start.size() < limit) (void)git->finish();
    return std::nullopt;
  }
  std::set<std::string> heads, want;
  for (const auto& r : header_refs(std::string_view(start).substr(0, header_end + 1))) heads.emplace(r.ref);
  std::vector<std::string> branches;
  for (const auto& pick : picks) {
    want.insert(heads_ref(pick.item->branch));
    branches.push_back(pick.item->branch);
  }
  if (heads != want) return std::nullopt;
  return BundleStream(std::move(*git), std::move(start), std::move(branches));
}

tl::expected<std::vector<std::string>, IoError> BranchStore::bundle_create(
    const fs::path& file, const std::vector<BundleItem>& items, bool one_run_first) const {
  KIV_TRY(const auto picks, bundle_picks(items));
  if (picks.empty()) return std::vector<std::string>{};
  const fs::path abs_file = abs_path_text(file);

  // The usual pull: every known tip is an older commit of its branch, and one git run makes the bundle.
  // Otherwise git refuses (an object it lacks, an empty bundle) or leaves a head out; then each known tip
  // is asked about first.
  if (one_run_first) {
    std::set<std::string> want;
    for (const auto& pick : picks) want.insert(heads_ref(pick.item->branch));
    auto out = probe(one_run_args(abs_path_text(file), picks));
    if (out && out->success()) {
      std::set<std::string> heads;
      if (auto header = bundle_header(abs_file)) {
        for (const auto& r : header_refs(*header)) heads.emplace(r.ref);
      }
      if (heads == want) {
        std::vector<std::string> included;
        for (const auto& pick : picks) included.push_back(pick.item->branch);
        return included;
      }
    }
  }

  std::vector<std::string> included;
  Args bundle_args;
  for (const auto& pick : picks) {
    if (pick.thin) {
      // One run answers both questions: 0, our tip is in the requester's history (nothing to send, and
      // git refuses an empty bundle); 1, both commits are here and only newer ones travel; anything
      // else, the known tip is not a commit here and the whole branch travels.
      KIV_TRY(const auto order,
              probe(repo_args({"merge-base", "--is-ancestor", pick.tip, *pick.item->known_tip})));
      if (order.code == 0) continue;
      if (order.code == 1) bundle_args.push_back("^" + *pick.item->known_tip);
    }
    bundle_args.push_back(pick.item->branch);
    included.push_back(pick.item->branch);
  }
  if (included.empty()) {
    // The first attempt may have written a bundle after all.
    std::error_code ec;
    fs::remove(abs_file, ec);
    return included;
  }
  Args args = repo_args({"bundle", "create", abs_path_text(file)});
  args.insert(args.end(), bundle_args.begin(), bundle_args.end());
  KIV_TRY(strict(args));
  // Nothing leaves whose heads were not checked: a head beyond those asked for fails the bundle. (Git
  // leaves out a head whose tip another branch's known tip already holds; that branch is then not in.)
  std::set<std::string> asked;
  for (const auto& branch : included) asked.insert(heads_ref(branch));
  std::set<std::string> heads;
  const auto header = bundle_header(abs_file);
  if (!header || header->empty()) {
    std::error_code ec;
    fs::remove(abs_file, ec);
    return tl::unexpected(IoError(IoErrorKind::InvalidData, "the bundle git wrote has no header"));
  }
  {
    for (const auto& r : header_refs(*header)) {
      if (!asked.count(std::string(r.ref))) {
        std::error_code ec;
        fs::remove(abs_file, ec);
        return tl::unexpected(
            IoError(IoErrorKind::InvalidData,
                    fmt::format("the bundle names a head that was not asked for: {}", utf8::lossy(r.ref))));
      }
      heads.emplace(r.ref);
    }
  }
  std::erase_if(included, [&](const std::string& branch) { return !heads.count(heads_ref(branch)); });
  return included;
}

std::map<std::string, std::string> BranchStore::bundle_heads(const fs::path& file) const {
  std::map<std::string, std::string> heads;
  auto header = bundle_header(file);
  if (!header) return heads;
  constexpr std::string_view prefix = "refs/heads/";
  for (const auto& [id, ref] : header_refs(*header)) {
    if (!ref.starts_with(prefix)) continue;
    std::string name(ref.substr(prefix.size()));
    if (is_context_branch(name)) heads.emplace(std::move(name), std::string(id));
  }
  return heads;
}

tl::expected<std::map<std::string, std::string>, IoError> BranchStore::import_bundle(
    const fs::path& file, const std::optional<std::set<std::string>>& only) const {
  const std::string bundle = abs_path_text(file);
  const auto refused = [&](std::string_view why) {
    return IoError(IoErrorKind::InvalidData, "bundle " + bundle + " cannot be imported: " + std::string(why));
  };
  // git's own check of the header and the prerequisites; absent when git accepts the bundle. The fetch
  // makes the same check, so this runs only when something went wrong, and its refusal is what is told:
  // a damaged header or missing prerequisites are reported as such, whatever failed first.
  const auto verify_refusal = [&]() -> std::optional<IoError> {
    auto verified = probe(repo_args({"bundle", "verify", "--quiet", bundle}));
    if (!verified) return std::move(verified.error());
    if (verified->success()) return std::nullopt;
    const std::string why(unicode::trim(verified->stderr));
    return refused(why.empty() ? gitrun::failure_text({"bundle", "verify"}, *verified) : why);
  };
  const auto failed = [&](IoError e) {
    auto refusal = verify_refusal();
    return tl::unexpected(refusal ? std::move(*refusal) : std::move(e));
  };

  auto header = bundle_header(file);
  if (!header) return failed(std::move(header.error()));
  std::vector<std::string> names;
  std::vector<std::string> bad;
  std::map<std::string, std::string> head_ids;
  constexpr std::string_view prefix = "refs/heads/";
  bool any_head = false;
  for (const auto& [id_text, ref] : header_refs(*header)) {
    if (!ref.starts_with(prefix)) continue;
    any_head = true;
    // Checked before anything is fetched: a head such as "a-x/y" would otherwise hold a ref directory
    // that blocks every later fetch of "a-x".
    std::string name(ref.substr(prefix.size()));
    const std::string id(id_text);
    if (is_context_branch(name)) {
      auto [it, fresh] = head_ids.emplace(name, id);
      if (!fresh && it->second != id) return failed(refused("it lists " + std::string(ref) + " twice"));
    }
    auto& list = is_context_branch(name) ? names : bad;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  }
  // A cut bundle can pass verification with its heads lost.
  if (!any_head) return failed(refused("it lists no branch heads"));
  if (names.empty()) {
    std::string listed;
    for (const auto& b : bad) listed += (listed.empty() ? "" : ", ") + quote::debug_str(b);
    return failed(refused("no branch head has a context branch name (" + listed + ")"));
  }

  if (only) {
    std::erase_if(names, [&](const std::string& name) { return !only->count(name); });
    if (names.empty()) {
      // Nothing to fetch, but a bundle git refuses is still refused.
      if (auto refusal = verify_refusal()) return tl::unexpected(std::move(*refusal));
      return std::map<std::string, std::string>{};
    }
  }

  // One fetch, one ref transaction: a head the pack cannot back leaves no other head half-imported.
  // A forced fetch sets each ref to the id the header names.
  Args fetch = repo_args({"fetch", "--atomic", "--force", bundle});
  std::map<std::string, std::string> fetched;
  for (const auto& name : names) {
    fetch.push_back(heads_ref(name) + ":" + std::string(SYNC_REF_PREFIX) + name);
    fetched[name] = head_ids.at(name);
  }
  auto out = probe(fetch);
  if (!out) return failed(std::move(out.error()));
  if (!out->success()) return failed(IoError(IoErrorKind::Other, gitrun::failure_text(fetch, *out)));
  return fetched;
}

}  // namespace kiv::branchstore
