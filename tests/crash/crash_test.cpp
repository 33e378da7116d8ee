// Crash consistency: a child process repeats one kind of durable write and is killed with SIGKILL at
// random moments; after each kill every write the child acknowledged must be there, every record must
// hold one whole version (the last acknowledged one, or the one being written), and git must find the
// repository sound. The kill moments come from a seeded generator; a failure names the seed
// (KIV_CRASH_SEED=N repeats it). KIV_CRASH_KILLS and KIV_CRASH_SECONDS bound each case (default 300
// kills or 30 seconds, whichever comes first).
//
// Only the child is killed: git programs it started run on, as they do when a daemon dies, and this
// process (a subreaper) waits for them before it looks at the store. The power-cut case kills the git
// programs too, in the middle of the pull's fetch, index-pack, checkout and merge.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/version.hpp"
#include "daemon/broker/effect.hpp"
#include "platform/process.hpp"
#include "store/atomic.hpp"
#include "store/branchstore.hpp"
#include "store/contextstore.hpp"
#include "store/gitrun.hpp"
#include "store/storeheal.hpp"
#include "store/storeturn.hpp"
#include "store/syncimport.hpp"
#include "support/tempdir.hpp"

namespace kiv::crashtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// One "ack A B" line.
struct Ack {
  std::uint64_t a = 0;
  std::string b;
};

struct Run {
  std::vector<Ack> acks;
  std::optional<Clock::duration> ready_after;  // when the child had opened its store
  std::optional<Clock::duration> last_ack_after;
  std::string failure;  // the child ended on its own, or could not be run
};

// Starts the child and kills it `delay` after the start, or once it wrote `kill_after_acks`
// acknowledgements; collects every acknowledgement it wrote before it died.
Run run_and_kill(const std::vector<std::string>& args, Clock::duration delay,
                 std::size_t kill_after_acks = SIZE_MAX) {
  Run run;
  process::Command cmd;
  cmd.program = KIV_CRASH_CHILD;
  cmd.args = args;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Inherit;
  const auto start = Clock::now();
  auto child = process::Child::spawn(cmd);
  if (!child) {
    run.failure = "spawn: " + child.error().message;
    return run;
  }
  process::Fd out = child->take_stdout();
  std::string buf;
  std::size_t parsed = 0;
  bool eof = false;
  auto read_some = [&] {
    char chunk[4096];
    ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n == 0) eof = true;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n', parsed); nl != std::string::npos; nl = buf.find('\n', parsed)) {
      std::istringstream line(buf.substr(parsed, nl - parsed));
      parsed = nl + 1;
      std::string word;
      line >> word;
      if (word == "ready") {
        run.ready_after = Clock::now() - start;
      } else if (word == "ack") {
        Ack a;
        line >> a.a >> a.b;
        run.acks.push_back(a);
        run.last_ack_after = Clock::now() - start;
      }
    }
  };
  const auto kill_at = start + delay;
  while (!eof && run.acks.size() < kill_after_acks) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kill_at - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out.get(), POLLIN, 0};
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    if (::ppoll(&p, 1, &ts, nullptr) > 0) read_some();
  }
  const bool died_alone = eof;
  ::kill(child->pid(), SIGKILL);
  while (!eof) read_some();
  auto status = child->wait();
  // The git programs the child started were handed to this process; wait until they are done.
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  if (died_alone) {
    run.failure = "the child ended by itself (exit " +
                  (status && status->code ? std::to_string(*status->code) : std::string("by signal")) + ")";
  }
  return run;
}

std::string git_out(const fs::path& repo, std::vector<std::string> args, bool* ok = nullptr) {
  args.insert(args.begin(), {"--git-dir", repo.string()});
  auto r = gitrun::run_git_with(args, std::nullopt, std::nullopt, gitrun::GIT_TIMEOUT);
  if (ok) *ok = r && r->success();
  return r ? (r->success() ? r->stdout : r->stderr) : r.error().message;
}

void expect_fsck_clean(const fs::path& repo) {
  bool ok = false;
  const std::string out = git_out(repo, {"fsck", "--full", "--strict", "--no-progress"}, &ok);
  EXPECT_TRUE(ok) << "git fsck: " << out;
}

