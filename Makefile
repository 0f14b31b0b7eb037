# Two commands do all the set-up on a fresh machine: `make demo` and `make test`.
# Everything lives in .venv at the project root; system packages come from Debian.

VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)
CUTLASS_VERSION := 4.2.0.0
DEB_PACKAGES := libboost-context-dev ninja-build

.PHONY: all setup build test test-cpp test-py demo bench clean

all: build

# --- environment -----------------------------------------------------------
$(VENV)/.deb-stamp:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(VENV) && touch $@

$(VENV)/.py-stamp: requirements.txt $(VENV)/.deb-stamp
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q -r requirements.txt
	# CUTLASS/CuTe headers only: the package's own Python dependencies are not needed.
	$(PY) -m pip install -q --no-deps nvidia-cutlass==$(CUTLASS_VERSION)
	touch $@

# Make the in-tree package and the development tools (devtools/tarn_mla_dev: the demo, the
# reference, the benchmark's and the performance model's modules; never installed) importable from
# the venv's interpreter. Rewritten when this file changes, so a venv made before keeps up.
$(VENV)/.path-stamp: $(VENV)/.py-stamp Makefile
	printf '%s\n' "$(CURDIR)/torch-ext" "$(CURDIR)/devtools" \
	  > $$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/tarn_mla_dev.pth
	touch $@

setup: $(VENV)/.py-stamp $(VENV)/.path-stamp

# --- build -------------------------------------------------------------------
$(BUILD)/build.ninja: $(VENV)/.py-stamp CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	      -DTARN_DEV_OUTPUT_DIR=$(CURDIR)/torch-ext/tarn_mla

build: $(BUILD)/build.ninja $(VENV)/.path-stamp
	cmake --build $(BUILD) -j $(JOBS)

# --- tests -------------------------------------------------------------------
test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-py: build
	$(PY) -m pytest -q tests

# The dense, sparse and packed-query attention tables, the combine kernel, the merge of attention
# states (its warp shuffles) and the ranks of a context-parallel group (the global causal rule) again under two further schedules of the emulated threads
# (TARN_SIM_SCHEDULE): each seed resumes ready threads in another order at every switch. The sparse table is where the loader hands each block's key flags to
# warpgroup 0.
SCHEDULES ?= 1 2
.PHONY: test-schedules
test-schedules: build
	@for s in $(SCHEDULES); do \
	  echo "schedule $$s: dense, sparse and packed-query attention tables, combine, merge, context parallelism"; \
	  TARN_SIM_SCHEDULE=$$s $(PY) -m pytest -q -p no:cacheprovider tests/test_attention.py \
	    -k 'test_decoding_matches_reference or test_sparse_decoding_matches_reference or test_packed' || exit 1; \
	  TARN_SIM_SCHEDULE=$$s ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -R '^Combine\.' || exit 1; \
	  TARN_SIM_SCHEDULE=$$s $(PY) -m pytest -q -p no:cacheprovider tests/test_merge.py -k 'float64 or bit_for_bit' || exit 1; \
	  TARN_SIM_SCHEDULE=$$s $(PY) -m pytest -q -p no:cacheprovider tests/test_context_parallel.py -k 'merged' || exit 1; \
	done

test: test-cpp test-py test-schedules

# The emulated module and the C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (GPU module left out), and the emulator's C++ tests, the Python tables of the host paths and every
# kernel instance once run under them (SAN_TESTS; `make test-sanitize SAN_TESTS=tests` runs the whole
# suite, about 10 minutes on 13 cores, most of it the attention tables). The interpreter is not built
# with ASan, so its runtime is preloaded; CPython keeps objects alive until exit by design, so leak
# detection is off; libstdc++ is preloaded with it so that its exception interceptor finds the real
# __cxa_throw (the interpreter does not link libstdc++). The Python package runs from the sanitized
# build's own install tree. Subprocesses of the tests inherit the environment, so they run sanitized.
SAN_BUILD := build-sanitize
# The host entries' checks and records, the scheduler (both paths, lengths near 2^31), the validating
# helper, tracing and registration, the fuzz of every call form through the host entries, and one
# small call of each attention and combine instance, checked and results-only (test_instances.py:
# its rows follow the module's list of kernels).
SAN_TESTS ?= tests/test_scheduler.py tests/test_forward_entry.py tests/test_content_checks.py tests/test_api.py \
             tests/test_registration.py tests/test_fuzz.py tests/test_instances.py
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:abort_on_error=0:exitcode=99 \
           UBSAN_OPTIONS=print_stacktrace=1:exitcode=99
.PHONY: test-sanitize
$(SAN_BUILD)/build.ninja: $(VENV)/.py-stamp CMakeLists.txt
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	      -DTARN_BUILD_GPU=OFF -DTARN_SANITIZE=address,undefined -DTARN_DEV_OUTPUT_DIR=

test-sanitize: $(SAN_BUILD)/build.ninja $(VENV)/.path-stamp
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cmake --install $(SAN_BUILD) --prefix $(CURDIR)/$(SAN_BUILD)/pkg >/dev/null
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	$(SAN_ENV) LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/pkg \
	  $(PY) -m pytest -q -p no:cacheprovider $(SAN_TESTS)

# Resources and instruction counts of the GPU module's kernels, read with the toolkit's cuobjdump.
.PHONY: device-report
device-report: build
	$(PY) scripts/device_report.py

demo: build
	$(PY) -m tarn_mla_dev.demo

bench: build
	$(PY) bench/attention_bench.py

clean:
	rm -rf $(BUILD) $(SAN_BUILD) torch-ext/tarn_mla/_tarn_mla_*.so torch-ext/tarn_mla/_build_names.py torch-ext/tarn_mla/_build_info.py torch-ext/tarn_mla/_geometry.py \
	       torch-ext/tarn_mla/_attention_smem.py
