// The node's secret key file "node.key" (64 hex digits of the 32 secret bytes, white space around them
// allowed) and the machine label a node shows to its peers.
//
// Nothing is cached: the file and the environment are read on every call. No failure is reported; every
// failure yields none.
//
// Thread-safety: any thread (the environment must not change while threads run).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/identity.hpp"

namespace kiv::nodeid {

// Exactly 64 ASCII hex digits (either case), first byte first; anything else gives none.
std::optional<identity::Bytes32> parse_hex32(std::string_view text);
// The key in `path`; none when the file is absent, unreadable, not UTF-8 or not 64 hex digits once trimmed.
std::optional<identity::SigningKey> read_key_file(const std::filesystem::path& path);
// read_key_file(perch::node_key_path()).
std::optional<identity::SigningKey> load_node_key();

// COMPUTERNAME when set, else the host name; trimmed; none when absent, not UTF-8 or empty.
std::optional<std::string> machine_label();

}  // namespace kiv::nodeid
