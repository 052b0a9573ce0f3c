#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages (apt-get) and a Python
# virtual environment in .venv with the build and test requirements (pip).
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# mesa-vulkan-drivers and libvulkan1: lavapipe, the CPU Vulkan device every
# GPU test runs on.
DEB_PACKAGES=(g++ ninja-build ccache pkg-config libzstd-dev libxxhash-dev libgtest-dev
              mesa-vulkan-drivers libvulkan1)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  if ! "$PYTHON" -m venv .venv; then
    # Debian's system Python keeps venv in a separate package.
    SUDO=""; if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get install -y -qq python3-venv
    "$PYTHON" -m venv .venv
  fi
fi

stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "setup: installing Python requirements into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
