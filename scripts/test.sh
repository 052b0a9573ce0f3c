#!/usr/bin/env bash
# Builds and runs every test: the core tests (release and ASan+UBSan builds,
# through ctest) and the Python tests (pytest against the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
export PATH="$PWD/.venv/bin:$PATH"

echo "== core tests (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release -j "$JOBS" core_tests
ctest --test-dir build/release --output-on-failure -j "$JOBS" --timeout 120

echo "== core tests (address + undefined-behaviour sanitizers)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNVELDE_SANITIZE=ON >/dev/null
ninja -C build/asan -j "$JOBS" core_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 240

echo "== python tests"
scripts/build_python.sh
(cd tests/python && ../../.venv/bin/python -m pytest -q -p no:cacheprovider)
