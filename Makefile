# The front door. `make run` starts the service, `make test` proves it.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests run two per core: most of them wait on sockets, timers and child processes (a run at
# one per core kept the cores 40% busy). Which tests may run side by side is ctest's to
# decide from their locks and the slots in CTEST_RESOURCES.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CTEST_RESOURCES = --resource-spec-file $(CURDIR)/tests/e2e/resources.json
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: run build package test ci deps package-deps test-deps fuzz-deps bench-deps clean fuzz fuzz-build fuzz-smoke \
	fuzz-corpus test-sanitize bench

# Warnings fail the builds that check the code (make test, CI, the sanitizer and fuzz builds);
# the builds a user runs (make run, build, package) do not stop at a newer compiler's warning.
WERROR := -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# Every build compiles each module's sources as one unit (CMake's unity build): the Asio,
# Beast and standard headers are read once per module instead of once per file, which took
# a third off the release build's compile time.
UNITY := -DCMAKE_UNITY_BUILD=ON
# Release builds at -O2, the level every benchmark figure is measured at (make bench builds
# RelWithDebInfo): -O3 took a tenth longer to compile, and no figure we hold was measured with it.
RELEASE_CMAKE := -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	-DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF $(UNITY)
# The test build has no debug information (a failing test names its file and line itself);
# the sanitizer builds keep line tables (-g1) for their reports. Full debug information took
# a third of the compile time, line tables a tenth.
TEST_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(1) -DNDEBUG" \
	-DVEK_BUILD_TESTS=ON -DVEK_BUILD_BENCH=OFF $(WERROR) $(UNITY)
TEST_CMAKE := $(call TEST_FLAGS,-g0)
SANITIZE_CMAKE := $(call TEST_FLAGS,-g1)

# Fuzzing: each target runs FUZZ_SECONDS in `make fuzz`, FUZZ_SMOKE_SECONDS in CI.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_CMAKE := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVEK_BUILD_FUZZ=ON \
	-DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF $(WERROR) $(UNITY)
# The tests that exercise shared state across threads, for ThreadSanitizer. They run one
# binary at a time: some hold the server to time bounds that TSan's slowdown already strains.
# Each entry is a test binary, or binary=gtest filter for a part of one.
TSAN_TESTS := resolver_test=ResolverTest.*:DidWebTest.* revocation_status_cache_test \
	revocation_test=FileStoreTest.*:LocalRevocationStoreTest.* nonce_test=-MemoryStoreBounds.* \
	middleware_rate_limiter_test store_test net_test=*ServerTest.*:ServerListenTest.* base_test
# End-to-end tests that bound the service's memory and thread counts: ASan's allocator
# (redzones, quarantine) and its slowdown change exactly what they measure. They run in
# `make test`; under ASan the rest of the suite covers the same code paths.
ASAN_SKIP := HostileClients.TenThousandIdleKeepAliveConnectionsStayCheap \
	Bounds.LongDidWebIssuersLeaveNoStateAndNoLog Bounds.LargeUnsignedReceiptsAreNotKept \
	Bounds.LongJtisInTheReplayRecordTakeFixedRoom Bounds.MemoryStoreHoldsItsBudget \
	Bounds.BrokenChainsSentTwiceTakeOnlyTheirOwnRoom MemoryStoreBounds.* \
	HostileClients.ClientsThatLeaveMidVerificationCostNothingAfterwards \
	OutsideServerFault.HungTimestampAuthorityBoundsEachPutAndHealthzStaysFast \
	HostileBounds.ChunkFramingIsRefusedWithoutHoldingIt \
	HostileBounds.KeepAliveConnectionsHoldNoHeadStorage \
	HostileBounds.SlowHandlersLeaveProbesFastAndNoRequestUnanswered \
	HostileBounds.LargeHeadsLeaveNoReadBufferBehind \
	HostileClients.SlowBodiesHoldNoHandlerThreads
empty :=
space := $(empty) $(empty)

