#!/usr/bin/env bash
# The Python environment of the export tests' real readers (Hugging Face datasets, webdataset),
# kept outside the checkout and keyed by its pinned requirements, like the Essentia one of
# deps.sh; BUILD/readers-venv links to it. Usage: scripts/readers_venv.sh BUILD
set -euo pipefail
build="${1:?build folder}"
CACHE="${CORVANE_CACHE:-$HOME/.cache/corvane}"
PY=/usr/bin/python3
req=tests/export/requirements.txt
key=$(cat "$req" | sha256sum | cut -c1-12)
venv="$CACHE/testvenv-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
  echo "readers: creating Python environment $venv"
  rm -rf "$venv"
  mkdir -p "$CACHE"
  $PY -m venv "$venv"
  PIP_CACHE_DIR="$CACHE/pip" "$venv/bin/pip" install -q --disable-pip-version-check -r "$req"
  touch "$venv/.complete"
fi
mkdir -p "$build"
ln -sfn "$venv" "$build/readers-venv"
