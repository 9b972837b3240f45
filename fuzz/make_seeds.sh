#!/usr/bin/env bash
# Writes a small seed corpus for the fuzz targets into DIR/audio and DIR/table: short WAV files
# of every layout the in-process reader takes (and a few it hands on), FLAC at each width, little
# training tables and manifests (some followed by a run.json and a report sidecar, each after a
# NUL byte, as the manifest target reads them). Uses the ffmpeg program; every file is a few hundred bytes.
set -euo pipefail
mkdir -p "${1:?usage: make_seeds.sh DIR}"
out=$(cd "$1" && pwd)
mkdir -p "$out/audio" "$out/table" "$out/manifest"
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

cd "$out/manifest"
header='source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of'
printf '%s\r\n' "$header" \
  '/in/a.wav,train,0,0.000,5.000,-12.25,written,/out/run/corpus/a_0000.wav,' \
  '/in/a.wav,train,1,5.000,10.000,-inf,skipped_silent,,' \
  '"/in/b, c.flac",val,0,0.000,5.000,-3.50,skipped_duplicate,,/out/run/corpus/a_0000.wav' \
  '/in/%FFd%25.wav,test,0,0.000,1.000,-80.00,skipped_too_short,,' > fixed.csv
printf '%s\r\n' "$header,region_type,arousal,valence" \
  '/in/r.wav,,0,1.250,4.500,-20.00,written,corpus/fore/r_0000.wav,,fore,0.412,-0.105' \
  '/in/r.wav,,1,4.500,9.000,-24.00,skipped_not_selected,../corpus/x.wav,,backfore,,' > regions.csv
printf '%s\n' "$header" '/in/a.wav,train,0,0,5,-1,written,corpus/a.wav,' > lf_only.csv
{ cat fixed.csv; printf '\0'
  printf '{"format":1,"mode":"fixed","settings":{"length_sec":5},"stopped":false,"files":[\n'
  printf '{"source":"/in/a.wav","outcome":"ok"},\n{"source":"/in/gone.wav","outcome":"failed","error":"x"}]}\n'
} > with_run_json.csv
{ cat regions.csv; printf '\0{"format":1,"mode":"regions","files":[{"source":"/in/a.wav","outcome":"ok"}]}\0'
  printf '{"source":"/in/a.wav","duration_ms":30,"frame_ms":10,"peak":"FBT/","rms":"KCj/",'
  printf '"regions":[["fore",0.5,1.25,0.1,-0.2],["back",1.25,3,0,0]]}'
} > with_sidecar.csv