// Drives one case: kills until the budget is spent, calling `check` with the acknowledgements of each run.
// A first run, killed after its second write, measures how long the child takes to open its store and to
// make one write; later kills fall uniformly between the start and a few writes after opening, so they
// hit the opening (with its recovery) as well as every step of a write.
class CrashLoop {
 public:
  CrashLoop() : seed_(env_number("KIV_CRASH_SEED", std::random_device{}())), rng_(seed_) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  template <class Args, class Check>
  void run(Args args, Check check) {
    const auto kills = env_number("KIV_CRASH_KILLS", 300);
    const auto end = Clock::now() + std::chrono::seconds(env_number("KIV_CRASH_SECONDS", 30));
    Run first = run_and_kill(args(), std::chrono::seconds(60), 2);
    ASSERT_EQ(first.failure, "");
    ASSERT_GE(first.acks.size(), 2u) << "the child made no two writes in a minute";
    check(first.acks);
    if (::testing::Test::HasFailure()) return;
    ASSERT_TRUE(first.ready_after && first.last_ack_after);
    const auto write_time = (*first.last_ack_after - *first.ready_after) / first.acks.size();
    const auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(*first.ready_after + 4 * write_time);
    std::size_t acked = first.acks.size(), done = 1;
    for (; done < kills && Clock::now() < end; ++done) {
      std::uniform_int_distribution<std::int64_t> pick(0, span.count());
      const std::chrono::microseconds delay(pick(rng_));
      Run r = run_and_kill(args(), delay);
      ASSERT_EQ(r.failure, "") << "seed " << seed_ << ", kill " << done;
      acked += r.acks.size();
      check(r.acks);
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed " << seed_ << ", kill " << done << " after " << delay.count() << " us";
        return;
      }
    }
    std::printf("crash: %zu kills within %lld us of the start, %zu writes acknowledged, seed %llu\n", done,
                static_cast<long long>(span.count()), acked, static_cast<unsigned long long>(seed_));
  }

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
};

TEST(CrashConsistency, AtomicRecordsHoldTheLastAcknowledgedOrTheNextVersion) {
  test::TempDir dir("kiv-crash-atomic");
  // Per record: the version the file held at the last check. The next child continues from it, so after
  // a kill the file holds its last acknowledged version, or the one after (written, not yet acknowledged).
  std::map<std::uint64_t, std::uint64_t> held;
  CrashLoop loop;
  loop.run(
      [&] {
        return std::vector<std::string>{"atomic", dir.path().string()};
      },
      [&](const std::vector<Ack>& acks) {
        std::map<std::uint64_t, std::uint64_t> last = held;
        for (const auto& a : acks) last[a.a] = std::stoull(a.b);
        int temps = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
          if (e.path().extension() == ".tmp") ++temps;
        }
        EXPECT_LE(temps, 4) << "temporaries of killed writers pile up";
        for (std::uint64_t k = 0; k < 4; ++k) {
          const fs::path file = dir / ("rec-" + std::to_string(k));
          auto text = atomic::read_file(file);
          if (!text) {
            EXPECT_EQ(last[k], 0u) << file << " lost after version " << last[k];
            continue;
          }
          auto n = version_of(*text);
          ASSERT_TRUE(n.has_value()) << file << " holds a torn text of " << text->size() << " bytes";
          EXPECT_TRUE(*n == last[k] || *n == last[k] + 1)
              << file << " holds v" << *n << ", last acknowledged or found v" << last[k];
          held[k] = *n;
        }
      });
}

TEST(CrashConsistency, EffectJournalKeepsEveryAcknowledgedEffect) {
  test::TempDir dir("kiv-crash-journal");
  const fs::path file = dir / "effects.log";
  std::vector<std::uint64_t> acked;
  CrashLoop loop;
  loop.run(
      [&] {
        return std::vector<std::string>{"journal", file.string()};
      },
      [&](const std::vector<Ack>& acks) {
        for (const auto& a : acks) acked.push_back(a.a);
        auto replayed = effect::EffectJournal::replay(file);
        ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
        for (auto op : acked) {
          ASSERT_TRUE(replayed->done.count({1, op})) << "acknowledged op " << op << " not done on replay";
        }
        // Whole lines only, each DONE after its PENDING; a cut last line is allowed.
        const std::string text = atomic::read_file(file).value_or("");
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        std::set<std::uint64_t> pending;
        std::string line;
        while (std::getline(lines, line)) {
          std::istringstream words(line);
          std::string tag, kind;
          std::uint64_t scope = 0, op = 0;
          words >> tag >> scope >> op >> kind;
          if (tag == "PENDING") {
            EXPECT_EQ(kind, "spool") << line;
            pending.insert(op);
          } else {
            EXPECT_EQ(tag, "DONE") << line;
            EXPECT_TRUE(pending.count(op)) << "DONE before PENDING: " << line;
          }
          EXPECT_EQ(scope, 1u) << line;
        }
      });
}

