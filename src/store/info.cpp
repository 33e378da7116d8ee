/*
 * Loads, saves and edits a session record kept as JSON in info.json. The schemas tie each struct
 * member to its key and drive both decoding and encoding, with a codec of its own for the pid,
 * which may be a number or a string. Edits go through update_info(), which holds a lock file while
 * it reads the record, applies a callback and writes the result; the three small setters differ
 * only in the callback they pass. read_info() and write_info() take no lock themselves.
 */
#include "store/info.hpp"

#include "platform/filelock.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"

namespace kiv::json {

// The number form is tried first. A number the 32-bit codec refuses is not a string either, so it
// ends in the error instead of being cut down to fit.
tl::expected<info::PidValue, Error> Codec<info::PidValue>::read(const Value& v, const Ctx& ctx) {
  if (auto n = Codec<std::uint32_t>::read(v, ctx)) return info::PidValue::of_number(*n);
  if (v.is_string()) return info::PidValue::of_text(v.get<std::string>());
  return tl::make_unexpected(Error{"data did not match any variant of untagged enum PidValue"});
}

// The kind alone picks the form, so a pid read as the text "12" is written back as text and not as
// the number 12.
Value Codec<info::PidValue>::write(const info::PidValue& p) {
  return p.kind == info::PidValue::Kind::Number ? Value(static_cast<std::uint64_t>(p.number)) : Value(p.text);
}

}  // namespace kiv::json

namespace kiv::info {

namespace fs = std::filesystem;

const json::Schema<PsycheHostError>& PsycheHostError::json_schema() {
  using T = PsycheHostError;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation safe when several threads arrive at once.
  static const json::Schema<T> s{
      "PsycheHostError",
      {json::req("reason", &T::reason), json::req("ts", &T::ts), json::req("attempts", &T::attempts)}};
  return s;
}

// The five required fields and the four marked in_array_required make up those nine positions. A
// new field therefore belongs after them: placed earlier, it would shift the meaning of stored
// arrays.
const json::Schema<InfoJson>& InfoJson::json_schema() {
  using T = InfoJson;
  // The first nine positions of the array form must be there, null allowed for the optional ones.
  static const json::Schema<T> s{"InfoJson",
                                 {
                                     json::req("id", &T::id),
                                     json::req("started", &T::started),
                                     json::req("pid", &T::pid),
                                     json::req("session_id", &T::session_id),
                                     json::req("state", &T::state),
                                     json::opt_omit("parent_pid", &T::parent_pid).in_array_required(),
                                     json::opt_omit("cwd", &T::cwd).in_array_required(),
                                     json::opt_omit("status", &T::status).in_array_required(),
                                     json::opt_omit("last_active_ms", &T::last_active_ms).in_array_required(),
                                     json::opt_omit("driven_by", &T::driven_by),
                                     json::opt_omit("viewer_count", &T::viewer_count),
                                     json::opt_omit("rest_state", &T::rest_state),
                                     json::opt_omit("dormant_since_ms", &T::dormant_since_ms),
                                     json::opt_omit("auto_suspend_after_ms", &T::auto_suspend_after_ms),
                                     json::opt_omit("resources", &T::resources),
                                     json::opt_omit("home_subnet", &T::home_subnet),
                                     json::opt_omit("adapter", &T::adapter),
                                     json::opt_omit("psyche_host_error", &T::psyche_host_error),
                                     json::opt_omit("controllable", &T::controllable),
                                     json::opt_omit("input_backpressure", &T::input_backpressure),
                                 }};
  return s;
}

namespace {

constexpr int READ_ATTEMPTS = 5;

// A missing file, bad UTF-8 and a failed decode all give the same empty result, so callers cannot
// tell an absent record from a damaged one.
std::optional<InfoJson> read_once(const fs::path& file) {
  auto text = atomic::read_file(file);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  auto rec = json::decode_text<InfoJson>(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace

std::optional<InfoJson> read_info(const fs::path& dir) {
  const fs::path file = dir / "info.json";
  // A writer replaces the file atomically, so a failed read is retried at once, without a pause.
  for (int i = 0; i < READ_ATTEMPTS; ++i) {
    if (auto rec = read_once(file)) return rec;
  }
  return std::nullopt;
}

// The whole text is built before the file is touched, so a record that cannot be encoded leaves
// the old one in place.
tl::expected<void, IoError> write_info(const fs::path& dir, const InfoJson& record) {
  auto value = json::encode(record);
  if (!value) return tl::unexpected(IoError(IoErrorKind::InvalidData, value.error().message));
  auto text = json::dump_compact(*value);
  if (!text) return tl::unexpected(IoError(IoErrorKind::InvalidData, text.error().message));
  return atomic::write_atomic(dir / "info.json", *text);
}

// The lock must cover both the read and the write: if two updaters read the same record and then
// each wrote it, the second would undo the first one's field. It is held until return, so a slow
// callback delays the other updaters.
tl::expected<void, IoError> update_info(const fs::path& dir, const std::function<void(InfoJson&)>& change) {
  KIV_TRY(const auto lock, FileLock::acquire(dir / ".info.lock"));
  auto record = read_info(dir);
  if (!record) return tl::unexpected(IoError(IoErrorKind::NotFound, "info.json absent or unreadable"));
  change(*record);
  return write_info(dir, *record);
}

tl::expected<void, IoError> update_info_flag(const fs::path& dir, bool flag) {
  return update_info(
      dir, [flag](InfoJson& r) { r.input_backpressure = flag ? std::optional<bool>(true) : std::nullopt; });
}

tl::expected<void, IoError> update_info_value(const fs::path& dir, std::optional<std::string> label) {
  return update_info(dir, [&label](InfoJson& r) { r.driven_by = label; });
}

// Sets the count outright and adds nothing: after calls with 3 and then 2 the record says 2.
tl::expected<void, IoError> update_info_int(const fs::path& dir, std::uint32_t count) {
  return update_info(dir, [count](InfoJson& r) {
    r.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}

}  // namespace kiv::info
