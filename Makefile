# make test: install what is missing, build the module and the C++ tests, run every test.
# make demo: the same set-up, then run examples/demo.py.
# make bench: the same set-up and faiss-cpu as a peer to time against, then time build and search
#   against faiss and NumPy (bench/bench_search.py; BENCH_ARGS="--n 1000000" for a larger corpus).

VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
APT_PACKAGES := g++ cmake make python3-venv libgtest-dev pocl-opencl-icd ocl-icd-libopencl1 locales qemu-user

.PHONY: test demo bench build system-packages

# Only root runs apt: anyone else is told the one command to run and stops here, before a
# build that would fail for want of the packages.
system-packages:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "missing system packages:" $$missing >&2; \
	    echo "run as root: apt-get update && apt-get install -y" $$missing >&2; \
	    exit 1; \
	  fi; \
	  echo "installing:" $$missing; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; \
	fi

$(VENV)/.installed: requirements-dev.txt
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

build: system-packages $(VENV)/.installed
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQK_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(BUILD) -j$$(nproc)

test: build
	cd $(BUILD) && ctest --output-on-failure
	PYTHONPATH=$(abspath $(BUILD)) $(PY) -m pytest -q

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) examples/demo.py

# faiss-cpu is only a peer of the bench: neither the module nor the tests need it.
bench: build
	$(PY) -c "import faiss" 2>/dev/null || $(PY) -m pip install -q faiss-cpu || \
	  echo "faiss-cpu is not installed: NumPy is the only peer"
	PYTHONPATH=$(abspath $(BUILD)) $(PY) bench/bench_search.py $(BENCH_ARGS)
