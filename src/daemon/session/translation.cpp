/*
 * Runs a helper program and exchanges JSON lines with it over its stdin and stdout. Spawning
 * starts two detached threads: the reader splits stdout into lines, decodes each into a KeyCmd and
 * queues it, and the writer drains a bounded buffer into stdin. Sending only appends to that
 * buffer, so a program that does not read cannot block the sender. Stopping closes the input
 * first, gives the program a grace period to leave, then kills it, and finally aborts the buffer
 * so that a writer still waiting for room ends too.
 */
#include "daemon/session/translation.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "daemon/session/detached.hpp"
#include "platform/bytes.hpp"
#include "platform/diag.hpp"
#include "platform/fatal.hpp"
#include "platform/json.hpp"
#include "platform/nbio.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kiv::translation {

namespace {

// The object's member `name` when the text gave it exactly once and `fits` accepts its type.
template <class Pred>
const json::Value* member_once(const json::Document& doc, const char* name, Pred fits) {
  // A repeated or wrongly typed member counts as absent, which lets decode_key_cmd try the next
  // variant. The pointer leads into `doc` and is valid only while that lives.
  const json::Value& obj = doc.value();
  auto it = obj.find(name);
  if (it == obj.end() || doc.repeated(obj, name) || !fits(*it)) return nullptr;
  return &*it;
}

struct NamedKey {
  // Spelled in lower case, since key_bytes lowers the name before comparing. Slots an entry does
  // not fill stay empty.
  std::string_view names[3];
  std::string_view bytes;
};

constexpr NamedKey NAMED_KEYS[] = {
    {{"enter", "return", "cr"}, "\r"},
    {{"newline", "lf"}, "\n"},
    {{"tab"}, "\t"},
    {{"esc", "escape"}, "\x1b"},
    {{"backspace", "bs"}, "\x7f"},
    {{"space"}, " "},
    {{"up"}, "\x1b[A"},
    {{"down"}, "\x1b[B"},
    {{"right"}, "\x1b[C"},
    {{"left"}, "\x1b[D"},
    {{"home"}, "\x1b[H"},
    {{"end"}, "\x1b[F"},
    {{"pageup", "pgup"}, "\x1b[5~"},
    {{"pagedown", "pgdn"}, "\x1b[6~"},
    {{"delete", "del"}, "\x1b[3~"},
    {{"insert", "ins"}, "\x1b[2~"},
};

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the locale
// plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Handles the line `line` (without its line feed); false when reading must end.
bool handle_line(std::string_view line, KeyCmdSender& cmds) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Invalid UTF-8 ends the reading for good, whereas a line that is merely no valid command is
  // logged and skipped below.
  if (!utf8::valid(line)) return false;
  const std::string_view trimmed = unicode::trim(line);
  if (trimmed.empty()) return true;
  auto cmd = decode_key_cmd(trimmed);
  if (!cmd) {
    diag::linef("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), trimmed);
    return true;
  }
  // The offer does not wait, so a full queue ends the reading just as a closed one does; no later
  // command is applied after one was refused.
  return cmds.try_send(std::move(*cmd)) == session::Offer::Accepted;
}

}  // namespace

// The first fitting member wins, in the order key, text, delay_ms, commit:
// {"key":"enter","text":"x"} is a key, while {"key":1,"text":"x"} falls through to the text.
tl::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return tl::unexpected(doc.error().message);
  if (!doc->value().is_object()) return tl::unexpected(std::string(NO_KEY_CMD_VARIANT));
  const auto is_string = [](const json::Value& v) { return v.is_string(); };
  if (auto* v = member_once(*doc, "key", is_string)) return KeyCmd::key(v->get<std::string>());
  if (auto* v = member_once(*doc, "text", is_string)) return KeyCmd::type(v->get<std::string>());
  // Only a non-negative integer fits: -5 or 1.5 is passed over and, with no other member, ends in
  // the error below.
  if (auto* v = member_once(*doc, "delay_ms", [](const json::Value& x) { return x.is_number_unsigned(); }))
    return KeyCmd::delay(v->get<std::uint64_t>());
  if (auto* v = member_once(*doc, "commit", [](const json::Value& x) { return x.is_boolean(); }))
    return KeyCmd::commit_cmd(v->get<bool>());
  return tl::unexpected(std::string(NO_KEY_CMD_VARIANT));
}

// Gives the control byte for what follows the prefix. An optional holding 0x00 (space or @) is a
// valid result, distinct from none.
std::optional<std::uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return 0x00;
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  // The low five bits are the same for both cases: 'c' is 0x63 and 'C' is 0x43, and both give
  // 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint8_t>(c & 0x1f);
  switch (c) {
    case '?':
      return 0x7f;
    case '@':
      return 0x00;
    case '[':
      return 0x1b;
    case '\\':
      return 0x1c;
    case ']':
      return 0x1d;
    case '^':
      return 0x1e;
    case '_':
      return 0x1f;
    default:
      return std::nullopt;
  }
}

