// Store operations on a branch of 1,000 files of 1 KiB against plain git commands doing the same work:
// seed and commit, a full bundle, its import and apply on a second store, an incremental bundle after
// one change; then the import of a 5,000-file branch into a store whose branch of that name has a
// history of its own, which goes through the per-file merge, against `git merge` of the same bundle.
// Each step is the median of several rounds on fresh directories; the ratios are printed.
//
// Two plain-git baselines: "same work" runs every command the store needs to know what it reports
// (does the branch exist, is there anything to commit, which heads does the bundle hold, which files
// arrived), so its ratio is the cost of the store's runner and logic; "minimum" runs only the commands
// a person would type who already knows those answers. The bar is on the first.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/init.hpp"
#include "platform/process.hpp"
#include "store/contextstore.hpp"
#include "store/gitrun.hpp"
#include "store/syncmerge.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay above 500: change_one appends to f0500.md, and with fewer files it would create an
// untracked one, which the plain side's `commit -a` leaves out.
constexpr int kFiles = 1000;
constexpr int kMergeFiles = 5000;
constexpr int kRounds = 5;
const char* const kMind = "bench";
const char* const kBranch = "a-bench";

fs::path g_base;  // the run's directory, removed on every way out

// std::exit does not unwind the stack, so no local's destructor cleans up; the directory is
// removed here first. The error_code overload keeps a failed removal from throwing and hiding the
// message's exit status.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-store: %s\n", what.c_str());
  std::error_code ec;
  if (!g_base.empty()) fs::remove_all(g_base, ec);
  std::exit(1);
}

