// The effect journal: which (scope, op_id) side effects have been applied, so that a request retried with
// the same client-chosen op_id does not repeat its effect. Durable kinds are also appended to a text file
// ("effects.log": "PENDING {scope} {op_id} {kind}" before the effect, "DONE {scope} {op_id}" after it),
// each line forced to disk, and replayed when the journal opens; terminal input (Pty) lives in memory only.
// A last line without its line feed was cut short by a crash or a full disk. When it is the start of the
// DONE line of exactly one pending op, that op is done (its effect happened before the line was begun)
// and open writes the line whole in its place; otherwise it is not a record, replay ignores it and open
// cuts it off, so the next line starts clean. A write that fails part-way is cut off the same way before
// the next append.
//
// Calls with a key whose effect is still running on another thread wait for that call to end, and then
// answer AlreadyApplied when it succeeded: an op_id retried mid-flight is applied once.
//
// Thread-safety: one journal is shared by all connection threads. The key sets and the file each have a
// lock, held only while the sets are read or changed or one line is written: never while an effect runs
// or a line is forced to disk, so one key's flush holds up neither other keys nor queries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <tl/expected.hpp>

#include "platform/ioerror.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::effect {

enum class EffectKind : std::uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view name(EffectKind kind);
// Every kind but Pty writes lines to the file.
bool is_durable(EffectKind kind);

enum class EffectOutcome { Applied, AlreadyApplied };

struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<std::uint64_t>()(k.scope * 0x9e3779b97f4a7c15ULL ^ k.op_id);
  }
};

using KeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// Both tokens as unsigned 64-bit decimal numbers; nothing when one is missing or is not such a number.
std::optional<EffectKey> parse_effect_key(std::optional<std::string_view> scope,
                                          std::optional<std::string_view> op_id);

class EffectJournal {
 public:
  using Action = std::function<tl::expected<void, IoError>()>;
  // Forces the descriptor's written data to stable storage; 0 or -1 with errno, as fdatasync(2).
  using SyncFn = std::function<int(int fd)>;

  struct Replayed {
    KeySet done;
    KeySet pending;
  };

  // Creates the parent directory when missing, replays the file and opens it for appending (creating it).
  // Errors: the directory's, the read's (InvalidData for bytes that are not UTF-8) or the open's.
  [[nodiscard]] static tl::expected<std::shared_ptr<EffectJournal>, IoError> open(
      const std::filesystem::path& path);
  // The same with another way to force lines to disk (tests observe and delay the flush with it).
  [[nodiscard]] static tl::expected<std::shared_ptr<EffectJournal>, IoError> open(
      const std::filesystem::path& path, SyncFn sync);

  // The done and pending sets of the file at `path`; both empty when it does not exist.
  [[nodiscard]] static tl::expected<Replayed, IoError> replay(const std::filesystem::path& path);

  // Runs `action` unless the key is done. Errors: a failed PENDING write (nothing ran), the action's own
  // error (the key stays pending) or a failed DONE write (the effect happened; the key stays pending).
  [[nodiscard]] tl::expected<EffectOutcome, IoError> run_once(std::uint64_t scope, std::uint64_t op_id,
                                                              EffectKind kind, const Action& action);

  const std::filesystem::path& path() const { return path_; }
  bool is_done(EffectKey key) const;
  bool is_pending(EffectKey key) const;

  EffectJournal(std::filesystem::path path, Replayed sets, int fd, std::uint64_t size, SyncFn sync);
  ~EffectJournal();
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  // Writes `text` and a line feed in one append under the file lock, then forces it to stable storage
  // with no lock held.
  tl::expected<void, IoError> append_line(std::string_view text) KIV_EXCLUDES(mu_, file_mu_);
  // Drops the key from running_ and wakes the calls waiting for it.
  void settle(EffectKey key) KIV_EXCLUDES(mu_);

  const std::filesystem::path path_;
  mutable Mutex mu_;
  CondVar settled_;
  KeySet done_ KIV_GUARDED_BY(mu_);
  KeySet pending_ KIV_GUARDED_BY(mu_);
  KeySet running_ KIV_GUARDED_BY(mu_);  // keys whose call runs right now, on some thread

  Mutex file_mu_;
  const int fd_ = -1;
  std::uint64_t size_ KIV_GUARDED_BY(file_mu_) = 0;  // bytes of whole lines in the file
  bool torn_ KIV_GUARDED_BY(file_mu_) = false;       // a failed write may have left a fragment past size_
  const SyncFn sync_;
};

}  // namespace kiv::effect
