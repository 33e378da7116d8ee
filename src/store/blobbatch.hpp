// Reads many blobs (or other objects) of one repository through a single `git cat-file --batch` run,
// rather than one git process per file: a round of requests is fed to the run's standard input and its
// answers are read back in order. A CatFile keeps the run going between rounds, so what is asked next may
// follow from what came back (a tree's subtrees, then the blobs the caller lacks) without another git
// start. A round's bytes stay in its output buffer; the result hands out views into it. blob_id tells,
// without git, whether bytes at hand are a given blob, so that it need not be read.
//
// Thread-safety: a BlobBatch is immutable once read; share it freely, but it must outlive its views.
// A CatFile has one owner. blob_id and list_tree keep no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "store/branchstore.hpp"
#include "store/gitrun.hpp"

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
  // The id the run gave the i-th answer (a requested name resolved); empty when it had none.
  std::string_view oid(std::size_t i) const;

 private:
  friend class CatFile;
  // Takes the answer at raw_[pos] when it is complete: 1 taken, 0 more bytes needed, -1 not an answer.
  int take_answer(std::size_t& pos);
  struct Item {
    bool present = false;  // a blob
    std::string type;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t oid_offset = 0;
    std::size_t oid_length = 0;
  };
  std::string raw_;
  std::vector<Item> items_;
};

// One `git -C REPO cat-file --batch` run, asked in rounds. Writing a round and reading its answers go on
// together, so a long request list never stalls on a full output pipe. Every wait is bounded by gitrun's
// 30-second time-out, counted from the first request (a run may be started ahead of its work); a run
// dropped without finish() is killed.
class CatFile {
 public:
  // Errors: the start's. `timeout` is for tests.
  [[nodiscard]] static tl::expected<CatFile, IoError> start(
      const std::filesystem::path& repo, std::chrono::nanoseconds timeout = gitrun::GIT_TIMEOUT);

  CatFile(CatFile&&) noexcept = default;
  CatFile& operator=(CatFile&&) noexcept = default;
  ~CatFile();

  // The answers to `names` (object ids or revision expressions such as "ID^{tree}"), in order. Errors:
  // the time-out, kind TimedOut, "git \"-C\" timed out after 30s"; a run that ends before it answered,
  // run_git's failure text (or the parse error below when it exited 0); kind InvalidData "unexpected
  // cat-file output for NAME" when an answer cannot be parsed. A run that failed answers nothing more.
  [[nodiscard]] tl::expected<BlobBatch, IoError> ask(const std::vector<std::string>& names);
  // Closes the run's input and waits for its exit, which must be 0. Errors: the time-out and run_git's
  // failure text.
  [[nodiscard]] tl::expected<void, IoError> finish();

 private:
  CatFile() = default;
  // One wait for the pipes: writes what `input` has left after `written`, reads answers into `out`.
  tl::expected<void, IoError> pump(const std::string& input, std::size_t& written, std::string& out);
  // Closes the input, reads both streams to their end and collects the exit.
  tl::expected<process::ExitStatus, IoError> reap();
  IoError timed_out();
  IoError failure(const process::ExitStatus& status);

  std::vector<std::string> args_;
  std::optional<process::Child> child_;
  process::Fd in_, out_, err_;
  std::string stderr_;
  std::chrono::nanoseconds timeout_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set by the first request
  bool broken_ = false;                                            // no further round can be asked
  bool done_ = false;                                              // the exit was collected
};

inline constexpr std::size_t MAX_TREE_DEPTH = 64;
using branchstore::MAX_TREE_ENTRIES;

// Every entry under the tree object `tree` (ids of `hex_digits` digits), its subtrees read through `cat`
// one level per round (at most MAX_TREE_DEPTH levels), as `git ls-tree -r -z` lists them: depth first in the
// trees' own order, modes written as git canonicalises them ("100644", "100755", "120000", "160000"), type
// from the mode, paths joined with "/" and read as UTF-8 (invalid sequences replaced). Absent when a tree is
// malformed or a subtree is missing or no tree, or the tree is deeper: git's own listing then tells what is
// wrong, or lists it. Errors: `cat`'s; kind InvalidData "tree lists more than N entries" when the listing,
// directories counted, would hold more than `max_entries` (counted before anything is listed).
[[nodiscard]] tl::expected<std::optional<std::vector<branchstore::TreeEntry>>, IoError> list_tree(
    CatFile& cat, std::string_view tree, std::size_t hex_digits, std::size_t max_entries = MAX_TREE_ENTRIES);

}  // namespace kiv::blobbatch
