#!/usr/bin/python3
"""Times `corvane-cli export` of a run folder of 100,000 excerpts against copying the corpus
(`cp -r corpus`, the bytes every format that carries audio must move at least once), measured in
the same run, and the export's peak memory at 10,000 and at 100,000 excerpts. Run on demand; see
bench/README.md.

The run folders are made once by `corvane-cli fixed` (0.1 s windows of 10 files of 1,000 s,
16 kHz mono 16-bit, split 80/10/10; one such file for the small folder) in a work folder under
/tmp, removed afterwards unless --keep is given.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FILE_SEC = 1000
WINDOW_SEC = 0.1
RATE = 16000
FORMATS = ["audiofolder", "webdataset", "lhotse", "lhotse-source", "index"]


def timed(cmd):
    """Wall time and peak resident memory (MB) of the command and the children it waited for."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err}")
    return elapsed, usage.ru_maxrss / 1024.0


def make_run(cli, work, name, files):
    run_dir = os.path.join(work, name)
    if os.path.exists(os.path.join(run_dir, "manifest.csv")):
        return run_dir
    inputs = os.path.join(work, f"in-{name}")
    os.makedirs(inputs, exist_ok=True)
    for k in range(files):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=duration={FILE_SEC}:color=pink:sample_rate={RATE}:seed={k + 1}",
                        "-ac", "1", "-c:a", "pcm_s16le", os.path.join(inputs, f"take{k:02d}.wav")], check=True)
    subprocess.run([cli, "fixed", "--duration", str(WINDOW_SEC), "--split", "80,10,10", "--run-dir", run_dir,
                    inputs], check=True, stdout=subprocess.DEVNULL)
    return run_dir


def written(run_dir):
    with open(os.path.join(run_dir, "manifest.csv"), encoding="utf-8") as f:
        return sum(1 for line in f if ",written," in line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--workdir", help="keep the run folders here for later runs")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = args.workdir or tempfile.mkdtemp(prefix="corvane-bench-export-")
    os.makedirs(work, exist_ok=True)
    try:
        big = make_run(args.cli, work, "big", 10)
        small = make_run(args.cli, work, "small", 1)
        print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        print(f"excerpts: big {written(big)}, small {written(small)}")
        copy = os.path.join(work, "copy")
        rows = {f: [] for f in ["cp -r corpus", "all formats"] + FORMATS}
        memory = {}
        for _ in range(args.repeats):
            shutil.rmtree(copy, ignore_errors=True)
            rows["cp -r corpus"].append(timed(["cp", "-r", os.path.join(big, "corpus"), copy])[0])
            shutil.rmtree(copy)
            for f in FORMATS:
                rows[f].append(timed([args.cli, "export", big, "--to", f])[0])
            t, mem = timed([args.cli, "export", big, "--to", ",".join(FORMATS)])
            rows["all formats"].append(t)
            memory.setdefault("big", []).append(mem)
            memory.setdefault("small", []).append(timed([args.cli, "export", small, "--to", ",".join(FORMATS)])[1])
        reference = statistics.median(rows["cp -r corpus"])
        print(f"{'':16} {'median s':>9} {'x cp -r':>8}")
        for name, times in rows.items():
            m = statistics.median(times)
            print(f"{name:16} {m:9.2f} {m / reference:8.2f}")
        big_mem, small_mem = statistics.median(memory["big"]), statistics.median(memory["small"])
        print(f"peak memory, all formats: {small_mem:.1f} MB at {written(small)} excerpts, "
              f"{big_mem:.1f} MB at {written(big)} (ratio {big_mem / small_mem:.2f})")
        print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    finally:
        if not (args.keep or args.workdir):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
