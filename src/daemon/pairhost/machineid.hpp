// The machine id: a one-way digest naming the physical machine (not the node key), so that a responder
// recognises a machine that joins again under a new key. The raw operating-system identifier never
// leaves the machine: the id is the lower-case hex SHA-256 of "kiv-machine-id:" followed by the source id.
//
// Source id, in order: the OS machine id (/etc/machine-id, then /var/lib/dbus/machine-id, trimmed); else
// the fallback file "machine-id" in the identity directory, which holds the hex public key of an Ed25519
// key generated once for this purpose (its secret half is never kept). Computed afresh on every call.
//
// Thread-safety: any thread. Two processes creating the fallback file at once may each use their own key
// for that one call; the last write wins and every later call agrees.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::machineid {

inline constexpr std::string_view MACHINE_ID_PREFIX = "kiv-machine-id:";
inline constexpr std::string_view MACHINE_ID_FILE = "machine-id";

// Where the source ids are looked for; system() gives the real places.
struct MachineIdSources {
  std::vector<std::filesystem::path> os_id_files;
  std::filesystem::path identity_dir;

  static MachineIdSources system();
};

// 64 lower-case hex characters, or nothing when no source yields an id.
std::optional<std::string> machine_id();
std::optional<std::string> machine_id(const MachineIdSources& sources);

// The first OS machine id file whose trimmed content is not empty.
std::optional<std::string> read_machine_guid(const std::vector<std::filesystem::path>& files);
std::optional<std::string> read_machine_guid();

// The trimmed content of <identity_dir>/machine-id; when it is absent, unreadable or blank, a fresh key's
// public hex written there (no line break). Nothing when that write fails.
std::optional<std::string> machine_id_fallback(const std::filesystem::path& identity_dir);
std::optional<std::string> machine_id_fallback();

// Hex SHA-256 of the prefix and the source id.
std::string machine_id_digest(std::string_view source_id);

}  // namespace kiv::machineid
