#!/usr/bin/python3
"""What a first region run does before its first file, against another build: `corvane-cli models
save`, which trains the classifier and the affect models from datasets/ as a run's start does
(and, since the confidence calibration, looks up the calibration of those tables), then writes
them. With --whole, a whole first run instead (`corvane-cli regions` on one 2 s file: the same,
the analysis engine's start and the file), which also times the analysis workers of each build.
The two builds run alternately; prints each median and the ratio of medians. See bench/README.md.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def one_run(cli, wav, out, whole):
    shutil.rmtree(out, ignore_errors=True)
    args = [cli, "regions", "--output", out, "--", wav] if whole else [cli, "models", "save", out + ".bin"]
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin", "corvane-cli"))
    ap.add_argument("--against", required=True, help="the corvane-cli to compare with")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--whole", action="store_true", help="time a whole first region run")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "a.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                        "-ar", "22050", wav], check=True)
        ours, theirs = [], []
        for _ in range(args.repeat):
            ours.append(one_run(args.cli, wav, os.path.join(tmp, "ours"), args.whole))
            theirs.append(one_run(args.against, wav, os.path.join(tmp, "theirs"), args.whole))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"this build: median {a:.2f} s over {args.repeat} runs")
        print(f"reference:  median {b:.2f} s")
        print(f"ratio: {a / b:.3f}; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
