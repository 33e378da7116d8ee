/*
 * Turns command-line arguments into a choice of cases, runs them on a pool of workers and writes a
 * report in one of three formats. Arguments are parsed in full before anything runs, so a usage
 * error returns without a case having started. Workers share an atomic index that hands out the
 * chosen cases, a results vector in which each writes only its own slot, and a mutex around the
 * output stream. After the workers are joined, the calling thread alone counts the results and
 * writes the summary, whose failures therefore appear in table order, not in order of finishing.
 */
#include "caserunner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kiv::caserunner {

// The exception is caught in run_one, on the thread that runs the case body. Thrown on a further
// thread that a body starts itself, it would not reach that catch and would end the process unless
// caught there.
void fail(const std::string& message) {
  throw CaseFailure(message);
}

namespace {

enum class Format { Pretty, Terse, Json };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  unsigned threads = 0;  // 0: one per available core
  Format format = Format::Pretty;
};

constexpr const char* kUsage =
    "usage: kiv-sync-scenarios [FILTER...] [--exact] [--skip PATTERN]... [--test-threads N]\n"
    "                          [--format pretty|terse|json] [--list] [--help]\n";

constexpr const char* kHelp =
    "\n"
    "Runs the sync scenarios, each case on a thread of its own.\n"
    "\n"
    "  FILTER               run only the cases whose name contains FILTER (any of several)\n"
    "  --exact              FILTER and --skip PATTERN match whole case names only\n"
    "  --skip PATTERN       leave out the cases whose name contains PATTERN (repeatable)\n"
    "  --test-threads N     run at most N cases at once, N a whole number of 1 or more\n"
    "                       (default: one per hardware thread; never more than the cases chosen)\n"
    "  --format FORMAT      pretty: one line a case, then the failures and the counts (default)\n"
    "                       terse: one character a case (. passed, F failed), then the same\n"
    "                       json: one JSON object a line, the counts included\n"
    "  --list               name the chosen cases and run nothing\n"
    "  -h, --help           print this help\n"
    "\n"
    "An option's value follows it or is joined to it by '='; the options without one take none.\n"
    "\n"
    "Exit status: 0 every chosen case passed (or --list, --help); 101 a case failed (or the run\n"
    "could not start); 2 a usage error (an unknown option, a missing or bad value, a value given\n"
    "to an option that takes none), with its reason on standard error and nothing run;\n"
    "128 + N when signal N (SIGINT, SIGTERM, SIGHUP) stopped the run, after it removed what it made.\n";

// A positive decimal, capped at what a thread count can mean: more threads than cases never run.
std::optional<unsigned> parse_threads(const std::string& v) {
  // Signs, blanks and points are refused here, so the loop below can rely on c - '0' being 0 to 9.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  constexpr unsigned kCap = 1u << 16;
  unsigned n = 0;
  for (char c : v) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Stopping at the first excess also prevents overflow: n is at most 65536 before each
    // multiplication, so it stays below 655370. For "70000" the values are 7, 70, 700, 7000 and
    // 70000, and the result is 65536.
    if (n > kCap) return kCap;
  }
  // Reached by "0" and "000"; leading zeros are otherwise harmless, as "007" gives 7.
  if (n == 0) return std::nullopt;
  return n;
}

