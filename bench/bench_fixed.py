#!/usr/bin/python3
"""Times `corvane-cli fixed` on one hour of audio against two references measured in the same run:
ffmpeg decoding every file to nothing (the floor for any ffmpeg-based tool), and the same job
written with pydub. Prints medians, ratios and peak memory. Run on demand; see bench/README.md.

The audio (12 files x 5 min, 44.1 kHz stereo 16-bit: tone, white noise and digital silence, as
WAV and as 192 kb/s MP3) is generated into a temporary folder under /tmp and removed afterwards
unless --keep is given.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = 12
FILE_SEC = 300
RATE = 44100
CHANNELS = 2
SILENCE_THRESH = -40


def generate(folder):
    wav_dir = os.path.join(folder, "wav")
    mp3_dir = os.path.join(folder, "mp3")
    os.makedirs(wav_dir, exist_ok=True)
    os.makedirs(mp3_dir, exist_ok=True)
    part = FILE_SEC // 3
    for k in range(FILES):
        wav = os.path.join(wav_dir, f"take{k:02d}.wav")
        mp3 = os.path.join(mp3_dir, f"take{k:02d}.mp3")
        if os.path.exists(wav) and os.path.exists(mp3):
            continue
        sources = [
            f"sine=frequency={220 + 55 * k}:sample_rate={RATE}:duration={part}",
            f"anoisesrc=duration={part}:color=white:sample_rate={RATE}:amplitude=0.3:seed={k + 1}",
            f"anullsrc=channel_layout=stereo:sample_rate={RATE}:duration={part}",
        ]
        order = sources[k % 3:] + sources[:k % 3]  # the parts in another order per file
        cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
        for src in order:
            cmd += ["-f", "lavfi", "-i", src]
        chains = "".join(f"[{i}]aformat=sample_fmts=s16:channel_layouts=stereo[a{i}];"
                         for i in range(3))
        cmd += ["-filter_complex", chains + "[a0][a1][a2]concat=n=3:v=0:a=1[out]",
                "-map", "[out]", "-c:a", "pcm_s16le", wav]
        subprocess.run(cmd, check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-c:a", "libmp3lame",
                        "-b:a", "192k", mp3], check=True)
    return wav_dir, mp3_dir


def timed(cmd):
    """Wall time and peak resident memory (MB, the process and the children it waited for)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{err}")
    return elapsed, usage.ru_maxrss / 1024.0


def pydub_job(out_dir, duration, inputs):
    """The fixed-length job with pydub: windows, silence filter, content dedup, WAV excerpts."""
    from pydub import AudioSegment

    seg_ms = int(round(duration * 1000))
    registry = {}
    os.makedirs(out_dir, exist_ok=True)
    for path in inputs:
        audio = AudioSegment.from_file(path)
        stem = os.path.splitext(os.path.basename(path))[0]
        total = len(audio)
        start = 0
        index = 0
        candidates = []
        while start + seg_ms <= total:
            piece = audio[start:start + seg_ms]
            if piece.dBFS >= SILENCE_THRESH:
                candidates.append((index, piece))
            start += seg_ms
            index += 1
        for index, piece in candidates:
            digest = hashlib.md5(piece.raw_data).hexdigest()
            if digest in registry:
                continue
            registry[digest] = ""
            target = os.path.join(out_dir, f"{stem}_seg{index:04d}.wav")
            piece.export(target, format="wav")
            registry[digest] = target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workdir", help="reuse this folder for the generated audio")
    parser.add_argument("--keep", action="store_true", help="keep the generated audio")
    parser.add_argument("--against", metavar="CLI",
                        help="another corvane-cli (an earlier build), timed in the same runs")
    parser.add_argument("--no-pydub", action="store_true", help="leave out the pydub reference")
    parser.add_argument("--pydub-job", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.pydub_job:
        out_dir, duration, *inputs = args.pydub_job
        pydub_job(out_dir, float(duration), inputs)
        return

    cli = os.path.abspath(args.cli)
    if not os.access(cli, os.X_OK):
        sys.exit(f"no corvane-cli at {cli}: build it first")
    against = os.path.abspath(args.against) if args.against else None
    if against and not os.access(against, os.X_OK):
        sys.exit(f"no corvane-cli at {against}")
    work = args.workdir or tempfile.mkdtemp(prefix="corvane-bench-", dir="/tmp")
    try:
        print(f"generating audio in {work} ...", flush=True)
        wav_dir, mp3_dir = generate(work)
        out = os.path.join(work, "out")
        largest_pcm_mb = FILE_SEC * RATE * CHANNELS * 2 / 1e6
        mem_limit = 2 * largest_pcm_mb + 50
        print(f"{FILES} files x {FILE_SEC} s, {RATE} Hz stereo 16-bit; "
              f"largest decoded file {largest_pcm_mb:.1f} MB; memory limit {mem_limit:.1f} MB")
        print(f"medians of {args.repeats} runs; peak memory of corvane-cli (with its children)\n")
        header = (f"{'input':5} {'window':>6} {'corvane':>9} {'ffmpeg':>9} {'pydub':>9} "
                  f"{'corv/ffmpeg':>11} {'pydub/corv':>10} {'peak MB':>8}")
        if against:
            header += f" {'against':>9} {'corv/against':>12}"
        print(header)
        print("-" * len(header))
        for label, folder in (("wav", wav_dir), ("mp3", mp3_dir)):
            files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
            for duration in (5.0, 1.0):
                times = {"corvane": [], "ffmpeg": [], "pydub": [], "against": []}
                peaks = []
                job = ["fixed", "--duration", str(duration), "--silence-thresh",
                       str(SILENCE_THRESH), "--dedup", "--output", out, folder]
                for _ in range(args.repeats):
                    shutil.rmtree(out, ignore_errors=True)
                    t, peak = timed([cli] + job)
                    times["corvane"].append(t)
                    peaks.append(peak)
                    if against:
                        shutil.rmtree(out, ignore_errors=True)
                        times["against"].append(timed([against] + job)[0])
                    t = 0.0
                    for f in files:
                        t += timed(["ffmpeg", "-v", "error", "-nostdin", "-i", f, "-f", "null",
                                    "-"])[0]
                    times["ffmpeg"].append(t)
                    if args.no_pydub:
                        continue
                    shutil.rmtree(out, ignore_errors=True)
                    t, _ = timed([sys.executable, os.path.abspath(__file__), "--pydub-job",
                                  out, str(duration)] + files)
                    times["pydub"].append(t)
                shutil.rmtree(out, ignore_errors=True)
                m = {k: statistics.median(v) if v else float("nan") for k, v in times.items()}
                line = (f"{label:5} {duration:>5.0f}s {m['corvane']:>8.2f}s {m['ffmpeg']:>8.2f}s "
                        f"{m['pydub']:>8.2f}s {m['corvane'] / m['ffmpeg']:>10.2f}x "
                        f"{m['pydub'] / m['corvane']:>9.1f}x {max(peaks):>8.1f}")
                if against:
                    line += f" {m['against']:>8.2f}s {m['corvane'] / m['against']:>11.2f}x"
                print(line, flush=True)
        print("\ntargets: wav corv/ffmpeg <= 0.5 and pydub/corv >= 5; "
              "mp3 corv/ffmpeg <= 1.2 and pydub/corv >= 4; "
              f"peak <= {mem_limit:.1f} MB")
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
