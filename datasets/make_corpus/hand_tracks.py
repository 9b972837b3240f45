#!/usr/bin/env python3
"""Writes window-level labels for the hand-labelled evaluation recordings, as Audacity label
tracks beside them, so that `corvane-cli build-tables --labels HAND_DIR` scores windows rather
than whole recordings:

    .venv/bin/python datasets/make_corpus/hand_tracks.py HAND_DIR

HAND_DIR is what `make_corpus.py --hand HAND_DIR` wrote (HAND_DIR/<label>/<recording>). Each
recording gets HAND_DIR/<label>/<stem>.txt: its windows, as the analysis cuts them (the last one
padded with silence), labelled with the recording's label except where a window's content is
another, by a rule fixed before any scoring and taken from the corpus generator's own window
checks (make_corpus.window_checks):

  - a window whose level is below SILENT_DB (RMS, dBFS), padding included: "none" (no sound of
    the three kinds);
  - in a back recording, a window where an event stands out of the bed (rise above
    BED_MAX_RISE_DB) and starts in at least EVENT_MIN_ONSETS frames: "backfore";
  - in a backfore recording, a window without events (fewer onsets than EVENT_MIN_ONSETS and no
    call CALL_MIN_RISE_DB above the median): "back".

A recording whose windows the event rules would relabel for the most part keeps its own label
in every sounding window: that is the team's judgement of the whole, which the rule does not
overturn (it is meant for content that changes inside a recording). Fore recordings keep their
label but for silent windows. The rule is a machine's reading, not a
listener's: the tracks are for people to check and correct in Audacity (and the scores to be
taken again). Prints one line per recording whose windows change label."""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_corpus as mc  # noqa: E402

SILENT_DB = -60.0
AUDIO = {".wav", ".ogg", ".mp3", ".flac"}


def window_time(k):
    return k * mc.WINDOW / mc.SR


def labels_of(path, label):
    a = mc.decode(path)
    n = max(1, math.ceil(len(a) / mc.WINDOW))
    padded = np.concatenate([a, np.zeros(n * mc.WINDOW - len(a))])
    checks = mc.window_checks(padded, n)
    silent, other = [], []
    for w, (onsets, rise) in enumerate(checks):
        seg = padded[w * mc.WINDOW:(w + 1) * mc.WINDOW]
        silent.append(mc.db(mc.rms(seg)) < SILENT_DB)
        if label == "back" and rise > mc.BED_MAX_RISE_DB and onsets >= mc.EVENT_MIN_ONSETS:
            other.append("backfore")
        elif label == "backfore" and onsets < mc.EVENT_MIN_ONSETS and rise < mc.CALL_MIN_RISE_DB:
            other.append("back")
        else:
            other.append(None)
    sounding = [w for w in range(n) if not silent[w]]
    if 2 * sum(1 for w in sounding if other[w]) > len(sounding):
        other = [None] * n
    return ["none" if silent[w] else other[w] or label for w in range(n)]


def main(hand_dir):
    for label in ("fore", "back", "backfore"):
        for path in sorted((Path(hand_dir) / label).iterdir()):
            if path.suffix.lower() not in AUDIO:
                continue
            windows = labels_of(path, label)
            spans = []
            for w, l in enumerate(windows):
                if spans and spans[-1][2] == l:
                    spans[-1][1] = w + 1
                else:
                    spans.append([w, w + 1, l])
            with open(path.with_suffix(".txt"), "w", encoding="utf-8") as f:
                for a, b, l in spans:
                    f.write(f"{window_time(a):.6f}\t{window_time(b):.6f}\t{l}\n")
            changed = [l for l in windows if l != label]
            if changed:
                kinds = ", ".join(f"{changed.count(k)} {k}" for k in ("fore", "back", "backfore", "none")
                                  if changed.count(k))
                print(f"{label}/{path.name}: {len(windows)} windows, {kinds}")


if __name__ == "__main__":
    main(sys.argv[1])
