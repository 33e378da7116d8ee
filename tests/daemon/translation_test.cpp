// The translation program's line protocol: key names, key commands, the reader thread and stopping the
// program.
#include "daemon/session/translation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/captured_stderr.hpp"
#include "support/tempdir.hpp"

namespace kiv::translation {
namespace {

using Clock = std::chrono::steady_clock;
using test::CapturedStderr;

// A name is matched in any letter case and with blanks around it dropped, so " ctrl+C " gives
// 0x03, the letter's place in the alphabet. A single character that is no name stands for itself
// in UTF-8 and keeps its case: "A" stays "A" and é becomes two bytes. Two blanks give no key, and
// neither does ctrl with a digit, with nothing or with two letters.
TEST(KeyBytes, NamesControlKeysAndSingleCharacters) {
  const struct {
    const char* name;
    // The NUL rows build this with std::string(1, '\0'), because the literal "\0" would convert to
    // an empty string. nullopt means the name has no bytes.
    std::optional<std::string> bytes;
  } cases[] = {
      {"Enter", "\r"},
      {"RETURN", "\r"},
      {"lf", "\n"},
      {"tab", "\t"},
      {"Escape", "\x1b"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"left", "\x1b[D"},
      {"end", "\x1b[F"},
      {"PgUp", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},
      {"del", "\x1b[3~"},
      {"insert", "\x1b[2~"},
      {" ctrl+C ", "\x03"},
      {"ctrl+z", "\x1a"},
      {"c-[", "\x1b"},
      {"ctrl+space", std::string(1, '\0')},
      {"ctrl+@", std::string(1, '\0')},
      {"c-?", "\x7f"},
      {"ctrl+\\", "\x1c"},
      {"ctrl+_", "\x1f"},
      {"ctrl+1", std::nullopt},
      {"ctrl+", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"F1", std::nullopt},
      {"A", "A"},
      {"é", "\xc3\xa9"},
      {"  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_bytes(c.name), c.bytes) << '"' << c.name << '"';
}

// The rows pin the order in which forms are tried: key goes before text, and text before commit.
// Members that the chosen form does not use are ignored, as "other" is. A value of the wrong type,
// a negative delay or a fraction rules a form out, and when no form is left the error is
// NO_KEY_CMD_VARIANT.
TEST(KeyCmdDecode, FirstFittingFormWins) {
  using K = KeyCmd;
  const struct {
    const char* line;
    tl::expected<KeyCmd, std::string> want;
  } cases[] = {
      {R"({"key":"enter"})", K::key("enter")},
      {R"({"key":"a","text":"b"})", K::key("a")},
      {R"({"text":"hi","commit":true})", K::type("hi")},  // text only: it does not commit
      {R"({"delay_ms":25})", K::delay(25)},
      {R"({"commit":false})", K::commit_cmd(false)},
      {R"({"commit":true,"other":1})", K::commit_cmd(true)},
      // A member given twice does not fit its form; the next form may still fit.
      {R"({"key":"a","key":"b","text":"t"})", K::type("t")},
      {R"({"key":5,"text":"t"})", K::type("t")},
      {R"({"key":"a","key":"b"})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({"delay_ms":-1})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({"delay_ms":1.5})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({"delay_ms":"5"})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({"commit":"yes"})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({"commit":1})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"(["enter"])", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
      {R"({})", tl::unexpected(std::string(NO_KEY_CMD_VARIANT))},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_key_cmd(c.line), c.want) << c.line;
  // Text that is not JSON carries the JSON reader's own message.
  auto bad = decode_key_cmd("not json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), NO_KEY_CMD_VARIANT);
  // A complete object followed by more text on the line is refused as a whole; the key ahead of
  // the stray text is not used.
  EXPECT_FALSE(decode_key_cmd(R"({"key":"a"} x)"));
}

TEST(ToBinaryRecords, CompactWithTypeFirst) {
  EXPECT_EQ(to_line(ToBinary::init("mind-a", "host")),
            R"({"type":"init","endpoint_id":"mind-a","node":"host"})");
  // The envelope travels as a JSON string, so its newline is escaped and the record stays on one
  // line, which a protocol of lines depends on.
  EXPECT_EQ(to_line(ToBinary::event("say \"hi\"\n")), R"({"type":"event","envelope":"say \"hi\"\n"})");
  EXPECT_EQ(to_line(ToBinary::input()), R"({"type":"input"})");
}

TEST(TranslationReader, QueuesCommandsInOrderAndReportsBadLines) {
  CapturedStderr err;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string out =
      "{\"text\":\"a\"}\r\n"
      "   \n"
      "not json\n"
      "  {\"delay_ms\":-1}  \n"
      "{\"key\":\"enter\"}\n"
      "{\"text\":\"\xff\"}\n"  // not UTF-8: reading ends here
      "{\"text\":\"never\"}\n";
  // The whole output is put in the pipe before anything reads it, which works because these few
  // bytes fit. Closing the write end afterwards gives the reader its end of input.
  ASSERT_EQ(::write(fds[1], out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ::close(fds[1]);
  auto [tx, rx] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  read_translation_lines(process::Fd(fds[0]), std::move(tx));

  // recv gives nothing only after the sender that was moved into the reader is gone, so this loop
  // also shows that the reader lets go of it when it finishes.
  std::vector<KeyCmd> got;
  while (auto c = rx.recv()) got.push_back(*c);
  EXPECT_EQ(got, (std::vector<KeyCmd>{KeyCmd::type("a"), KeyCmd::key("enter")}));
  const std::string text = err.text();
  // The blanks around the line are gone from the report: it was written with two on each side.
  EXPECT_NE(text.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
                      "{\"delay_ms\":-1}\n"),
            std::string::npos)
      << text;
  // Only the tail is matched, since the JSON reader's own message stands before it.
  EXPECT_NE(text.find(": not json\n"), std::string::npos) << text;
  std::size_t reported = 0;
  for (auto at = text.find("TRANSLATION_BIN_BAD_LINE"); at != std::string::npos;
       at = text.find("TRANSLATION_BIN_BAD_LINE", at + 1))
    ++reported;
  EXPECT_EQ(reported, 2u) << text;  // the blank line is skipped silently
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not waited for still exists, so ESRCH shows that it was reaped as well.
bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(TranslationProcessStop, KillsAProgramThatIgnoresEndOfInputAndLeavesOneThatExits) {
  test::TempDir dir("kiv-translation");
  // exec turns the shell itself into sleep, so killing that one pid leaves no child behind to hold
  // the output pipe open.
  const std::string stays = test::write_script(dir, "stays.sh", "exec sleep 60\n");
  // cat returns at end of input, and only then is the file written, so the file proves that the
  // script got past its input without being killed.
  const std::string leaves = test::write_script(
      dir, "leaves.sh", "cat >/dev/null\necho left >\"" + (dir / "left").string() + "\"\n");

  auto [tx1, rx1] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto stubborn = TranslationProcess::spawn(stays, std::move(tx1));
  ASSERT_TRUE(stubborn) << stubborn.error().message;
  const auto t0 = Clock::now();
  (*stubborn)->stop();
  // The full grace must pass before the kill; 20 ms are allowed for timing slack.
  EXPECT_GE(Clock::now() - t0, TranslationProcess::STOP_GRACE - std::chrono::milliseconds(20));
  EXPECT_TRUE(gone((*stubborn)->pid()));
  // Stopped: sending writes nothing and succeeds; a second stop returns at once.
  EXPECT_TRUE((*stubborn)->send(ToBinary::input()));
  const auto t1 = Clock::now();
  (*stubborn)->stop();
  EXPECT_LT(Clock::now() - t1, TranslationProcess::STOP_GRACE);
  EXPECT_FALSE(rx1.recv());  // the killed program's output ended, and with it the reader

  auto [tx2, rx2] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto polite = TranslationProcess::spawn(leaves, std::move(tx2));
  ASSERT_TRUE(polite);
  ASSERT_TRUE((*polite)->send(ToBinary::input()));
  (*polite)->stop();
  EXPECT_EQ(test::read_file(dir / "left"), "left\n");  // it ran to its own end, unkilled
  EXPECT_TRUE(gone((*polite)->pid()));
}

TEST(TranslationProcessStop, SpawnOfAMissingProgramFails) {
  auto [tx, rx] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto p = TranslationProcess::spawn("/nonexistent/kiv-translator", std::move(tx));
  ASSERT_FALSE(p);
  // A program that cannot be started is reported by spawn itself, with ENOENT's text and number,
  // not by a later send.
  EXPECT_EQ(p.error().message, "No such file or directory (os error 2)");
}

// Records never wait in the sender: a program that reads late still gets every record, in order, and one
// that never reads has its input refused once the pipe and the bound are full.
TEST(TranslationProcessInput, RecordsWaitInTheBoundNotInTheSender) {
  test::TempDir dir("kiv-translation");
  // The script's open of this fifo blocks until the test opens it for writing, so none of its
  // input is read before then.
  const auto fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string late = test::write_script(
      dir, "late.sh", "read go <'" + fifo.string() + "'; cat >'" + (dir / "got").string() + "'\n");
  const std::string deaf = test::write_script(dir, "deaf.sh", "exec sleep 60\n");

  auto [tx1, rx1] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto reader = TranslationProcess::spawn(late, std::move(tx1), std::size_t{1} << 20);
  ASSERT_TRUE(reader) << reader.error().message;
  std::string want;
  for (int i = 0; i < 5000; ++i) {  // about 180 KB: past what the pipe holds
    const ToBinary record = ToBinary::event(fmt::format("e{}", i));
    // If send wrote straight to the pipe, this loop would hang once the pipe was full, as the
    // script is released only after it.
    ASSERT_TRUE((*reader)->send(record));
    want += to_line(record).value() + "\n";
  }
  // The temporary stream is closed at the end of this statement, so the script gets its line and
  // goes on to cat.
  std::ofstream(fifo) << "go\n";
  (*reader)->stop();  // it is given what was queued and then end of input, and leaves by itself
  EXPECT_EQ(test::read_file(dir / "got"), want);

  auto [tx2, rx2] = session::make_queue<KeyCmd>(session::UNBOUNDED);
  auto never = TranslationProcess::spawn(deaf, std::move(tx2), 4096);
  ASSERT_TRUE(never);
  tl::expected<void, IoError> sent;
  // The cap keeps the loop finite should send never refuse; at 17 bytes a record it allows 1.7 MB.
  // The assignment in the condition keeps the refusal for the checks below.
  int count = 0;
  while (count < 100000 && (sent = (*never)->send(ToBinary::input()))) ++count;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), IoError(IoErrorKind::WouldBlock, "the program's input is full"));
  // {"type":"input"} is 16 bytes and its newline makes 17, so the 4096-byte bound alone has room
  // for 240 records; what the pipe takes comes on top.
  EXPECT_GE(count, 4096 / 17);
  (*never)->stop();
  EXPECT_TRUE(gone((*never)->pid()));
}

}  // namespace
}  // namespace kiv::translation
