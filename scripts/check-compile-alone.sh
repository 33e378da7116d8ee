#!/usr/bin/env bash
# Fails when a C++ source does not compile on its own: the unity build compiles each target's sources as
# one unit, where a source can lean on what an earlier one included. Configures the `dev` preset (no
# unity build; its compile_commands.json names every source with its flags), checks that every tracked
# source is in it, and runs each entry's command with -fsyntax-only, JOBS at a time (default: one a core).
# The benchmarks' sources, which no sanitizer build compiles, are checked with clang 14 and its
# thread-safety warnings too, so every source passes clang's checks somewhere in CI.
# Usage: scripts/check-compile-alone.sh [FILE...]   (default: every entry)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
JOBS="${JOBS:-$(nproc)}" python3 - "$@" <<'EOF'
import json, os, shlex, shutil, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

entries = json.load(open("build/dev/compile_commands.json"))
named = {e["file"] for e in entries}
tracked = subprocess.run(["git", "ls-files", "*.cpp", "*.cc", "*.c"], capture_output=True, text=True,
                         check=True).stdout.split()
unnamed = sorted(f for f in tracked if os.path.abspath(f) not in named)
if sys.argv[1:]:
    wanted = {os.path.abspath(f) for f in sys.argv[1:]}
    entries = [e for e in entries if e["file"] in wanted]

CLANG = shutil.which("clang++-14")

def syntax_only(e, clang=False):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    if clang:
        args = [CLANG] + args[1:] + ["-Wthread-safety", "-Wthread-safety-beta"]
    out, i = [], 0
    while i < len(args):
        if args[i] == "-o":
            i += 2
            continue
        out.append(args[i])
        i += 1
    out.insert(1, "-fsyntax-only")
    r = subprocess.run(out, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr

failed = []
with ThreadPoolExecutor(max_workers=int(os.environ["JOBS"])) as pool:
    for f, code, err in pool.map(syntax_only, entries):
        if code != 0:
            failed.append(f)
            sys.stderr.write(f"compile-alone: {os.path.relpath(f)} does not compile on its own:\n")
            sys.stderr.write("".join(err.splitlines(keepends=True)[:20]))
    bench = [e for e in entries if os.path.relpath(e["file"]).startswith("bench/")]
    if bench and not CLANG:
        sys.stderr.write("compile-alone: no clang++-14 (make deps-clang): the benchmarks go unchecked by clang\n")
    elif bench:
        for f, code, err in pool.map(lambda e: syntax_only(e, clang=True), bench):
            if code != 0:
                failed.append(f)
                sys.stderr.write(f"compile-alone: {os.path.relpath(f)} does not compile with clang:\n")
                sys.stderr.write("".join(err.splitlines(keepends=True)[:20]))
for f in unnamed:
    sys.stderr.write(f"compile-alone: {f} is in no target, so nothing compiles it\n")
if failed or unnamed:
    sys.exit(1)
print(f"compile-alone: ok ({len(entries)} sources)")
EOF
