#!/usr/bin/python3
"""Builds the bootstrap corpus of the region classifier from recordings shipped in Debian packages.

    tools/make_corpus.py OUTPUT_DIR [--hand HAND_DIR] [--windows N] [--cache DIR] [--sources-md FILE]

OUTPUT_DIR receives fore/, back/ and backfore/ (22050 Hz mono 16-bit WAV clips, each a whole
number of analysis windows long), ratings.csv (file,arousal,valence: rule-based targets, see
AFFECT RULE below) and clips.tsv (what each clip is made of). HAND_DIR, when given, receives the
hand-labelled recordings that the corpus never uses (HAND_DIR/<label>/...), for evaluation.

Only Debian's python3 and the ffmpeg program are needed. The .deb files are fetched with
`apt-get download` into the cache (default ~/.cache/corvane/corpus-src) and unpacked there with
`dpkg -x`; nothing is downloaded twice. The same packages, seed and window count give the same
corpus, byte for byte.

Clip names start with their fold, k0_ to k4_: every source file belongs to one fold (from a digest
of its package and path) and a clip only takes material from sources of its own fold, so splitting
the corpus by fold never puts one recording on both sides.

Every analysis window of a clip must be what its label says, not only the clip as a whole (see
onset_counts): a back window holds no event onset; a backfore window holds events (onsets, or in
the mixes an event as loud as the bed for a good part of the window) and, in the mixes, an
event-to-bed level near the drawn range. Stretches, event tracks or clips that fail are drawn
again; a recording that keeps failing is set aside. clips.tsv's last column shows, per window,
the onset count (back, fore, natural mixes) or level/presence/onsets (mixes).
"""

import argparse
import array
import csv
import fnmatch
import hashlib
import math
import os
import random
import subprocess
import sys
import wave
import zipfile
from pathlib import Path

SEED = 20240611
SR = 22050
WINDOW = 32768            # analysis window, samples at SR
CLIP_WINDOWS = (3, 4, 5, 6)
FOLDS = 5
NOISE_FLOOR_DB = -80.0    # recordings are never digitally silent
RMS_RANGE_DB = (-36.0, -14.0)
PEAK_CEILING = 10 ** (-1.0 / 20)
SNR_RANGE_DB = (-3.0, 15.0)
NATURAL_SHARE = 0.2       # share of backfore clips cut from naturally mixed recordings

PACKAGES = ["0ad-data", "megaglest-data", "ufoai-sound", "flare-game", "supertuxkart-data",
            "festvox-ru", "asterisk-core-sounds-en-wav", "scratch", "qabcs-data",
            "hydrogen-drumkits"]

# Roots of the unpacked trees; two packages hold their sounds in an archive.
ROOTS = {
    "0ad-data": "0ad-audio",                   # audio/ of mods/public/public.zip
    "megaglest-data": "megaglest-data/usr/share/games/megaglest",
    "ufoai-sound": "ufoai-audio",              # 0snd.pk3
    "flare-game": "flare-game/usr/share/games/flare/mods",
    "supertuxkart-data": "supertuxkart-data/usr/share/games/supertuxkart/data",
    "festvox-ru": "festvox-ru/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav",
    "asterisk-core-sounds-en-wav": "asterisk-core-sounds-en-wav/usr/share/asterisk/sounds/en_US_f_Allison",
    "scratch": "scratch/usr/share/scratch/Media/Sounds",
    "qabcs-data": "qabcs-data/usr/share/qabcs/abcs/all/noises",
    "hydrogen-drumkits": "hydrogen-drumkits/usr/share/hydrogen/data/drumkits",
}

