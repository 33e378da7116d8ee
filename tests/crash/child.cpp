// The process the crash tests kill: it repeats one kind of durable write for ever, continuing from what
// the store holds, and reports on standard output when it has opened the store ("ready") and each write
// ("ack A B") only after it returned.
//
//   kiv-crash-child atomic DIR        replaces DIR/rec-0..3 with write_atomic, versions counting up
//   kiv-crash-child journal FILE      runs effects with op ids counting up through the effect journal
//   kiv-crash-child context ROOT      writes and commits mind "m"'s context file, versions counting up
//   kiv-crash-child bundle REPO START BUNDLE...   imports bundle (START + k) mod count, k = 0, 1, ...
//   kiv-crash-child pull ROOT SCRATCH BUNDLE...   pulls each bundle into the store at ROOT as a pull does
//                                                 (received into SCRATCH, imported and merged into mind
//                                                 "m" in the store's turn), then waits to be killed
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/broker/effect.hpp"
#include "platform/init.hpp"
#include "store/atomic.hpp"
#include "store/branchstore.hpp"
#include "store/contextstore.hpp"
#include "store/storeheal.hpp"
#include "store/storeturn.hpp"
#include "store/syncimport.hpp"
#include "version.hpp"

namespace {

using namespace kiv;
namespace fs = std::filesystem;

void ack(const std::string& what) {
  const std::string line = "ack " + what + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

void ready() {
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) std::_Exit(3);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  std::_Exit(2);
}

std::uint64_t next_version(const fs::path& file) {
  auto text = atomic::read_file(file);
  if (!text) return 1;
  auto n = crashtest::version_of(*text);
  if (!n) die("torn record " + file.string());
  return *n + 1;
}

[[noreturn]] void run_atomic(const fs::path& dir) {
  std::uint64_t next[4];
  for (int k = 0; k < 4; ++k) next[k] = next_version(dir / ("rec-" + std::to_string(k)));
  ready();
  for (std::uint64_t i = 0;; ++i) {
    const int k = static_cast<int>(i % 4);
    const fs::path file = dir / ("rec-" + std::to_string(k));
    if (auto r = atomic::write_atomic(file, crashtest::version_text(next[k])); !r) die(r.error().message);
    ack(std::to_string(k) + " " + std::to_string(next[k]++));
  }
}

[[noreturn]] void run_journal(const fs::path& file) {
  auto journal = effect::EffectJournal::open(file);
  if (!journal) die(journal.error().message);
  auto replayed = effect::EffectJournal::replay(file);
  if (!replayed) die(replayed.error().message);
  std::uint64_t op = 1;
  for (const auto* set : {&replayed->done, &replayed->pending}) {
    for (const auto& key : *set) op = std::max(op, key.op_id + 1);
  }
  ready();
  for (;; ++op) {
    auto r =
        (*journal)->run_once(1, op, effect::EffectKind::Spool, [] { return tl::expected<void, IoError>{}; });
    if (!r) die(r.error().message);
    if (*r != effect::EffectOutcome::Applied) die("op " + std::to_string(op) + " already applied");
    ack(std::to_string(op));
  }
}

[[noreturn]] void run_context(const fs::path& root) {
  auto store = contextstore::ContextStore::open(root);
  if (!store) die(store.error().message);
  auto file = store->agent_context_path("m");
  if (!file) die(file.error().message);
  auto tip = store->branch_store().tip("a-m");
  if (!tip) die(tip.error().message);
  std::uint64_t next = 1;
  if (*tip) {
    auto shown = store->branch_store().show_file(**tip, contextstore::AGENT_FILE);
    if (!shown) die(shown.error().message);
    if (*shown) {
      auto n = crashtest::version_of(**shown);
      if (!n) die("torn commit " + **tip);
      next = *n + 1;
    }
  }
  ready();
  for (;; ++next) {
    if (auto r = atomic::write_atomic(*file, crashtest::version_text(next)); !r) die(r.error().message);
    auto commit = store->commit_agent("m", "v" + std::to_string(next));
    if (!commit) die(commit.error().message);
    if (!*commit) die("nothing to commit for v" + std::to_string(next));
    ack(std::to_string(next) + " " + **commit);
  }
}

[[noreturn]] void run_bundle(const fs::path& repo, std::uint64_t start,
                             const std::vector<fs::path>& bundles) {
  auto store = branchstore::BranchStore::init_repo(repo);
  if (!store) die(store.error().message);
  ready();
  for (std::uint64_t s = start;; ++s) {
    auto fetched = store->import_bundle(bundles[s % bundles.size()]);
    if (!fetched) die(fetched.error().message);
    auto it = fetched->find("a-x");
    if (it == fetched->end()) die("bundle without a-x");
    ack(std::to_string(s) + " " + it->second);
  }
}

// As sync_pull handles a received bundle: the scratch file claimed and written, the turn taken (which
// heals), dead pulls' scratch removed, then the import and the merge.
[[noreturn]] void run_pull(const fs::path& root, const fs::path& scratch,
                           const std::vector<fs::path>& bundles) {
  auto store = contextstore::ContextStore::open(root);
  if (!store) die(store.error().message);
  if (auto made = create_dirs(scratch); !made) die(made.error().message);
  ready();
  for (std::size_t k = 0; k < bundles.size(); ++k) {
    const fs::path file = scratch / ("recv-pull-" + std::to_string(k) + ".bundle");
    auto claim = storeheal::claim_scratch(file);
    if (!claim) die(claim.error().message);
    auto bytes = atomic::read_file(bundles[k]);
    if (!bytes) die(bytes.error().message);
    if (::write(claim->get(), bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
      die("scratch write failed");
    auto turn = storeturn::StoreTurn::take(store->branch_store(), std::chrono::seconds(10),
                                           storeheal::HealOptions{std::chrono::milliseconds(0)});
    if (!turn) die(turn.error().message);
    (void)storeheal::heal_scratch(scratch);
    auto merged = syncimport::import_and_merge(*store, file, {"a-m"}, {"a-m"});
    if (!merged) die(merged.error().message);
    auto tip = store->branch_store().tip("a-m");
    if (!tip || !*tip) die("no tip after the pull");
    ack(std::to_string(k) + " " + **tip);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init();
  if (argc < 3) die("usage: kiv-crash-child atomic|journal|context|bundle PATH ...");
  const std::string mode = argv[1];
  const fs::path path = argv[2];
  if (mode == "atomic") run_atomic(path);
  if (mode == "journal") run_journal(path);
  if (mode == "context") run_context(path);
  if (mode == "bundle" && argc >= 5) {
    std::vector<fs::path> bundles(argv + 4, argv + argc);
    run_bundle(path, std::strtoull(argv[3], nullptr, 10), bundles);
  }
  if (mode == "pull" && argc >= 5) run_pull(path, argv[3], std::vector<fs::path>(argv + 4, argv + argc));
  die("unknown mode " + mode);
}
