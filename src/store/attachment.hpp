// The subnets this node is detached from ("attachment.json" in the identity directory): it still holds
// their records but serves no joiners or rendezvous for them. Only read here; nothing writes the file.
//
// Loading never fails: an absent, unreadable or undecodable file detaches nothing. (A damaged file is left
// where it is: nothing here would overwrite it.)
//
// Thread-safety: a plain value owned by its caller.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "store/subnet.hpp"

namespace kiv::attachment {

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;

  // perch::home()/"identity"/"attachment.json".
  static std::filesystem::path default_path();
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);

  // Exact, byte-for-byte match.
  bool is_detached(std::string_view subnet) const;
  // Removes the detached subnets' records from `store`, in memory only; the rest keep their order.
  void retain_attached(subnet::SubnetStore& store) const;

  bool operator==(const AttachmentStore&) const = default;
};

}  // namespace kiv::attachment