MG = "tilesets"
# Steady ambient beds: (package, glob, tag). Tags feed the affect rule.
BEDS = [
    ("0ad-data", "audio/ambient/water/river_*.ogg", "water"),
    ("0ad-data", "audio/ambient/water/waterfall_31.ogg", "water"),
    ("0ad-data", "audio/ambient/water/wave_21.ogg", "water"),
    ("0ad-data", "audio/ambient/weather/rain_1?.ogg", "rain"),
    ("0ad-data", "audio/ambient/weather/wind_11.ogg", "wind"),
    ("0ad-data", "audio/ambient/weather/windstorm_11.ogg", "wind"),
    ("0ad-data", "audio/ambient/weather/windleaves_1?.ogg", "wind"),
    ("0ad-data", "audio/ambient/building/amb_port_*.ogg", "crowd"),
    ("0ad-data", "audio/ambient/building/amb_trade_*.ogg", "crowd"),
    ("megaglest-data", MG + "/*/sounds/rain.*", "rain"),
    ("megaglest-data", MG + "/*/sounds/wind.ogg", "wind"),
    ("megaglest-data", MG + "/autumn/sounds/nightime.ogg", "insects"),
    ("megaglest-data", MG + "/dark_forest/sounds/night.ogg", "insects"),
    ("megaglest-data", MG + "/fernland/sounds/night.ogg", "insects"),
    ("megaglest-data", MG + "/desert2/sounds/night.ogg", "insects"),
    ("megaglest-data", MG + "/mediterran/sounds/night.ogg", "insects"),
    ("megaglest-data", MG + "/mediterran/sounds/desertday.ogg", "wind"),
    ("megaglest-data", MG + "/hell/sounds/hell.ogg", "mechanical"),
    ("ufoai-sound", "sound/ambience/arcticwind.ogg", "wind"),
    ("ufoai-sound", "sound/ambience/cricket_loop.ogg", "insects"),
    ("ufoai-sound", "sound/ambience/ufo_night_atm.ogg", "insects"),
    ("ufoai-sound", "sound/ambience/city_abnd_ufoai_atm.ogg", "crowd"),
    ("ufoai-sound", "sound/ambience/water01.ogg", "water"),
    ("ufoai-sound", "sound/ambience/fire.ogg", "fire"),
    ("ufoai-sound", "sound/ambience/fire[12].ogg", "fire"),
    ("ufoai-sound", "sound/ambience/firesoft.ogg", "fire"),
    ("ufoai-sound", "sound/ambience/smallfire.ogg", "fire"),
    ("ufoai-sound", "sound/ambience/alien-ventilation.ogg", "mechanical"),
    ("ufoai-sound", "sound/ambience/alien-generator.ogg", "mechanical"),
    ("ufoai-sound", "sound/ambience/minepump03.ogg", "mechanical"),
    ("ufoai-sound", "sound/ambience/hum2.ogg", "mechanical"),
    ("flare-game", "empyrean_campaign/soundfx/environment/rain.ogg", "rain"),
    ("flare-game", "fantasycore/soundfx/environment/river_loop.ogg", "water"),
    ("flare-game", "fantasycore/soundfx/environment/wind_loop.ogg", "wind"),
    ("flare-game", "fantasycore/soundfx/environment/cave_droplets_loop.ogg", "water"),
    ("flare-game", "fantasycore/soundfx/environment/open_fire_loop.ogg", "fire"),
    ("flare-game", "fantasycore/music/wind_ambient.ogg", "wind"),
    ("supertuxkart-data", "sfx/river_loop.ogg", "water"),
    ("supertuxkart-data", "sfx/waterfall_loop_2.ogg", "water"),
    ("supertuxkart-data", "sfx/rain.ogg", "rain"),
]

# Naturally mixed recordings: calls of birds, owls, frogs or farm animals over a steady bed.
NATURAL = [
    ("0ad-data", "audio/ambient/building/amb_farm_1?.ogg", "animal+crowd"),
    ("megaglest-data", MG + "/birch_forest/sounds/day.ogg", "birds+wind"),
    ("megaglest-data", MG + "/fernland/sounds/day.ogg", "birds+wind"),
    ("megaglest-data", MG + "/autumn/sounds/sunny_day.ogg", "birds+wind"),
    ("megaglest-data", MG + "/birch_forest/sounds/night.ogg", "animal+insects"),
    ("megaglest-data", MG + "/dark_forest/sounds/day.ogg", "birds+wind"),
    ("supertuxkart-data", "sfx/exotic-birds.ogg", "birds+wind"),
]

QABCS_ANIMALS = ("bear calf cat chimpanzee cow crow deer dog dolphin duck eagle-owl elephant "
                 "flamingo foal frog goose guinea_fowl hyena jaguar lion little_monkey moose "
                 "owl pheasant pig quail rooster sheep sparrow stork tiger turtle whale wolf "
                 "wood_grouse yak zebra").split()
QABCS_MUSIC = ("accordion bagpipes cello clarinet erhu flute grand_piano guitar harmonica harp "
               "hang lute oboe organ piano recorder saxophone trumpet ukulele violin xylophone "
               "yangqin zither").split()

