#!/usr/bin/python3
"""One analysis worker's resident memory as it analyses many windows: `corvane-cli regions
--jobs 1` over generated files with a worker budget above their windows, so one worker does them
all; its resident memory is read as each file's analysis ends. See bench/README.md.

The files (22050 Hz mono 16-bit, tones and noise by turns, a different mix each) are generated
into --workdir (default /tmp/corvane-memory) and kept for later runs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from proc_tree import process_tree, rss

HERE = os.path.dirname(os.path.abspath(__file__))
WINDOW_SECONDS = 32768 / 22050


def generate(folder, files, windows):
    os.makedirs(folder, exist_ok=True)
    paths = []
    seconds = windows * WINDOW_SECONDS
    for k in range(files):
        path = os.path.join(folder, f"take{k:03d}_{windows}.wav")
        paths.append(path)
        if os.path.exists(path):
            continue
        graph = (f"sine=frequency={200 + 13 * k}:sample_rate=22050:duration={seconds:.3f}[a];"
                 f"anoisesrc=color=pink:amplitude=0.2:seed={k + 1}:sample_rate=22050:duration={seconds:.3f},"
                 f"volume='0.2+0.2*gt(mod(t,{5 + k % 4}),3)':eval=frame[b];[a][b]amix=inputs=2:normalize=0,volume=0.5")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-filter_complex", graph, "-ac", "1",
                        "-c:a", "pcm_s16le", path + ".part.wav"], check=True)
        os.rename(path + ".part.wav", path)
    return paths


def run(cli, models, paths, out, windows_per_file):
    errors = tempfile.TemporaryFile(mode="w+")
    env = dict(os.environ, CORVANE_WORKER_WINDOWS=str(10 * windows_per_file * len(paths)),
               CORVANE_WORKER_RSS_MB="100000")
    proc = subprocess.Popen([cli, "regions", "--duration", "5", "--jobs", "1", "--models", models,
                             "--output", out, *paths], stdout=subprocess.PIPE, stderr=errors,
                            text=True, env=env)
    workers = {}
    done = threading.Event()

    def sample():
        while not done.is_set():
            for pid in process_tree(proc.pid):
                if pid != proc.pid:
                    workers[pid] = rss(pid)
            done.wait(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    rows, files, start = [], 0, time.perf_counter()
    for line in proc.stdout:
        if line.startswith("audio len:"):
            # A file's diagnostics come with its windows: the worker has analysed them.
            files += 1
            live = [rss(p) for p in process_tree(proc.pid) if p != proc.pid]
            rows.append((files * windows_per_file, time.perf_counter() - start, max(live or [0]) / 1e6,
                         len(workers)))
    proc.wait()
    done.set()
    sampler.join()
    if proc.returncode != 0:
        errors.seek(0)
        print(f"corvane-cli failed ({proc.returncode}):\n{errors.read()[-3000:]}", file=sys.stderr)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--windows", type=int, default=10000, help="windows in all (rounded to whole files)")
    ap.add_argument("--file-windows", type=int, default=250, help="windows a file")
    ap.add_argument("--every", type=int, default=1000, help="print a row every this many windows")
    ap.add_argument("--workdir", default="/tmp/corvane-memory")
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)
    files = max(1, round(args.windows / args.file_windows))
    paths = generate(os.path.join(args.workdir, "in"), files, args.file_windows)
    models = os.path.join(args.workdir, "models.bin")
    subprocess.run([cli, "models", "save", models], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(args.workdir, "out")
    shutil.rmtree(out, ignore_errors=True)
    print(f"{cli}: {files} files of {args.file_windows} windows, one worker; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    rows = run(cli, models, paths, out, args.file_windows)
    shutil.rmtree(out, ignore_errors=True)
    print(f"{'windows':>8} {'seconds':>8} {'worker MB':>10}")
    for windows, seconds, mb, _ in rows:
        if windows % args.every < args.file_windows or windows == rows[-1][0]:
            print(f"{windows:>8} {seconds:>8.1f} {mb:>10.1f}")
    if len(rows) > 2:
        # The first file pays for loading Python and Essentia; the slope is taken after it.
        (w0, _, m0, _), (w1, _, m1, _) = rows[0], rows[-1]
        print(f"growth after the first file: {(m1 - m0) / (w1 - w0) * 1000:.1f} MB per 1000 windows; "
              f"workers started: {rows[-1][3]}")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
