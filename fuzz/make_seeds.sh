#!/usr/bin/env bash
# Writes a small seed corpus for the fuzz targets into DIR/audio and DIR/table: short WAV files
# of every layout the in-process reader takes (and a few it hands on), FLAC at each width, and
# little training tables. Uses the ffmpeg program; every file is a few hundred bytes.
set -euo pipefail
mkdir -p "${1:?usage: make_seeds.sh DIR}"
out=$(cd "$1" && pwd)
mkdir -p "$out/audio" "$out/table"
cd "$out/audio"

tone() { ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=f=440:r=8000:d=0.02" "$@"; }
tone -c:a pcm_u8 u8.wav
tone -c:a pcm_s16le s16.wav
tone -c:a pcm_s24le s24.wav
tone -c:a pcm_s32le s32.wav
tone -c:a pcm_f32le f32.wav
tone -c:a pcm_f64le f64.wav
tone -ac 2 -c:a pcm_s16le stereo.wav
tone -ac 3 -c:a pcm_s16le extensible.wav
tone -c:a pcm_s16le -rf64 always rf64.wav
tone -c:a pcm_mulaw mulaw.wav
tone -c:a flac -sample_fmt s16 s16.flac
tone -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 s24.flac
tone -ac 2 -c:a flac -sample_fmt s16 stereo.flac

cd "$out/table"
printf 'a,b,target\n1,2,0\n3.5,-4e2,1\n' > plain.csv
printf 'a,b,target\r\n+1, 2 ,0\r\n\r\n0.25,1e-3,2\r\n' > crlf.csv
printf 'x,y\n1,2\n3,4\n5,6' > no_final_newline.csv
printf 'x,y,z\n1,2\n' > short_row.csv
