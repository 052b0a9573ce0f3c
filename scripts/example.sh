#!/usr/bin/env bash
# Builds the package and runs the end-to-end example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
export PATH="$PWD/.venv/bin:$PATH"
scripts/build_python.sh
.venv/bin/python examples/example.py
