#!/usr/bin/env bash
# Fails when a C++ source does not compile on its own: the unity build compiles each target's sources as
# one unit, where a source can lean on what an earlier one included. Configures the `dev` preset (no
# unity build; its compile_commands.json names every source with its flags), checks that every tracked
# source is in it, and runs each entry's command with -fsyntax-only, JOBS at a time (default: one a core).
# Usage: scripts/check-compile-alone.sh [FILE...]   (default: every entry)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
JOBS="${JOBS:-$(nproc)}" python3 - "$@" <<'EOF'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

entries = json.load(open("build/dev/compile_commands.json"))
named = {e["file"] for e in entries}
tracked = subprocess.run(["git", "ls-files", "*.cpp", "*.cc", "*.c"], capture_output=True, text=True,
                         check=True).stdout.split()
unnamed = sorted(f for f in tracked if os.path.abspath(f) not in named)
if sys.argv[1:]:
    wanted = {os.path.abspath(f) for f in sys.argv[1:]}
    entries = [e for e in entries if e["file"] in wanted]

def syntax_only(e):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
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
for f in unnamed:
    sys.stderr.write(f"compile-alone: {f} is in no target, so nothing compiles it\n")
if failed or unnamed:
    sys.exit(1)
print(f"compile-alone: ok ({len(entries)} sources)")
EOF
