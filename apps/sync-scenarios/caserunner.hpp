// The program's case runner: runs a table of named cases, each on a thread of its own, and reports.
//
// Options: name filters (positional; a case is selected when its name contains any of them), --exact
// (filters and skips match whole names), --skip PATTERN (repeatable), --test-threads N, --format
// pretty|terse|json, --list, --help (which describes them all). A case fails when its body throws (a
// failed check throws CaseFailure); a failed case never stops the others. The last line of a run is
// "N passed, N failed", or in json format a "suite" object with the counts: there every line of the
// output is one JSON object.
//
// Thread-safety: `run` may be called from any thread; case bodies run concurrently on up to N threads,
// so they must not share unsynchronised state.
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::caserunner {

struct Case {
  std::string name;
  std::function<void()> body;
};

// What a failed check throws: the message is what the report shows for the case.
class CaseFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stops the running case with `message`.
[[noreturn]] void fail(const std::string& message);

constexpr int kExitFailed = 101;  // a case failed
constexpr int kExitUsage = 2;     // the command line was refused; nothing ran

// Runs the selected cases and writes the report to `out` (usage errors go to `err`). Returns 0 when
// every selected case passed (or for --list/--help), kExitFailed when one failed, kExitUsage for a
// command line it refuses.
int run(const std::vector<Case>& cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

// The same over the process's command line, reporting on standard output and standard error.
int run(const std::vector<Case>& cases, int argc, char** argv);

}  // namespace kiv::caserunner
