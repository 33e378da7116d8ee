#include "store/syncimport.hpp"

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <system_error>

#include "store/gitrun.hpp"
#include "store/packwatch.hpp"

namespace kiv::syncimport {

namespace fs = std::filesystem;

tl::expected<std::vector<syncmerge::ApplyReport>, IoError> import_and_merge(
    const contextstore::ContextStore& store, const fs::path& bundle, const std::set<std::string>& wanted,
    const std::vector<std::string>& merge) {
  const auto& bs = store.branch_store();
  // The merges' own start (a git run each, the worktrees' index) goes on beside the fetch, and so do
  // their reads of the fetched commits: the fetch makes the bundle's objects readable a while before it
  // ends (its connectivity check and housekeeping come after).
  std::map<std::string, syncmerge::Prepared> prepared;
  const auto heads = bs.bundle_heads(bundle);
  auto watch = packwatch::PackWatch::start(bs.repo());
  std::future<void> preparing;
  try {
    preparing = std::async(std::launch::async, [&] {
      for (const auto& ref : merge) prepared.emplace(ref, syncmerge::prepare(store, ref));
      std::vector<std::string> pending;
      for (const auto& [ref, ready] : prepared) {
        if (ready.cat && heads.count(ref)) pending.push_back(ref);
      }
      const auto until = std::chrono::steady_clock::now() + gitrun::GIT_TIMEOUT;
      while (watch && !pending.empty() && watch->wait(until) == packwatch::Woke::NewPack) {
        std::erase_if(pending, [&](const std::string& ref) {
          return syncmerge::read_ahead(prepared.at(ref), store, ref, heads.at(ref));
        });
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: each merge makes its own start.
  }
  auto imported = [&] {
    // However the import ends, the reads stop waiting for it.
    struct Stop {
      std::optional<packwatch::PackWatch>& watch;
      ~Stop() {
        if (watch) watch->stop();
      }
    } stop{watch};
    return bs.import_bundle(bundle, wanted);
  }();
  if (preparing.valid()) preparing.get();
  KIV_TRY(const auto fetched, std::move(imported));
  std::error_code ec;
  fs::remove(bundle, ec);
  std::vector<syncmerge::ApplyReport> applied;
  for (const auto& ref : merge) {
    auto it = fetched.find(ref);
    if (it == fetched.end()) continue;
    auto ready = prepared.extract(ref);
    KIV_TRY(auto report, syncmerge::apply_branch(store, ref, it->second,
                                                 ready ? std::move(ready.mapped()) : syncmerge::Prepared{}));
    applied.push_back(std::move(report));
  }
  return applied;
}

}  // namespace kiv::syncimport
