// The psyche turn, the merge prompt and the cleaning of the agent's output.
#include "live/turn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/reconcile.hpp"
#include "runtime/manifest.hpp"

namespace kiv::turn {
namespace {

using reconcile::RemoteVersion;

// Builds a runtime from a minimal manifest. The command goes between TOML single quotes, where
// nothing is escaped, so it may hold double quotes and backslashes but no single quote. An empty
// command leaves the [session.psyche_resume] table out, which gives a manifest without the role.
runtime::AdapterRuntime adapter(const std::string& command) {
  std::string toml = "[adapter]\nname=\"mock\"\nversion=\"1\"\nmin_kiv_core_version=\"1\"\n";
  if (!command.empty()) toml += "\n[session.psyche_resume]\ncommand='" + command + "'\n";
  auto m = manifest::Manifest::from_toml(toml);
  EXPECT_TRUE(m) << m.error().debug();
  return runtime::AdapterRuntime(std::move(*m));
}

TEST(ReconcilePrompt, MatchesTheFixedLayout) {
  const std::string want =
      "RECONCILE_CONTEXT_CONFLICT: concurrent versions of one of your context files follow. Merge them into "
      "a "
      "single coherent file that preserves every fact and intention worth keeping from BOTH; prefer "
      "specifics "
      "over summaries; drop exact duplicates. Output ONLY the merged file body — no commentary, no code "
      "fences, "
      "no marker line.\n\n"
      "FILE: live-context.md\n\n"
      "=== LOCAL VERSION (written ~epoch-ms 1000, hint only) ===\n"
      "\n  local\n\n"
      "=== REMOTE VERSION 1 ===\n"
      "first\n\n"
      "=== REMOTE VERSION 2 (written ~epoch-ms 7, hint only) ===\n"
      "second\n\n";
  // The local text loses its trailing blanks and keeps its leading ones: "\n  local \n\n" becomes
  // "\n  local". Each body is then followed by one blank line, whether it came with a final
  // newline ("first\n") or without one ("second"). A version without a time gets a heading without
  // the hint.
  EXPECT_EQ(reconcile::reconcile_prompt("live-context.md", "\n  local \n\n", 1000,
                                        {RemoteVersion{"first\n", std::nullopt}, RemoteVersion{"second", 7}}),
            want);
  EXPECT_EQ(want.find("FILE:"), 330u);  // 326 characters, one of them the three-byte dash, then "\n\n"
  // With no body, no time and no remote versions, the part after the 330-byte preamble is the FILE
  // line, a bare local heading and the two newlines that end a body.
  const std::string bare = reconcile::reconcile_prompt("f", "", std::nullopt, {});
  EXPECT_EQ(bare.substr(330), "FILE: f\n\n=== LOCAL VERSION ===\n\n\n");
}

TEST(StripCodeFence, CleansAgentOutput) {
  // The kiv comment is removed before the fence, so a fence below it is still found. A closing
  // fence goes only when it ends the text: with "after" below it, it stays as content although the
  // opening one is dropped. Text that is blank once cleaned gives nullopt, not an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"MERGED: kept-from-A kept-from-B\n", "MERGED: kept-from-A kept-from-B"},
      {"```markdown\nline one\nline two\n```\n", "line one\nline two"},
      {"```inline```", "inline"},
      {"<!-- kiv:source=llm kiv:routed_at_ms=1 -->\n```\nbody\n```", "body"},
      {"  <!-- kiv:source=llm kiv:routed_at_ms=1 -->  ", std::nullopt},
      {"```\nbody\n```\nafter", "body\n```\nafter"},
      {" \n\t ", std::nullopt},
      {"```\n```", std::nullopt},
      {"<!-- not a header -->\ntext", "<!-- not a header -->\ntext"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(reconcile::strip_code_fence(in), want) << in;
}

TEST(PsycheTurn, RunsTheRoleWithThePromptOnStandardInput) {
  auto echo = adapter("sh -c \"echo MERGED: kept-from-A kept-from-B\"");
  auto out = run_psyche_turn(echo, {}, "prompt", std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "MERGED: kept-from-A kept-from-B\n");

  // cat returns only at end of input, so this also needs the child's standard input to be closed
  // after the prompt. The newline comes from echo; the prompt itself arrives without one.
  auto cat = adapter("sh -c \"cat; echo\"");
  out = run_psyche_turn(cat, {}, "the prompt", std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, "the prompt\n");
}

TEST(PsycheTurn, FailuresBecomeTurnErrors) {
  struct Case {
    std::string command;
    std::chrono::nanoseconds timeout;
    TurnError::Kind kind;
    std::string text;  // the display text, or its beginning for runner errors
  };
  // A process killed by a signal has no exit code, hence None. Blank lines alone count as empty
  // output even though the command exits with 0.
  const std::vector<Case> cases = {
      {"sh -c \"echo boom >&2; exit 3\"", std::chrono::seconds(30), TurnError::Kind::Failed,
       "psyche turn exited Some(3): boom"},
      {"sh -c \"kill -9 $$\"", std::chrono::seconds(30), TurnError::Kind::Failed,
       "psyche turn exited None: "},
      {"sh -c \"echo; echo\"", std::chrono::seconds(30), TurnError::Kind::EmptyOutput,
       "psyche turn produced no stdout (null-stdout shape — hazard 7.3)"},
      {"sh -c \"sleep 10\"", std::chrono::milliseconds(100), TurnError::Kind::Runtime,
       "psyche turn runtime: bounded invocation timed out after 100ms (killed): "},
      {"", std::chrono::seconds(30), TurnError::Kind::Runtime,
       "psyche turn runtime: manifest declares no [session.psyche_resume] role"},
  };
  for (const auto& c : cases) {
    auto rt = adapter(c.command);
    auto out = run_psyche_turn(rt, {}, "p", c.timeout);
    ASSERT_FALSE(out) << c.command;
    EXPECT_EQ(out.error().kind(), c.kind) << c.command;
    EXPECT_EQ(out.error().to_string().substr(0, c.text.size()), c.text) << out.error().to_string();
  }
  // The error keeps stderr as it was given, newline included; debug() shows it escaped.
  EXPECT_EQ(TurnError::Failed(3, "boom\n").debug(), "Failed { status_code: Some(3), stderr: \"boom\\n\" }");
  EXPECT_EQ(TurnError::EmptyOutput().debug(), "EmptyOutput");
  EXPECT_EQ(TurnError::Runtime(runtime::RuntimeError::UnknownRole("psyche_resume")).debug(),
            "Runtime(" + runtime::RuntimeError::UnknownRole("psyche_resume").debug() + ")");
}

}  // namespace
}  // namespace kiv::turn
