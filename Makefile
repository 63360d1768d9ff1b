# zar_pelt: the two commands of the README, and what they are made of.
#   make demo   installs what is missing, builds, runs the simulator and the tool
#   make test   installs what is missing, builds every preset, runs every test
.PHONY: all deps build build-asan build-win32 build-fuzz test test-linux test-asan test-win32 test-fuzz demo bench fuzz soak soak-gateway clean package test-installed

JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset linux32 >/dev/null
	cmake --build --preset linux32 -j $(JOBS)

build-asan: deps
	cmake --preset linux32-asan >/dev/null
	cmake --build --preset linux32-asan -j $(JOBS)

build-fuzz: deps
	cmake --preset linux32-fuzz >/dev/null
	cmake --build --preset linux32-fuzz -j $(JOBS)

build-win32: deps
	cmake --preset win32 >/dev/null
	cmake --build --preset win32 -j $(JOBS)

# The native suite runs twice, so that a test that passes only sometimes
# shows up; the tests under valgrind (DRD) run once, after it: they are the
# slowest, and a second run of them finds nothing the first did not.
test-linux: build
	ctest --preset linux32 -j $(JOBS) --no-tests=error --label-exclude valgrind --repeat until-fail:2
	ctest --preset linux32 -j $(JOBS) --no-tests=error --label-regex valgrind

test-asan: build-asan
	ctest --preset linux32-asan -j $(JOBS) --no-tests=error

# The Windows end-to-end test runs the Linux build's zarpelt-station.
test-win32: build build-win32
	JOBS=$(JOBS) scripts/run-win32-tests

# The Debian package and the Windows zip, in build/*/packages/.
package: build build-win32
	cmake --build --preset linux32 --target package
	cmake --build --preset win32 --target package

# The installed files on their own, with the source and build trees hidden.
test-installed: package
	scripts/test-installed

# Each fuzz target over its seed corpus once: a regression check of seconds.
test-fuzz: build-fuzz
	scripts/fuzz --corpus

# Every stage runs, also after one that failed; the summary names the
# stages that failed, and the status is non-zero when any did.
TEST_STAGES = test-linux test-asan test-fuzz test-win32 test-installed
test:
	@passed=""; failed=""; for stage in $(TEST_STAGES); do \
	  if $(MAKE) --no-print-directory $$stage JOBS=$(JOBS); then passed="$$passed $$stage"; \
	  else failed="$$failed $$stage"; fi; \
	done; \
	echo "make test: passed:$${passed:- none}; failed:$${failed:- none}"; \
	[ -z "$$failed" ]

demo: build
	scripts/demo

bench: build
	scripts/bench

# Each fuzz target for FUZZ_SECONDS (60) on FUZZ_JOBS processes (1).
fuzz: build-fuzz
	scripts/fuzz

# Every fault at once, SOAK_TRANSACTIONS (100000) within SOAK_SECONDS (900).
SOAK_TRANSACTIONS ?= 100000
SOAK_SECONDS ?= 900
SOAK_OPTIONS ?=
soak: build
	build/linux32/tests/soak/zarpelt-soak --transactions $(SOAK_TRANSACTIONS) --seconds $(SOAK_SECONDS) \
		--quiet $(SOAK_OPTIONS) build/linux32/tools/station/zarpelt-station build/linux32/driver/libzar_pelt.so

# The gateway under everything hostile at once for GATEWAY_SOAK_SECONDS (3600).
GATEWAY_SOAK_SECONDS ?= 3600
soak-gateway: build
	scripts/gateway-soak --seconds $(GATEWAY_SOAK_SECONDS)

clean:
	rm -rf build