// Tries the named keys, then the control prefixes, then a single literal character. A name of one
// blank is trimmed to nothing and yields none; it has to be written "space".
std::optional<std::string> key_bytes(std::string_view name) {
  const std::string_view t = unicode::trim(name);
  const std::string l = ascii_lower(t);
  for (const NamedKey& k : NAMED_KEYS) {
    for (std::string_view n : k.names) {
      // Without the empty check, an empty name would match an unfilled slot, such as the second
      // one of "tab".
      if (!n.empty() && n == l) return std::string(k.bytes);
    }
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (l.rfind(prefix, 0) == 0) {
      auto b = ctrl_byte(std::string_view(l).substr(prefix.size()));
      // A known prefix settles the matter: "ctrl+1" is refused here and not tried as literal text.
      if (!b) return std::nullopt;
      // The explicit length keeps a zero byte, so "ctrl+space" gives a string of size one.
      return std::string(1, static_cast<char>(*b));
    }
  }
  // Uses the trimmed name, not the lowered one, so "A" stays "A". One character may be several
  // bytes, as "é" is.
  if (utf8::valid(t) && utf8::count(t) == 1) return std::string(t);
  return std::nullopt;
}

// Returns the record without a line feed, which send adds. JSON escapes line feeds inside strings,
// so a record stays on one line.
tl::expected<std::string, IoError> to_line(const ToBinary& record) {
  json::Value v = json::Value::object();
  switch (record.type) {
    case ToBinary::Type::Init:
      v["type"] = "init";
      v["endpoint_id"] = record.endpoint_id;
      v["node"] = record.node;
      break;
    case ToBinary::Type::Event:
      v["type"] = "event";
      v["envelope"] = record.envelope;
      break;
    case ToBinary::Type::Input:
      v["type"] = "input";
      break;
  }
  auto text = json::dump_compact(v);
  if (!text) return tl::unexpected(IoError(IoErrorKind::InvalidData, text.error().message));
  return std::move(*text);
}

// Owns both arguments, so returning for any reason closes the pipe end and drops the command
// sender.
void read_translation_lines(process::Fd out, KeyCmdSender cmds) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!handle_line(std::string_view(pending).substr(start, nl - start), cmds)) return;
    }
    // Removes the handled lines once per read and keeps the unfinished rest: "a\nbc" handles "a"
    // and leaves "bc" for the next read to complete.
    pending.erase(0, start);
  }
  // A last line that ends with the stream instead of a line feed is still handled.
  if (!pending.empty()) (void)handle_line(pending, cmds);
}

namespace detail {

// The records on their way to the program, shared by the process object and its writer thread.
struct StdinBuffer {
  StdinBuffer(std::size_t b, nbio::Wake w) : bound(b), wake(std::move(w)) {}
  // The most bytes held at once, `queued` and `in_flight` together; counting both means that
  // taking a batch frees no room until it is written.
  const std::size_t bound;
  const nbio::Wake wake;  // raised by abort: ends a wait for room
  Mutex mu;
  CondVar cv;
  std::string queued KIV_GUARDED_BY(mu);         // not yet taken by the writer thread
  std::size_t in_flight KIV_GUARDED_BY(mu) = 0;  // taken, not yet written
  bool closing KIV_GUARDED_BY(mu) = false;       // no more records: close once `queued` is written
  bool aborted KIV_GUARDED_BY(mu) = false;
  std::optional<IoError> failed KIV_GUARDED_BY(mu);
};

}  // namespace detail

namespace {

using detail::StdinBuffer;

// Writes all of `bytes`, waiting for room between writes. Error: the write's, or an abort.
tl::expected<void, IoError> feed(int fd, std::string_view bytes, const nbio::Wake& wake) {
  auto rest = bytes_of(bytes);
  while (!rest.empty()) {
    // The pipe is non-blocking, so a write may take only part: if 4 of 10 bytes go, 6 remain for
    // the next round.
    KIV_TRY(const std::size_t n, nbio::write_some(fd, rest));
    rest = rest.subspan(n);
    // Leaves before waiting, or a finished batch would hang here until the program made room that
    // nobody needs.
    if (rest.empty()) break;
    KIV_TRY(const auto ready, nbio::wait_writable(fd, wake));
    if (ready == nbio::Ready::Woken) return tl::unexpected(IoError(IoErrorKind::Interrupted, "aborted"));
  }
  return {};
}

// The writer thread's body; the pipe closes when it returns.
void stdin_writer_loop(StdinBuffer& b, process::Fd fd) {
  for (;;) {
    std::string batch;
    {
      MutexLock lock(b.mu);
      while (b.queued.empty() && !b.closing && !b.aborted) b.cv.wait(b.mu);
      // An empty queue at this point means closing. With bytes still queued, closing writes them
      // first, while an abort drops them.
      if (b.aborted || b.queued.empty()) return;
      // Swapping the batch out lets the slow write run without the lock, so send can go on
      // queuing.
      batch.swap(b.queued);
      b.in_flight = batch.size();
    }
    auto r = feed(fd.get(), batch, b.wake);
    MutexLock lock(b.mu);
    b.in_flight = 0;
    if (!r) {
      // Kept for send, which returns it from then on; what was still queued can no longer be
      // delivered.
      b.failed = r.error();
      b.queued.clear();
      return;
    }
  }
}

}  // namespace

