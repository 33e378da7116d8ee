// A session's translation program: a child process that reads `ToBinary` records on its standard input,
// one compact JSON object per line ("init" once at start, "event" per injected message, "input" per
// operator input), and answers on its standard output with key commands, one JSON object per line, that
// a reader thread decodes into a key-command queue. Also the key-name table that turns named keys into the
// bytes a terminal expects.
//
// A key command has no tag: its form is the first of Key (`key`, string), Text (`text`, string), Delay
// (`delay_ms`, u64) and Commit (`commit`, boolean) whose member the object holds exactly once with that
// type; other members are ignored. A line that is no such object is reported as
// "TRANSLATION_BIN_BAD_LINE: {error}: {line}" and skipped.
//
// Records never wait for the program: `send` puts the record into a byte-bounded buffer, and a writer
// thread of the process feeds it to the program's input as the pipe takes it (non-blocking writes, the
// waits for room in poll). A record that would pass the bound is refused: the program has stopped reading.
//
// Lifecycle: running (both pipes open) -> input closed (close_stdin: what is buffered is still fed, then
// the pipe closes) -> stopped (the child was reaped, and whatever is left in the buffer dropped). `stop`
// closes the input, gives the program 500 ms to leave on its own and then kills it; it also runs when the
// last reference goes. The reader thread is detached and lives until the program's output ends or the
// key-command queue's receiver is gone, which may be after `stop`; the writer thread ends with the input.
//
// Thread-safety: a TranslationProcess is shared; `send` may be called from any number of threads (each
// record goes into the buffer whole, under its lock), `stop` too (a second stop waits for the first and
// then returns). The free functions are pure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "daemon/session/session_queue.hpp"
#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "platform/thread_annotations.hpp"

namespace kiv::translation {

struct KeyCmd {
  enum class Kind { Key, Text, Delay, Commit };
  Kind kind = Kind::Text;
  std::string text;  // the key name (Key) or the text to type (Text)
  std::uint64_t delay_ms = 0;
  bool commit = false;

  static KeyCmd key(std::string name) { return {Kind::Key, std::move(name), 0, false}; }
  static KeyCmd type(std::string text) { return {Kind::Text, std::move(text), 0, false}; }
  static KeyCmd delay(std::uint64_t ms) { return {Kind::Delay, {}, ms, false}; }
  static KeyCmd commit_cmd(bool value) { return {Kind::Commit, {}, 0, value}; }
  bool operator==(const KeyCmd&) const = default;
};

inline constexpr std::string_view NO_KEY_CMD_VARIANT =
    "data did not match any variant of untagged enum KeyCmd";

// One line of the program's output, already trimmed. Errors: the JSON reader's text, or
// NO_KEY_CMD_VARIANT for JSON that fits no form.
[[nodiscard]] tl::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line);

// The bytes of a named key: the table names (any ASCII case, blanks around ignored), "ctrl+X" / "c-X",
// or a single character as its UTF-8. None for anything else.
std::optional<std::string> key_bytes(std::string_view name);
// The control byte for the part of a key name after its control prefix, or none.
std::optional<std::uint8_t> ctrl_byte(std::string_view rest);

// A record for the program.
struct ToBinary {
  enum class Type { Init, Event, Input };
  Type type = Type::Input;
  std::string endpoint_id;  // Init
  std::string node;         // Init
  std::string envelope;     // Event

  static ToBinary init(std::string endpoint_id, std::string node) {
    return {Type::Init, std::move(endpoint_id), std::move(node), {}};
  }
  static ToBinary event(std::string envelope) { return {Type::Event, {}, {}, std::move(envelope)}; }
  static ToBinary input() { return {}; }
};

// The record as one compact JSON object, "type" first, without the line feed. Error: text that is not
// valid UTF-8.
[[nodiscard]] tl::expected<std::string, IoError> to_line(const ToBinary& record);

using KeyCmdSender = session::Sender<KeyCmd>;
using KeyCmdReceiver = session::Receiver<KeyCmd>;

// The reader thread's body: reads `out` line by line ("\n", and a "\r" before it, removed; a last line
// without "\n" counts) and queues every key command in order, until end of output, a read error, a line
// that is not UTF-8, or a queue whose receiver is gone. Blank lines are skipped silently.
void read_translation_lines(process::Fd out, KeyCmdSender cmds);

namespace detail {
struct StdinBuffer;
}

class TranslationProcess {
 public:
  inline static constexpr std::size_t DEFAULT_INPUT_BOUND = std::size_t{16} << 20;

  // Starts `program` as given (no arguments; a name without "/" is looked up on PATH), with the broker's
  // environment and directory, its standard input and output piped and standard error inherited, and
  // starts the reader thread feeding `cmds` and the writer thread. At most `input_bound` bytes wait for
  // the program to read them. Error: the start's.
  [[nodiscard]] static tl::expected<std::shared_ptr<TranslationProcess>, IoError> spawn(
      const std::string& program, KeyCmdSender cmds, std::size_t input_bound = DEFAULT_INPUT_BOUND);

  // Queues the record and a line feed for the program, without waiting. Once the input is closed, queues
  // nothing and succeeds. Errors: WouldBlock ("the program's input is full") when the record would pass
  // the bound, the write's once a write failed (the program closed its input or ended), or a record that
  // does not serialize.
  [[nodiscard]] tl::expected<void, IoError> send(const ToBinary& record);
  // Closes the program's standard input once what is queued is written; the program reads end of input.
  void close_stdin();
  // Closes the input, waits up to STOP_GRACE (polling every STOP_POLL) for the program to end, then
  // kills and reaps it. Returns at once when already stopped.
  void stop() KIV_EXCLUDES(child_mu_);

  pid_t pid() const { return pid_; }

  static constexpr auto STOP_GRACE = std::chrono::milliseconds(500);
  static constexpr auto STOP_POLL = std::chrono::milliseconds(20);

  TranslationProcess(process::Child child, std::shared_ptr<detail::StdinBuffer> stdin_);
  ~TranslationProcess();
  TranslationProcess(const TranslationProcess&) = delete;
  TranslationProcess& operator=(const TranslationProcess&) = delete;

 private:
  // Drops what is queued and ends the writer thread now, mid-write too.
  void abort_stdin();

  const pid_t pid_;
  Mutex child_mu_;
  std::optional<process::Child> child_ KIV_GUARDED_BY(child_mu_);  // empty once stopped
  const std::shared_ptr<detail::StdinBuffer> stdin_;               // shared with the writer thread
};

using TranslationProcessRef = std::shared_ptr<TranslationProcess>;

}  // namespace kiv::translation
