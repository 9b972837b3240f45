#!/usr/bin/env bash
# Runs each fuzz target of BUILD for SECONDS, from the seeds (BUILD/seeds), the corpus it grew on
# earlier runs (BUILD/corpus) and the kept regression inputs (fuzz/regressions). A failing input
# is saved under BUILD/crashes/; once the fault is fixed, copy it into fuzz/regressions/<target>/
# so that the ordinary test suite (test_fuzz) runs it from then on.
set -uo pipefail
build=${1:?usage: run.sh BUILD SECONDS}
seconds=${2:?usage: run.sh BUILD SECONDS}
cd "$(dirname "$0")/.."
status=0
for target in audio table manifest; do
  mkdir -p "$build/corpus/$target" "$build/crashes"
  extra=()
  [ -f "fuzz/$target.dict" ] && extra+=("-dict=fuzz/$target.dict")
  [ -d "fuzz/regressions/$target" ] && extra+=("fuzz/regressions/$target")
  echo "fuzz: fuzz_$target for ${seconds}s"
  if ! "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
      "$build/corpus/$target" "$build/seeds/$target" "${extra[@]}"; then
    echo "fuzz: fuzz_$target failed; the input is in $build/crashes/"
    status=1
  fi
done
exit $status