tl::expected<std::shared_ptr<TranslationProcess>, IoError> TranslationProcess::spawn(
    const std::string& program, KeyCmdSender cmds, std::size_t input_bound) {
  KIV_TRY(auto wake, nbio::Wake::create());
  process::Command cmd;
  cmd.program = program;
  cmd.stdin_mode = process::Stdio::Pipe;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Inherit;
  KIV_TRY(auto child, process::Child::spawn(cmd));
  process::Fd out = child.take_stdout();
  // A pipe was requested above, so a missing end is a broken invariant, not an error to report.
  if (!out) fatal("stdout piped at spawn");
  process::Fd in = child.take_stdin();
  if (!in) fatal("stdin piped at spawn");
  // Our own end of the pipe: the program's end keeps its mode.
  if (auto r = nbio::set_nonblocking(in.get()); !r) {
    (void)child.kill();
    (void)child.wait();
    return tl::unexpected(r.error());
  }
  // The thread owns the pipe end and the sender and never touches the process object, so the
  // object may go first. The writer below likewise shares only the buffer.
  detached::start("translation reader", [out = std::move(out), cmds = std::move(cmds)]() mutable {
    read_translation_lines(std::move(out), std::move(cmds));
  });
  auto buffer = std::make_shared<StdinBuffer>(input_bound, std::move(wake));
  detached::start("translation writer",
                  [buffer, in = std::move(in)]() mutable { stdin_writer_loop(*buffer, std::move(in)); });
  return std::make_shared<TranslationProcess>(std::move(child), std::move(buffer));
}

TranslationProcess::TranslationProcess(process::Child child, std::shared_ptr<detail::StdinBuffer> stdin_)
    : pid_(child.pid()), child_(std::move(child)), stdin_(std::move(stdin_)) {}

TranslationProcess::~TranslationProcess() {
  stop();
}

// Success means queued, not written; a write that fails later shows up in a following call. Once
// the input is closing, records are dropped and still answer success.
tl::expected<void, IoError> TranslationProcess::send(const ToBinary& record) {
  KIV_TRY(auto line, to_line(record));
  line.push_back('\n');
  {
    StdinBuffer& b = *stdin_;
    MutexLock lock(b.mu);
    if (b.closing) return {};
    if (b.failed) return tl::unexpected(*b.failed);
    const std::size_t held = b.queued.size() + b.in_flight;
    // The first test keeps the subtraction from wrapping. With a bound of 100 and 70 held, a line
    // of 30 bytes fits and one of 31 is refused.
    if (line.size() > b.bound || held > b.bound - line.size())
      return tl::unexpected(IoError(IoErrorKind::WouldBlock, "the program's input is full"));
    b.queued += line;
  }
  stdin_->cv.notify_one();
  return {};
}

// Lets the writer finish what is queued; the pipe then closes and the program sees the end of its
// input.
void TranslationProcess::close_stdin() {
  {
    MutexLock lock(stdin_->mu);
    stdin_->closing = true;
  }
  stdin_->cv.notify_one();
}

void TranslationProcess::abort_stdin() {
  {
    MutexLock lock(stdin_->mu);
    stdin_->closing = true;
    stdin_->aborted = true;
    stdin_->queued.clear();
  }
  // The writer may be asleep in either of two places: the condition variable ends its wait for
  // records, the wake its wait for room in the pipe.
  stdin_->cv.notify_one();
  stdin_->wake.raise();
}

// May block for the grace period and the final reaping. The lock is held throughout, so a
// concurrent call waits for the first to finish, then finds no child and returns.
void TranslationProcess::stop() {
  close_stdin();
  MutexLock lock(child_mu_);
  if (!child_) return;
  const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
  for (;;) {
    auto exited = child_->try_wait();
    if (exited && *exited) {
      child_.reset();
      // The program is gone, but a process it started may still hold the pipe open, so the writer
      // has to be released explicitly.
      abort_stdin();
      return;
    }
    // A failed status query skips the remaining grace and goes straight to the kill.
    if (!exited || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(STOP_POLL);
  }
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
  abort_stdin();
}

}  // namespace kiv::translation
