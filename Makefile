# The two commands a newcomer needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps deps-run deps-package build run test test-plain test-asan test-tsan test-fuzz fuzz package clean \
        windows-deps windows-smoke windows-platform-check windows windows-check test-windows \
        windows-bench

# Each command installs only the Debian packages it needs (scripts/install-deps).
deps:
	@./scripts/install-deps test

deps-run:
	@./scripts/install-deps run

deps-package:
	@./scripts/install-deps package

# The program alone.
build: deps-run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quillmere_host

run: build
	@./scripts/run-host $(BUILD)/quillmere_host

# Every test, in a plain build and under the sanitizers.
test: deps test-plain test-asan test-tsan test-fuzz test-windows

test-plain:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address -DQM_BUILD_TESTS=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread -DQM_BUILD_TESTS=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrent

# The fuzz targets (clang, libFuzzer), each run for FUZZ_SECONDS from a copy of
# its seed corpus in fuzz/corpus/, so a run never writes into the source tree.
# A finding stops the run and leaves its input in $(FUZZ_BUILD)/crash-*.
FUZZ_SECONDS ?= 30
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS := pointer_datagram keyboard_request file_name request_dispatch

fuzz: deps
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/corpus/$$t && mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	  cp fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ && \
	  if $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
	       -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$t \
	       >$(FUZZ_BUILD)/fuzz_$$t.log 2>&1; then \
	    echo "fuzz_$$t: $$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_BUILD)/fuzz_$$t.log) runs in $(FUZZ_SECONDS) s, no finding"; \
	  else \
	    tail -n 40 $(FUZZ_BUILD)/fuzz_$$t.log; echo "fuzz_$$t: FINDING (see $(FUZZ_BUILD)/fuzz_$$t.log)"; exit 1; \
	  fi; \
	done

# What CI runs: 30 seconds for each target.
test-fuzz:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30

# The Debian package, quillmere-host_VERSION_ARCH.deb, left in $(BUILD)/.
# Needs neither GoogleTest nor Google Benchmark.
package: deps-package
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quillmere_host qm_packaging_files
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)

# Windows (cross-built with mingw-w64, run through wine): the libraries,
# built once into build-windows/deps, and a program that uses each of them.
windows-deps:
	@./scripts/build-windows-deps build-windows

windows-smoke:
	@./scripts/windows-smoke build-windows

# The host for Windows: build-windows/quillmere_host.exe, statically linked,
# importing only Windows' own DLLs, and build-windows/quillmere-host-<version>-x64.msi.
windows:
	@./scripts/windows-build build-windows

# The Windows host under wine on a private Xvfb and network namespace: hub,
# browser, live view, device approval, pointer, typing, uploads, the stop
# on Ctrl+C, and a silent install and removal of the MSI (needs root).
windows-check:
	@./scripts/windows-check build-windows

# The Windows platform files (platform/win32) and their test program, run
# through wine on a private Xvfb.
windows-platform-check:
	@./scripts/windows-platform-check build-windows

# The board pipeline (capture, scaling, JPEG) under wine next to Linux on this
# machine, with the ratios; BENCH_FRAMES frames each. Figures, not a test.
BENCH_FRAMES ?= 300
windows-bench:
	@./scripts/windows-bench $(BENCH_FRAMES) $(BUILD) build-windows

# The Windows suites of `make test`. Their libraries are cross-built from
# Debian's source packages; a machine that cannot fetch those says so and
# skips the Windows suites rather than failing the Linux ones.
test-windows:
	@if ./scripts/build-windows-deps build-windows; then :; else \
	  echo "test-windows: SKIPPED: the Windows libraries could not be built from Debian's sources (see above)"; \
	  exit 0; fi; \
	$(MAKE) --no-print-directory windows-check windows-platform-check
