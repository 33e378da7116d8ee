// Sync import: brings a received bundle into the store and merges the branches the requester asked for.
// The bundle's heads are fetched under refs/kiv-sync (branchstore::import_bundle) and each fetched branch
// of `merge` goes through syncmerge::apply_branch. While the fetch runs, a second thread makes the merges'
// start ready (syncmerge::prepare) and, once the fetch has made the bundle's objects readable, reads the
// fetched commits (syncmerge::read_ahead); it is joined before the merges. Without a thread to be had,
// each merge makes its own start.
//
// Thread-safety: as syncmerge: one import per store at a time, in the store's pull turn (storeturn.hpp).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "store/contextstore.hpp"
#include "store/syncmerge.hpp"

namespace kiv::syncimport {

// Imports the heads of `wanted` from `bundle`, removes the bundle file once it is imported (a failure to
// remove is ignored), then merges each branch of `merge` the import brought, in the order of `merge`.
// Errors: the import's (nothing merged) and the first failing merge's (the merges before it stay).
[[nodiscard]] tl::expected<std::vector<syncmerge::ApplyReport>, IoError> import_and_merge(
    const contextstore::ContextStore& store, const std::filesystem::path& bundle,
    const std::set<std::string>& wanted, const std::vector<std::string>& merge);

}  // namespace kiv::syncimport
