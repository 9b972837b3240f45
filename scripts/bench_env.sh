#!/usr/bin/env bash
# Prints the path of a Python environment holding the reference toolkit for the model benchmark,
# creating it on first use in a cache folder keyed by scripts/bench-requirements.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/cached_venv.sh bench-venv scripts/bench-requirements.txt
