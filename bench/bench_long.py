#!/usr/bin/python3
"""Peak memory of the whole process tree (corvane-cli or bench_export and their ffmpeg children)
for one long file, 10 min, 1 h and 4 h, 48 kHz stereo 16-bit as WAV, FLAC and MP3, in fixed mode
and in region export. Prints medians and the ratio of each length to 10 min. See bench/README.md.

The audio (a minute of tone, noise and digital silence, repeated; the MP3 files repeat the
minute's MP3 frames, the FLAC files are encoded fast) is generated once into
--workdir (default /tmp/corvane-long) and reused; --clean removes it afterwards.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

from proc_tree import tree_rss

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000
LENGTHS = {"10min": 600, "1h": 3600, "4h": 14400}
TYPES = ("wav", "flac", "mp3")


def repeat_wav(src, times, dst):
    """The samples of the 16-bit WAV `src` `times` over, written as they are (ffmpeg is slow at it)."""
    with open(src, "rb") as f:
        image = f.read()
    at = 12
    while image[at:at + 4] != b"data":
        at += 8 + struct.unpack("<I", image[at + 4:at + 8])[0]
    fmt = image[12:at]
    data = image[at + 8:at + 8 + struct.unpack("<I", image[at + 4:at + 8])[0]]
    size = len(data) * times
    with open(dst, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(fmt) + 8 + size) + b"WAVE" + fmt)
        f.write(b"data" + struct.pack("<I", size))
        for _ in range(times):
            f.write(data)


def generate(folder, lengths, types):
    os.makedirs(folder, exist_ok=True)
    minute = os.path.join(folder, "minute.wav")
    if not os.path.exists(minute):
        sources = [f"sine=frequency=440:sample_rate={RATE}:duration=30",
                   f"anullsrc=channel_layout=stereo:sample_rate={RATE}:duration=25",
                   f"anoisesrc=duration=5:color=pink:sample_rate={RATE}:amplitude=0.2:seed=3"]
        cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
        for src in sources:
            cmd += ["-f", "lavfi", "-i", src]
        chains = "".join(f"[{i}]aformat=sample_fmts=s16:channel_layouts=stereo[a{i}];" for i in range(3))
        cmd += ["-filter_complex", chains + "[a0][a1][a2]concat=n=3:v=0:a=1[out]", "-map", "[out]",
                "-c:a", "pcm_s16le", minute]
        subprocess.run(cmd, check=True)
    files = {}
    for name, seconds in lengths.items():
        wav = os.path.join(folder, f"long_{name}.wav")
        if not os.path.exists(wav):
            print(f"  generating {wav}", flush=True)
            repeat_wav(minute, seconds // 60, wav + ".part.wav")
            os.rename(wav + ".part.wav", wav)
        for kind in types:
            path = os.path.join(folder, f"long_{name}.{kind}")
            if kind == "flac" and not os.path.exists(path):
                print(f"  generating {path}", flush=True)
                subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-c:a", "flac",
                                "-compression_level", "0", path + ".part.flac"], check=True)
                os.rename(path + ".part.flac", path)
            if kind == "mp3" and not os.path.exists(path):
                # MP3 frames stand alone: the minute's frames, without tags, over and over.
                print(f"  generating {path}", flush=True)
                mp3_minute = os.path.join(folder, "minute.mp3")
                if not os.path.exists(mp3_minute):
                    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", minute, "-c:a",
                                    "libmp3lame", "-b:a", "192k", "-write_xing", "0", "-id3v2_version", "0",
                                    "-write_id3v1", "0", mp3_minute], check=True)
                with open(mp3_minute, "rb") as f:
                    frames = f.read()
                with open(path + ".part.mp3", "wb") as f:
                    for _ in range(seconds // 60):
                        f.write(frames)
                os.rename(path + ".part.mp3", path)
            files[(name, kind)] = path
    return files


def measured(cmd):
    """Wall time and the peak resident memory (MB) of the process tree, sampled every 20 ms."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, tree_rss(proc.pid))
        time.sleep(0.02)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{err}")
    return elapsed, peak / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "bin", "corvane-cli"))
    parser.add_argument("--export", default=os.path.join(HERE, "..", "build", "bin", "bench_export"),
                        help="the bench_export program (make bench)")
    parser.add_argument("--against", metavar="CLI", help="another corvane-cli, measured in fixed mode too")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--workdir", default="/tmp/corvane-long")
    parser.add_argument("--lengths", default=",".join(LENGTHS), help="of " + ",".join(LENGTHS))
    parser.add_argument("--types", default=",".join(TYPES))
    parser.add_argument("--modes", default="fixed,export")
    parser.add_argument("--clean", action="store_true", help="remove --workdir afterwards")
    args = parser.parse_args()
    lengths = {k: LENGTHS[k] for k in args.lengths.split(",")}
    types = args.types.split(",")
    modes = args.modes.split(",")

    print(f"generating (once) into {args.workdir} ...", flush=True)
    files = generate(args.workdir, lengths, types)
    out = os.path.join(args.workdir, "out")
    programs = []
    if "fixed" in modes:
        programs.append(("fixed", os.path.abspath(args.cli)))
        if args.against:
            programs.append(("fixed/against", os.path.abspath(args.against)))
    if "export" in modes:
        programs.append(("export", os.path.abspath(args.export)))
    print(f"medians of {args.repeats}; peak RSS of the whole process tree, MB\n")
    print(f"{'mode':14} {'type':5} {'length':6} {'time':>8} {'peak MB':>9} {'vs 10min':>9}")
    try:
        for mode, program in programs:
            for kind in types:
                base = None
                for name, seconds in lengths.items():
                    path = files[(name, kind)]
                    if mode == "export":
                        cmd = [program, path, out, str(seconds), "60", "5"]
                    else:
                        cmd = [program, "fixed", "--duration", "5", "--hop", "60", "--output", out, path]
                    times, peaks = [], []
                    for _ in range(args.repeats):
                        shutil.rmtree(out, ignore_errors=True)
                        t, p = measured(cmd)
                        times.append(t)
                        peaks.append(p)
                    shutil.rmtree(out, ignore_errors=True)
                    peak = statistics.median(peaks)
                    if base is None:
                        base = peak
                    print(f"{mode:14} {kind:5} {name:6} {statistics.median(times):>7.1f}s {peak:>9.1f} "
                          f"{peak / base:>8.2f}x", flush=True)
        print("\ntarget: 4h <= 1.3x 10min in every mode and type")
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if args.clean:
            shutil.rmtree(args.workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
