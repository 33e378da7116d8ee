# Front door. `make` builds the scenario program, `make run` builds and runs it; `make test` builds
# everything and runs every test. Each target first installs the Debian packages it needs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Any sanitizer report fails the test that made it (UBSan and TSan would otherwise carry on).
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
PROGRAM = build/default/bin/kiv-sync-scenarios

.PHONY: program deps deps-clang deps-ci configure database build run test check-compile-alone clang \
	asan tsan fuzz clean

# The program and what it links, nothing else.
program: configure
	@cmake --build --preset default -j $(JOBS) --target kiv-sync-scenarios
	@echo "built $(PROGRAM)"

# The packages of the g++ build; deps-clang adds clang 14, deps-ci everything CI uses.
deps:
	@bash scripts/install-deps.sh

deps-clang:
	@bash scripts/install-deps.sh clang

deps-ci:
	@bash scripts/install-deps.sh all

configure: deps database
	@cmake --preset default >/dev/null

# compile_commands.json at the root for clangd and clang-tidy: the `dev` preset (configure only),
# where every source is its own unit.
database: deps
	@cmake --preset dev >/dev/null
	@ln -sfn build/dev/compile_commands.json compile_commands.json

# Everything: the program, the tests and the benchmarks.
build: configure
	@cmake --build --preset default -j $(JOBS)

run: program
	@./$(PROGRAM)

test: build
	@ctest --preset default -j $(JOBS)

# Every source compiles on its own (the unity build would hide a missing include).
check-compile-alone: database
	@JOBS=$(JOBS) bash scripts/check-compile-alone.sh

clang: deps-clang
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang -j $(JOBS)

asan: deps-clang
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@$(SAN_ENV) ctest --preset asan -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@$(SAN_ENV) ctest --preset tsan -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each; fails on a crash, a leak or a slow input.
fuzz: deps-clang
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

clean:
	rm -rf build compile_commands.json