# Discrete events with little ambience, by family: (package, glob, tag).
EVENTS = {
    "speech": [
        ("festvox-ru", "ru_*.wav", "speech"),
        ("asterisk-core-sounds-en-wav", "*.wav", "speech"),
        ("asterisk-core-sounds-en-wav", "dictate/*.wav", "speech"),
        ("asterisk-core-sounds-en-wav", "followme/*.wav", "speech"),
        ("0ad-data", "audio/voice/*/civ/*.ogg", "speech"),
    ],
    "animals": [
        ("scratch", ["Animal/[!C]*", "Animal/Cat.mp3", "Animal/Cricket.wav"], "animal"),
        ("qabcs-data", [n + ".ogg" for n in QABCS_ANIMALS], "animal"),
        ("0ad-data", "audio/actor/fauna/animal/*.ogg", "animal"),
        ("ufoai-sound", "sound/aliens/*/*.ogg", "animal"),
    ],
    "people": [
        ("scratch", ["Human/Cough-*", "Human/Laugh-*", "Human/Sneeze-*", "Human/BabyCry.mp3",
                     "Human/Slurp.mp3", "Human/FingerSnap.wav"], "people"),
        ("scratch", "Human/Scream-*", "scream"),
        ("ufoai-sound", "sound/civilians/*.ogg", "scream"),
        ("ufoai-sound", "sound/soldiers/*.ogg", "scream"),
        ("0ad-data", "audio/actor/human/death/*.ogg", "scream"),
    ],
    "steps_doors": [
        ("ufoai-sound", "sound/footsteps/*.ogg", "footsteps"),
        ("ufoai-sound", "sound/doors/*.ogg", "door"),
        ("0ad-data", "audio/actor/singlesteps/*.ogg", "footsteps"),
        ("0ad-data", "audio/actor/human/movement/Footsteps/*.ogg", "footsteps"),
        ("0ad-data", "audio/actor/gate/*.ogg", "door"),
        ("scratch", ["Effects/DoorClose.mp3", "Effects/DoorCreak.wav", "Human/Footsteps-*"], "door"),
    ],
    "impacts": [
        ("ufoai-sound", "sound/impact/*.ogg", "impact"),
        ("ufoai-sound", "sound/misc/break*.ogg", "impact"),
        ("0ad-data", "audio/attack/impact/*.ogg", "impact"),
        ("0ad-data", "audio/resource/lumbering/*.ogg", "impact"),
        ("0ad-data", "audio/resource/mining/*.ogg", "impact"),
    ],
    "music": [
        ("scratch", ["Instruments/*", "Vocals/Singer?.wav"], "music"),
        ("qabcs-data", [n + ".ogg" for n in QABCS_MUSIC], "music"),
    ],
    "drums": [
        ("hydrogen-drumkits", "*/*.flac", "drums"),
        ("hydrogen-drumkits", "*/*.wav", "drums"),
    ],
}
FAMILY_WEIGHTS = {"speech": 0.24, "animals": 0.18, "people": 0.13, "steps_doors": 0.13,
                  "impacts": 0.11, "music": 0.11, "drums": 0.10}
FAMILY_GAPS = {"speech": (0.15, 0.5), "drums": (0.0, 0.0)}
DEFAULT_GAP = (0.05, 0.35)

# Recordings never used for the corpus, labelled by hand for evaluation: (package, path, label).
HAND = [
    ("0ad-data", "audio/ambient/dayscape/day_temperate_12.ogg", "fore"),
    ("supertuxkart-data", "tracks/introcutscene2/nolok_speech.ogg", "fore"),
    ("scratch", "Vocals/Sing-me-a-song.mp3", "fore"),
    ("scratch", "Effects/Typing.mp3", "fore"),
    ("megaglest-data", MG + "/desert2/sounds/day.ogg", "back"),
    ("ufoai-sound", "sound/ambience/waterfontain.ogg", "back"),
    ("ufoai-sound", "sound/ambience/sand-city.ogg", "back"),
    ("flare-game", "fantasycore/soundfx/environment/cave_wind_loop.ogg", "back"),
    ("supertuxkart-data", "sfx/lenautile_restaurant.ogg", "back"),
    ("megaglest-data", MG + "/spring/sounds/day.ogg", "backfore"),
    ("supertuxkart-data", "sfx/exotic-birds_2.ogg", "backfore"),
]

# AFFECT RULE. Arousal rises with loudness, event rate and sharpness; valence is set by the kind
# of source (natural and harmonic sounds pleasant, mechanical, harsh or screaming ones not) and
# falls with sharpness and loudness. Per tag: (arousal offset, valence base).
TAG_AFFECT = {
    "water": (0.0, 0.55), "rain": (0.0, 0.35), "wind": (0.05, 0.05), "insects": (-0.15, 0.3),
    "fire": (0.0, 0.25), "crowd": (0.1, 0.0), "mechanical": (0.0, -0.45), "birds": (0.1, 0.6),
    "speech": (0.05, 0.1), "animal": (0.15, 0.2), "people": (0.1, 0.05), "scream": (0.45, -0.75),
    "footsteps": (0.0, 0.0), "door": (0.0, -0.1), "impact": (0.3, -0.45), "music": (0.0, 0.6),
    "drums": (0.3, 0.25),
}


def clamp(x, lo=-1.0, hi=1.0):
    return max(lo, min(hi, x))


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


# ---------------------------------------------------------------------------------------------
# Sources

