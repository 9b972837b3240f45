#!/usr/bin/python3
"""Resumable runs and merge, measured where they matter for scale (see bench/README.md):

- resume: a `corvane-cli fixed --run-dir` run over one hour of audio is killed (SIGKILL) once half
  of its files are journaled, then started again; the time of the rest against a full run's time
  (target: at most 0.55);
- merge: `corvane-cli merge` of a 4-shard run against the number of files (target: linear), and
  for one hour of audio against the run's own time on one machine (target: at most 2%). Shards
  write the excerpts of files whose names are their own straight into the corpus, so merge moves
  none of these; what moving every excerpt would cost (a Python loop renaming them in a copy of
  the same folder) is measured beside it.

Medians of --repeats. Audio is generated into a temporary folder under /tmp.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def generate(folder, files, seconds, rate=22050):
    os.makedirs(folder, exist_ok=True)
    for k in range(files):
        path = os.path.join(folder, f"take{k:04d}.wav")
        if os.path.exists(path):
            continue
        src = (f"anoisesrc=duration={seconds}:color=pink:sample_rate={rate}:amplitude=0.3:seed={k + 1}"
               if k % 2 else f"sine=frequency={220 + 7 * k}:sample_rate={rate}:duration={seconds}")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", src,
                        "-ac", "1", "-c:a", "pcm_s16le", path], check=True)
    return folder


def run(cmd):
    os.sync()  # the writes of the run before must not be flushed on this run's time
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def journaled(run_dir):
    try:
        return len([n for n in os.listdir(os.path.join(run_dir, "journal")) if ".tmp-" not in n])
    except FileNotFoundError:
        return 0


def resume_cost(cli, audio, files, work, args):
    full_dir, cut_dir = os.path.join(work, "full"), os.path.join(work, "cut")
    shutil.rmtree(full_dir, ignore_errors=True)
    shutil.rmtree(cut_dir, ignore_errors=True)
    base = [cli, "fixed"] + args
    full = run(base + ["--run-dir", full_dir, audio])
    os.sync()
    proc = subprocess.Popen(base + ["--run-dir", cut_dir, audio], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while journaled(cut_dir) < files // 2 and proc.poll() is None:
        time.sleep(0.002)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    done = journaled(cut_dir)
    rest = run(base + ["--run-dir", cut_dir, audio])
    same = (open(os.path.join(full_dir, "manifest.csv"), "rb").read().replace(full_dir.encode(), b"")
            == open(os.path.join(cut_dir, "manifest.csv"), "rb").read().replace(cut_dir.encode(), b""))
    return full, rest, done, same


def rename_floor(src, work):
    """Seconds to rename every excerpt of a copy of the sharded folder `src` into one folder."""
    copy = os.path.join(work, "floor-copy")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(src, copy, symlinks=True)
    staged = []  # in the shards' folders or already in the corpus
    for root, _, names in os.walk(copy):
        if os.sep + "corpus" in root[len(copy):]:
            staged += [os.path.join(root, n) for n in names]
    dest = os.path.join(copy, "corpus-floor")
    os.makedirs(dest)
    os.sync()
    start = time.perf_counter()
    for k, path in enumerate(staged):
        os.rename(path, os.path.join(dest, f"{k:06d}_{os.path.basename(path)}"))
    t = time.perf_counter() - start
    shutil.rmtree(copy)
    return t, len(staged)


def merge_time(cli, audio, work, args, shards=4, floor=False):
    src = os.path.join(work, "sharded")
    shutil.rmtree(src, ignore_errors=True)
    base = [cli, "fixed"] + args + ["--run-dir", src]
    for i in range(shards):
        run(base + ["--shard", f"{i}/{shards}", audio])
    copy = os.path.join(work, "merge-copy")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(src, copy, symlinks=True)
    # The copy keeps the shards' own paths in its journal entries: they are stored relative to
    # the run folder, so a copied folder merges as the original would.
    t = run([cli, "merge", copy])
    shutil.rmtree(copy)
    return (t, rename_floor(src, work)) if floor else t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--workdir")
    ap.add_argument("--resume-only", action="store_true", help="skip the merge measurements")
    a = ap.parse_args()
    work = a.workdir or tempfile.mkdtemp(prefix="corvane-bench-cluster-")
    print(f"load average: {os.getloadavg()[0]:.2f}", flush=True)
    args = ["--duration", "1", "--dedup"]

    hour = generate(os.path.join(work, "hour"), 60, 60)  # 60 files x 1 min
    fulls, rests, ratios = [], [], []
    for _ in range(a.repeats):
        full, rest, done, same = resume_cost(a.cli, hour, 60, work, args)
        fulls.append(full)
        rests.append(rest)
        ratios.append(rest / full)
        print(f"  full {full:.2f} s, killed after {done}/60 files, rest {rest:.2f} s "
              f"({rest / full:.2f}), manifest identical: {same}", flush=True)
    print(f"resume: rest / full = {statistics.median(ratios):.3f} (target <= 0.55), "
          f"full run {statistics.median(fulls):.2f} s")

    if a.resume_only:
        return 0
    merges, floors = [], []
    for _ in range(a.repeats):
        t, (f, moved) = merge_time(a.cli, hour, work, args, floor=True)
        merges.append(t)
        floors.append(f)
    m, f, full = statistics.median(merges), statistics.median(floors), statistics.median(fulls)
    print(f"merge of one hour (60 files, 3600 excerpts): {m * 1000:.0f} ms = "
          f"{100 * m / full:.2f}% of the one-machine run (target <= 2%); renaming its {moved} "
          f"excerpts alone: {f * 1000:.0f} ms = {100 * f / full:.2f}%, merge / renames = {m / f:.2f}")

    for files in (50, 100, 200, 400):
        audio = generate(os.path.join(work, f"n{files}"), files, 10)
        times = [merge_time(a.cli, audio, work, args) for _ in range(a.repeats)]
        t = statistics.median(times)
        print(f"merge, {files} files ({files * 10} excerpts): {t * 1000:.0f} ms, "
              f"{t * 1e6 / files:.0f} us per file", flush=True)
    if not a.workdir:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
