#!/usr/bin/python3
"""The first region run of a process, start to end, against another build: `corvane-cli regions`
on one 2 s file, which trains the models from datasets/ (and, since the confidence calibration,
looks up the calibration of those tables), starts the analysis engine and exports the file.
The two builds run alternately; prints each median and the ratio of medians. See bench/README.md.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def one_run(cli, wav, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.monotonic()
    subprocess.run([cli, "regions", "--output", out, "--", wav], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--against", required=True, help="the corvane-cli to compare with")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "a.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                        "-ar", "22050", wav], check=True)
        ours, theirs = [], []
        for _ in range(args.repeat):
            ours.append(one_run(args.cli, wav, os.path.join(tmp, "ours")))
            theirs.append(one_run(args.against, wav, os.path.join(tmp, "theirs")))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"this build: median {a:.2f} s over {args.repeat} runs")
        print(f"reference:  median {b:.2f} s")
        print(f"ratio: {a / b:.3f}; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
