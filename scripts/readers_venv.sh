#!/usr/bin/env bash
# The Python environment of the export tests' real readers (Hugging Face datasets, webdataset),
# made like the Essentia one of deps.sh from the pins of tests/export/requirements.txt; BUILD/
# readers-venv links to it. Usage: scripts/readers_venv.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?build folder}"
venv=$(scripts/cached_venv.sh testvenv tests/export/requirements.txt)
mkdir -p "$build"
ln -sfn "$venv" "$build/readers-venv"
