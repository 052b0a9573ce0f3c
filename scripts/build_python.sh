#!/usr/bin/env bash
# Builds and installs the package into .venv (the build directory and ccache
# are reused between runs).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --no-build-isolation .
