#!/usr/bin/python3
"""One long file in region mode: `corvane-cli regions --jobs 2` against `--jobs 1` on the same
file in the same run, with the peak resident memory of the largest worker and of the whole
process tree. Medians; see bench/README.md.

The file (44.1 kHz mono 16-bit, tones and noise by turns, no digital silence) is generated into
--workdir (default /tmp/corvane-long) and kept for later runs. One models file, saved first,
serves every run, so that no run trains.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

from proc_tree import process_tree, rss

HERE = os.path.dirname(os.path.abspath(__file__))


def generate(path, minutes):
    if os.path.exists(path):
        return
    seconds = int(minutes * 60)
    sources = [f"sine=frequency=330:sample_rate=44100:duration={seconds}",
               f"anoisesrc=duration={seconds}:color=pink:sample_rate=44100:amplitude=0.15:seed=5"]
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
    for src in sources:
        cmd += ["-f", "lavfi", "-i", src]
    # The tone comes and goes every 7 s over the noise: windows differ, none is silent.
    cmd += ["-filter_complex", "[0]volume='0.5*gt(mod(t,14),7)':eval=frame[t];[t][1]amix=inputs=2[out]",
            "-map", "[out]", "-ac", "1", "-c:a", "pcm_s16le", path + ".part.wav"]
    subprocess.run(cmd, check=True)
    os.rename(path + ".part.wav", path)


def measured(cmd):
    """Wall time, peak RSS of the largest worker and of the whole tree (MB), sampled every 0.2 s."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    worker_peak = tree_peak = 0
    while proc.poll() is None:
        pids = process_tree(proc.pid)
        sizes = [rss(p) for p in pids]
        tree_peak = max(tree_peak, sum(sizes))
        worker_peak = max([worker_peak] + [s for p, s in zip(pids, sizes) if p != proc.pid])
        time.sleep(0.2)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr.read().decode(errors='replace')}")
    return elapsed, worker_peak / 1e6, tree_peak / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--workdir", default="/tmp/corvane-long")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, f"regions_{args.minutes:g}min.wav")
    generate(path, args.minutes)
    models = os.path.join(args.workdir, "models.bin")
    subprocess.run([cli, "models", "save", models], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(args.workdir, "regions_out")
    print(f"one file of {args.minutes:g} min; medians of {args.repeats}; load {os.getloadavg()[0]:.1f}\n")
    print(f"{'jobs':>4} {'time':>9} {'worker MB':>10} {'tree MB':>9}")
    results = {}
    for jobs in (1, 2):
        runs = []
        for _ in range(args.repeats):
            shutil.rmtree(out, ignore_errors=True)
            runs.append(measured([cli, "regions", "--duration", "5", "--jobs", str(jobs), "--models", models,
                                  "--output", out, path]))
        shutil.rmtree(out, ignore_errors=True)
        t = statistics.median(r[0] for r in runs)
        results[jobs] = t
        print(f"{jobs:>4} {t:>8.1f}s {max(r[1] for r in runs):>10.1f} {max(r[2] for r in runs):>9.1f}", flush=True)
    print(f"\n--jobs 2 against --jobs 1: {results[1] / results[2]:.2f}x faster (target >= 1.8x); "
          f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