// Returns the options, or an error text.
std::variant<Options, std::string> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    // A copy, because the name is cut at '=' below while messages still quote the whole argument
    // from args[i].
    std::string a = args[i];
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0) {
      // The first '=' splits, so "--skip=a=b" has the value "a=b". Arguments with a single dash
      // are not split: "-h=x" stays whole and is refused as unrecognized.
      if (auto eq = a.find('='); eq != std::string::npos) {
        inline_value = a.substr(eq + 1);
        a = a.substr(0, eq);
      }
    }
    // Taking the next argument advances i, which keeps the loop from reading the value again as a
    // filter. The next argument is taken whatever it looks like: "--skip --list" skips the pattern
    // "--list" and lists nothing.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    auto flag = [&](bool& field) -> std::optional<std::string> {
      if (inline_value) return fmt::format("option {} takes no value (got {})", a, args[i]);
      field = true;
      return std::nullopt;
    };
    std::optional<std::string> error;
    if (a == "--exact") {
      error = flag(o.exact);
    } else if (a == "--list") {
      error = flag(o.list);
    } else if (a == "--help" || a == "-h") {
      error = flag(o.help);
    } else if (a == "--skip") {
      auto v = value();
      // An empty pattern is found in every name, so without --exact it would leave out all the
      // cases.
      if (!v || v->empty()) return std::string("option --skip needs a pattern");
      o.skips.push_back(*v);
    } else if (a == "--test-threads") {
      auto v = value();
      if (!v) return std::string("option --test-threads needs a number");
      auto n = parse_threads(*v);
      if (!n)
        return fmt::format("argument for --test-threads must be a whole number of 1 or more (got {})", *v);
      o.threads = *n;
    } else if (a == "--format") {
      auto v = value();
      if (!v) return std::string("option --format needs one of pretty, terse, json");
      if (*v == "pretty") {
        o.format = Format::Pretty;
      } else if (*v == "terse") {
        o.format = Format::Terse;
      } else if (*v == "json") {
        o.format = Format::Json;
      } else {
        return fmt::format("argument for --format must be pretty, terse or json (got {})", *v);
      }
    } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
      return fmt::format("unrecognized option: {}", args[i]);
    } else {
      o.filters.push_back(a);
    }
    // Only the options without a value set this; those with one return their error directly.
    if (error) return *error;
  }
  return o;
}

