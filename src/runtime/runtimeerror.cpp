/*
 * Builds the errors a role run can end with and turns them into text. Each factory sets a kind and
 * fills just the fields that kind uses. The runner and the template functions pass the result up,
 * and both renderings switch on the kind to pick those fields again. The duration notation is
 * shared by the two renderings, so a time limit reads the same in either.
 */
#include "runtime/runtimeerror.hpp"

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace kiv::runtime {

// Picks the largest unit that leaves a whole part of at least 1, and keeps the remainder exact
// instead of rounding: 999'999'999 ns gives "999.999999ms", not "1s".
std::string format_duration(std::chrono::nanoseconds d) {
  using u64 = unsigned long long;
  // A negative duration counts as zero, since the cast to unsigned would turn it into a huge
  // number.
  const u64 ns = d.count() < 0 ? 0 : static_cast<u64>(d.count());
  u64 whole, frac;
  int digits;
  const char* unit;
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000, frac = ns % 1'000'000'000, digits = 9, unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000, frac = ns % 1'000'000, digits = 6, unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000, frac = ns % 1'000, digits = 3, unit = "\u00B5s";
  } else {
    whole = ns, frac = 0, digits = 0, unit = "ns";
  }
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // The zero padding keeps the fraction's place value: 1'000'001 ns leaves frac 1, padded to
    // "000001", hence "1.000001ms". Trailing zeros then go, so 1.5 s ends as "5" rather than
    // "500000000". As frac is not 0, a non-zero digit is always found.
    std::string f = fmt::format("{:0{}}", frac, digits);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + unit;
}

RuntimeError RuntimeError::MissingKey(std::string key, std::string command) {
  RuntimeError e;
  e.kind_ = Kind::MissingKey;
  e.key_ = std::move(key);
  e.command_ = std::move(command);
  return e;
}

RuntimeError RuntimeError::EmptyCommand() {
  // Relies on the default member values, where kind_ is already EmptyCommand.
  return RuntimeError();
}

RuntimeError RuntimeError::UnknownRole(std::string role) {
  RuntimeError e;
  e.kind_ = Kind::UnknownRole;
  e.role_ = std::move(role);
  return e;
}

RuntimeError RuntimeError::Spawn(IoError error) {
  RuntimeError e;
  e.kind_ = Kind::Spawn;
  e.io_ = std::move(error);
  return e;
}

RuntimeError RuntimeError::Timeout(std::string command, std::chrono::nanoseconds after) {
  RuntimeError e;
  e.kind_ = Kind::Timeout;
  e.command_ = std::move(command);
  e.after_ = after;
  return e;
}

std::string RuntimeError::to_string() const {
  switch (kind_) {
    case Kind::MissingKey:
      // The doubled braces print literally, so key "k" shows as {k}, the way it stands in the
      // template.
      return fmt::format("no value for substitution key {{{}}} in command: {}", key_, command_);
    case Kind::EmptyCommand:
      return "command template produced an empty command";
    case Kind::UnknownRole:
      return fmt::format("manifest declares no [session.{}] role", role_);
    case Kind::Spawn:
      return "failed to spawn session: " + io_.to_string();
    case Kind::Timeout:
      return fmt::format("bounded invocation timed out after {} (killed): {}", format_duration(after_),
                         command_);
  }
  return {};
}

namespace {

// The OS form keeps its code apart from the text, whose " (os error N)" tail is then dropped.
std::string io_debug(const IoError& e) {
  // A zero os_code means there is no system code to show, so the message is printed whole in the
  // Custom form.
  if (e.os_code != 0) {
    std::string text = e.message;
    std::string tail = fmt::format(" (os error {})", e.os_code);
    // Cuts the tail only when the text ends with this very code: with code 2, "No such file or
    // directory (os error 2)" loses its last 13 characters, while any other ending stays.
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      text.erase(text.size() - tail.size());
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", e.os_code, kind_name(e.kind),
                       quote::debug_str(text));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(e.kind), quote::debug_str(e.message));
}

}  // namespace

std::string RuntimeError::debug() const {
  switch (kind_) {
    case Kind::MissingKey:
      return fmt::format("MissingKey {{ key: {}, command: {} }}", quote::debug_str(key_),
                         quote::debug_str(command_));
    case Kind::EmptyCommand:
      return "EmptyCommand";
    case Kind::UnknownRole:
      return fmt::format("UnknownRole({})", quote::debug_str(role_));
    case Kind::Spawn:
      return fmt::format("Spawn({})", io_debug(io_));
    case Kind::Timeout:
      return fmt::format("Timeout {{ command: {}, after: {} }}", quote::debug_str(command_),
                         format_duration(after_));
  }
  return {};
}

}  // namespace kiv::runtime
