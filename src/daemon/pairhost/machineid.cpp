/*
 * Finds a source identifier for this machine and hashes it into a fixed-length id. The overloads
 * with parameters do the work, while those without pass in the real paths, so other locations can
 * be supplied. The fallback is reached only when no listed file gives text, so a machine with a
 * usable system id never gets a key file written.
 */
#include "daemon/pairhost/machineid.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::machineid {
namespace {

// The trimmed text of a file, or nothing when it cannot be read or is blank.
std::optional<std::string> trimmed_file(const std::filesystem::path& path) {
  auto bytes = atomic::read_file(path);
  if (!bytes) return std::nullopt;
  // Bytes that are not valid UTF-8 do not count as a read failure: the decoding is lossy, and
  // whatever text remains after trimming is used.
  std::string text = utf8::lossy(*bytes);
  auto t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

MachineIdSources MachineIdSources::system() {
  return {{"/etc/machine-id", "/var/lib/dbus/machine-id"}, perch::identity_dir()};
}

std::optional<std::string> read_machine_guid(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    if (auto id = trimmed_file(f)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> read_machine_guid() {
  return read_machine_guid(MachineIdSources::system().os_id_files);
}

std::optional<std::string> machine_id_fallback(const std::filesystem::path& identity_dir) {
  auto path = identity_dir / MACHINE_ID_FILE;
  if (auto id = trimmed_file(path)) return id;
  auto hex = identity::pubkey_hex(identity::verifying_key(identity::generate_signing_key()));
  (void)atomic::create_dir_all(identity_dir);
  // An id that could not be stored is not returned: the next call would generate another key, and
  // the same machine would show up under a different id. The result of creating the directory can
  // be ignored, because a directory that is really missing makes this write fail.
  if (!atomic::write_atomic(path, hex)) return std::nullopt;
  return hex;
}

std::optional<std::string> machine_id_fallback() {
  return machine_id_fallback(perch::identity_dir());
}

std::string machine_id_digest(std::string_view source_id) {
  // The prefix is hashed together with the id, without a separator of its own: for the source
  // "abc" the input is the 18 bytes "kiv-machine-id:abc". The 32 digest bytes become 64 hex
  // characters.
  std::string text(MACHINE_ID_PREFIX);
  text += source_id;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return identity::hex_encode(digest);
}

std::optional<std::string> machine_id(const MachineIdSources& sources) {
  auto source = read_machine_guid(sources.os_id_files);
  if (!source) source = machine_id_fallback(sources.identity_dir);
  if (!source) return std::nullopt;
  return machine_id_digest(*source);
}

std::optional<std::string> machine_id() {
  return machine_id(MachineIdSources::system());
}

}  // namespace kiv::machineid
