# Front door. `make run` runs the scenario driver; `make test` runs every test.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# Any sanitizer report fails the test that made it (UBSan and TSan would otherwise carry on).
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: deps configure build run test clang asan tsan fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: build
	@./build/default/bin/kiv-sync-scenarios

test: build
	@ctest --preset default -j $(JOBS)

clang: deps
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@$(SAN_ENV) ctest --preset asan -j $(JOBS)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@$(SAN_ENV) ctest --preset tsan -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each; fails on a crash, a leak or a slow input.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

clean:
	rm -rf build
