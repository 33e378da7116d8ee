// The strict JSON records of the home directory (info, roster, subnet, peer addresses, attachment) and the
// subnet registry document: the input is a file's text. A record that reads must write (in the form it
// is saved in) and read back equal.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.hpp"
#include "net/registry.hpp"
#include "proto/identity.hpp"
#include "store/attachment.hpp"
#include "store/info.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace {

using namespace kiv;

template <class T>
void check_record(std::string_view text) {
  auto rec = json::decode_text<T>(text);
  if (!rec) return;
  auto value = json::encode(*rec);
  if (!value) return;  // a text that is not UTF-8 is refused on writing
  for (auto dumped : {json::dump_compact(*value), json::dump_indented(*value)}) {
    FUZZ_CHECK(dumped.has_value());
    auto back = json::decode_text<T>(*dumped);
    FUZZ_CHECK(back.has_value(), back.error().message + " in " + *dumped);
    FUZZ_CHECK(*back == *rec, *dumped);
  }
  if constexpr (std::is_same_v<T, subnet::SubnetStore>) {
    for (const auto& r : rec->subnets) {
      auto seed = r.seed();
      if (!seed) continue;
      std::string lower = r.seed_hex;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(identity::hex_encode(*seed) == lower, r.seed_hex);
    }
  }
}

void check_registry(std::string_view text) {
  auto reg = registry::read_registry(text);
  if (!reg) return;
  auto rendered = registry::render_registry(*reg);
  if (!rendered) return;
  auto back = registry::read_registry(*rendered);
  FUZZ_CHECK(back.has_value(), back.error().message + " in " + *rendered);
  FUZZ_CHECK(*back == *reg, *rendered);
  for (const auto& key : reg->keys()) {
    for (const auto& inst : reg->instances_of(key)) {
      if (!inst.node_label || !inst.machine_id) continue;
      for (const auto& node :
           registry::find_rekeyed_instances(*reg, {*inst.node_label, *inst.machine_id}, "")) {
        FUZZ_CHECK(!node.empty() || inst.node.empty());
      }
    }
  }
}

// The attachment file is read through its loader, which takes a path: a scratch file of this process,
// removed when the run ends.
const std::filesystem::path& scratch_file() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kiv-fuzz-home-" + std::to_string(::getpid()));
  static const std::filesystem::path file = [] {
    std::filesystem::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir / "attachment.json";
  }();
  return file;
}

void check_attachment(std::string_view text) {
  const auto& file = scratch_file();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  auto store = attachment::AttachmentStore::load_from(file);
  for (const auto& name : store.detached) FUZZ_CHECK(store.is_detached(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_record<info::InfoJson>(text);
  check_record<roster::RosterStore>(text);
  check_record<subnet::SubnetStore>(text);
  check_record<peeraddrs::PeerAddrStore>(text);
  check_registry(text);
  check_attachment(text);
  return 0;
}