TEST(CrashConsistency, ContextStoreCommitsSurviveAndTheRepositoryStaysSound) {
  test::TempDir root("kiv-crash-context");
  const fs::path repo = root / ".seed.git";
  std::uint64_t last = 0;  // the version last acknowledged, or found at the tip by the last check
  std::string last_commit;
  CrashLoop loop;
  loop.run(
      [&] {
        return std::vector<std::string>{"context", root.path().string()};
      },
      [&](const std::vector<Ack>& acks) {
        for (const auto& a : acks) {
          last = a.a;
          last_commit = a.b;
        }
        if (!fs::exists(repo / "HEAD")) {
          EXPECT_EQ(last, 0u);
          return;
        }
        expect_fsck_clean(repo);
        bool has_tip = false;
        const std::string tip = git_out(repo, {"rev-parse", "--verify", "-q", "refs/heads/a-m"}, &has_tip);
        if (!has_tip) {
          EXPECT_EQ(last, 0u) << "branch a-m lost after v" << last;
          return;
        }
        const std::string tip_id = tip.substr(0, tip.find('\n'));
        bool shown = false;
        const std::string text = git_out(repo, {"show", tip_id + ":live-context.md"}, &shown);
        if (!shown) {
          EXPECT_EQ(last, 0u) << "the committed file is gone after v" << last;
          return;
        }
        auto n = version_of(text);
        ASSERT_TRUE(n.has_value()) << "the tip holds a torn file";
        // A child killed after its commit but before its ack leaves an unacknowledged version, and the
        // next child builds on it, so the tip may run ahead of the acks by more than one.
        EXPECT_GE(*n, last) << "tip v" << *n << ", last acknowledged v" << last;
        if (!last_commit.empty()) {
          bool ancestor = false;
          git_out(repo, {"merge-base", "--is-ancestor", last_commit, tip_id}, &ancestor);
          EXPECT_TRUE(ancestor) << "acknowledged commit " << last_commit << " is not in a-m";
        }
        auto worktree = atomic::read_file(root / "agents" / "m" / "live-context.md");
        if (worktree) {
          EXPECT_TRUE(version_of(*worktree).has_value()) << "torn worktree file";
        }
      });
}

TEST(CrashConsistency, BundleImportsLeaveOneWholeFetchedHead) {
  test::TempDir dir("kiv-crash-bundle");
  // The serving side: branch a-x, a bundle of it after each of its commits.
  auto source = branchstore::BranchStore::init_repo(dir / "src.git");
  ASSERT_TRUE(source) << source.error().message;
  const fs::path wt = dir / "src-wt";
  ASSERT_TRUE(source->add_worktree("a-x", wt));
  std::vector<std::string> bundles, tips;
  for (std::uint64_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(atomic::write_atomic(wt / "live-context.md", version_text(i)));
    auto c = source->commit_worktree(wt, {}, "v" + std::to_string(i));
    ASSERT_TRUE(c && *c);
    tips.push_back(**c);
    const fs::path b = dir / ("b" + std::to_string(i) + ".bundle");
    auto made = source->bundle_create(b, {{"a-x", std::nullopt}});
    ASSERT_TRUE(made && made->size() == 1u);
    bundles.push_back(b.string());
  }
  const fs::path repo = dir / "dst.git";
  std::optional<std::uint64_t> last;  // the last acknowledged import's sequence number
  CrashLoop loop;
  loop.run(
      [&] {
        std::vector<std::string> args = {"bundle", repo.string(), std::to_string(last ? *last + 1 : 0)};
        args.insert(args.end(), bundles.begin(), bundles.end());
        return args;
      },
      [&](const std::vector<Ack>& acks) {
        for (const auto& a : acks) {
          EXPECT_EQ(a.b, tips[a.a % tips.size()]);
          last = a.a;
        }
        if (!fs::exists(repo / "HEAD")) {
          EXPECT_FALSE(last.has_value());
          return;
        }
        expect_fsck_clean(repo);
        bool has = false;
        const std::string out = git_out(repo, {"rev-parse", "--verify", "-q", "refs/kiv-sync/a-x"}, &has);
        const std::string head = out.substr(0, out.find('\n'));
        const std::uint64_t next = last ? *last + 1 : 0;
        if (!has) {
          EXPECT_FALSE(last.has_value()) << "fetched head lost after import " << *last;
          return;
        }
        const bool expected = head == tips[next % tips.size()] || (last && head == tips[*last % tips.size()]);
        EXPECT_TRUE(expected) << "refs/kiv-sync/a-x at " << head;
        bool present = false;
        git_out(repo, {"cat-file", "-e", head + "^{commit}"}, &present);
        EXPECT_TRUE(present) << "the fetched head's commit is missing";
      });
}