// Takes the result by value and moves the payload out, so a caller gets either a usable value or
// no return at all; `what` names the step in the message.
template <typename T>
T must(tl::expected<T, kiv::IoError> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

// Plain git: started through the process layer and waited for with a blocking wait, standard output
// read to its end; the result is the trimmed output.
enum class Plain { Strict, Probe, EmptyInput };

// Strict ends the run on a non-zero exit. Probe accepts any exit status, for commands whose
// failure is itself the answer. EmptyInput is as strict as Strict but gives the child a pipe that
// is closed at once.
std::string plain(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt,
                  Plain how = Plain::Strict) {
  const bool empty_input = how == Plain::EmptyInput;
  kiv::process::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  if (cwd) cmd.cwd = cwd->string();
  // main switches off the global and system git configuration, so the identity that commits need
  // has to come from the environment.
  cmd.env_set = {{"GIT_AUTHOR_NAME", "kiv-core"},
                 {"GIT_AUTHOR_EMAIL", std::string(kiv::gitrun::GIT_USER_EMAIL)},
                 {"GIT_COMMITTER_NAME", "kiv-core"},
                 {"GIT_COMMITTER_EMAIL", std::string(kiv::gitrun::GIT_USER_EMAIL)}};
  cmd.stdin_mode = empty_input ? kiv::process::Stdio::Pipe : kiv::process::Stdio::Null;
  cmd.stdout_mode = kiv::process::Stdio::Pipe;
  cmd.group = kiv::process::Group::Inherit;
  auto child = must(kiv::process::Child::spawn(cmd), "git start");
  // Closing our end comes before the read loop: `mktree` reads standard input to its end, so with
  // the pipe still open it would never finish and the loop would never see the end of its output.
  child.take_stdin().reset();
  kiv::process::Fd out = child.take_stdout();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // Waiting comes after the output is drained. A listing of 5,000 files at 62 bytes an entry is
  // about 310,000 bytes; once the pipe was full, git would block on writing while this side
  // blocked on the wait.
  auto status = must(child.wait(), "git wait");
  if (how != Plain::Probe && !status.success()) die("plain git " + cmd.args.front() + " failed");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Only newlines and spaces are trimmed, so an object id can go straight into the next command,
  // while a `-z` listing keeps its closing NUL.
  return text;
}

// The directory must already exist, since ofstream does not create it. The number in the first
// line makes each file's content distinct, so git stores one blob per file instead of sharing one.
void write_files(const fs::path& dir, int files = kFiles) {
  std::string body(1024, 'x');
  for (int i = 0; i < files; ++i) {
    std::snprintf(body.data(), body.size(), "file %04d\n", i);
    // snprintf ends its text with a NUL: "file 0007\n" fills bytes 0 to 9 and the NUL lands on
    // byte 10. Putting the 'x' back keeps the file plain text of 1,024 bytes. This holds for
    // numbers up to 9999.
    body[10] = 'x';
    std::ofstream(dir / fmt::format("f{:04}.md", i), std::ios::binary) << body;
  }
}

// Appends 9 bytes to a file that is already tracked, taking it from 1,024 to 1,033, so the next
// commit differs from the last in a single blob.
void change_one(const fs::path& dir) {
  std::ofstream(dir / "f0500.md", std::ios::binary | std::ios::app) << "one more\n";
}

// A file only the receiving side has.
void write_own(const fs::path& dir) {
  // The name cannot match any f0000.md-style name, so merging the two sides never meets a
  // conflict.
  std::ofstream(dir / "own.md", std::ios::binary) << "own\n";
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds per step. The store and plain-git rounds fill the same fields, which lets main pick
// a step by member pointer for either side.
struct Timings {
  double seed_commit = 0, full_bundle = 0, import_apply = 0, incremental = 0;
};

Timings store_round(const fs::path& dir) {
  Timings t;
  auto start = Clock::now();
  auto a = must(kiv::contextstore::ContextStore::open(dir / "a"), "open");
  auto file = must(a.agent_context_path(kMind), "agent path");
  // The clock stops here and resumes after write_files, so creating the test files is not charged
  // to the step; the commit's time is added to this first part.
  t.seed_commit = ms_since(start);
  write_files(file.parent_path());
  start = Clock::now();
  if (!must(a.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  t.seed_commit += ms_since(start);

  start = Clock::now();
  must(a.branch_store().bundle_create(dir / "full.bundle", {{kBranch, std::nullopt}}), "bundle");
  t.full_bundle = ms_since(start);

  // Opened before the clock starts, just as git_round creates b.git outside its import step.
  auto b = must(kiv::contextstore::ContextStore::open(dir / "b"), "open b");
  start = Clock::now();
  auto fetched = must(b.branch_store().import_bundle(dir / "full.bundle"), "import");
  auto report = must(kiv::syncmerge::apply_branch(b, kBranch, fetched.at(kBranch)), "apply");
  t.import_apply = ms_since(start);
  // b had no such branch, so the import has to go through adoption with every file accepted. Any
  // other outcome would mean the clock measured a different path.
  if (!report.adopted || report.accepted.size() != kFiles) die("adopt did not take the whole tree");

  change_one(file.parent_path());
  if (!must(a.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  // b has not seen the change yet, so its tip is still a's previous commit, and the bundle based
  // on it needs to carry only the new one.
  const auto known = must(b.branch_store().tip(kBranch), "tip");
  start = Clock::now();
  must(a.branch_store().bundle_create(dir / "inc.bundle", {{kBranch, known}}), "incremental bundle");
  t.incremental = ms_since(start);
  return t;
}

// Goes through store_round's four steps with git commands, its clock starting and stopping at the
// matching points. With same_work the extra queries run inside the timed parts, mostly for their
// cost, their output being dropped.
Timings git_round(const fs::path& dir, bool same_work) {
  Timings t;
  const std::string a = (dir / "a.git").string();
  const std::string head_ref = std::string("refs/heads/") + kBranch;
  const std::string sync_ref = std::string("refs/kiv-sync/") + kBranch;
  const fs::path wt = dir / "agents" / kMind;
  auto start = Clock::now();
  // Also creates `dir` itself, which the caller only names; the bundle files written later depend
  // on it.
  plain({"init", "--bare", a});
  plain({"-C", a, "config", "core.autocrlf", "false"});
  if (same_work) {
    plain({"-C", a, "config", "worktree.useRelativePaths", "true"}, std::nullopt, Plain::Probe);
    // The branch does not exist yet, so a non-zero exit is the expected answer; Strict would end
    // the run here.
    plain({"-C", a, "show-ref", "--verify", "--quiet", head_ref}, std::nullopt, Plain::Probe);
  }
  // With no input, `mktree` writes the empty tree. commit-tree turns it into a parentless seed
  // commit without needing a checkout, which gives the branch something to point at before its
  // worktree is added.
  const std::string tree = plain({"-C", a, "mktree"}, std::nullopt, Plain::EmptyInput);
  const std::string seed = plain({"-C", a, "commit-tree", tree, "-m", std::string("seed ") + kBranch});
  plain({"-C", a, "branch", kBranch, seed});
  plain({"-C", a, "worktree", "add", wt.string(), kBranch});
  t.seed_commit = ms_since(start);
  write_files(wt);
  start = Clock::now();
  plain({"add", "--", "."}, wt);
  // Exits with 1 when something is staged, which is the case here, hence Probe.
  if (same_work) plain({"diff", "--cached", "--quiet"}, wt, Plain::Probe);
  plain({"commit", "-m", "write"}, wt);
  if (same_work) plain({"rev-parse", "HEAD"}, wt);
  t.seed_commit += ms_since(start);

  const std::string full = (dir / "full.bundle").string();
  start = Clock::now();
  if (same_work) plain({"-C", a, "rev-parse", "--verify", "--quiet", head_ref});
  plain({"-C", a, "bundle", "create", full, kBranch});
  t.full_bundle = ms_since(start);

  const std::string b = (dir / "b.git").string();
  plain({"init", "--bare", b});
  start = Clock::now();
  if (same_work) {
    plain({"-C", b, "bundle", "verify", "--quiet", full});
    plain({"-C", b, "bundle", "list-heads", full});
  }
  // Fetching into a ref of its own leaves refs/heads alone, so the branch is created as a separate
  // step below.
  plain({"-C", b, "fetch", "--atomic", "--force", full, head_ref + ":" + sync_ref});
  if (same_work) {
    plain({"-C", b, "rev-parse", sync_ref});
    // b has the fetched ref but no branch of that name yet, so this lookup fails by design.
    plain({"-C", b, "rev-parse", "--verify", "--quiet", head_ref}, std::nullopt, Plain::Probe);
    plain({"-C", b, "ls-tree", "-r", "-z", sync_ref});
  }
  plain({"-C", b, "branch", kBranch, sync_ref});
  if (same_work) plain({"-C", b, "show-ref", "--verify", "--quiet", head_ref});
  plain({"-C", b, "worktree", "add", (dir / "b-agents" / kMind).string(), kBranch});
  t.import_apply = ms_since(start);

  // b's branch stands at a's first "write" commit. Passing it with a leading `^` leaves out that
  // commit and its ancestors, so the incremental bundle holds just the commit made next.
  const std::string known = plain({"-C", b, "rev-parse", kBranch});
  change_one(wt);
  plain({"commit", "-a", "-m", "write"}, wt);
  start = Clock::now();
  if (same_work) {
    plain({"-C", a, "rev-parse", "--verify", "--quiet", head_ref});
    plain({"-C", a, "cat-file", "-e", known + "^{commit}"});
  }
  plain({"-C", a, "bundle", "create", (dir / "inc.bundle").string(), "^" + known, kBranch});
  t.incremental = ms_since(start);
  return t;
}

// Plain git fed `input` on standard input; the platform's runner drains both streams meanwhile.
std::string plain_fed(std::vector<std::string> args, const std::string& input) {
  // plain() cannot serve here, as it never writes input. `cat-file --batch` answers while it is
  // still reading: 5,000 ids take 205,000 bytes in and yield over 5 MB out, so writing everything
  // before reading would leave both sides blocked on full pipes.
  kiv::process::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  kiv::process::RunOptions opts;
  opts.input = input;
  opts.poll_interval = std::chrono::milliseconds(1);
  auto out = must(kiv::process::run(cmd, opts), "git run");
  if (!out.status.success()) die("plain git " + cmd.args.front() + " failed");
  return out.out;
}

// The per-file merge: B's branch has a commit of its own, so the fetched 5,000 files arrive
// through the file-by-file decisions and one merge commit.
double store_merge_round(const fs::path& dir) {
  auto a = must(kiv::contextstore::ContextStore::open(dir / "a"), "open");
  auto file = must(a.agent_context_path(kMind), "agent path");
  write_files(file.parent_path(), kMergeFiles);
  if (!must(a.commit_agent(kMind, "write"), "commit")) die("nothing committed");
  // Both stores are prepared before the clock starts; only the import and the apply are timed.
  must(a.branch_store().bundle_create(dir / "full.bundle", {{kBranch, std::nullopt}}), "bundle");
  auto b = must(kiv::contextstore::ContextStore::open(dir / "b"), "open b");
  // A commit of B's own, so the two histories differ however alike their seed commits are.
  write_own(must(b.agent_context_path(kMind), "agent path b").parent_path());
  if (!must(b.commit_agent(kMind, "own"), "commit b")) die("nothing committed on b");

  const auto start = Clock::now();
  auto fetched = must(b.branch_store().import_bundle(dir / "full.bundle"), "import");
  auto report = must(kiv::syncmerge::apply_branch(b, kBranch, fetched.at(kBranch)), "apply");
  const double ms = ms_since(start);
  // An adoption would mean the per-file path was skipped. The accepted count covers the fetched
  // files only, so b's own.md is not part of it.
  if (report.adopted || report.accepted.size() != kMergeFiles || !report.merge_commit) {
    die("the per-file merge did not take every file");
  }
  return ms;
}

double git_merge_round(const fs::path& dir, bool same_work) {
  const std::string a = (dir / "a.git").string();
  const std::string b = (dir / "b.git").string();
  const std::string head_ref = std::string("refs/heads/") + kBranch;
  const std::string sync_ref = std::string("refs/kiv-sync/") + kBranch;
  const fs::path a_wt = dir / "a-agents" / kMind;
  const fs::path b_wt = dir / "b-agents" / kMind;
  const std::string full = (dir / "full.bundle").string();
  // Unlike in git_round, b needs its branch and worktree before the clock starts, because the
  // merge runs in that worktree.
  for (const auto& [repo, wt] : {std::pair{a, a_wt}, std::pair{b, b_wt}}) {
    plain({"init", "--bare", repo});
    plain({"-C", repo, "config", "core.autocrlf", "false"});
    const std::string tree = plain({"-C", repo, "mktree"}, std::nullopt, Plain::EmptyInput);
    plain({"-C", repo, "branch", kBranch,
           plain({"-C", repo, "commit-tree", tree, "-m", std::string("seed ") + kBranch})});
    plain({"-C", repo, "worktree", "add", wt.string(), kBranch});
  }
  write_own(b_wt);
  plain({"add", "--", "."}, b_wt);
  plain({"commit", "-m", "own"}, b_wt);
  write_files(a_wt, kMergeFiles);
  plain({"add", "--", "."}, a_wt);
  plain({"commit", "-m", "write"}, a_wt);
  plain({"-C", a, "bundle", "create", full, kBranch});

  const auto start = Clock::now();
  if (same_work) {
    plain({"-C", b, "bundle", "verify", "--quiet", full});
    plain({"-C", b, "bundle", "list-heads", full});
  }
  plain({"-C", b, "fetch", "--atomic", "--force", full, head_ref + ":" + sync_ref});
  if (same_work) {
    plain({"-C", b, "rev-parse", sync_ref});
    plain({"-C", b, "rev-parse", "--verify", "--quiet", head_ref});
    // b lacks the fetched commits in its branch, so the answer is no, given as a non-zero exit.
    plain({"-C", b, "merge-base", "--is-ancestor", sync_ref, head_ref}, std::nullopt, Plain::Probe);
    const std::string entries = plain({"-C", b, "ls-tree", "-r", "-z", sync_ref});
    plain({"-C", b, "ls-tree", "-r", "--name-only", "-z", head_ref});
    // Every fetched blob, as the merge reads them to decide.
    std::string oids;
    for (size_t pos = 0; pos < entries.size();) {
      // Entries end in NUL. Should the last one lack it, find gives npos and the minimum cuts the
      // item at the end of the text; `end + 1` then ends the loop.
      const size_t end = std::min(entries.find('\0', pos), entries.size());
      const std::string_view item = std::string_view(entries).substr(pos, end - pos);
      const size_t tab = item.find('\t');
      // The 40 hex digits of the id sit right before the tab. In "100644 blob <id>\tf0000.md" the
      // tab is at index 52, so the id starts at 12. The length check keeps the subtraction from
      // wrapping on a short item.
      if (tab != std::string_view::npos && tab >= 40) oids.append(item.substr(tab - 40, 40)).push_back('\n');
      pos = end + 1;
    }
    plain_fed({"-C", b, "cat-file", "--batch"}, oids);
  }
  // The two seed commits get different ids when their timestamps differ, and git refuses to merge
  // histories without a common commit unless told to allow it.
  plain({"merge", "--no-edit", "--allow-unrelated-histories", "-m", "sync merge", sync_ref}, b_wt);
  return ms_since(start);
}

// Sorts its own copy and takes index size / 2: the third of five values, the second of three. The
// list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  kiv::platform::init();
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
  // string.
  std::string tmpl =
      (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "kiv-bench-store-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  // Set only once mkdtemp has succeeded, so die never removes a directory this run did not create.
  g_base = tmpl;
  const fs::path base = g_base;

  // Each round runs the three sides in a rotated order, so no side always gets the warmest caches.
  const auto rotate = [&](int rounds, const char* tag,
                          const std::function<void(int, const fs::path&)>& side) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 3; ++i) {
        // Round 0 runs sides 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
        const int which = (round + i) % 3;
        // The path is only named here; each side creates it. It is unique per round and side, and
        // its removal falls outside the sides' own timing.
        const auto dir = base / fmt::format("{}{}-{}", tag, round, which);
        side(which, dir);
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    }
  };
  std::vector<Timings> ours, same, minimum;
  rotate(kRounds, "r", [&](int which, const fs::path& dir) {
    if (which == 0) ours.push_back(store_round(dir));
    if (which == 1) same.push_back(git_round(dir, true));
    if (which == 2) minimum.push_back(git_round(dir, false));
  });
  // Three rounds put each side once in each position of the rotation.
  constexpr int kMergeRounds = 3;
  std::vector<double> merge_ours, merge_same, merge_minimum;
  rotate(kMergeRounds, "m", [&](int which, const fs::path& dir) {
    if (which == 0) merge_ours.push_back(store_merge_round(dir));
    if (which == 1) merge_same.push_back(git_merge_round(dir, true));
    if (which == 2) merge_minimum.push_back(git_merge_round(dir, false));
  });
  std::error_code ec;
  fs::remove_all(base, ec);

  using Field = double Timings::*;
  const std::vector<std::pair<const char*, Field>> steps = {
      {"seed and commit", &Timings::seed_commit},
      {"full bundle", &Timings::full_bundle},
      {"import and apply", &Timings::import_apply},
      {"incremental bundle", &Timings::incremental},
  };
  const auto med = [](const std::vector<Timings>& rounds, Field field) {
    std::vector<double> v;
    for (const auto& t : rounds) v.push_back(t.*field);
    return median(v);
  };
  fmt::print("{} files of 1 KiB, median of {} rounds (ms)\n", kFiles, kRounds);
  fmt::print("{:<20} {:>9} {:>15} {:>7} {:>12} {:>7}\n", "step", "store", "git same work", "ratio",
             "git minimum", "ratio");
  double worst = 0;
  for (const auto& [name, field] : steps) {
    const double s = med(ours, field), g = med(same, field), m = med(minimum, field);
    // Only the ratio against the same-work baseline counts towards the worst step; the minimum is
    // printed for comparison. The merge below feeds into the same figure.
    worst = std::max(worst, s / g);
    fmt::print("{:<20} {:>9.1f} {:>15.1f} {:>7.2f} {:>12.1f} {:>7.2f}\n", name, s, g, s / g, m, s / m);
  }
  {
    const double s = median(merge_ours), g = median(merge_same), m = median(merge_minimum);
    worst = std::max(worst, s / g);
    fmt::print("{} files, median of {} rounds (ms)\n", kMergeFiles, kMergeRounds);
    fmt::print("{:<20} {:>9.1f} {:>15.1f} {:>7.2f} {:>12.1f} {:>7.2f}\n", "per-file merge", s, g, s / g, m,
               s / m);
  }
  fmt::print("store/git time, worst step: {:.2f}\n", worst);
  return 0;
}
