/*
 * Decodes a JSON list of subnet names into a set, which then answers membership queries and
 * filters a caller's subnet records in place.
 */
#include "store/attachment.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/json.hpp"
#include "platform/utf8.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"

namespace kiv::attachment {

namespace fs = std::filesystem;

namespace {

// The file's form: "detached" as a list of names, repeats allowed.
struct AttachmentDoc {
  std::vector<std::string> detached;
  static const json::Schema<AttachmentDoc>& json_schema() {
    // Built once, on the first call, so the returned reference stays valid between decodes.
    static const json::Schema<AttachmentDoc> s{"AttachmentStore",
                                               {json::def("detached", &AttachmentDoc::detached)}};
    return s;
  }
};

}  // namespace

fs::path AttachmentStore::default_path() {
  return perch::home() / "identity" / "attachment.json";
}

AttachmentStore AttachmentStore::load() {
  return load_from(default_path());
}

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
  auto text = atomic::read_file(path);
  if (!text || !utf8::valid(*text)) return {};
  auto doc = json::decode_text<AttachmentDoc>(*text);
  if (!doc) return {};
  AttachmentStore out;
  // The set collapses repeats: "a", "b", "a" leaves two names.
  out.detached.insert(doc->detached.begin(), doc->detached.end());
  return out;
}

bool AttachmentStore::is_detached(std::string_view subnet) const {
  // The set's transparent comparator lets the view be looked up without building a string.
  return detached.find(subnet) != detached.end();
}

void AttachmentStore::retain_attached(subnet::SubnetStore& store) const {
  auto& list = store.subnets;
  // remove_if only shifts kept records forward; erase then cuts the leftover tail, so four records
  // with one detached end as three.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [this](const subnet::SubnetRecord& r) { return is_detached(r.name); }),
             list.end());
}

}  // namespace kiv::attachment
