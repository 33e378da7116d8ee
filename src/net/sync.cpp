/*
 * Converts sync records to and from JSON objects tagged with "kind". Each variant has a schema
 * that lists its fields once, and both directions use it: `to_json` visits the active variant and
 * puts the tag before the fields the schema writes, while `decode_line` checks the tag first and
 * then lets the matching schema read the members. Failures while decoding come back as `j::Error`
 * values.
 */
#include "net/sync.hpp"

#include "platform/fatal.hpp"

namespace kiv::sync {

namespace j = kiv::json;

const j::Schema<Request>& Request::json_schema() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so the
  // returned reference stays valid. The other schemas below work the same way.
  static const j::Schema<Request> s{"Request",
                                    {j::req("sync_id", &Request::sync_id), j::req("refs", &Request::refs),
                                     j::req("have_tips", &Request::have_tips)},
                                    false};
  return s;
}
const j::Schema<Deny>& Deny::json_schema() {
  static const j::Schema<Deny> s{
      "Deny",
      {j::req("sync_id", &Deny::sync_id), j::req("refs", &Deny::refs), j::req("message", &Deny::message)},
      false};
  return s;
}
const j::Schema<Chunk>& Chunk::json_schema() {
  static const j::Schema<Chunk> s{"Chunk",
                                  {j::req("sync_id", &Chunk::sync_id), j::req("offset", &Chunk::offset),
                                   j::req("data_b64", &Chunk::data_b64)},
                                  false};
  return s;
}
const j::Schema<Done>& Done::json_schema() {
  static const j::Schema<Done> s{
      "Done",
      {j::req("sync_id", &Done::sync_id), j::req("total", &Done::total), j::req("refs", &Done::refs)},
      false};
  return s;
}
const j::Schema<Err>& Err::json_schema() {
  static const j::Schema<Err> s{
      "Err", {j::req("sync_id", &Err::sync_id), j::req("message", &Err::message)}, false};
  return s;
}

namespace {

// Indexed by the variant's position, so the order must match the alternatives of `SyncRecord` in
// the header. A new variant also needs a branch and a name in `decode_line`.
constexpr const char* KINDS[] = {"request", "deny", "chunk", "done", "err"};

template <class T>
j::Value tagged(const char* kind, const T& x) {
  j::Value obj = j::Value::object();
  // Set before the fields because `to_json` promises "kind" first. None of the five schemas has a
  // field of that name, so the copy loop cannot overwrite it.
  obj["kind"] = kind;
  j::Value fields = T::json_schema().write(x);
  for (auto it = fields.begin(); it != fields.end(); ++it) obj[it.key()] = it.value();
  return obj;
}

template <class T>
tl::expected<SyncRecord, j::Error> read_variant(const j::Value& obj, const j::Ctx& ctx) {
  T out{};
  // The schema gets the whole object, "kind" included; that works because members it does not know
  // are ignored. A returned error means `out` may be incomplete, so it is dropped.
  if (auto e = T::json_schema().read_members(obj, ctx, out)) return tl::make_unexpected(std::move(*e));
  return SyncRecord{std::move(out)};
}

}  // namespace

const char* SyncRecord::kind() const {
  return KINDS[value.index()];
}

const std::string& SyncRecord::sync_id() const {
  // The explicit return type matters: a deduced one would return a copy, and the method would hand
  // out a reference to a dead temporary. Each alternative must have a `sync_id` for this to
  // compile.
  return std::visit([](const auto& x) -> const std::string& { return x.sync_id; }, value);
}

j::Value to_json(const SyncRecord& r) {
  return std::visit([&](const auto& x) { return tagged(r.kind(), x); }, r.value);
}

tl::expected<SyncRecord, j::Error> decode_line(std::string_view text) {
  KIV_TRY(const auto doc, j::parse_document(text));
  // `v`, and later `k` and `kind`, refer into `doc`, which therefore has to outlive the reading of
  // the variant.
  const j::Value& v = doc.value();
  if (!v.is_object()) return tl::make_unexpected(j::invalid_type(v, "internally tagged enum SyncRecord"));
  auto k = v.find("kind");
  if (k == v.end()) return tl::make_unexpected(j::missing_field("kind"));
  // `find` yields a single member, so a repetition has to be asked of the document. Checking it
  // before the value is used keeps an ambiguous line from choosing a variant.
  if (doc.repeated(v, "kind")) return tl::make_unexpected(j::duplicate_field("kind"));
  if (!k->is_string()) return tl::make_unexpected(j::invalid_type(*k, "string"));
  const std::string& kind = k->get_ref<const std::string&>();
  j::Ctx ctx{&doc};
  if (kind == "request") return read_variant<Request>(v, ctx);
  if (kind == "deny") return read_variant<Deny>(v, ctx);
  if (kind == "chunk") return read_variant<Chunk>(v, ctx);
  if (kind == "done") return read_variant<Done>(v, ctx);
  if (kind == "err") return read_variant<Err>(v, ctx);
  return tl::make_unexpected(j::unknown_variant(kind, {"request", "deny", "chunk", "done", "err"}));
}

}  // namespace kiv::sync
