# `make run`: install what running needs and is missing, build, start
# quvela-desktop (or the control plane alone when there is no display).
# `make test`: install what the tests need too, build with sanitizers, run
# every test.
# `make bench`: build optimised as `make run` does (the program measured is the
# one that ships) and run the benchmarks.
# `make package`: the release build as a Debian package (quvela-desktop_0.1.0_<arch>.deb
# in build/release).
# `make format`: rewrite the C++ sources as .clang-format says.
JOBS ?= $(shell nproc)
# ctest runs one test more than there are jobs: much of the suite waits on
# other programs (sshd, the schedulers, python3, the browser), and with one
# test per job two cores were busy 60% of the test step. Not more: half as
# many again (12 on 8 cores) starved the browser suites on a larger machine.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
CMAKE_FLAGS ?=

.PHONY: run test bench deps test-deps build package format clean

# A JOBS given on the command line also bounds the GROMACS build that
# install-deps may run (otherwise it picks from nproc, at most 4 jobs).
ifeq ($(origin JOBS),command line)
DEPS_ENV = QUVELA_GROMACS_JOBS=$${QUVELA_GROMACS_JOBS:-$(JOBS)}
endif

deps:
	$(DEPS_ENV) tools/install-deps

# The tests' peers, clients and browser besides (the cloud SDKs for Node
# among them), for the tests and benchmarks.
test-deps:
	$(DEPS_ENV) tools/install-deps --tests

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUVELA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)

run: build
	tools/run-quvela build/release

# The Debian package of the release build:
# build/release/quvela-desktop_0.1.0_<arch>.deb.
package: build
	cd build/release && cpack -G DEB

# The test build is unoptimised: under the sanitizers -O1 costs 35-50% more
# compile time than -O0 (up to twice as much for the HTTP server's unit),
# while the tests spend most of their time in other programs (ssh, python3,
# the browser) and the C++-heavy programs ran 10-25% longer at -O0.
# Each phase's wall time is printed at the end, whether the tests pass or not
# (and kept in build/test-phases.txt).
PHASES = build/test-phases.txt

test:
	@tools/phase-times start $(PHASES)
	$(DEPS_ENV) tools/install-deps --tests
	@tools/phase-times mark $(PHASES) deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DQUVELA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)
	@tools/phase-times mark $(PHASES) build
	@status=0; (cd build/test && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900) || status=$$?; \
	  tools/phase-times mark $(PHASES) tests; tools/phase-times report $(PHASES); exit $$status

bench: test-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUVELA_TESTS=OFF -DQUVELA_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS)
	tools/run-benchmarks build/bench

# Every C++ file under git control, with Debian 12's clang-format (installed
# with the tests' packages); the test build checks them (the clang_format test).
format:
	tools/check-format --fix

clean:
	rm -rf build
