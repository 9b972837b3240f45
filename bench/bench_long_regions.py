#!/usr/bin/python3
"""One long file in region mode: `corvane-cli regions --jobs 2` against `--jobs 1` on the same
file in the same run, with the peak resident memory of the largest worker and of the whole
process tree. With --against, another corvane-cli (an earlier build, say) runs right after each
run of this one, and the two are compared. Medians; see bench/README.md.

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
    parser.add_argument("--against", metavar="CLI",
                        help="also time this corvane-cli right after each run, and compare the two")
    parser.add_argument("--jobs", default="1,2", help="the --jobs values to run, separated by commas")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli)
    against = os.path.abspath(args.against) if args.against else None
    if against and not os.access(against, os.X_OK):
        sys.exit(f"no corvane-cli at {against}")
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, f"regions_{args.minutes:g}min.wav")
    generate(path, args.minutes)
    models = os.path.join(args.workdir, "models.bin")
    subprocess.run([cli, "models", "save", models], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(args.workdir, "regions_out")
    builds = [("this", cli)] + ([("against", against)] if against else [])
    print(f"one file of {args.minutes:g} min; medians of {args.repeats}; load {os.getloadavg()[0]:.1f}\n")
    print(f"{'build':>8} {'jobs':>4} {'time':>9} {'x real time':>11} {'worker MB':>10} {'tree MB':>9}")
    results = {}
    jobs_list = [int(j) for j in args.jobs.split(",")]
    for jobs in jobs_list:
        runs = {name: [] for name, _ in builds}
        for _ in range(args.repeats):
            for name, program in builds:
                shutil.rmtree(out, ignore_errors=True)
                runs[name].append(measured([program, "regions", "--duration", "5", "--jobs", str(jobs),
                                            "--models", models, "--output", out, path]))
        shutil.rmtree(out, ignore_errors=True)
        for name, _ in builds:
            t = statistics.median(r[0] for r in runs[name])
            results[name, jobs] = t
            print(f"{name:>8} {jobs:>4} {t:>8.1f}s {args.minutes * 60 / t:>10.1f}x "
                  f"{max(r[1] for r in runs[name]):>10.1f} {max(r[2] for r in runs[name]):>9.1f}", flush=True)
    print()
    if 1 in jobs_list and 2 in jobs_list:
        for name, _ in builds:
            print(f"{name}: --jobs 2 against --jobs 1: {results[name, 1] / results[name, 2]:.2f}x faster "
                  f"(target >= 1.8x)")
    if against:
        for jobs in jobs_list:
            print(f"--jobs {jobs}: this build {results['against', jobs] / results['this', jobs]:.2f}x "
                  f"faster than {against}")
    print(f"load {os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
