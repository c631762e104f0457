# make demo: rewrite a bundled sample movie and show what changed.
# make test: build and run every test.
# make install: build, then install into $(DESTDIR)$(PREFIX) (programs in lib/lunvik/, links in bin/).
# make package: build, then the Debian package $(BUILD)/lunvik_<version>_amd64.deb (prefix /usr).
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build test demo sanitize clean install package

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j2

demo: build
	@scripts/demo.sh $(BUILD)

# Both build only what is installed (the programs and the manual pages), not the tests.
install: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target installed_files
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target installed_files
	@cd $(BUILD) && cpack -G DEB

# The tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DLUNVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

clean:
	rm -rf $(BUILD) build-sanitize
