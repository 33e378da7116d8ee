// The node's persistent epoch counter: a value that only grows and survives restarts, kept as decimal
// text in the identity directory's "epoch" file.
//
// `next` is exclusive across threads and processes: it takes a lock on a file beside the counter
// ("epoch.lock"), re-reads the counter under it and saves the new value before letting go, so two counters
// opened on one file never hand out the same value.
//
// Thread-safety: one counter object is used by one thread at a time; any number of objects may share a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace kiv::epoch {

class EpochCounter {
 public:
  // Never fails: an absent, unreadable or damaged file counts as 0.
  static EpochCounter open(std::filesystem::path path);
  // open(perch::epoch_path()).
  static EpochCounter open_default();
  // The same as open_default.
  static EpochCounter load() { return open_default(); }

  // The loaded or last handed-out value; reads nothing.
  std::uint64_t current() const { return current_; }
  const std::filesystem::path& path() const { return path_; }

  // Advances past both this counter's value and the file's, saves and returns the new value. Errors: the
  // directory creation, lock, read (other than an absent file) or write error; the counter and the file
  // are then unchanged. Stops the program
  // when the value would overflow 64 bits.
  [[nodiscard]] tl::expected<std::uint64_t, IoError> next();

  // The load rule on text: optional blanks, an optional '+', decimal digits within 64 bits; else 0.
  static std::uint64_t parse(std::string_view text);

 private:
  EpochCounter(std::filesystem::path path, std::uint64_t current)
      : path_(std::move(path)), current_(current) {}
  std::filesystem::path path_;
  std::uint64_t current_ = 0;
};

}  // namespace kiv::epoch
