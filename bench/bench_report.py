#!/usr/bin/env python3
"""Times `corvane-cli report` on a synthetic run folder and the page it writes in headless Chromium.

The folder imitates a run made with --report: 10,000 source files of 50 s with 10 candidates each
(100,000 manifest lines; statuses and levels drawn from a fixed seed), report_data/run.json, and
one sidecar per file with an envelope of 1024 frames (region runs: and 12 regions). No audio is
written; the excerpts are only linked.

Figures (medians of --repeats):
  report   wall time of `corvane-cli report RUN` (target: at most 2 s), against reading the same
           input files (cat to /dev/null) as the reference;
  page     time from navigation start until the page's script has drawn everything of its first
           screen (the data-render-ms mark the script sets when it is done; target: 3 s), and the
           wall time of the whole headless browser run against that of an empty page.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def make_run(run_dir, mode, files, per_file, seed=1):
    rnd = random.Random(seed)
    corpus = os.path.join(run_dir, "corpus")
    sidecars = os.path.join(run_dir, "report_data", "files")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(sidecars, exist_ok=True)
    duration = 5.0
    types = ["fore", "back", "backfore"]
    lines = ["source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of,"
             "region_type,arousal,valence"]
    outcomes = []
    for f in range(files):
        source = "/data/recordings/site%03d/take_%05d.wav" % (f % 97, f)
        split = rnd.choice(["train", "train", "train", "val", "test"])
        stem = "take_%05d" % f
        for i in range(per_file):
            start = i * duration
            level = rnd.gauss(-30, 12)
            if mode == "fixed":
                status = "skipped_silent" if level < -40 else rnd.choice(
                    ["written"] * 6 + ["skipped_duplicate", "skipped_not_selected"])
                rtype = arousal = valence = ""
                name = "%s_seg%04d.wav" % (stem, i)
            else:
                status = rnd.choice(["written"] * 5 + ["skipped_too_short", "skipped_duplicate"])
                rtype = rnd.choice(types)
                arousal = "%.3f" % rnd.uniform(-1, 1)
                valence = "%.3f" % rnd.uniform(-1, 1)
                name = "%s_%s_seg%04d.wav" % (stem, rtype, i)
                if status == "skipped_too_short":
                    level = 0.0
            out = "%s/%s/%s" % (corpus, split, name) if status == "written" else ""
            dup = "%s/%s/take_%05d_seg0000.wav" % (corpus, split, max(0, f - 1)) if status == "skipped_duplicate" else ""
            dbfs = "-inf" if level < -95 else "%.2f" % level
            lines.append(",".join(csv_field(x) for x in [
                source, split, str(i), "%.3f" % start, "%.3f" % (start + duration), dbfs, status,
                out, dup, rtype, arousal, valence]))
        outcomes.append({"source": source, "outcome": "ok"})
        frames = 1024
        peak = bytes(max(0, min(254, int(rnd.gauss(20, 10)))) for _ in range(frames))
        rms = bytes(min(254, p + 8) for p in peak)
        sidecar = {"source": source, "duration_ms": int(per_file * duration * 1000),
                   "frame_ms": int(per_file * duration * 1000 / frames) + 1,
                   "peak": base64.b64encode(peak).decode(), "rms": base64.b64encode(rms).decode()}
        if mode == "regions":
            sidecar["regions"] = [[rnd.choice(types), k * 4.458, (k + 1) * 4.458,
                                   rnd.uniform(-1, 1), rnd.uniform(-1, 1)] for k in range(12)]
        with open(os.path.join(sidecars, hashlib.md5(source.encode()).hexdigest() + ".json"), "w") as out:
            json.dump(sidecar, out, separators=(",", ":"))
    with open(os.path.join(run_dir, "manifest.csv"), "w", newline="") as out:
        out.write("\r\n".join(lines) + "\r\n")
    settings = {"duration_sec": duration, "output_format": "wav", "dedup": True, "split_enabled": True,
                "train_pct": 60, "val_pct": 20, "test_pct": 20}
    if mode == "fixed":
        settings.update({"hop_sec": duration, "silence_thresh_dbfs": -40})
    else:
        settings.update({"include_types": types})
    with open(os.path.join(run_dir, "report_data", "run.json"), "w") as out:
        json.dump({"format": 1, "mode": mode, "settings": settings, "stopped": False,
                   "files": outcomes}, out)


def timed(cmd, **kw):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    r.cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, r


def chromium_dom(browser, url, profile):
    cmd = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--user-data-dir=" + profile, "--virtual-time-budget=60000", "--window-size=1280,1800",
           "--dump-dom", url]
    return timed(cmd, timeout=300)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--browser", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--files", type=int, default=10000)
    ap.add_argument("--per-file", type=int, default=10)
    ap.add_argument("--modes", default="fixed,regions")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--workdir", help="make the run folders here once and reuse them")
    args = ap.parse_args()

    work = args.workdir or tempfile.mkdtemp(prefix="corvane-bench-report-")
    os.makedirs(work, exist_ok=True)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    try:
        empty = os.path.join(work, "empty.html")
        with open(empty, "w") as out:
            out.write("<!DOCTYPE html><html><body><script>document.body.setAttribute('data-ready','1')"
                      "</script></body></html>")
        for mode in args.modes.split(","):
            run_dir = os.path.join(work, "bench_%s_run" % mode)
            t = time.perf_counter()
            if not os.path.exists(os.path.join(run_dir, "report_data", "run.json")):
                make_run(run_dir, mode, args.files, args.per_file)
            print("\n[%s] synthetic run folder: %d files, %d candidates (ready in %.1f s)" %
                  (mode, args.files, args.files * args.per_file, time.perf_counter() - t))
            inputs = [os.path.join(run_dir, "manifest.csv"), os.path.join(run_dir, "report_data", "run.json")]
            side = os.path.join(run_dir, "report_data", "files")
            inputs += [os.path.join(side, n) for n in sorted(os.listdir(side))]
            report_t, report_cpu, read_t = [], [], []
            for _ in range(args.repeats):
                t, _ = timed(["cat"] + inputs, stdin=subprocess.DEVNULL)
                read_t.append(t)
                t, r = timed([args.cli, "report", run_dir])
                if r.returncode != 0:
                    raise SystemExit(r.stderr.decode())
                report_t.append(t)
                report_cpu.append(r.cpu)
            page = os.path.join(run_dir, "report.html")
            size = os.path.getsize(page)
            rm, rr = statistics.median(report_t), statistics.median(read_t)
            print("report:  median %.3f s (runs: %s); reading the inputs (cat): %.3f s; ratio %.1fx; "
                  "page %.1f MB" % (rm, ", ".join("%.3f" % x for x in report_t), rr, rm / rr if rr else 0,
                                    size / 1e6))
            print("         CPU time (user + system) median %.3f s" % statistics.median(report_cpu))
            marks, walls, base = [], [], []
            for k in range(args.repeats):
                t, r = chromium_dom(args.browser, "file://" + empty, os.path.join(work, "p-e%d" % k))
                base.append(t)
                t, r = chromium_dom(args.browser, "file://" + page, os.path.join(work, "p-%s%d" % (mode, k)))
                dom = r.stdout.decode(errors="replace")
                if 'data-ready="1"' not in dom or 'data-error="' in dom:
                    raise SystemExit("the page did not finish its script: " + r.stderr.decode()[-2000:])
                marks.append(int(re.search(r'data-render-ms="(\d+)"', dom).group(1)) / 1000.0)
                walls.append(t)
            print("page:    interactive after median %.3f s from navigation start (runs: %s)" %
                  (statistics.median(marks), ", ".join("%.3f" % x for x in marks)))
            print("         headless browser wall time %.2f s against %.2f s for an empty page "
                  "(difference %.2f s)" % (statistics.median(walls), statistics.median(base),
                                           statistics.median(walls) - statistics.median(base)))
        print("\nload average at end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if args.keep or args.workdir:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
