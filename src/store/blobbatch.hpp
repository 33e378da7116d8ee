// Reads many blobs (or other objects) of one repository through a single `git cat-file --batch` run,
// rather than one git process per file: the whole request list is fed to the run's standard input and its
// answers are read back in order. The bytes stay in the run's output buffer; the result hands out views into
// it. blob_id tells, without git, whether bytes at hand are a given blob, so that it need not be read.
//
// Thread-safety: a BlobBatch is immutable once read; share it freely, but it must outlive its views.
// blob_id keeps no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::blobbatch {

// The object id git gives a blob holding `bytes`, in lower-case hex, for a repository whose object ids
// have `hex_digits` digits (40: SHA-1, 64: SHA-256); absent for any other length, or when the digest
// cannot be computed.
std::optional<std::string> blob_id(std::string_view bytes, std::size_t hex_digits);

class BlobBatch {
 public:
  // Runs `git -C REPO cat-file --batch` once for `oids` (none: no run). Errors: the runner's, and kind
  // InvalidData "unexpected cat-file output for OID" when an answer cannot be parsed.
  [[nodiscard]] static tl::expected<BlobBatch, IoError> read(const std::filesystem::path& repo,
                                                             const std::vector<std::string>& oids);

  std::size_t size() const { return items_.size(); }
  // The bytes of the i-th requested object when it is a blob the repository holds; absent otherwise
  // (missing, or another type of object).
  std::optional<std::string_view> blob(std::size_t i) const;
  // The bytes of the i-th requested object when the repository holds it with that type ("commit",
  // "tree", "blob", "tag"); absent otherwise.
  std::optional<std::string_view> object(std::size_t i, std::string_view type) const;

 private:
  struct Item {
    bool present = false;  // a blob
    std::string type;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::string raw_;
  std::vector<Item> items_;
};

}  // namespace kiv::blobbatch
