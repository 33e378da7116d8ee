// A mind's session record "info.json" and its three fields this system keeps current: who drives the
// session, how many viewers watch it, and whether its input is backed up.
//
// Nothing here creates a record. Each update is a read-modify-write under an exclusive flock on
// ".info.lock" beside the record, so concurrent updaters in this and other processes never lose each
// other's changes; the record is replaced whole (compact JSON) with write_atomic.
//
// Thread-safety: any thread; updates of one record are serialised by the lock file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/json.hpp"

namespace kiv::info {

// "pid": a number up to 4294967295, or a string; written back in the form it has.
struct PidValue {
  enum class Kind { Number, Text };
  Kind kind = Kind::Number;
  std::uint32_t number = 0;
  std::string text;

  static PidValue of_number(std::uint32_t n) { return {Kind::Number, n, {}}; }
  static PidValue of_text(std::string t) { return {Kind::Text, 0, std::move(t)}; }
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;

  bool operator==(const PsycheHostError&) const = default;
  static const json::Schema<PsycheHostError>& json_schema();
};

// Fields in stored order; optional ones are left out when they have no value.
struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  bool operator==(const InfoJson&) const = default;
  static const json::Schema<InfoJson>& json_schema();
};

// The record in dir/"info.json"; none when 5 reads in a row fail to read or decode it.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);
// Replaces dir/"info.json" (compact JSON). Errors: a text that is not UTF-8, or write_atomic's error.
[[nodiscard]] tl::expected<void, IoError> write_info(const std::filesystem::path& dir,
                                                     const InfoJson& record);
// Locked read-modify-write. Errors: the lock file's open or lock error; NotFound "info.json absent or
// unreadable" (nothing written); the write's error.
[[nodiscard]] tl::expected<void, IoError> update_info(const std::filesystem::path& dir,
                                                      const std::function<void(InfoJson&)>& change);
// "input_backpressure": true when set, left out when clear.
[[nodiscard]] tl::expected<void, IoError> update_info_flag(const std::filesystem::path& dir, bool flag);
// "driven_by": the label, left out when none.
[[nodiscard]] tl::expected<void, IoError> update_info_value(const std::filesystem::path& dir,
                                                            std::optional<std::string> label);
// "viewer_count": the count, left out when 0.
[[nodiscard]] tl::expected<void, IoError> update_info_int(const std::filesystem::path& dir,
                                                          std::uint32_t count);

}  // namespace kiv::info

namespace kiv::json {

template <>
struct Codec<info::PidValue> {
  static tl::expected<info::PidValue, Error> read(const Value& v, const Ctx& ctx);
  static Value write(const info::PidValue& p);
};

}  // namespace kiv::json
