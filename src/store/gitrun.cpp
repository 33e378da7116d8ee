#include "store/gitrun.hpp"

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kiv::gitrun {

namespace {

// Whole units, then the fraction with trailing zeros dropped: 1500ms -> "1.5s".
std::string with_unit(std::uint64_t ns, std::uint64_t unit, std::string_view suffix) {
  std::string out = std::to_string(ns / unit);
  std::uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += suffix;
  return out;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string GitOutput::stdout_text() const {
  return std::string(unicode::trim(utf8::lossy(stdout)));
}

std::string compact_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string timeout_text(const std::vector<std::string>& args, std::chrono::nanoseconds timeout) {
  return fmt::format("git {} timed out after {}",
                     quote::debug_str(args.empty() ? std::string() : args.front()),
                     compact_duration(timeout));
}

std::string failure_text(const std::vector<std::string>& args, const GitOutput& out) {
  const std::string code = out.code ? fmt::format("Some({})", *out.code) : std::string("None");
  // Some failures are told on standard output only ("nothing to commit"): say that rather than nothing.
  std::string_view detail = unicode::trim(out.stderr);
  std::string out_text;
  if (detail.empty()) {
    out_text = out.stdout_text();
    detail = out_text;
  }
  return fmt::format("git {} failed (exit {}): {}", joined(args), code, detail);
}

process::Command command(const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& cwd) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  if (cwd) cmd.cwd = cwd->native();
  cmd.env_set = {
      {"GIT_AUTHOR_NAME", std::string(GIT_USER_NAME)},
      {"GIT_AUTHOR_EMAIL", std::string(GIT_USER_EMAIL)},
      {"GIT_COMMITTER_NAME", std::string(GIT_USER_NAME)},
      {"GIT_COMMITTER_EMAIL", std::string(GIT_USER_EMAIL)},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  // Its own group, so a time-out also ends the helpers git starts.
  cmd.group = process::Group::NewGroup;
  return cmd;
}

namespace {

tl::expected<GitOutput, IoError> run_bounded(const std::vector<std::string>& args,
                                             const std::optional<std::filesystem::path>& cwd,
                                             const std::optional<std::string>& input,
                                             std::chrono::nanoseconds timeout, std::size_t max_out) {
  const process::Command cmd = command(args, cwd);
  process::RunOptions opts;
  opts.input = input;
  opts.timeout = timeout;
  opts.poll_interval = POLL_INTERVAL;
  opts.max_out = max_out;
  KIV_TRY(auto ran, process::run(cmd, opts));
  if (ran.timed_out) return tl::unexpected(IoError(IoErrorKind::TimedOut, timeout_text(args, timeout)));
  if (ran.overflowed) {
    return tl::unexpected(
        IoError(IoErrorKind::InvalidData,
                fmt::format("git {} wrote more than {} bytes",
                            quote::debug_str(args.empty() ? std::string() : args.front()), max_out)));
  }

  GitOutput out;
  out.stdout = std::move(ran.out);
  if (utf8::valid(ran.err)) out.stderr = std::move(ran.err);
  out.code = ran.status.code;
  return out;
}

}  // namespace

tl::expected<GitOutput, IoError> run_git_with(const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd,
                                              const std::optional<std::string>& input,
                                              std::chrono::nanoseconds timeout) {
  return run_bounded(args, cwd, input, timeout, SIZE_MAX);
}

tl::expected<GitOutput, IoError> run_git_bounded(const std::vector<std::string>& args,
                                                 const std::optional<std::filesystem::path>& cwd,
                                                 std::size_t max_out) {
  auto out = run_bounded(args, cwd, std::nullopt, GIT_TIMEOUT, max_out);
  if (!out) return out;
  if (out->success()) return out;
  return tl::unexpected(IoError(IoErrorKind::Other, failure_text(args, *out)));
}

tl::expected<GitOutput, IoError> run_git(const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& cwd,
                                         const std::optional<std::string>& input) {
  auto out = run_git_with(args, cwd, input, GIT_TIMEOUT);
  if (!out) return out;
  if (out->success()) return out;
  return tl::unexpected(IoError(IoErrorKind::Other, failure_text(args, *out)));
}

}  // namespace kiv::gitrun
