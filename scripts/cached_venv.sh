#!/usr/bin/env bash
# A virtual environment made from Debian's python3 with the pinned packages of REQUIREMENTS, kept
# in the cache folder outside the checkout as {NAME}-{hash of the requirements}, so that fresh
# clones and worktrees reuse it; prints its path. pip installs only files whose hashes the
# requirements list. Usage: scripts/cached_venv.sh NAME REQUIREMENTS
set -euo pipefail
name="${1:?name}"
req="${2:?requirements file}"
CACHE="${CORVANE_CACHE:-$HOME/.cache/corvane}"
PY=/usr/bin/python3
key=$(sha256sum < "$req" | cut -c1-12)
venv="$CACHE/$name-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
  echo "creating Python environment $venv" >&2
  rm -rf "$venv"
  mkdir -p "$CACHE"
  $PY -m venv "$venv" >&2
  PIP_CACHE_DIR="$CACHE/pip" "$venv/bin/pip" install -q --disable-pip-version-check \
    --require-hashes -r "$req" >&2
  touch "$venv/.complete"
fi
echo "$venv"