def fetch(cache):
    debs = cache / "debs"
    trees = cache / "trees"
    debs.mkdir(parents=True, exist_ok=True)
    trees.mkdir(parents=True, exist_ok=True)
    for pkg in PACKAGES:
        found = sorted(debs.glob(pkg + "_*.deb"))
        if not found:
            run(["apt-get", "download", pkg], cwd=debs)
            found = sorted(debs.glob(pkg + "_*.deb"))
        tree = trees / pkg
        if not tree.exists():
            tmp = trees / (pkg + ".part")
            run(["dpkg", "-x", "--", str(found[-1]), str(tmp)])
            tmp.rename(tree)
    unzip_once(trees / "0ad-data/usr/share/games/0ad/mods/public/public.zip", trees / "0ad-audio",
               "audio/")
    unzip_once(trees / "ufoai-sound/usr/share/games/ufoai/base/0snd.pk3", trees / "ufoai-audio", "")
    return trees


def unzip_once(archive, dest, prefix):
    if dest.exists():
        return
    tmp = dest.with_name(dest.name + ".part")
    with zipfile.ZipFile(archive) as z:
        z.extractall(tmp, [n for n in z.namelist() if n.startswith(prefix)])
    tmp.rename(dest)


def package_version(cache, pkg):
    name = sorted((cache / "debs").glob(pkg + "_*.deb"))[-1].name
    return name.split("_")[1]


def licences(trees, pkg):
    path = trees / pkg / "usr/share/doc" / pkg / "copyright"
    seen = []
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith("License:"):
            name = line.split(":", 1)[1].strip()
            if name and name not in seen:
                seen.append(name)
    return seen


class Source:
    def __init__(self, pkg, rel, path, tag):
        self.pkg, self.rel, self.path, self.tag = pkg, rel, path, tag
        digest = hashlib.md5((pkg + "/" + rel).encode()).hexdigest()
        self.fold = int(digest[:8], 16) % FOLDS
        self.uses = 0

    @property
    def name(self):
        return self.pkg + ":" + self.rel


def expand(trees, pkg, patterns):
    root = trees / ROOTS[pkg]
    if isinstance(patterns, str):
        patterns = [patterns]
    out = []
    for pattern in patterns:
        for p in sorted(root.glob(pattern)):
            if p.is_file() and p.suffix.lower() in (".wav", ".ogg", ".flac", ".mp3"):
                out.append((p.relative_to(root).as_posix(), p))
    return out


def resolve(trees, entries, excluded, seen_bytes):
    """Sources of a list of (package, pattern(s), tag), without repeats of the same bytes."""
    out = []
    for pkg, patterns, tag in entries:
        for rel, path in expand(trees, pkg, patterns):
            if (pkg, rel) in excluded:
                continue
            digest = hashlib.sha1(path.read_bytes()).hexdigest()
            if digest in seen_bytes:
                continue
            seen_bytes.add(digest)
            out.append(Source(pkg, rel, path, tag))
    return out


# ---------------------------------------------------------------------------------------------
# Signals: array('f') at SR, one channel

_decoded = {}


