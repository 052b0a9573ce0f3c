#!/usr/bin/env bash
# Builds and runs every test: the core tests (release and ASan+UBSan builds,
# through ctest), the Python tests (pytest against the extension module of
# the release build; scripts/example.sh exercises `pip install .`) and the
# fuzz drivers, which share the ASan+UBSan build with the core tests.
#
# Both builds compile each source directory as one unity source
# (TARNVELDE_UNITY_BUILD), which takes about 40 % off a cold build; ccache
# (CCACHE_DIR, default build/ccache) makes a rerun cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
export PATH="$PWD/.venv/bin:$PATH"
PY="$PWD/.venv/bin/python"

# The sanitizer tree builds in the background from the start, at the lowest
# priority: the release build keeps both cores busy, but its configure and
# links, the release tests and above all the Python tests leave a core idle
# much of the time, and that is where the sanitizer build gets done (about a
# minute of a cold run on two cores). It waits in the log until the release
# side is done.
asan_log=build/asan-build.log
mkdir -p build
# -Og: the sanitizers' checks are the same as at -O1, the build takes a third
# less. The core library carries the fuzz drivers' edge coverage; the core
# tests run as GoogleTest shards (tests/core/CMakeLists.txt says why).
# Job control gives the build a process group of its own, so it can be
# stopped as a whole; it stays in this session, where the kernel's per-session
# scheduling groups (autogroup) let its priority count against the release
# side rather than make it an equal.
set -m
nice -n 19 bash -c '
  SECONDS=0
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" \
    -DTARNVELDE_SANITIZE=ON -DTARNVELDE_BUILD_FUZZ=ON -DTARNVELDE_UNITY_BUILD=ON \
    -DTARNVELDE_TEST_SHARDS=$((4 * '"$JOBS"')) >/dev/null &&
  ninja -C build/asan -j '"$JOBS"' core_tests fuzz_all
  status=$?
  echo "(sanitizer build: $SECONDS s in the background, exit status $status)"
  exit $status' >"$asan_log" 2>&1 &
asan_pid=$!
set +m
# Stop the background build with the script, however it ends.
trap 'kill -- -"$asan_pid" 2>/dev/null || true' EXIT

echo "== build (release: core tests and extension module)"
# The test sources at -O1: their build is a fifth shorter, their run no longer.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVELDE_UNITY_BUILD=ON -DTARNVELDE_TEST_OPTIMIZE=-O1 \
  -DTARNVELDE_TEST_SHARDS=$((4 * JOBS)) -DTARNVELDE_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" >/dev/null
ninja -C build/release -j "$JOBS" core_tests _tarnvelde

echo "== core tests (release)"
rm -rf build/release/tests/core/shard-results
ctest --test-dir build/release --output-on-failure -j "$JOBS" --timeout 120
slowest_ctest() {
  echo "slowest core tests (s):"
  "$PY" - "$1" <<'EOF'
import glob, sys, xml.etree.ElementTree as ET
cases = [(float(c.get("time", 0)), f'{c.get("classname")}.{c.get("name")}')
         for f in glob.glob(f"{sys.argv[1]}/tests/core/shard-results/*.xml")
         for c in ET.parse(f).iter("testcase")]
for t, name in sorted(cases, reverse=True)[:10]:
    print(f"  {t:7.2f}  {name}")
EOF
}
slowest_ctest build/release

echo "== python tests"
pkg=build/release/python-pkg
rm -rf "$pkg" && mkdir -p "$pkg"
cp -r python/tarnvelde "$pkg/"
cp build/release/python/_tarnvelde*.so "$pkg/tarnvelde/"
# One process: the peer tests train xgboost, LightGBM and scikit-learn models
# on every core, and parallel test workers oversubscribe the cores they spin on.
(cd tests/python && PYTHONPATH="$PWD/../../$pkg" "$PY" -m pytest -q -p no:cacheprovider --durations=10)

echo "== build (address + undefined-behaviour sanitizers: core tests and fuzz drivers)"
asan_status=0
wait "$asan_pid" || asan_status=$?
trap - EXIT
cat "$asan_log"
if ((asan_status)); then
  echo "the sanitizer build failed (exit status $asan_status)"
  exit "$asan_status"
fi

echo "== core tests (address + undefined-behaviour sanitizers)"
# The GPU tests run on Mesa's lavapipe, which leaks a little at exit; only the
# driver's allocations are suppressed.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan-gpu-drivers.supp" \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 240

echo "== fuzzing every model reader (bounded time, address + undefined-behaviour sanitizers)"
scripts/fuzz.sh --build-dir build/asan "${FUZZ_SECONDS:-30}"