// ---- Power cuts during a pull ----

// A /proc file's text; empty once its process went (a read may then fail half-way).
std::string read_proc(const std::string& path) {
  std::string text;
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Every process below `root`, by the parent links /proc gives.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string text = read_proc(std::string("/proc/") + e->d_name + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(proc);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The power cut: the child stopped, so that it starts nothing more, then it and everything below it
// killed, each git program with its process group (git runs in a group of its own, with its helpers).
void cut_all(pid_t child) {
  ::kill(child, SIGSTOP);
  for (int pass = 0; pass < 3; ++pass) {
    for (pid_t p : descendants(child)) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
    }
  }
  ::kill(child, SIGKILL);
}

struct CutRun {
  std::vector<Ack> acks;
  bool cut = false;                            // the moment came and the cut was made in it
  std::optional<Clock::duration> moment_life;  // how long the moment's program ran (uncut runs)
  bool missed = false;                         // the moment was not seen (it came and went between looks)
  std::string failure;
};

// Starts the child and watches for a program below it whose command line holds `words`; `delay` after
// it shows, everything is killed. Without a delay the run is not cut: it measures how long that program
// runs, then the child is killed once it acknowledged `acks` pulls.
CutRun run_and_cut(const std::vector<std::string>& args, const std::string& words,
                   std::optional<Clock::duration> delay, std::size_t acks) {
  CutRun run;
  process::Command cmd;
  cmd.program = KIV_CRASH_CHILD;
  cmd.args = args;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(cmd);
  if (!child) {
    run.failure = "spawn: " + child.error().message;
    return run;
  }
  process::Fd out = child->take_stdout();
  std::string buf;
  bool eof = false;
  const auto read_some = [&] {
    char chunk[4096];
    const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n == 0) eof = true;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      std::istringstream line(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      std::string word;
      line >> word;
      if (word != "ack") continue;
      Ack a;
      line >> a.a >> a.b;
      run.acks.push_back(a);
    }
  };
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  std::optional<Clock::time_point> seen;
  std::optional<pid_t> seen_pid;
  while (!eof && Clock::now() < give_up) {
    pollfd p{out.get(), POLLIN, 0};
    const timespec quarter_ms{0, 250000};
    if (::ppoll(&p, 1, &quarter_ms, nullptr) > 0) read_some();
    if (run.acks.size() >= acks) break;
    if (!seen) {
      for (pid_t d : descendants(child->pid())) {
        if (cmdline_of(d).find(words) == std::string::npos) continue;
        seen = Clock::now();
        seen_pid = d;
        break;
      }
    } else if (delay && Clock::now() >= *seen + *delay) {
      cut_all(child->pid());
      run.cut = true;
      break;
    } else if (!delay && !run.moment_life && cmdline_of(*seen_pid).find(words) == std::string::npos) {
      run.moment_life = Clock::now() - *seen;
    }
  }
  const bool died_alone = eof;
  if (!run.cut) cut_all(child->pid());
  while (!eof) read_some();
  (void)child->wait();
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  if (died_alone) run.failure = "the child ended by itself";
  run.missed = !run.cut && !run.moment_life;
  return run;
}

