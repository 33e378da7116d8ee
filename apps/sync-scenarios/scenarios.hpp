// The scenario table the program runs: three end-to-end sync scenarios, each starting two complete nodes
// in this process and driving them through brain clients.
//
// Thread-safety: the cases may run at the same time; each owns its nodes, stores and directories.
#pragma once

#include <vector>

#include "caserunner.hpp"

namespace kiv::scenarios {

inline constexpr const char* TWO_TIER = "two_tier_sync_lands_and_gate_refuses_server_side";
inline constexpr const char* TORN_PULL = "torn_pull_recovers_by_repulling";
inline constexpr const char* CONCURRENT_WRITES = "concurrent_writes_reconcile_on_elected_node_and_converge";

// Minds and a project reach a first-time requester; the serving gate refuses an unsynced and a hidden
// mind; a change arrives by a second pull; a third finds nothing to send.
void case_two_tier_sync();
// Half a bundle and the end of the stream fail the pull and leave the requester untouched; the next
// ordinary pull adopts the mind, and one more is a no-op.
void case_torn_pull();
// Concurrent edits conflict on both nodes; the elected node merges them through one psyche turn, the
// other stands down, and a last pull brings both to the same text with no conflict left.
void case_concurrent_writes();

// The three cases, ascending by name.
std::vector<caserunner::Case> table();

}  // namespace kiv::scenarios
