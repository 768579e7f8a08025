# The two commands an operator needs: `make run` and `make test`.
.PHONY: deps build run test asan bench fuzz format clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/netroster

test: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -E '^(format|browser)$$'

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

# Builds the libFuzzer targets and runs each for FUZZ_SECONDS (default 300).
FUZZ_SECONDS ?= 300
fuzz:
	bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	mkdir -p build/fuzz/corpus/template build/fuzz/corpus/request
	cp -n fuzz/corpus/template/* src/web/templates/*.html build/fuzz/corpus/template/
	cp -n fuzz/corpus/request/* build/fuzz/corpus/request/
	build/fuzz/fuzz/fuzz_template -max_total_time=$(FUZZ_SECONDS) -max_len=8192 build/fuzz/corpus/template
	build/fuzz/fuzz/fuzz_request -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/corpus/request

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
