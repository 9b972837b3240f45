#!/usr/bin/python3
"""Runs two corvane-cli builds on the same table of cases and compares every byte they write
(excerpts and manifest.csv), to show that a change kept the output. Not a timing. See
bench/README.md.

The inputs (a few seconds of tone, noise and silence, as WAV at three widths, FLAC, MP3, Ogg,
M4A and AIFF, with one file repeated for the duplicate check) are generated into a temporary
folder and removed afterwards.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = [
    ("windows", ["fixed", "--duration", "1"]),
    ("overlap, silence", ["fixed", "--duration", "0.7", "--hop", "0.3", "--silence-thresh", "-40"]),
    ("pick one", ["fixed", "--duration", "0.5", "--pick-one"]),
    ("dedup", ["fixed", "--duration", "1", "--dedup"]),
    ("split", ["fixed", "--duration", "1.3", "--split", "50,25,25"]),
    ("normalise, flac", ["fixed", "--duration", "1", "--normalize", "1.5", "--format", "flac"]),
    ("resample, mono", ["fixed", "--duration", "0.9", "--resample", "16000", "--mono"]),
    ("mp3 out", ["fixed", "--duration", "2", "--format", "mp3", "--dedup", "--pick-one"]),
    ("features", ["fixed", "--duration", "0.6", "--hop", "0.4", "--features"]),
]
# Region runs take one models file (the affect forests' training is not repeatable), saved by --cli.
REGION_CASES = [
    ("regions", ["regions", "--duration", "1", "--types", "fore,back,backfore", "--dedup"]),
    ("regions, pick one, mono", ["regions", "--duration", "0.5", "--pick-one", "--mono", "--resample", "22050"]),
    ("regions, features", ["regions", "--duration", "0.3", "--tile", "--features"]),
]


def generate(folder):
    base = os.path.join(folder, "src.wav")
    sources = ["sine=frequency=330:sample_rate=44100:duration=0.9",
               "anoisesrc=duration=2.5:color=white:sample_rate=44100:amplitude=0.3:seed=7",
               "anullsrc=channel_layout=stereo:sample_rate=44100:duration=1.2",
               "sine=frequency=1000:sample_rate=44100:duration=2.833"]
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
    for src in sources:
        cmd += ["-f", "lavfi", "-i", src]
    chains = "".join(f"[{i}]aformat=sample_fmts=s16:channel_layouts=stereo[a{i}];" for i in range(4))
    cmd += ["-filter_complex", chains + "[a0][a1][a2][a3]concat=n=4:v=0:a=1[out]", "-map", "[out]", base]
    subprocess.run(cmd, check=True)
    inputs = os.path.join(folder, "in")
    os.makedirs(inputs)
    for name, codec in [("s16.wav", ["-c:a", "pcm_s16le"]), ("s24.wav", ["-c:a", "pcm_s24le"]),
                        ("f32.wav", ["-c:a", "pcm_f32le"]), ("a.flac", ["-c:a", "flac"]),
                        ("a.mp3", ["-c:a", "libmp3lame"]), ("a.ogg", ["-c:a", "libvorbis"]),
                        ("a.m4a", ["-c:a", "aac"]), ("a.aiff", ["-c:a", "pcm_s16be"])]:
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", base] + codec +
                       [os.path.join(inputs, name)], check=True)
    shutil.copy(os.path.join(inputs, "s16.wav"), os.path.join(inputs, "again.wav"))
    return inputs


def run(cli, args, inputs, run_dir):
    shutil.rmtree(run_dir, ignore_errors=True)
    r = subprocess.run([cli] + args + ["--run-dir", run_dir, inputs], capture_output=True, text=True)
    return r.returncode, r.stderr


def differences(a, b):
    # The run folder's lock names the process that held it.
    cmp = filecmp.dircmp(a, b, ignore=[".lock"])
    out = [os.path.join(a, n) for n in cmp.left_only + cmp.right_only + cmp.funny_files]
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    out += [os.path.join(a, n) for n in mismatch + errors]
    for sub in cmp.common_dirs:
        out += differences(os.path.join(a, sub), os.path.join(b, sub))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    parser.add_argument("--against", required=True, metavar="CLI", help="the corvane-cli to compare with")
    parser.add_argument("--regions", action="store_true", help="also region mode (slower: runs the analysis)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corvane-same-", dir="/tmp")
    failed = 0
    try:
        inputs = generate(work)
        # Both write to the same run folder in turn: the manifest's paths then match too.
        run_dir = os.path.join(work, "run")
        cases = CASES
        if args.regions:
            models = os.path.join(work, "models.bin")
            subprocess.run([os.path.abspath(args.cli), "models", "save", models], check=True,
                           stdout=subprocess.DEVNULL)
            cases = cases + [(name, case + ["--models", models]) for name, case in REGION_CASES]
        for name, case in cases:
            kept = {}
            for label, cli in (("cli", args.cli), ("against", args.against)):
                status, err = run(os.path.abspath(cli), case, inputs, run_dir)
                kept[label] = (status, os.path.join(work, label))
                shutil.rmtree(kept[label][1], ignore_errors=True)
                if os.path.exists(run_dir):
                    os.rename(run_dir, kept[label][1])
            diff = differences(kept["cli"][1], kept["against"][1])
            same = not diff and kept["cli"][0] == kept["against"][0]
            files = sum(len(f) for _, _, f in os.walk(kept["cli"][1]))
            print(f"{name:28} {'same' if same else 'DIFFERENT'}  ({files} files, exit {kept['cli'][0]})")
            for d in diff[:5]:
                print(f"    differs: {os.path.relpath(d, work)}")
            failed += not same
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
