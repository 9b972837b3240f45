#!/usr/bin/env bash
# Installs what Corvane needs to build, run and test, and nothing that is already there.
# Debian packages: only the missing ones (a warm machine spends seconds here).
# Python: a virtual environment made from Debian's python3, kept in a cache folder outside the
# checkout and keyed by the requirements, so fresh clones (CI) reuse it; .venv links to it.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  # fresh clones and worktrees reuse each other's objects (the Makefile uses it when present)
  ccache
  qt6-base-dev libgl-dev
  ffmpeg
  python3 python3-dev python3-venv pybind11-dev
  libeigen3-dev
  libxgboost-dev
  googletest libgtest-dev
  libflac-dev
  # gzip of the exported Lhotse manifests
  zlib1g-dev
  xvfb xauth
  slurm-wlm munge
  chromium
  # make package and its install test (make test-package): the package's checks, its manual pages
  lintian man-db
  # make fuzz: clang's libFuzzer (its runtime is in libclang-rt-*-dev, of the clang that
  # Debian's clang package depends on)
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=$(scripts/cached_venv.sh "venv-py$pyver" requirements.txt)
if [ -L .venv ] || [ ! -e .venv ]; then
  ln -sfn "$venv" .venv
fi
