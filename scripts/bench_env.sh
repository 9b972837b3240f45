#!/usr/bin/env bash
# Prints the path of a Python environment holding the reference toolkit for the model benchmark,
# creating it on first use in a cache folder keyed by scripts/bench-requirements.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE="${CORVANE_CACHE:-$HOME/.cache/corvane}"
key=$(sha256sum scripts/bench-requirements.txt | cut -c1-12)
venv="$CACHE/bench-venv-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
  echo "bench_env: creating $venv" >&2
  rm -rf "$venv"
  mkdir -p "$CACHE"
  /usr/bin/python3 -m venv "$venv"
  PIP_CACHE_DIR="$CACHE/pip" "$venv/bin/pip" install -q --disable-pip-version-check \
    -r scripts/bench-requirements.txt >&2
  touch "$venv/.complete"
fi
echo "$venv"
