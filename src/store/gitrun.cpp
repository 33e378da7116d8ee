#include "store/gitrun.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/env.hpp"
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

// A start that failed for want of the program or its directory says which was looked for, and where.
IoError start_failure(const process::Command& cmd, const IoError& err) {
  if (err.os_code != ENOENT && err.os_code != EACCES && err.os_code != ENOTDIR) return err;
  std::error_code ec;
  if (cmd.cwd && !std::filesystem::is_directory(*cmd.cwd, ec)) {
    return IoError(err.kind, fmt::format("cannot start git in {}: {}", utf8::lossy(*cmd.cwd), err.message),
                   err.os_code);
  }
  const auto path = env::get("PATH");
  return IoError(err.kind,
                 fmt::format("cannot start git (searched PATH={}): {}",
                             path ? utf8::lossy(*path) : std::string("<unset>"), err.message),
                 err.os_code);
}

std::vector<std::string> inherited_git_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.rfind("GIT_", 0) == 0 && name != "GIT_EXEC_PATH") names.emplace_back(name);
  }
  return names;
}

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
  // Paths go to git as bytes; the text shows them readable.
  return fmt::format("git {} failed (exit {}): {}", utf8::lossy(joined(args)), code, detail);
}

process::Command command(const std::vector<std::string>& args,
                         const std::optional<std::filesystem::path>& cwd) {
  process::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  if (cwd) cmd.cwd = cwd->native();
  // Nothing the caller's environment says about repositories, work trees, indexes, object stores,
  // configuration or namespaces reaches git: a GIT_DIR inherited from a hook or an editor's terminal
  // would send every run into the user's repository.
  cmd.env_remove = inherited_git_variables();
  cmd.env_set = {
      {"GIT_AUTHOR_NAME", std::string(GIT_USER_NAME)},
      {"GIT_AUTHOR_EMAIL", std::string(GIT_USER_EMAIL)},
      {"GIT_COMMITTER_NAME", std::string(GIT_USER_NAME)},
      {"GIT_COMMITTER_EMAIL", std::string(GIT_USER_EMAIL)},
      {"GIT_TERMINAL_PROMPT", "0"},
      // The user's global and system configuration are not read (signing, hooks, line endings, merge
      // and branch defaults would change or break what the store does), nor the system attributes.
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_SYSTEM", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_ATTR_NOSYSTEM", "1"},
  };
  // What would still come from a repository's own configuration or from the user's home without a
  // configuration file (~/.config/git/attributes and ignore), fixed at the command level, which wins.
  cmd.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(FIXED_CONFIG.size()));
  for (std::size_t i = 0; i < FIXED_CONFIG.size(); ++i) {
    cmd.env_set.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), std::string(FIXED_CONFIG[i].first));
    cmd.env_set.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), std::string(FIXED_CONFIG[i].second));
  }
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
  auto started = process::run(cmd, opts);
  if (!started) return tl::unexpected(start_failure(cmd, started.error()));
  auto& ran = *started;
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