bool matches(const std::string& name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

// No filters selects all names, and a skip wins over a filter. With filter "sync" and skip "slow",
// "sync_fast" is chosen, while "sync_slow" and "other" are not.
bool selected(const std::string& name, const Options& o) {
  if (!o.filters.empty() && std::none_of(o.filters.begin(), o.filters.end(),
                                         [&](const auto& f) { return matches(name, f, o.exact); }))
    return false;
  return std::none_of(o.skips.begin(), o.skips.end(),
                      [&](const auto& s) { return matches(name, s, o.exact); });
}

struct Outcome {
  std::string name;
  bool passed = false;
  std::string message;
  double seconds = 0;
};

// Catches whatever the body throws, since an exception leaving a thread's function would terminate
// the process and take the other cases with it. The time is taken after the catch, so failed cases
// have one too.
Outcome run_one(const Case& c) {
  Outcome r{c.name, false, {}, 0};
  auto start = std::chrono::steady_clock::now();
  try {
    c.body();
    r.passed = true;
  } catch (const std::exception& e) {
    r.message = e.what();
  } catch (...) {
    r.message = "case stopped with an unknown exception";
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// A failure's message may carry bytes of a file or of git's output that are not UTF-8: they are replaced,
// never a reason to stop the run.
std::string json_line(nlohmann::ordered_json j) {
  // An indent of -1 puts the whole object on one line, and line breaks inside a message are
  // escaped, which keeps one object per line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int run(const std::vector<Case>& cases, const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  auto parsed = parse(args);
  if (auto* e = std::get_if<std::string>(&parsed)) {
    err << "error: " << *e << "\n" << kUsage << "(--help lists every option)\n";
    return kExitUsage;
  }
  // Refers into `parsed`, which must stay alive and unchanged while the workers read the options.
  const Options& o = std::get<Options>(parsed);
  if (o.help) {
    out << kUsage << kHelp;
    return 0;
  }
  // Pointers into the caller's vector: they hold because the workers are joined before this
  // function returns.
  std::vector<const Case*> chosen;
  for (const auto& c : cases) {
    if (selected(c.name, o)) chosen.push_back(&c);
  }
  if (o.list) {
    for (const auto* c : chosen) {
      if (o.format == Format::Json) {
        out << json_line({{"type", "test"}, {"event", "discovered"}, {"name", c->name}}) << "\n";
      } else {
        out << c->name << ": test\n";
      }
    }
    return 0;
  }

  // hardware_concurrency may return 0 when the number is unknown; max turns that into 1.
  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  // With 3 cases chosen and 8 threads asked for, 3 workers start. With none chosen the inner max
  // keeps the count at 1, and that worker returns at once.
  threads = std::min<unsigned>(threads, std::max<size_t>(chosen.size(), 1));
  std::mutex out_mu;
  // Sized before the workers start and never resized, so they can write different elements without
  // a lock.
  std::vector<Outcome> results(chosen.size());
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();

  if (o.format == Format::Pretty) {
    out << fmt::format("\nrunning {} case{}\n", chosen.size(), chosen.size() == 1 ? "" : "s");
  } else if (o.format == Format::Json) {
    out << json_line({{"type", "suite"}, {"event", "started"}, {"case_count", chosen.size()}}) << "\n";
  }
  out.flush();

  auto report = [&](const Outcome& r) {
    // Held for the whole entry and its flush, so that lines from different workers cannot mix.
    std::lock_guard<std::mutex> lock(out_mu);
    switch (o.format) {
      case Format::Pretty:
        out << "case " << r.name << " ... " << (r.passed ? "ok" : "FAILED") << "\n";
        break;
      case Format::Terse:
        out << (r.passed ? "." : "F");
        break;
      case Format::Json: {
        nlohmann::ordered_json j{{"type", "test"},
                                 {"event", r.passed ? "ok" : "failed"},
                                 {"name", r.name},
                                 {"exec_time", r.seconds}};
        if (!r.passed) j["message"] = r.message;
        out << json_line(j) << "\n";
        break;
      }
    }
    out.flush();
  };

  // One case per thread: each case gets a fresh thread, at most `threads` at a time.
  auto worker = [&] {
    for (;;) {
      // Each index is handed out once, and an index past the end stops the worker that drew it.
      // With 5 cases and 2 workers, 0 to 4 are run, and 5 and 6 end the two workers.
      size_t i = next.fetch_add(1);
      if (i >= chosen.size()) return;
      if (o.format == Format::Json) {
        std::lock_guard<std::mutex> lock(out_mu);
        out << json_line({{"type", "test"}, {"event", "started"}, {"name", chosen[i]->name}}) << "\n";
      }
      Outcome r;
      // The thread writes `r` by reference; the join must come before `r` is read or goes out of
      // scope. It also means a worker has one case in progress at a time.
      std::thread t([&] { r = run_one(*chosen[i]); });
      t.join();
      results[i] = r;
      report(results[i]);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  // After these joins no worker touches `results` or `out`, so the code below uses both without
  // the lock.
  for (auto& t : pool) t.join();

  size_t passed = std::count_if(results.begin(), results.end(), [](const Outcome& r) { return r.passed; });
  size_t failed = results.size() - passed;
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Ends the row of '.' and 'F' characters.
  if (o.format == Format::Terse) out << "\n";
  // Messages come first and the bare names after them, so the names stay together however long the
  // messages are. Json output has already carried each message in its case's own line.
  if (o.format != Format::Json && failed > 0) {
    out << "\nfailures:\n";
    for (const auto& r : results) {
      if (!r.passed) out << "\n---- " << r.name << " ----\n" << r.message << "\n";
    }
    out << "\nfailures:\n";
    for (const auto& r : results) {
      if (!r.passed) out << "    " << r.name << "\n";
    }
  }
  if (o.format == Format::Json) {
    out << json_line({{"type", "suite"},
                      {"event", failed ? "failed" : "ok"},
                      {"passed", passed},
                      {"failed", failed},
                      {"exec_time", total}})
        << "\n";
  } else {
    out << fmt::format("\nresult: {}. finished in {:.2f}s\n", failed ? "FAILED" : "ok", total);
    out << fmt::format("{} passed, {} failed\n", passed, failed);
  }
  out.flush();
  // A run for which no case was chosen has no failures and returns 0.
  return failed ? kExitFailed : 0;
}

int run(const std::vector<Case>& cases, int argc, char** argv) {
  // Skips the program name, and with an argc of 0 builds an empty list instead of stepping past
  // the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run(cases, args, std::cout, std::cerr);
}

}  // namespace kiv::caserunner
