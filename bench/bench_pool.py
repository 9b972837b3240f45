#!/usr/bin/python3
"""Analysis in worker processes at scale: throughput of `corvane-cli regions` with --jobs 2 against
--jobs 1 and against the plain Python Essentia loop (the same per-window work, one process), the
feature step (`corvane-cli fixed --features`) with --jobs 2 against --jobs 1, and the peak total
resident memory of the run (the CLI plus every worker, sampled every 0.5 s) for two amounts of
audio. Run on demand; see bench/README.md.

The audio is generated (no digital silence): files of FILE_MIN minutes, 44.1 kHz mono, each a
mixture of tones and noise that changes every few seconds.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from proc_tree import tree_rss

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

PYTHON_LOOP = r'''
import sys, time
import essentia
import essentia.standard as es
essentia.log.infoActive = False
essentia.log.warningActive = False
extractor = es.Extractor(lowLevelFrameSize=2048, lowLevelHopSize=1024,
                         dynamicsFrameSize=2048, dynamicsHopSize=1024)
stats = ["mean", "stdev", "skew", "dmean", "dvar", "dmean2", "dvar2"]
windows = 0
for path in sys.argv[1:]:
    audio = es.MonoLoader(filename=path, sampleRate=22050)()
    aggregator = es.PoolAggregator(defaultStats=stats)
    for frame in es.FrameGenerator(audio, frameSize=32768, hopSize=32768,
                                   startFromZero=True, lastFrameToEndOfFile=True):
        pool = extractor(frame)
        agg = aggregator(pool)
        values = [agg[n] for n in agg.descriptorNames() if "tonal" not in n and "rhythm" not in n]
        pool.clear()
        agg.clear()
        windows += 1
print(windows)
'''


def generate(folder, minutes, file_min):
    os.makedirs(folder, exist_ok=True)
    files = []
    for k in range(max(1, round(minutes / file_min))):
        path = os.path.join(folder, f"take{k:03d}.wav")
        files.append(path)
        if os.path.exists(path):
            continue
        sec = int(file_min * 60)
        # A tone that glides, pink noise whose level swells, and a beep train: no silent frame.
        graph = (f"sine=frequency={200 + 37 * k}:sample_rate=44100:duration={sec}[a];"
                 f"anoisesrc=color=pink:amplitude=0.2:seed={k + 1}:sample_rate=44100:duration={sec},"
                 f"volume='0.3+0.25*sin(t*{0.3 + 0.05 * k})':eval=frame[b];"
                 f"sine=frequency={900 + 11 * k}:beep_factor=4:sample_rate=44100:duration={sec}[c];"
                 f"[a][b][c]amix=inputs=3:normalize=0,volume=0.5")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-filter_complex", graph,
                        "-ac", "1", "-c:a", "pcm_s16le", path], check=True)
    return files


def timed(cmd, env=None):
    """Wall seconds and the peak total resident memory of the process tree (MB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    peak = [0.0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss(proc.pid) / 1e6)
            done.wait(0.5)

    sampler = threading.Thread(target=sample)
    sampler.start()
    _, err = proc.communicate()
    elapsed = time.perf_counter() - start
    done.set()
    sampler.join()
    if proc.returncode not in (0,):
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{err.decode(errors='replace')}")
    return elapsed, peak[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "bin", "corvane-cli"))
    ap.add_argument("--python", default=os.path.join(ROOT, ".venv", "bin", "python"))
    ap.add_argument("--minutes", type=float, default=240, help="audio of the region runs")
    ap.add_argument("--short-minutes", type=float, default=60, help="the shorter run for memory")
    ap.add_argument("--reference-minutes", type=float,
                    help="audio of the --jobs 1 and python loop runs (default: --minutes); "
                         "throughput is compared per second of audio")
    ap.add_argument("--file-minutes", type=float, default=5)
    ap.add_argument("--excerpts", type=int, default=2000, help="5 s excerpts of the feature step")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--workdir", help="keep the generated audio here")
    ap.add_argument("--against", metavar="CLI",
                    help="also time this corvane-cli (an earlier build, say) right after each --jobs 2 "
                         "run, and compare the two")
    ap.add_argument("--worker-windows", type=int,
                    help="CORVANE_WORKER_WINDOWS for the runs (a small budget shows on a short run "
                         "that memory stays flat as workers are replaced)")
    args = ap.parse_args()
    against = os.path.abspath(args.against) if args.against else None
    if against and not os.access(against, os.X_OK):
        sys.exit(f"no corvane-cli at {against}")

    work = args.workdir or tempfile.mkdtemp(prefix="corvane-bench-pool-")
    out = tempfile.mkdtemp(prefix="corvane-bench-pool-out-")
    try:
        print(f"load average {os.getloadavg()[0]:.1f}; {os.cpu_count()} cores; worker budget "
              f"{args.worker_windows or 'default'}", flush=True)
        files = generate(os.path.join(work, "regions"), args.minutes, args.file_minutes)
        # At least two files, so that the short run keeps both workers busy as the long one does.
        short = files[:max(2, round(args.short_minutes / args.file_minutes))]
        ref = files[:max(2, round((args.reference_minutes or args.minutes) / args.file_minutes))]
        fe_min = args.excerpts * 5 / 60
        fe_files = generate(os.path.join(work, "features"), fe_min, min(args.file_minutes, fe_min))

        env = dict(os.environ)
        if args.worker_windows:
            env["CORVANE_WORKER_WINDOWS"] = str(args.worker_windows)

        def regions(jobs, inputs, cli=None):
            return timed([cli or args.cli, "regions", "--jobs", str(jobs), "--output", out, *inputs], env)

        def features(jobs, cli=None):
            return timed([cli or args.cli, "fixed", "--duration", "5", "--features", "--jobs", str(jobs),
                          "--output", out, *fe_files], env)

        def note(name, result):
            print(f"  ({name}: {result[0]:.1f} s, peak {result[1]:.0f} MB)", flush=True)

        results = {k: [] for k in ("j1", "j2", "py", "short", "f1", "f2", "a_j2", "a_short", "a_f2")}
        for _ in range(args.repeats):
            runs = [("j2", lambda: regions(2, files)), ("j1", lambda: regions(1, ref)),
                    ("py", lambda: timed([args.python, "-c", PYTHON_LOOP, *ref])),
                    ("short", lambda: regions(2, short)), ("f2", lambda: features(2)),
                    ("f1", lambda: features(1))]
            if against:
                for at, (key, run) in ((1, ("a_j2", lambda: regions(2, files, against))),
                                       (5, ("a_short", lambda: regions(2, short, against))),
                                       (7, ("a_f2", lambda: features(2, against)))):
                    runs.insert(at, (key, run))
            for key, run in runs:
                results[key].append(run())
                note(key, results[key][-1])
            shutil.rmtree(out)
            os.makedirs(out)

        med = {k: (statistics.median(t for t, _ in v), max(m for _, m in v)) for k, v in results.items() if v}
        audio_min = len(files) * args.file_minutes
        ref_min = len(ref) * args.file_minutes
        print(f"region run over {audio_min:g} min of audio ({len(files)} files; --jobs 1 and the "
              f"python loop over the first {ref_min:g} min):")
        rate = {}
        for k, name, amount in (("j1", "--jobs 1", ref_min), ("j2", "--jobs 2", audio_min),
                                ("py", "python loop", ref_min)):
            t, m = med[k]
            rate[k] = amount * 60 / t
            print(f"  {name:12s} {amount:6g} min {t:8.1f} s  {rate[k]:6.1f} s of audio per s  "
                  f"peak {m:7.0f} MB")
        print(f"  --jobs 2 / --jobs 1 throughput: {rate['j2'] / rate['j1']:.2f}x (target >= 1.8x)")
        print(f"  --jobs 2 / python loop throughput: {rate['j2'] / rate['py']:.2f}x")
        short_min = len(short) * args.file_minutes
        print(f"  peak memory, --jobs 2: {short_min:g} min {med['short'][1]:.0f} MB, "
              f"{audio_min:g} min {med['j2'][1]:.0f} MB "
              f"({(med['j2'][1] / med['short'][1] - 1) * 100:+.1f}%; target within 10%, <= 1500 MB)")
        print(f"feature step over {args.excerpts} excerpts of 5 s (whole fixed run):")
        for k, name in (("f1", "--jobs 1"), ("f2", "--jobs 2")):
            t, m = med[k]
            print(f"  {name:12s} {t:8.1f} s  {args.excerpts / t:6.2f} excerpts per s  peak {m:7.0f} MB")
        print(f"  --jobs 2 / --jobs 1 throughput: {med['f1'][0] / med['f2'][0]:.2f}x (target >= 1.8x)")
        if against:
            print(f"against {against}, --jobs 2 (time and peak memory, this / against):")
            for k, name in (("j2", f"regions {audio_min:g} min"), ("short", f"regions {short_min:g} min"),
                            ("f2", "feature step")):
                (t, m), (at, am) = med[k], med["a_" + k]
                print(f"  {name:18s} {t:8.1f} s / {at:8.1f} s = {t / at:5.2f}x   "
                      f"{m:7.0f} MB / {am:7.0f} MB = {m / am:5.2f}x")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
