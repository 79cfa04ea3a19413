# The front door: `make test` and `make demo` do every set-up step a fresh
# machine needs, then build, then test or run. Every step is idempotent.

# The Python environment lives outside the clone, one per machine.
VENV ?= $(HOME)/.cache/quorvel/venv
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)

VPY := $(VENV)/bin/python
STAMP_PY := $(VENV)/.quorvel-$(shell cat python/requirements.in python/constraints.txt | sha1sum | cut -c1-12)
STAMP_WEB := web/node_modules/.quorvel-$(shell sha1sum web/package-lock.json | cut -c1-12)
JS_DIR := data/vistrel/render/frontend/dist/js
JS_FILES := $(JS_DIR)/echarts.min.js $(JS_DIR)/echarts-gl.min.js $(JS_DIR)/dat.gui.min.js \
            $(JS_DIR)/echarts-wordcloud.min.js
PYTEST_ENV := PYTHONPATH=$(CURDIR)/$(BUILD)/stage PYTHONDONTWRITEBYTECODE=1

# The declared floors of the libraries the data, test-suite and chart tests
# lean on most, overlaid on the pinned environment for `test-floor` (the
# extension modules link none of them); pytz is pandas 2's own dependency.
FLOOR_PACKAGES := numpy==2.0.2 pandas==2.2.3 pytz==2026.6 scikit-learn==1.6.1
FLOOR := build/floor
STAMP_FLOOR := $(FLOOR)/.quorvel-$(shell echo "$(FLOOR_PACKAGES)" | sha1sum | cut -c1-12)

.PHONY: all setup debian python web build test test-native test-python test-floor test-install demo bench lock clean

all: build

setup: debian python web

debian:
	@bash tools/setup-debian.sh

# Packages built from source against the pinned numpy, after the tools and
# libraries their builds import; rebuilt whenever the pins change, since a
# wheel installed before may be built for another numpy.
FROM_SOURCE := scikit-learn-extra
INSTALLER := pip setuptools
BUILD_TOOLS := Cython numpy scipy scikit-learn

python: $(STAMP_PY)
$(STAMP_PY): python/requirements.in python/constraints.txt
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q -c python/constraints.txt $(INSTALLER)
	$(VPY) -m pip install -q -c python/constraints.txt $(BUILD_TOOLS)
	$(VPY) -m pip install -q -c python/constraints.txt --no-build-isolation --no-binary $(FROM_SOURCE) \
	  -r python/requirements.in
	$(VPY) -m pip install -q -c python/constraints.txt --no-build-isolation --no-binary $(FROM_SOURCE) \
	  --force-reinstall --no-deps $(FROM_SOURCE)
	@rm -f $(VENV)/.quorvel-* && touch $@

web: $(JS_FILES)
$(STAMP_WEB): web/package.json web/package-lock.json
	cd web && npm ci --silent
	@rm -f web/node_modules/.quorvel-* && touch $@
# The four files out of the installed packages, by the tool the CMake build
# runs too (it knows each package's file and records where each came from).
$(JS_FILES) &: $(STAMP_WEB) tools/chart_libraries.py
	$(PYTHON) tools/chart_libraries.py $(JS_DIR)
	@touch $(JS_FILES)

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DQV_TESTS=ON -DPython_EXECUTABLE=$(VPY) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@status=0; \
	$(MAKE) --no-print-directory test-native || status=1; \
	$(MAKE) --no-print-directory test-python || status=1; \
	$(MAKE) --no-print-directory test-floor || status=1; \
	$(MAKE) --no-print-directory test-install || status=1; \
	exit $$status

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(PYTEST_ENV) $(VPY) -m pytest tests/python

# The data, test-suite and chart tests again on the declared floors.
test-floor: $(STAMP_FLOOR)
	PYTHONPATH=$(CURDIR)/$(FLOOR):$(CURDIR)/$(BUILD)/stage PYTHONDONTWRITEBYTECODE=1 $(VPY) -m pytest \
	  tests/python/quorvel/data tests/python/quorvel/testsuite tests/python/vistrel -p no:cacheprovider -q
$(STAMP_FLOOR):
	rm -rf $(FLOOR) && $(VPY) -m pip install -q --no-deps --target $(FLOOR) $(FLOOR_PACKAGES)
	@touch $@

# Builds the wheel with pip and imports it from a fresh environment.
test-install:
	QV_VENV=$(VENV) $(VPY) -m pytest tests/install -p no:cacheprovider

# The demo's report is kept; its last line names the file.
DEMO_REPORT ?= build/demo/report.html
demo: build
	$(PYTEST_ENV) $(VPY) examples/demo.py $(DEMO_REPORT)

bench: build
	@for b in bench/*.py; do [ -e "$$b" ] || continue; echo "== $$b"; $(PYTEST_ENV) $(VPY) $$b || exit 1; done

# Re-resolves the environment from requirements.in and rewrites the constraints.
lock:
	rm -rf $(VENV).lock && $(PYTHON) -m venv $(VENV).lock
	$(VENV).lock/bin/pip install -q $$(grep -E '^($(subst $() ,|,$(INSTALLER)))==' python/requirements.in)
	$(VENV).lock/bin/pip install -q $$(grep -E '^($(subst $() ,|,$(BUILD_TOOLS)))==' python/requirements.in)
	$(VENV).lock/bin/pip install -q --no-build-isolation --no-binary $(FROM_SOURCE) -r python/requirements.in
	{ echo "# Every package of the Python environment, pinned, the installer and build tools too. Regenerate with 'make lock' after editing requirements.in."; \
	  $(VENV).lock/bin/pip freeze --all | grep -v '^-e'; } > python/constraints.txt
	rm -rf $(VENV).lock

clean:
	rm -rf build