run: deps
	cmake -S . -B build/release $(GEN) $(RELEASE_CMAKE) >/dev/null
	cmake --build build/release -j $(JOBS) --target vek-verify vekctl
	exec ./build/release/bin/vek-verify

build: deps
	cmake -S . -B build/release $(GEN) $(RELEASE_CMAKE) >/dev/null
	cmake --build build/release -j $(JOBS)

# The Debian packages, from the release build: build/release/vek-verify_<version>_<arch>.deb
# (the service), libvek0_... (the library) and libvek-dev_... (its development files).
package: package-deps
	cmake -S . -B build/release $(GEN) $(RELEASE_CMAKE) >/dev/null
	cmake --build build/release -j $(JOBS) --target vek-verify vekctl vek vek_static manpages
	cd build/release && cpack

test: test-deps
	cmake -S . -B build/test $(GEN) $(TEST_CMAKE) >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_RESOURCES)

# What CI runs (.ci/run): make test, then the fuzz targets' smoke run, and the benchmarks
# built in the test tree (only their own files compile there) so that they keep compiling.
ci: test
	$(MAKE) --no-print-directory fuzz-smoke
	@scripts/install-deps --bench
	cmake -S . -B build/test -DVEK_BUILD_BENCH=ON >/dev/null
	cmake --build build/test -j $(JOBS)

fuzz-build: test-deps fuzz-deps
	cmake -S . -B build/fuzz $(GEN) $(FUZZ_CMAKE) >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	fuzz/run.sh build/fuzz $(FUZZ_SMOKE_SECONDS) fresh

# Rewrites fuzz/corpus and fuzz/timestamp_root.pem (commit the result).
fuzz-corpus: test-deps fuzz-deps
	cmake -S . -B build/fuzz $(GEN) $(FUZZ_CMAKE) >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_make_corpus
	rm -rf fuzz/corpus
	build/fuzz/bin/fuzz_make_corpus fuzz
	cmake -S . -B build/fuzz >/dev/null

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency
# tests under ThreadSanitizer. Any report fails the run. ASan's stack frames are about three
# times larger than plain ones (the JSON decoder's deepest nesting needs some 3 MB of stack
# in a plain build, about 9 MB under ASan), so those tests get a larger stack limit.
test-sanitize: test-deps
	cmake -S . -B build/asan $(GEN) $(SANITIZE_CMAKE) -DVEK_SANITIZE=address,undefined \
		-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && { ulimit -s 65536 || true; } && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) $(CTEST_RESOURCES) -E '^($(subst $(space),|,$(strip $(ASAN_SKIP))))$$'
	cmake -S . -B build/tsan $(GEN) $(SANITIZE_CMAKE) -DVEK_SANITIZE=thread >/dev/null
	cmake --build build/tsan -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),$(firstword $(subst =, ,$(t))))
	cd build/tsan && for e in $(TSAN_TESTS); do \
		t=$${e%%=*}; f=$${e#*=}; [[ $$f == "$$e" ]] && f='*'; \
		echo "== $$t $$f (ThreadSanitizer)"; \
		TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
			"$$(find tests -name $$t -type f -perm -u+x | head -1)" --gtest_brief=1 "--gtest_filter=$$f" || exit 1; \
	done

# Micro-benchmarks and the load harness (wrk against the service on this machine), then one
# summary table with every target. Run it on an otherwise idle machine.
bench: test-deps bench-deps
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS=OFF \
		-DVEK_BUILD_BENCH=ON $(UNITY) >/dev/null
	cmake --build build/bench -j $(JOBS) --target vek-verify bench_mint bench_verify bench_request bench_json
	bench/run.sh build/bench

deps:
	@scripts/install-deps

package-deps:
	@scripts/install-deps --package

test-deps:
	@scripts/install-deps --test

fuzz-deps:
	@scripts/install-deps --test --fuzz

bench-deps:
	@scripts/install-deps --test --bench

clean:
	rm -rf build