// A context file of some MiB that git cannot squeeze much, so its fetch, checkout and merge take a while.
std::string big_version(std::uint64_t n) {
  std::mt19937_64 gen(n);
  std::string text = "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=w:" + std::to_string(n) + " -->\n";
  constexpr std::size_t size = std::size_t{2} << 20;
  while (text.size() < size) {
    const std::uint64_t r = gen();
    for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>('a' + ((r >> (8 * i)) & 0xff) % 26));
    if (text.size() % 80 == 0) text.push_back('\n');
  }
  return text;
}

// The leftovers a pull may leave: git's lock files, index-pack's temporaries, merge marks, scratch.
std::vector<std::string> leftovers(const fs::path& root, const fs::path& scratch) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".lock") found.push_back(it->path().string());
    if (name.starts_with("tmp_") || name.starts_with(storeheal::MERGE_TEMP_PREFIX))
      found.push_back(it->path().string());
    if (it->path().parent_path().filename() == storeheal::MERGE_MARKS_DIR)
      found.push_back(it->path().string());
  }
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec))
    found.push_back(it->path().string());
  return found;
}

// One pull as sync_pull makes it once the bundle is in: claimed scratch, the turn, the import and merge.
tl::expected<std::vector<syncmerge::ApplyReport>, IoError> pull_bundle(
    const contextstore::ContextStore& store, const fs::path& scratch, const fs::path& bundle) {
  KIV_TRY(create_dirs(scratch));
  const fs::path file = scratch / "recv-pull-next.bundle";
  KIV_TRY(auto claim, storeheal::claim_scratch(file));
  KIV_TRY(const auto bytes, atomic::read_file(bundle));
  if (::write(claim.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return tl::unexpected(IoError::last());
  KIV_TRY(const auto turn, storeturn::StoreTurn::take(store.branch_store(), std::chrono::seconds(10),
                                                      storeheal::HealOptions{std::chrono::milliseconds(0)}));
  (void)storeheal::heal_scratch(scratch);
  return syncimport::import_and_merge(store, file, {"a-m"}, {"a-m"});
}

std::string worktree_status(const fs::path& worktree) {
  auto out = gitrun::run_git({"status", "--porcelain", "--untracked-files=all"}, worktree, std::nullopt);
  return out ? out->stdout : out.error().message;
}

// The git program of a pull a power cut falls in.
struct Moment {
  const char* name;
  const char* words;  // in the command line of the git program the cut falls in
  bool adopt;         // the child's pull is the store's first contact with the mind
  bool diverged;      // the store has a commit of its own, so the merge makes a merge commit
};

void PrintTo(const Moment& m, std::ostream* os) {
  *os << m.name;
}

// One test a moment, so that each has its own time and they run side by side.
class PowerCut : public ::testing::TestWithParam<Moment> {};

TEST_P(PowerCut, InAPullsGitRunLeavesAStoreThatHealsAndPullsAgain) {
  const Moment& m = GetParam();
  test::TempDir dir("kiv-crash-cut");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::uint64_t seed = env_number("KIV_CRASH_SEED", std::random_device{}());
  std::mt19937_64 rng(seed);
  // The serving side: mind m at v1, then v2, a whole bundle of each.
  auto source = contextstore::ContextStore::open(dir / "src");
  ASSERT_TRUE(source) << source.error().message;
  std::vector<std::string> texts{"", big_version(1), big_version(2)};
  std::vector<fs::path> bundles{fs::path()};
  for (std::uint64_t v = 1; v <= 2; ++v) {
    ASSERT_TRUE(atomic::write_atomic(source->agent_context_path("m").value(), texts[v]));
    ASSERT_TRUE(source->commit_agent("m", "v" + std::to_string(v)).value());
    bundles.push_back(dir / ("b" + std::to_string(v) + ".bundle"));
    ASSERT_EQ(source->branch_store().bundle_create(bundles.back(), {{"a-m", std::nullopt}}).value().size(),
              1u);
  }
  const auto cuts = env_number("KIV_CRASH_CUTS", 6);
  int round = 0;
  std::optional<Clock::duration> life;
  std::size_t made = 0, healed = 0;
  // A moment of a few milliseconds can come and go between two looks at /proc: such a run is made
  // again, up to three times the cuts asked for.
  for (std::uint64_t k = 0; made < cuts && k < 3 * cuts + 1 && !::testing::Test::HasFailure(); ++k) {
    const fs::path root = dir / ("r" + std::to_string(round++));
    const fs::path scratch = root / "scratch";
    {
      auto store = contextstore::ContextStore::open(root);
      ASSERT_TRUE(store) << store.error().message;
      if (!m.adopt) {
        ASSERT_TRUE(pull_bundle(*store, scratch, bundles[1]));
        if (m.diverged) {
          const fs::path note = root / "agents" / "m" / "note.md";
          ASSERT_TRUE(
              atomic::write_atomic(note, "<!-- kiv:source=direct kiv:routed_at_ms=1 kiv:vector=r:1 -->\n"));
          ASSERT_TRUE(store->commit_agent("m", "note").value());
        }
      }
    }
    const fs::path wanted = bundles[m.adopt ? 1 : 2];
    const std::vector<std::string> args{"pull", root.string(), scratch.string(), wanted.string()};
    // The first run of each moment is not cut: it measures how long the moment lasts.
    std::optional<Clock::duration> delay;
    if (life)
      delay = std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(*life).count())(rng));
    CutRun run = run_and_cut(args, m.words, delay, 1);
    ASSERT_EQ(run.failure, "") << "seed " << seed;
    if (!life) {
      life = run.moment_life;
    } else if (run.cut) {
      ++made;
    }
    // Healed as a pull heals it (here with no age for lock files: every process of the cut is gone).
    {
      auto repo = branchstore::BranchStore::init_repo(root / contextstore::SEED_REPO_DIR);
      ASSERT_TRUE(repo) << repo.error().message;
      auto turn = storeturn::StoreTurn::take(*repo, std::chrono::seconds(10),
                                             storeheal::HealOptions{std::chrono::milliseconds(0)});
      ASSERT_TRUE(turn) << turn.error().message;
      const bool scratch_left = !storeheal::heal_scratch(scratch).empty();
      if (run.cut && (scratch_left || !turn->healed().empty())) ++healed;
    }
    auto store = contextstore::ContextStore::open(root);
    ASSERT_TRUE(store) << store.error().message;
    const auto& bs = store->branch_store();
    expect_fsck_clean(bs.repo());
    EXPECT_EQ(leftovers(root, scratch), std::vector<std::string>{}) << "after the heal, seed " << seed;
    // Healed: the worktree holds its branch's tip, nothing more, nothing less.
    const fs::path worktree = root / "agents" / "m";
    const auto tip = bs.tip("a-m").value();
    if (tip && fs::exists(worktree / ".git")) {
      EXPECT_EQ(worktree_status(worktree), "") << "seed " << seed;
      EXPECT_EQ(atomic::read_file(worktree / "live-context.md").value_or("(none)"),
                bs.show_file(*tip, "live-context.md").value().value_or("(none)"))
          << "seed " << seed;
    }
    // The next pull applies the mind.
    auto again = pull_bundle(*store, scratch, wanted);
    ASSERT_TRUE(again) << again.error().message << ", seed " << seed;
    EXPECT_TRUE(atomic::read_file(worktree / "live-context.md").value_or("") == texts[m.adopt ? 1 : 2])
        << "the file does not hold the pulled version, seed " << seed;
    EXPECT_EQ(worktree_status(worktree), "") << "seed " << seed;
    EXPECT_EQ(leftovers(root, scratch), std::vector<std::string>{}) << "after the next pull, seed " << seed;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ASSERT_TRUE(life) << "the moment was never seen, seed " << seed;
  EXPECT_GT(made, 0u) << "no cut fell in the moment, seed " << seed;
  std::printf("cut: %zu power cuts in the %s (it runs %lld us), %zu left something to heal, seed %llu\n",
              made, m.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(*life).count()),
              healed, static_cast<unsigned long long>(seed));
}

INSTANTIATE_TEST_SUITE_P(CrashConsistency, PowerCut,
                         ::testing::Values(Moment{"fetch", " fetch ", false, false},
                                           Moment{"index-pack", " index-pack ", false, false},
                                           Moment{"checkout of an adopted branch", " worktree add ", true,
                                                  false},
                                           Moment{"fast-forward merge", " merge --ff-only ", false, false},
                                           Moment{"merge commit", " add -A ", false, true}),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kiv::crashtest