def decode(path):
    key = str(path)
    if key not in _decoded:
        raw = run(["ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + os.path.abspath(path),
                   "-ac", "1", "-ar", str(SR), "-f", "f32le", "-"],
                  stdout=subprocess.PIPE).stdout
        a = array.array("f")
        a.frombytes(raw[: len(raw) // 4 * 4])
        if sys.byteorder != "little":
            a.byteswap()
        _decoded[key] = a
    return _decoded[key]


def rms(a, lo=0, hi=None):
    hi = len(a) if hi is None else hi
    if hi <= lo:
        return 0.0
    return math.sqrt(sum(x * x for x in a[lo:hi]) / (hi - lo))


def db(x):
    return 20 * math.log10(max(x, 1e-10))


def trim(a, floor_db=-40.0):
    """The event without its lead-in and tail below floor_db relative to its peak."""
    frame = 220
    peak = max((abs(x) for x in a), default=0.0)
    if peak == 0:
        return array.array("f")
    limit = peak * 10 ** (floor_db / 20)
    frames = [i for i in range(0, len(a), frame) if max(abs(x) for x in a[i:i + frame]) > limit]
    if not frames:
        return array.array("f")
    return a[frames[0]: min(len(a), frames[-1] + frame)]


def mix_profile(ev, bed, g):
    """Per analysis window of g * ev mixed over bed: the event-to-bed level (dB) and the share of
    frames in which the event is at least as loud as the bed."""
    out = []
    for w in range(len(ev) // WINDOW):
        lo, hi = w * WINDOW, (w + 1) * WINDOW
        frames = range(lo, hi, FRAME)
        louder = sum(1 for i in frames if g * rms(ev, i, i + FRAME) >= rms(bed, i, i + FRAME))
        out.append((db(g * rms(ev, lo, hi)) - db(rms(bed, lo, hi)), louder / len(frames)))
    return out


BAND_EDGES = [100.0 * (11025.0 / 100.0) ** (k / 8) for k in range(9)]   # 8 log-spaced bands
FRAME = 1024
RISE_DB = 12.0            # a band this far above its minimum over the last RISE_SPAN frames
RISE_SPAN = 6             # ... (0.28 s) is the onset of an event
# What a window's label promises, checked on every window of every clip (a clip-level figure can
# hide a window that holds only bed, or an event in a "steady" bed):
STEADY_MAX_ONSETS = 1     # back: at most one onset frame in 32, no event in the window
EVENT_MIN_ONSETS = 3      # backfore: events start in at least three of a window's frames ...
EVENT_PRESENCE = 0.25     # ... or, in mixes, the event is at least as loud as the bed in this
                          # share of the window's frames
SNR_SLACK_DB = 3.0        # mixes: each window's event-to-bed level within this of SNR_RANGE_DB,
                          # so that neither the event nor the bed vanishes
TRIES = 12                # stretches of one recording (or event tracks) tried before moving on
SET_ASIDE_AFTER = 3       # a recording that fails this many clips is not drawn again


def band_levels(a):
    """Frame levels (dB) of a in each of the 8 bands: one list per band."""
    chains = ";".join(f"[s{k}]highpass=f={lo:.1f},highpass=f={lo:.1f}"
                      + (f",lowpass=f={hi:.1f},lowpass=f={hi:.1f}" if k < 7 else "")
                      + f",aformat=sample_fmts=flt:channel_layouts=mono[b{k}]"
                      for k, (lo, hi) in enumerate(zip(BAND_EDGES, BAND_EDGES[1:])))
    graph = ("[0:a]asplit=8" + "".join(f"[s{k}]" for k in range(8)) + ";" + chains + ";" +
             "".join(f"[b{k}]" for k in range(8)) + "amerge=inputs=8[out]")
    raw = a.tobytes() if sys.byteorder == "little" else _swapped(a)
    out = run(["ffmpeg", "-nostdin", "-v", "error", "-f", "f32le", "-ar", str(SR), "-ac", "1",
               "-i", "pipe:0", "-filter_complex", graph, "-map", "[out]", "-f", "f32le", "pipe:1"],
              input=raw, stdout=subprocess.PIPE).stdout
    m = array.array("f")
    m.frombytes(out[: len(out) // 32 * 32])
    if sys.byteorder != "little":
        m.byteswap()
    levels = []
    for k in range(8):
        ch = m[k::8]
        levels.append([10 * math.log10(max(sum(x * x for x in ch[i:i + FRAME]) / FRAME, 1e-12))
                       for i in range(0, len(ch) - FRAME + 1, FRAME)])
    return levels


def _swapped(a):
    b = array.array("f", a)
    b.byteswap()
    return b.tobytes()


def onset_counts(a, n_windows):
    """Per analysis window: how many of its frames start an event, i.e. where some band that holds
    a real part of the clip's energy (2 % or more) jumps RISE_DB above its minimum over the
    previous RISE_SPAN frames. Levels are floored 70 dB under the loudest band frame, about where
    the finished clip's noise floor will be, so rises out of digital silence count as they will
    sound. Zero for steady beds; calls, voices, chirps, knocks and steps count."""
    levels = band_levels(a)
    top = max((max(b) for b in levels if b), default=0.0)
    levels = [[max(x, top - 70.0) for x in b] for b in levels]
    energy = [sum(10 ** (x / 10) for x in band) for band in levels]
    total = sum(energy) or 1.0
    bands = [band for band, e in zip(levels, energy) if e / total >= 0.02]
    per = WINDOW // FRAME
    out = []
    for w in range(n_windows):
        onsets = 0
        for i in range(max(RISE_SPAN, w * per), min((w + 1) * per, len(levels[0]))):
            if any(b[i] - min(b[i - RISE_SPAN:i]) > RISE_DB for b in bands):
                onsets += 1
        out.append(onsets)
    return out


def steady(counts):
    return all(c <= STEADY_MAX_ONSETS for c in counts)


def eventful(counts):
    return all(c >= EVENT_MIN_ONSETS for c in counts)


def fade(a, seconds=0.02):
    n = min(len(a) // 2, int(seconds * SR))
    for i in range(n):
        g = i / n
        a[i] *= g
        a[-1 - i] *= g
    return a


def loop_to(a, n, start):
    """n samples of a from start, wrapping around (beds shorter than a clip are loops)."""
    out = array.array("f")
    i = start % len(a)
    while len(out) < n:
        take = min(n - len(out), len(a) - i)
        out.extend(a[i:i + take])
        i = 0
    return out


# ---------------------------------------------------------------------------------------------
# Clips

def least_used(rng, sources):
    low = min(s.uses for s in sources)
    pick = rng.choice([s for s in sources if s.uses == low])
    pick.uses += 1
    return pick


def bed_track(rng, beds, n, accept, failures):
    """A stretch of n samples of one recording (least used first) whose analysis windows all pass
    accept(onset counts). A recording that yields no such stretch in TRIES draws counts a failure
    in failures; one that fails SET_ASIDE_AFTER times is not drawn again. None when no recording
    is left."""
    while True:
        pool = [b for b in beds if failures.get(b.name, 0) < SET_ASIDE_AFTER]
        if not pool:
            return None
        bed = least_used(rng, pool)
        a = decode(bed.path)
        for _ in range(TRIES):
            start = rng.randrange(max(1, len(a) - n)) if len(a) > n else rng.randrange(len(a))
            sig = loop_to(a, n, start)
            counts = onset_counts(sig, n // WINDOW)
            if accept(counts):
                return sig, [f"{bed.name}@{start / SR:.2f}"], bed.tag, counts
        failures[bed.name] = failures.get(bed.name, 0) + 1


def drum_track(rng, kit_sources, n):
    """A pattern on one drum kit: hits on an eighth-note grid at a tempo drawn per clip."""
    kits = {}
    for s in kit_sources:
        kits.setdefault(s.rel.split("/")[0], []).append(s)
    kit = rng.choice(sorted(kits))
    pieces = sorted(kits[kit], key=lambda s: s.rel)
    hits = [least_used(rng, pieces) for _ in range(min(4, len(pieces)))]
    step = int(SR * 60 / rng.uniform(80, 150) / 2)
    out = array.array("f", bytes(4 * n))
    used = set()
    for k, pos in enumerate(range(0, n, step)):
        s = hits[0] if k % 4 == 0 else rng.choice(hits)
        if k % 4 != 0 and rng.random() < 0.25:
            continue
        used.add(s.name)
        a = decode(s.path)
        for i in range(min(len(a), n - pos, int(1.5 * SR))):
            out[pos + i] += a[i]
    return out, sorted(used)


def event_track(rng, family, sources, n):
    """Events of one family one after another with short gaps, n samples long."""
    if family == "drums":
        out, used = drum_track(rng, sources, n)
        return out, used, "drums"
    lo, hi = FAMILY_GAPS.get(family, DEFAULT_GAP)
    out = array.array("f")
    used, tags = [], {}
    tries = 0
    while len(out) < n and tries < 200:
        tries += 1
        s = least_used(rng, sources)
        ev = trim(decode(s.path))
        if len(ev) < int(0.05 * SR):
            continue
        ev = fade(ev[: n - len(out)])
        out.extend(ev)
        used.append(s.name)
        tags[s.tag] = tags.get(s.tag, 0) + len(ev)
        gap = int(rng.uniform(lo, hi) * SR)
        out.extend(array.array("f", bytes(4 * min(gap, max(0, n - len(out))))))
    out.extend(array.array("f", bytes(4 * max(0, n - len(out)))))
    return out[:n], used, max(tags, key=tags.get) if tags else "people"


def finish(rng, a):
    """Scales to a level drawn from RMS_RANGE_DB (peak kept below -1 dBFS), adds the floor."""
    target = 10 ** (rng.uniform(*RMS_RANGE_DB) / 20)
    r = rms(a)
    gain = target / r if r > 0 else 1.0
    peak = max(abs(x) for x in a) * gain
    if peak > PEAK_CEILING:
        gain *= PEAK_CEILING / peak
    sigma = 10 ** (NOISE_FLOOR_DB / 20)
    return array.array("f", (x * gain + rng.gauss(0.0, sigma) for x in a)), db(gain)


def write_wav(path, a):
    pcm = array.array("h", (max(-32768, min(32767, int(round(x * 32767)))) for x in a))
    if sys.byteorder != "little":
        pcm.byteswap()
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())


# ---------------------------------------------------------------------------------------------
# Affect targets

def measures(a):
    """Level (dBFS), onsets per second and zero-crossing frequency (Hz) of a clip."""
    frame = 512
    levels = [db(rms(a, i, i + frame)) for i in range(0, len(a) - frame + 1, frame)]
    loud = db(rms(a))
    onsets = 0
    for i in range(3, len(levels)):
        if levels[i] > loud - 20 and levels[i] - min(levels[i - 3:i]) > 9.0:
            if i < 4 or levels[i - 1] - min(levels[i - 4:i - 1]) <= 9.0:
                onsets += 1
    crossings = sum(1 for i in range(1, len(a)) if (a[i - 1] < 0) != (a[i] < 0))
    seconds = len(a) / SR
    return loud, onsets / seconds, crossings / 2 / seconds


def affect(a, tag_weights):
    """Rule-based arousal and valence in [-1, 1] of a finished clip."""
    loud, rate, zcr = measures(a)
    level = clamp((loud + 25.0) / 12.0)
    events = clamp((rate - 1.0) / 2.0)
    sharp = clamp((zcr - 2000.0) / 2000.0)
    total = sum(tag_weights.values())
    a_off = sum(TAG_AFFECT[t][0] * w for t, w in tag_weights.items()) / total
    v_base = sum(TAG_AFFECT[t][1] * w for t, w in tag_weights.items()) / total
    arousal = clamp(0.4 * level + 0.3 * events + 0.2 * sharp + a_off)
    valence = clamp(v_base - 0.25 * max(0.0, sharp) - 0.15 * max(0.0, level))
    return arousal, valence, (loud, rate, zcr)


def tag_weights(tags, shares):
    out = {}
    for tag, share in zip(tags, shares):
        for t in tag.split("+"):
            out[t] = out.get(t, 0.0) + share / len(tag.split("+"))
    return out


# ---------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("output")
    ap.add_argument("--hand", help="folder for the hand-labelled evaluation recordings")
    ap.add_argument("--windows", type=int, default=850, help="analysis windows per label")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/corvane/corpus-src"))
    ap.add_argument("--sources-md", help="write the source list here (datasets/SOURCES.md)")
    args = ap.parse_args()

    cache = Path(args.cache)
    trees = fetch(cache)
    rng = random.Random(SEED)

    hand = {(p, r) for p, r, _ in HAND}
    seen = set()
    beds = resolve(trees, BEDS, hand, seen)
    natural = resolve(trees, NATURAL, hand, seen)
    events = {f: resolve(trees, e, hand, seen) for f, e in EVENTS.items()}

    out = Path(args.output)
    for label in ("fore", "back", "backfore"):
        (out / label).mkdir(parents=True, exist_ok=True)
        for old in (out / label).glob("*.wav"):
            old.unlink()

    rows = []   # name, label, fold, windows, gain, snr, tag, arousal, valence, measures, sources

    def emit(label, index, fold, n_windows, signal, snr, weights, used, detail=""):
        name = f"k{fold}_{label}_{index:04d}.wav"
        finished, gain = finish(rng, signal)
        arousal, valence, m = affect(finished, weights)
        write_wav(out / label / name, finished)
        tag = "+".join(sorted(weights, key=weights.get, reverse=True))
        rows.append([label + "/" + name, label, fold, n_windows, gain, snr, tag, arousal, valence,
                     m, used, detail])

    unsteady, uneventful = {}, {}     # failed clips per recording, kept by bed_track
    families = sorted(FAMILY_WEIGHTS)
    weights = [FAMILY_WEIGHTS[f] for f in families]

    def pick_family(fold):
        while True:
            f = rng.choices(families, weights)[0]
            pool = [s for s in events[f] if s.fold == fold]
            if pool:
                return f, pool

    for label in ("back", "fore", "backfore"):
        total, index = 0, 0
        while total < args.windows:
            fold = index % FOLDS
            nw = rng.choice(CLIP_WINDOWS)
            n = nw * WINDOW
            if label == "back":
                pool = [b for b in beds if b.fold == fold]
                picked = bed_track(rng, pool, n, steady, unsteady)
                if picked is None:
                    raise RuntimeError(f"no steady bed left in fold {fold}")
                sig, used, tag, counts = picked
                emit(label, index, fold, nw, sig, None, tag_weights([tag], [1.0]), used,
                     ",".join(map(str, counts)))
            elif label == "fore":
                family, pool = pick_family(fold)
                sig, used, tag = event_track(rng, family, pool, n)
                emit(label, index, fold, nw, sig, None, tag_weights([tag], [1.0]), used,
                     ",".join(map(str, onset_counts(sig, nw))))
            else:
                nat = [s for s in natural if s.fold == fold]
                picked = None
                if rng.random() < NATURAL_SHARE:
                    picked = bed_track(rng, nat, n, eventful, uneventful)
                if picked:
                    sig, used, tag, counts = picked
                    emit(label, index, fold, nw, sig, None, tag_weights([tag], [1.0]), used,
                         ",".join(map(str, counts)))
                else:
                    picked = bed_track(rng, [b for b in beds if b.fold == fold], n, steady,
                                       unsteady)
                    if picked is None:
                        raise RuntimeError(f"no steady bed left in fold {fold}")
                    bed, used_b, tag_b, _ = picked
                    for _ in range(TRIES):
                        family, pool = pick_family(fold)
                        ev, used_e, tag_e = event_track(rng, family, pool, n)
                        snr = rng.uniform(*SNR_RANGE_DB)
                        re, rb = rms(ev), rms(bed)
                        g = (rb / re) * 10 ** (snr / 20) if re > 0 else 0.0
                        mix = array.array("f", (g * x + y for x, y in zip(ev, bed)))
                        profile = mix_profile(ev, bed, g)
                        lo, hi = SNR_RANGE_DB
                        if all(lo - SNR_SLACK_DB <= d <= hi + SNR_SLACK_DB for d, _ in profile):
                            counts = onset_counts(mix, nw)
                            # held notes and voices fill a window, steps and knocks start in it
                            if all(p >= EVENT_PRESENCE or c >= EVENT_MIN_ONSETS
                                   for (_, p), c in zip(profile, counts)):
                                break
                    else:
                        continue    # this bed takes no event track: draw the clip again
                    share = 1.0 / (1.0 + 10 ** (-snr / 10))
                    emit(label, index, fold, nw, mix, snr,
                         tag_weights([tag_e, tag_b], [share, 1 - share]), used_e + used_b,
                         ",".join(f"{d:.1f}/{p:.2f}/{c}" for (d, p), c in zip(profile, counts)))
            total += nw
            index += 1
            if index % 25 == 0:
                print(f"{label}: {index} clips, {total} windows", flush=True)

    with open(out / "ratings.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["file", "arousal", "valence"])
        for r in rows:
            w.writerow([r[0], f"{r[7]:.4f}", f"{r[8]:.4f}"])
    with open(out / "clips.tsv", "w") as f:
        f.write("file\tlabel\tfold\twindows\tgain_db\tsnr_db\ttags\tarousal\tvalence\t"
                "level_db\tonsets_per_s\tzcr_hz\tsources\twindow_onsets\n")
        for r in rows:
            snr = "" if r[5] is None else f"{r[5]:.1f}"
            f.write(f"{r[0]}\t{r[1]}\t{r[2]}\t{r[3]}\t{r[4]:.1f}\t{snr}\t{r[6]}\t{r[7]:.4f}\t"
                    f"{r[8]:.4f}\t{r[9][0]:.1f}\t{r[9][1]:.2f}\t{r[9][2]:.0f}\t{';'.join(r[10])}\t"
                    f"{r[11]}\n")

    if args.hand:
        hand_dir = Path(args.hand)
        for pkg, rel, label in HAND:
            src = trees / ROOTS[pkg] / rel
            dest = hand_dir / label / (pkg + "__" + rel.replace("/", "_"))
            dest.parent.mkdir(parents=True, exist_ok=True)
            dest.write_bytes(src.read_bytes())

    unsteady = sorted(k for k, v in unsteady.items() if v >= SET_ASIDE_AFTER)
    uneventful = sorted(k for k, v in uneventful.items() if v >= SET_ASIDE_AFTER)
    if args.sources_md:
        write_sources(Path(args.sources_md), cache, trees, rows, beds, natural, events,
                      unsteady, uneventful)
    for name in unsteady:
        print(f"set aside as a bed (events in its windows): {name}")
    for name in uneventful:
        print(f"set aside as a natural mix (windows without events): {name}")
    for label in ("fore", "back", "backfore"):
        n = sum(1 for r in rows if r[1] == label)
        wnd = sum(r[3] for r in rows if r[1] == label)
        print(f"{label}: {n} clips, {wnd} windows")


def write_sources(path, cache, trees, rows, beds, natural, events, unsteady, uneventful):
    text = path.read_text() if path.exists() else ""
    marker = "<!-- generated by tools/make_corpus.py -->"
    head = text.split(marker)[0].rstrip() + "\n\n" if marker in text else text
    lines = [marker, "", "## Packages", "",
             "| Package | Version | Licences named in its copyright file | Files used |",
             "|---|---|---|---|"]
    all_sources = beds + natural + [s for v in events.values() for s in v]
    used = set()
    for r in rows:
        for u in r[10]:
            used.add(u.split("@")[0])
    for pkg in PACKAGES:
        n = sum(1 for s in all_sources if s.pkg == pkg and s.name in used)
        lines.append(f"| {pkg} | {package_version(cache, pkg)} | {', '.join(licences(trees, pkg))} "
                     f"| {n} |")
    lines += ["", "Per-file licences and authors: /usr/share/doc/<package>/copyright of each "
              "package.", "", "## Hand-labelled recordings (never in the corpus)", "",
              "| Package | File | Label |", "|---|---|---|"]
    for pkg, rel, label in HAND:
        lines.append(f"| {pkg} | {rel} | {label} |")
    lines += ["", "## Recordings set aside by the window checks", "",
              f"Recordings that failed {SET_ASIDE_AFTER} clips ({TRIES} draws each) because some "
              "window did not pass the check, and were not drawn again (clips that passed before "
              "stay):", ""]
    lines += [f"- {n} (bed: events in a window)" for n in unsteady]
    lines += [f"- {n} (natural mix: a window without events)" for n in uneventful]
    if not unsteady and not uneventful:
        lines.append("- none")
    lines += ["", "## Clips", "",
              "Sources as package:path@offset (seconds; beds) or package:path (events, in order).",
              "", "| Clip | Windows | Gain dB | SNR dB | Tags | Arousal | Valence | Sources |",
              "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        snr = "" if r[5] is None else f"{r[5]:.1f}"
        lines.append(f"| {r[0]} | {r[3]} | {r[4]:.1f} | {snr} | {r[6]} | {r[7]:.2f} | {r[8]:.2f} "
                     f"| {'; '.join(r[10])} |")
    path.write_text(head + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
