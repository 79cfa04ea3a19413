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

.PHONY: all setup debian python web build test test-native test-python test-install demo bench lock clean

all: build

setup: debian python web

debian:
	@bash tools/setup-debian.sh

python: $(STAMP_PY)
$(STAMP_PY): python/requirements.in python/constraints.txt
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q -c python/constraints.txt -r python/requirements.in
	@rm -f $(VENV)/.quorvel-* && touch $@

web: $(JS_FILES)
$(STAMP_WEB): web/package.json web/package-lock.json
	cd web && npm ci --silent
	@rm -f web/node_modules/.quorvel-* && touch $@
$(JS_DIR)/echarts.min.js: $(STAMP_WEB) ; @mkdir -p $(JS_DIR) && cp web/node_modules/echarts/dist/echarts.min.js $@
$(JS_DIR)/echarts-gl.min.js: $(STAMP_WEB) ; @mkdir -p $(JS_DIR) && cp web/node_modules/echarts-gl/dist/echarts-gl.min.js $@
$(JS_DIR)/dat.gui.min.js: $(STAMP_WEB) ; @mkdir -p $(JS_DIR) && cp web/node_modules/dat.gui/build/dat.gui.min.js $@
$(JS_DIR)/echarts-wordcloud.min.js: $(STAMP_WEB) ; @mkdir -p $(JS_DIR) && cp web/node_modules/echarts-wordcloud/dist/echarts-wordcloud.min.js $@

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DQV_TESTS=ON -DPython_EXECUTABLE=$(VPY) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@status=0; \
	$(MAKE) --no-print-directory test-native || status=1; \
	$(MAKE) --no-print-directory test-python || status=1; \
	$(MAKE) --no-print-directory test-install || status=1; \
	exit $$status

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(PYTEST_ENV) $(VPY) -m pytest tests/python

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
	$(VENV).lock/bin/pip install -q -r python/requirements.in
	{ echo "# Every package of the Python environment, pinned. Regenerate with 'make lock' after editing requirements.in."; \
	  $(VENV).lock/bin/pip freeze | grep -v '^-e'; } > python/constraints.txt
	rm -rf $(VENV).lock

clean:
	rm -rf build
