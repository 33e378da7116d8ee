#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "runtime/template.hpp"

namespace kiv::runtime {

tl::expected<PreparedCommand, RuntimeError> AdapterRuntime::build_role_command(
    const manifest::SessionRole& role, const SubstitutionMap& keys) const {
  KIV_TRY(const auto words, expand_command_words(role.command, keys));
  if (words.empty()) return tl::unexpected(RuntimeError::EmptyCommand());

  PreparedCommand cmd;
  cmd.program = base_dir_ ? resolve_program(words[0], *base_dir_) : std::filesystem::path(words[0]);
  cmd.args.assign(words.begin() + 1, words.end());
  if (role.cwd) {
    KIV_TRY(cmd.cwd, expand_template(*role.cwd, keys));
  }
  cmd.env_remove = role.env_remove;
  cmd.env_set = role.recursion_guard_env;
  cmd.no_console = true;
  return cmd;
}

tl::expected<const manifest::SessionRole*, RuntimeError> AdapterRuntime::role(std::string_view name) const {
  for (const auto& [role_name, role] : manifest_.session.roles()) {
    if (role_name == name) return role;
  }
  return tl::unexpected(RuntimeError::UnknownRole(std::string(name)));
}

namespace {

process::Command to_process(const PreparedCommand& prepared, process::Group group) {
  process::Command cmd;
  cmd.program = prepared.program.string();
  cmd.args = prepared.args;
  cmd.cwd = prepared.cwd;
  cmd.env_remove = prepared.env_remove;
  if (prepared.env_set) cmd.env_set.emplace_back(*prepared.env_set, "1");
  cmd.group = group;
  return cmd;
}

std::string text_or_empty(std::string bytes) {
  return utf8::valid(bytes) ? std::move(bytes) : std::string();
}

}  // namespace

tl::expected<DetachedChild, RuntimeError> AdapterRuntime::spawn_detached_child(
    std::string_view role, const SubstitutionMap& keys) const {
  KIV_TRY(const auto r, this->role(role));
  KIV_TRY(const auto prepared, build_role_command(*r, keys));
  // All three streams stay on /dev/null (the Command default); the new session keeps it off our terminal.
  auto child = process::Child::spawn(to_process(prepared, process::Group::NewSession));
  if (!child) return tl::unexpected(RuntimeError::Spawn(child.error()));
  auto pid = static_cast<std::uint32_t>(child->pid());
  return DetachedChild{std::move(*child), pid};
}

tl::expected<std::uint32_t, RuntimeError> AdapterRuntime::spawn_detached(std::string_view role,
                                                                         const SubstitutionMap& keys) const {
  KIV_TRY(auto detached, spawn_detached_child(role, keys));
  detached.child.release();  // keeps running; the reaper collects its exit
  return detached.pid;
}

tl::expected<RoleOutput, RuntimeError> AdapterRuntime::run_bounded_with_input(
    std::string_view role, const SubstitutionMap& keys, std::chrono::nanoseconds timeout,
    const std::optional<std::string>& input) const {
  KIV_TRY(const auto r, this->role(role));
  KIV_TRY(const auto prepared, build_role_command(*r, keys));
  KIV_TRY(auto shown, expand_template(r->command, keys));  // only for the Timeout text

  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  process::RunOptions opts;
  opts.input = input;
  opts.timeout = timeout;
  opts.poll_interval = std::chrono::milliseconds(20);
  // A new group, so a time-out kill reaches whatever the role's program started too.
  auto ran = process::run(to_process(prepared, process::Group::NewGroup), opts);
  if (!ran) return tl::unexpected(RuntimeError::Spawn(ran.error()));
  if (ran->timed_out) return tl::unexpected(RuntimeError::Timeout(std::move(shown), timeout));
  // An exited child whose descendant held an output stream to the deadline (output_cut) still
  // returns what it wrote: its own run is over, only the stragglers were killed.
  RoleOutput out;
  out.stdout = text_or_empty(std::move(ran->out));
  out.stderr = text_or_empty(std::move(ran->err));
  out.status_code = ran->status.code;
  return out;
}

}  // namespace kiv::runtime
