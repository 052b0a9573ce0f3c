#!/usr/bin/env bash
# Builds every fuzz_* executable with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each for the given number
# of seconds (default 60), two at a time. Fails when any target crashes, leaks
# or hangs; the input that did it is left in <build>/crashes/.
#
#   scripts/fuzz.sh [--build-dir DIR] [seconds per target]   (SEED=K picks the mutation seed)
#
# --build-dir DIR takes a tree already configured with TARNVELDE_SANITIZE and
# TARNVELDE_BUILD_FUZZ (scripts/test.sh passes its ASan+UBSan tree, which
# also holds the core tests) instead of configuring build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh [--build-dir DIR] [seconds per target]" >&2
  exit 2
}
BUILD=""
if [ "${1:-}" = "--build-dir" ]; then
  [ $# -ge 2 ] || usage
  BUILD="$2"
  shift 2
  if [ ! -f "$BUILD/build.ninja" ]; then
    echo "fuzz: $BUILD is not a configured build tree (no build.ninja)" >&2
    exit 2
  fi
fi
[ $# -le 1 ] || usage
SECONDS_PER_TARGET="${1:-60}"
if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]]; then
  usage
fi
SEED="${SEED:-1}"
if ! [[ "$SEED" =~ ^[0-9]+$ ]]; then
  echo "fuzz: SEED must be a non-negative integer, not '$SEED'" >&2
  exit 2
fi
JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
if [ -d .venv/bin ]; then export PATH="$PWD/.venv/bin:$PATH"; fi

if [ -z "$BUILD" ]; then
  BUILD=build/fuzz
  echo "== build (fuzz targets, address + undefined-behaviour sanitizers)"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" \
    -DTARNVELDE_SANITIZE=ON -DTARNVELDE_BUILD_TESTS=OFF -DTARNVELDE_BUILD_FUZZ=ON -DTARNVELDE_UNITY_BUILD=ON >/dev/null
fi
if ! grep -q '^TARNVELDE_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  echo "fuzz: $BUILD is not built with the sanitizers (TARNVELDE_SANITIZE=ON)" >&2
  exit 2
fi
ninja -C "$BUILD" -j "$JOBS" fuzz_all

mapfile -t TARGETS < <(find "$BUILD/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
if ((${#TARGETS[@]} == 0)); then
  echo "fuzz: no fuzz targets were built" >&2
  exit 1
fi

CRASHES="$BUILD/crashes"
LOGS="$BUILD/logs"
mkdir -p "$CRASHES" "$LOGS"
START_MARK="$LOGS/.started"
touch "$START_MARK"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_abort=1:max_allocation_size_mb=1024}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== fuzz (${SECONDS_PER_TARGET} s per target, seed $SEED): ${TARGETS[*]}"
run_target() {
  local t="$1"
  local rc=0
  "$BUILD/tests/fuzz/$t" --seconds "$SECONDS_PER_TARGET" --seed "$SEED" --crash-dir "$CRASHES" \
    >"$LOGS/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$LOGS/$t.rc"
}

# Two at a time.
pids=()
for t in "${TARGETS[@]}"; do
  run_target "$t" &
  pids+=($!)
  if ((${#pids[@]} >= 2)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

failed=0
for t in "${TARGETS[@]}"; do
  rc="$(cat "$LOGS/$t.rc" 2>/dev/null || echo missing)"
  execs="$(sed -n 's/^executions: //p' "$LOGS/$t.log" | tail -n 1)"
  if [ "$rc" = 0 ] && [ -n "$execs" ]; then
    printf '%-28s executions: %s\n' "$t" "$execs"
  else
    failed=1
    printf '%-28s FAILED (exit %s); log %s\n' "$t" "$rc" "$LOGS/$t.log"
    tail -n 40 "$LOGS/$t.log" | sed 's/^/    /'
  fi
done
mapfile -t NEW_CRASHES < <(find "$CRASHES" -maxdepth 1 -name 'crash-*' -newer "$START_MARK")
if ((${#NEW_CRASHES[@]})); then
  echo "fuzz: crash inputs (rerun one with: $BUILD/tests/fuzz/fuzz_<name> FILE):"
  ls -l "${NEW_CRASHES[@]}"
  failed=1
fi
exit "$failed"
