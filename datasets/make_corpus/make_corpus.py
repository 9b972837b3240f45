#!/usr/bin/env python3
"""Builds the bootstrap corpus of the region classifier from recordings shipped in Debian packages.

    .venv/bin/python datasets/make_corpus/make_corpus.py OUTPUT_DIR [--hand HAND_DIR] [--windows N] [--jobs N]
        [--cache DIR] [--sources-md FILE] [--seed N] [--tails SHARE]

OUTPUT_DIR receives fore/, back/ and backfore/ (22050 Hz mono 16-bit WAV clips, each a whole
number of analysis windows long unless --tails says otherwise), ratings.csv (file,arousal,valence:
rule-based targets, see AFFECT RULE below) and clips.tsv (what each clip is made of). HAND_DIR,
when given, receives the hand-labelled recordings that the corpus never uses
(HAND_DIR/<label>/...), for evaluation.

Needs numpy (the project's .venv has it) and the ffmpeg program. The .deb files are fetched with
`apt-get download` into the cache (default ~/.cache/corvane/corpus-src) and unpacked there with
`dpkg -x`; nothing is downloaded twice. The same packages, seed and window count give the same
corpus, byte for byte, whatever --jobs says: the clips of each label and fold are drawn from
their own seed, in their own process.

Clip names start with their fold, k0_ to k4_: every source file belongs to one fold (from a digest
of its package and path) and a clip only takes material from sources of its own fold, so splitting
the corpus by fold never puts one recording on both sides.

Every analysis window of a clip must be what its label says, not only the clip as a whole (see
window_checks): in a back window no band stands far above its own median level (a texture of
small onsets, crackling or chirring, is still a bed; a call is not); a backfore window holds
events (onsets or a call standing out, or in the mixes an event as loud as the bed for a good part
of the window) and, in the mixes, an event-to-bed level near the drawn range. Stretches, event
tracks or clips that fail are drawn again; a recording that keeps failing is set aside. Every
clip is also recorded through a chain drawn for it (one channel of a stereo source or their mix,
a lower sample rate, band limits, an EQ bell, a room); the chain is linear and comes before the
checks, so the checked windows are the ones written. clips.tsv's last column shows, per window,
onsets/rise (back, fore, natural mixes) or level/presence/onsets (mixes).
"""

import argparse
import copy
import csv
import fnmatch
import hashlib
import math
import multiprocessing
import os
import random
import subprocess
import urllib.parse
import wave
import zipfile
from pathlib import Path

import numpy as np

SEED = 20240611
SR = 22050
WINDOW = 32768            # analysis window, samples at SR
CLIP_WINDOWS = (3, 4, 5, 6)
FOLDS = 5
NOISE_FLOOR_DB = -80.0    # recordings are never digitally silent
RMS_RANGE_DB = (-40.0, -12.0)
PEAK_CEILING = 10 ** (-1.0 / 20)
SNR_RANGE_DB = (-6.0, 15.0)   # backfore mixes: event RMS over bed RMS
DENSITY_RANGE = (0.4, 2.5)    # gaps between events scaled by this, drawn per event track
ROOM_TONE_SHARE = 0.5         # fore clips with a quiet bed under their events ...
ROOM_TONE_SNR_DB = (25.0, 45.0)   # ... this far under them
NATURAL_SHARE = 0.3       # share of backfore clips cut from naturally mixed recordings

PACKAGES = ["0ad-data", "megaglest-data", "ufoai-sound", "flare-game", "supertuxkart-data",
            "festvox-ru", "asterisk-core-sounds-en-wav", "scratch", "qabcs-data",
            "hydrogen-drumkits",
            # added for wider sources; openarena-data and the Italian prompts only for evaluation
            "wesnoth-1.16-data", "wesnoth-1.16-music", "warzone2100-data", "colobot-common-sounds",
            "openclonk-data", "hedgewars-data", "supertux-data", "freedroidrpg-data",
            "trigger-rally-data", "frozen-bubble-data", "bzflag-data", "pingus-data",
            "asterisk-core-sounds-es-wav", "asterisk-core-sounds-fr-wav",
            "asterisk-core-sounds-ru-wav", "asterisk-core-sounds-it-wav", "openarena-data"]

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
    "wesnoth-1.16-data": "wesnoth-1.16-data/usr/share/games/wesnoth/1.16/data/core/sounds",
    "wesnoth-1.16-music": "wesnoth-1.16-music/usr/share/games/wesnoth/1.16/data/core/music",
    "warzone2100-data": "warzone2100-data-audio",        # audio of base.wz
    "colobot-common-sounds": "colobot-common-sounds/usr/share/games/colobot",
    "openclonk-data": "openclonk-data/usr/share/games/openclonk",
    "hedgewars-data": "hedgewars-data/usr/share/games/hedgewars/Data",
    "supertux-data": "supertux-data/usr/share/games/supertux2",
    "freedroidrpg-data": "freedroidrpg-data/usr/share/freedroidrpg/data/sound",
    "trigger-rally-data": "trigger-rally-data-audio/sounds",   # data.zip
    "frozen-bubble-data": "frozen-bubble-data/usr/share/games/frozen-bubble/snd",
    "bzflag-data": "bzflag-data/usr/share/games/bzflag",
    "pingus-data": "pingus-data/usr/share/games/pingus/data/sounds",
    "asterisk-core-sounds-es-wav": "asterisk-core-sounds-es-wav/usr/share/asterisk/sounds/es_MX_f_Allison",
    "asterisk-core-sounds-fr-wav": "asterisk-core-sounds-fr-wav/usr/share/asterisk/sounds/fr_CA_f_June",
    "asterisk-core-sounds-ru-wav": "asterisk-core-sounds-ru-wav/usr/share/asterisk/sounds/ru_RU_f_IvrvoiceRU",
    "asterisk-core-sounds-it-wav": "asterisk-core-sounds-it-wav/usr/share/asterisk/sounds/it_IT_m_Carlo",
    "openarena-data": "openarena-data-audio",            # sound/ of pak0.pk3
}

# Packages whose sounds sit in an archive: package -> (archive under its tree, member prefix);
# unpacked to trees/<package>-audio.
ARCHIVES = {
    "warzone2100-data": ("usr/share/games/warzone2100/base.wz", ("audio/", "sequenceaudio/")),
    "trigger-rally-data": ("usr/share/games/trigger-rally/data.zip", ("sounds/",)),
    "openarena-data": ("usr/share/games/openarena/baseoa/pak0.pk3", ("sound/",)),
}

# Files of a package never drawn (package, glob): synthetic tones, menus, jingles.
EXCLUDED_GLOBS = [
    ("supertux-data", "music/*/*.music"),
]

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
        ("asterisk-core-sounds-es-wav", ["*.wav", "dictate/*.wav", "followme/*.wav"], "speech"),
        ("asterisk-core-sounds-fr-wav", ["*.wav", "dictate/*.wav", "followme/*.wav"], "speech"),
        ("asterisk-core-sounds-ru-wav", ["*.wav", "dictate/*.wav", "followme/*.wav"], "speech"),
        ("warzone2100-data", ["audio/tutorial/*.ogg", "audio/memressp/*/*.ogg",
                              "audio/vtoltalk/*.ogg", "audio/trnsppil/*.ogg"], "speech"),
        ("trigger-rally-data", "codriver/*/*", "speech"),
        ("supertux-data", "speech/*.ogg", "speech"),
        ("freedroidrpg-data", "effects/tux_ingame_comments/*.ogg", "speech"),
    ],
    "animals": [
        ("scratch", ["Animal/[!C]*", "Animal/Cat.mp3", "Animal/Cricket.wav"], "animal"),
        ("qabcs-data", [n + ".ogg" for n in QABCS_ANIMALS], "animal"),
        ("0ad-data", "audio/actor/fauna/animal/*.ogg", "animal"),
        ("ufoai-sound", "sound/aliens/*/*.ogg", "animal"),
        ("wesnoth-1.16-data", ["gryphon-*", "drake-*", "horse-die.ogg", "horse-hit-*",
                               "hiss*.wav", "bat-*", "bite*.ogg"], "animal"),
    ],
    "people": [
        ("scratch", ["Human/Cough-*", "Human/Laugh-*", "Human/Sneeze-*", "Human/BabyCry.mp3",
                     "Human/Slurp.mp3", "Human/FingerSnap.wav"], "people"),
        ("scratch", "Human/Scream-*", "scream"),
        ("ufoai-sound", "sound/civilians/*.ogg", "scream"),
        ("ufoai-sound", "sound/soldiers/*.ogg", "scream"),
        ("0ad-data", "audio/actor/human/death/*.ogg", "scream"),
        ("wesnoth-1.16-data", ["human-*", "dwarf-*", "orc-*", "elf-*", "goblin-*", "ogre-*"],
         "scream"),
        ("hedgewars-data", "Sounds/voices/*/*.ogg", "people"),
        ("pingus-data", ["goodidea.wav", "letsgo.wav", "ohno.wav", "yipee.wav"], "people"),
    ],
    "steps_doors": [
        ("ufoai-sound", "sound/footsteps/*.ogg", "footsteps"),
        ("ufoai-sound", "sound/doors/*.ogg", "door"),
        ("0ad-data", "audio/actor/singlesteps/*.ogg", "footsteps"),
        ("0ad-data", "audio/actor/human/movement/Footsteps/*.ogg", "footsteps"),
        ("0ad-data", "audio/actor/gate/*.ogg", "door"),
        ("scratch", ["Effects/DoorClose.mp3", "Effects/DoorCreak.wav", "Human/Footsteps-*"], "door"),
        ("wesnoth-1.16-data", ["horse-canter.wav", "horse-elf-canter.wav", "open-chest.wav"],
         "footsteps"),
        ("supertux-data", ["sounds/door.wav", "sounds/turnkey.ogg", "sounds/locked.ogg",
                           "sounds/switch.ogg"], "door"),
    ],
    "impacts": [
        ("ufoai-sound", "sound/impact/*.ogg", "impact"),
        ("ufoai-sound", "sound/misc/break*.ogg", "impact"),
        ("0ad-data", "audio/attack/impact/*.ogg", "impact"),
        ("0ad-data", "audio/resource/lumbering/*.ogg", "impact"),
        ("0ad-data", "audio/resource/mining/*.ogg", "impact"),
        ("wesnoth-1.16-data", ["axe.ogg", "club*.ogg", "mace*", "sword*", "hatchet*", "flail*",
                               "knife.ogg", "fist.ogg", "dagger-swish.wav", "bow*.ogg",
                               "crossbow*.ogg", "cave-in.ogg", "explosion.ogg", "gunshot.wav",
                               "claws.ogg", "pincers.ogg", "spear*", "staff*", "throwing-knife*",
                               "thunderstick*", "rumble.ogg"], "impact"),
        ("warzone2100-data", ["audio/sfx/explons/*.ogg", "audio/sfx/weapons/*.ogg"], "impact"),
        ("supertux-data", ["sounds/brick.wav", "sounds/cracking.wav", "sounds/explosion.wav",
                           "sounds/icecrash.ogg", "sounds/kick.wav", "sounds/splat.wav",
                           "sounds/squish.wav", "sounds/stomp.wav", "sounds/thud.ogg",
                           "sounds/wood.wav", "sounds/splash.*", "sounds/crystallo-shatter.ogg"],
         "impact"),
        ("hedgewars-data", ["Sounds/*impact*.ogg", "Sounds/explosion.ogg", "Sounds/hammer.ogg",
                            "Sounds/baseballbat.ogg", "Sounds/pickhammer.ogg",
                            "Sounds/Droplet?.ogg"], "impact"),
        ("bzflag-data", ["boom.wav", "explosion.wav", "ricochet.wav", "bounce.wav"], "impact"),
        ("frozen-bubble-data", ["destroy_group.ogg", "stick.ogg", "rebound.ogg"], "impact"),
    ],
    "music": [
        ("scratch", ["Instruments/*", "Vocals/Singer?.wav"], "music"),
        ("qabcs-data", [n + ".ogg" for n in QABCS_MUSIC], "music"),
    ],
    "drums": [
        ("hydrogen-drumkits", "*/*.flac", "drums"),
        ("hydrogen-drumkits", "*/*.wav", "drums"),
    ],
    # whole pieces of recorded music: a clip is one stretch of one piece
    "recorded_music": [
        ("wesnoth-1.16-music", "*.ogg", "music"),
        ("colobot-common-sounds", "music/*.ogg", "music"),
        ("openclonk-data", "Music.ocg/*.ogg", "music"),
        ("freedroidrpg-data", "music/*.ogg", "music"),
        ("supertux-data", "music/*/*.ogg", "music"),
        ("hedgewars-data", "Music/*.ogg", "music"),
        ("frozen-bubble-data", "*zik*.ogg", "music"),
    ],
}
FAMILY_WEIGHTS = {"speech": 0.22, "animals": 0.15, "people": 0.12, "steps_doors": 0.11,
                  "impacts": 0.11, "music": 0.09, "drums": 0.08, "recorded_music": 0.12}
STRETCH_FAMILIES = {"recorded_music"}
FAMILY_GAPS = {"speech": (0.15, 0.5), "drums": (0.0, 0.0)}
DEFAULT_GAP = (0.05, 0.35)

# The hand-labelled evaluation recordings, each labelled whole from its spectrogram and window
# onset counts before any scoring: never drawn for the corpus, (package, path, label).
HAND = [
    # fore: speech, chant, song, calls, drums and drops with little or nothing under them
    ("asterisk-core-sounds-it-wav", "screen-callee-options.wav", "fore"),
    ("asterisk-core-sounds-it-wav", "vm-msginstruct.wav", "fore"),
    ("asterisk-core-sounds-it-wav", "demo-moreinfo.wav", "fore"),
    ("asterisk-core-sounds-it-wav", "tt-allbusy.wav", "fore"),
    ("asterisk-core-sounds-it-wav", "tt-monkeys.wav", "fore"),
    ("warzone2100-data", "audio/tutorial/tut73.ogg", "fore"),
    ("warzone2100-data", "audio/memressp/missmesg/pcv472.ogg", "fore"),
    ("warzone2100-data", "audio/extra/pcv657.ogg", "fore"),
    ("hedgewars-data", "Sounds/hogchant3.ogg", "fore"),
    ("supertux-data", "speech/tux_rap.ogg", "fore"),
    ("supertux-data", "speech/tux_upset.ogg", "fore"),
    ("wesnoth-1.16-data", "ambient/wardrums.ogg", "fore"),
    ("openarena-data", "sound/world/drops.wav", "fore"),
    # back: steady beds
    ("openarena-data", "sound/world/1shot_greg_01.wav", "back"),
    ("openarena-data", "sound/world/cf_distant01.wav", "back"),
    ("openarena-data", "sound/world/wind1.wav", "back"),
    ("openarena-data", "sound/world/new/painwind22k.wav", "back"),
    ("openarena-data", "sound/world/cf_blubber01.wav", "back"),
    ("openarena-data", "sound/world/demonwind01.wav", "back"),
    ("wesnoth-1.16-data", "ambient/campfire.ogg", "back"),
    ("wesnoth-1.16-data", "ambient/ship.ogg", "back"),
    ("supertux-data", "sounds/rain.wav", "back"),
    ("supertux-data", "sounds/waterfall.wav", "back"),
    ("supertux-data", "sounds/lava.wav", "back"),
    ("trigger-rally-data", "wind.wav", "back"),
    ("trigger-rally-data", "gravel.wav", "back"),
    ("trigger-rally-data", "engine.wav", "back"),
    # backfore: calls or speech over a bed that goes on under them
    ("wesnoth-1.16-data", "ambient/birds1.ogg", "backfore"),
    ("wesnoth-1.16-data", "ambient/birds2.ogg", "backfore"),
    ("wesnoth-1.16-data", "ambient/birds3.ogg", "backfore"),
    ("wesnoth-1.16-data", "ambient/morning.ogg", "backfore"),
    ("wesnoth-1.16-data", "ambient/night.ogg", "backfore"),
    ("warzone2100-data", "sequenceaudio/np1.ogg", "backfore"),
    ("warzone2100-data", "sequenceaudio/np2.ogg", "backfore"),
    # the first, smaller set, from the first packages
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

# Files kept out of the corpus because they were looked at for the evaluation set and left out
# of it as unclear, or may hold the same recording as a corpus source under another name.
SET_ASIDE = [
    ("openarena-data", "*"),            # the whole package serves the evaluation only
    ("asterisk-core-sounds-it-wav", "*"),
    ("wesnoth-1.16-data", "ambient/*"),
    ("warzone2100-data", "sequenceaudio/*"),
    ("supertux-data", "sounds/thunder.wav"),
    ("supertux-data", "sounds/tree_howling.ogg"),
    ("supertux-data", "sounds/fire.ogg"),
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
    for pkg, (archive, prefix) in ARCHIVES.items():
        unzip_once(trees / pkg / archive, trees / (pkg + "-audio"), prefix)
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
    # apt-get download writes an epoch's colon as %3a
    return urllib.parse.unquote(name.split("_")[1])


# Packages whose copyright file is free text rather than machine-readable: read by hand.
FREE_TEXT_LICENCES = {
    "wesnoth-1.16-data": ["GPL-2+"],
    "wesnoth-1.16-music": ["GPL-2+"],
    "openclonk-data": ["ISC", "CC-BY-3.0", "CC0"],
    "pingus-data": ["GPL-2+"],
}


def licences(trees, pkg):
    if pkg in FREE_TEXT_LICENCES:
        return FREE_TEXT_LICENCES[pkg]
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
            if (pkg, rel) in excluded or any(fnmatch.fnmatch(rel, x)
                                             for p, x in EXCLUDED_GLOBS + SET_ASIDE if p == pkg):
                continue
            digest = hashlib.sha1(path.read_bytes()).hexdigest()
            if digest in seen_bytes:
                continue
            seen_bytes.add(digest)
            out.append(Source(pkg, rel, path, tag))
    return out


# ---------------------------------------------------------------------------------------------
# Signals: float64 numpy arrays at SR, one channel

_decoded = {}             # path -> float32 (n, 2), least recently used first
_decoded_bytes = 0
DECODE_CACHE_BYTES = 1 << 30


def decode(path, channel="mid", start=None, seconds=None):
    """The recording at SR as one channel: the mix of both channels, or one of them; with start,
    only that many seconds from there (not kept: long pieces are cut from at one place each)."""
    global _decoded_bytes
    key = str(path)
    st = _decoded.pop(key, None) if start is None else None
    if st is None and start is None:
        st = read_pcm_wav(path)
    if st is None:
        seek = [] if start is None else ["-ss", f"{start:.3f}", "-t", f"{seconds:.3f}"]
        try:
            raw = run(["ffmpeg", "-nostdin", "-v", "error"] + seek +
                      ["-i", "file:" + os.path.abspath(path),
                       "-ac", "2", "-ar", str(SR), "-f", "f32le", "-"],
                      stdout=subprocess.PIPE).stdout
        except subprocess.CalledProcessError:
            raw = b""       # an undecodable file yields nothing and is passed over
        st = np.frombuffer(raw[: len(raw) // 8 * 8], dtype="<f4").reshape(-1, 2)
        if start is None:
            _decoded_bytes += st.nbytes
            while _decoded and _decoded_bytes > DECODE_CACHE_BYTES:
                _decoded_bytes -= _decoded.pop(next(iter(_decoded))).nbytes
            _decoded[key] = st
    else:
        _decoded[key] = st
    if channel == "left":
        return st[:, 0].astype(np.float64)
    if channel == "right":
        return st[:, 1].astype(np.float64)
    return (st[:, 0].astype(np.float64) + st[:, 1]) * 0.5


def read_pcm_wav(path):
    """A 16-bit PCM WAV file as float32 (n, 2) at SR, read without starting ffmpeg (most event
    files are such); None for anything else."""
    if Path(path).suffix.lower() != ".wav":
        return None
    try:
        with wave.open(str(path), "rb") as w:
            if w.getsampwidth() != 2 or w.getnchannels() not in (1, 2):
                return None
            rate, ch = w.getframerate(), w.getnchannels()
            raw = w.readframes(w.getnframes())
    except (wave.Error, EOFError, OSError):
        return None
    x = np.frombuffer(raw[: len(raw) // (2 * ch) * 2 * ch], dtype="<i2").reshape(-1, ch)
    x = x.astype(np.float64) / 32768.0
    if ch == 1:
        x = np.repeat(x, 2, axis=1)
    if rate != SR and len(x):
        n_out = int(round(len(x) * SR / rate))
        spec = np.fft.rfft(x, axis=0)
        keep = min(len(spec), n_out // 2 + 1)
        out = np.zeros((n_out // 2 + 1, 2), dtype=complex)
        out[:keep] = spec[:keep]
        x = np.fft.irfft(out, n_out, axis=0) * (n_out / len(x))
    return x.astype(np.float32)


def duration(path):
    try:
        out = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                   "default=noprint_wrappers=1:nokey=1", "file:" + os.path.abspath(path)],
                  stdout=subprocess.PIPE, text=True).stdout
        return float(out.strip())
    except (subprocess.CalledProcessError, ValueError):
        return 0.0


def rms(a, lo=0, hi=None):
    hi = len(a) if hi is None else hi
    if hi <= lo:
        return 0.0
    seg = a[lo:hi]
    return math.sqrt(float(np.dot(seg, seg)) / (hi - lo))


def frame_rms(a, frame):
    n = len(a) // frame * frame
    return np.sqrt(np.mean(np.square(a[:n]).reshape(-1, frame), axis=1))


def db(x):
    return 20 * math.log10(max(x, 1e-10))


def trim(a, floor_db=-40.0):
    """The event without its lead-in and tail below floor_db relative to its peak."""
    frame = 220
    peak = float(np.max(np.abs(a))) if len(a) else 0.0
    if peak == 0:
        return a[:0]
    limit = peak * 10 ** (floor_db / 20)
    pad = np.concatenate([np.abs(a), np.zeros(-len(a) % frame)])
    loud = np.nonzero(pad.reshape(-1, frame).max(axis=1) > limit)[0]
    if not len(loud):
        return a[:0]
    return a[loud[0] * frame: min(len(a), loud[-1] * frame + frame)]


def mix_profile(ev, bed, g):
    """Per analysis window of g * ev mixed over bed: the event-to-bed level (dB) and the share of
    frames in which the event is at least as loud as the bed."""
    out = []
    ef, bf = g * frame_rms(ev, FRAME), frame_rms(bed, FRAME)
    per = WINDOW // FRAME
    for w in range(len(ev) // WINDOW):
        lo, hi = w * WINDOW, (w + 1) * WINDOW
        louder = int(np.count_nonzero(ef[w * per:(w + 1) * per] >= bf[w * per:(w + 1) * per]))
        out.append((db(g * rms(ev, lo, hi)) - db(rms(bed, lo, hi)), louder / per))
    return out


BAND_EDGES = [100.0 * (11025.0 / 100.0) ** (k / 8) for k in range(9)]   # 8 log-spaced bands
FRAME = 1024
RISE_DB = 14.0            # a band this far above its minimum over the last RISE_SPAN frames
                          # (on frame spectra; about what 12 dB was on the earlier filter bank)
RISE_SPAN = 6             # ... (0.28 s) is the onset of an event
# What a window's label promises, checked on every window of every clip (a clip-level figure can
# hide a window that holds only bed, or an event in a "steady" bed):
BED_MAX_RISE_DB = 12.0    # back: no band's loudest frame this far above the band's median in
                          # the window: small dense onsets (crackle, chirring, drips in rain)
                          # pass, a call or a knock over the bed does not
EVENT_MIN_ONSETS = 3      # backfore: events start in at least three of a window's frames ...
CALL_MIN_RISE_DB = 15.0   # ... or (natural mixes) a call stands this far above the median, so a
                          # window with one clear call over the bed counts, as a listener hears it
EVENT_PRESENCE = 0.25     # ... or, in mixes, the event is at least as loud as the bed in this
                          # share of the window's frames
SNR_SLACK_DB = 3.0        # mixes: each window's event-to-bed level within this of SNR_RANGE_DB,
                          # so that neither the event nor the bed vanishes
TRIES = 12                # stretches of one recording (or event tracks) tried before moving on
SNR_TRIES = 3             # ratios tried for one event track over one bed
SET_ASIDE_AFTER = 3       # a recording that fails this many clips is not drawn again
TAIL_SHARE = 0.0          # clips that end part-way through their last window (--tails) ...
TAIL_RANGE = (0.05, 0.95) # ... after this share of it
TAIL_TRIES = 4


def band_levels(a):
    """Frame levels (dB, mean square) of a in each of the 8 bands: an array of shape (8, frames),
    from the spectrum of each frame."""
    frames = len(a) // FRAME
    spec = np.fft.rfft(a[: frames * FRAME].reshape(frames, FRAME), axis=1)
    power = 2.0 * np.square(np.abs(spec)) / (FRAME * FRAME)
    freqs = np.fft.rfftfreq(FRAME, 1.0 / SR)
    bands = np.array([power[:, (freqs >= lo) & ((freqs < hi) | (k == 7))].sum(axis=1)
                      for k, (lo, hi) in enumerate(zip(BAND_EDGES, BAND_EDGES[1:]))])
    return 10 * np.log10(np.maximum(bands, 1e-12))


def window_checks(a, n_windows):
    """Per analysis window: (onsets, rise). Onsets: how many of its frames start an event, i.e.
    where some band that holds a real part of the clip's energy (2 % or more) jumps RISE_DB above
    its minimum over the previous RISE_SPAN frames. Rise: how far (dB) the loudest frame of such a
    band stands above the band's median level in the window, the largest over the bands. Levels
    are floored 70 dB under the loudest band frame, about where the finished clip's noise floor
    will be, so rises out of digital silence count as they will sound. Steady beds give no onset
    and a rise of a few dB; calls, voices, knocks and steps give both."""
    levels = band_levels(a)
    if levels.shape[1] == 0:
        return [(0, 0.0)] * n_windows
    levels = np.maximum(levels, levels.max() - 70.0)
    energy = np.sum(10 ** (levels / 10), axis=1)
    bands = levels[energy / (energy.sum() or 1.0) >= 0.02]
    frames = bands.shape[1]
    onset = np.zeros(frames, dtype=bool)
    if frames > RISE_SPAN:
        prior = np.min([bands[:, RISE_SPAN - k: frames - k] for k in range(1, RISE_SPAN + 1)],
                       axis=0)
        onset[RISE_SPAN:] = np.any(bands[:, RISE_SPAN:] - prior > RISE_DB, axis=0)
    per = WINDOW // FRAME
    out = []
    for w in range(n_windows):
        seg = bands[:, w * per:(w + 1) * per]
        rise = float(np.max(seg.max(axis=1) - np.median(seg, axis=1))) if seg.size else 0.0
        out.append((int(np.count_nonzero(onset[w * per:(w + 1) * per])), rise))
    return out


def steady(checks):
    return all(rise <= BED_MAX_RISE_DB for _, rise in checks)


def eventful(checks):
    return all(c >= EVENT_MIN_ONSETS or rise >= CALL_MIN_RISE_DB for c, rise in checks)


def show_checks(checks):
    return ",".join(f"{c}/{rise:.0f}" for c, rise in checks)


def cut_tail(rng, label, a, n_windows):
    """A recording seldom ends on a window boundary: the analysis completes its last window with
    digital silence, which clips of whole windows never show the classifier. For TAIL_SHARE of
    the clips the last window is cut short; a back or backfore clip keeps the cut only if what is
    left of that window still passes its label's check. Returns the clip and a note for
    clips.tsv (empty when it stays whole). Off by default: see "Windows that end in padding" in
    datasets/SOURCES.md for what it did to the scores."""
    if TAIL_SHARE <= 0 or rng.random() >= TAIL_SHARE:
        return a, ""
    for _ in range(TAIL_TRIES):
        share = rng.uniform(*TAIL_RANGE)
        cut = a[: (n_windows - 1) * WINDOW + int(share * WINDOW)]
        last = window_checks(cut, n_windows)[-1:]
        if (label == "fore" or (label == "back" and steady(last))
                or (label == "backfore" and eventful(last))):
            return cut, f" tail {share:.2f} {show_checks(last)}"
    return a, ""


def fade(a, seconds=0.02):
    a = np.array(a)
    n = min(len(a) // 2, int(seconds * SR))
    if n:
        ramp = np.arange(n) / n
        a[:n] *= ramp
        a[len(a) - n:] *= ramp[::-1]
    return a


def loop_to(a, n, start):
    """n samples of a from start, wrapping around (beds shorter than a clip are loops)."""
    return a[(start + np.arange(n)) % len(a)]


# ---------------------------------------------------------------------------------------------
# Augmentation: how a clip was recorded, drawn per clip. Every step is linear, so a mix can be
# processed part by part (and its parts measured) and still be the processed mix.

def draw_recording(rng):
    """The recording chain of one clip: which channel of a stereo source, a lower sample rate
    of the source, band limits, one EQ bell and a room."""
    chain = {"channel": rng.choices(["mid", "left", "right"], [0.6, 0.2, 0.2])[0]}
    if rng.random() < 0.25:
        chain["rate"] = rng.choice([8000, 11025, 16000])
    if rng.random() < 0.3:
        chain["highpass"] = rng.uniform(60.0, 400.0)
    if rng.random() < 0.3:
        chain["lowpass"] = rng.uniform(2500.0, 9000.0)
    if rng.random() < 0.4:
        chain["eq"] = (rng.uniform(150.0, 6000.0), rng.uniform(-10.0, 10.0))
    if rng.random() < 0.4:
        chain["room"] = (rng.uniform(0.2, 1.2), rng.uniform(0.1, 0.6), rng.getrandbits(32))
    return chain


def describe(chain):
    parts = [chain["channel"]] if chain["channel"] != "mid" else []
    if "rate" in chain:
        parts.append(f"sr{chain['rate']}")
    if "highpass" in chain:
        parts.append(f"hp{chain['highpass']:.0f}")
    if "lowpass" in chain:
        parts.append(f"lp{chain['lowpass']:.0f}")
    if "eq" in chain:
        parts.append(f"eq{chain['eq'][0]:.0f}{chain['eq'][1]:+.0f}")
    if "room" in chain:
        parts.append(f"room{chain['room'][0]:.1f}/{chain['room'][1]:.2f}")
    return ",".join(parts) or "-"


def record(a, chain):
    """a as the chain records it (same length). The filters are zero-phase magnitude responses
    applied to the whole clip's spectrum: a lower source rate as a steep low-pass at its band
    edge, second-order high- and low-pass slopes, a one-octave EQ bell; the room convolves."""
    keys = ("rate", "highpass", "lowpass", "eq", "room")
    if not any(k in chain for k in keys) or not len(a):
        return a
    ir = None
    if "room" in chain:
        rt60, wet, seed = chain["room"]
        t = np.arange(int(rt60 * SR)) / SR
        ir = np.random.default_rng(seed).standard_normal(len(t)) * np.exp(-6.9 * t / rt60)
        ir /= np.sqrt(np.dot(ir, ir))
    size = 1 << int(math.ceil(math.log2(len(a) + (len(ir) if ir is not None else 0) + SR)))
    f = np.maximum(np.fft.rfftfreq(size, 1.0 / SR), 1e-3)
    h = np.ones(len(f))
    if "rate" in chain:
        h /= np.sqrt(1.0 + (f / (0.45 * chain["rate"])) ** 32)
    if "highpass" in chain:
        h /= np.sqrt(1.0 + (chain["highpass"] / f) ** 4)
    if "lowpass" in chain:
        h /= np.sqrt(1.0 + (f / chain["lowpass"]) ** 4)
    if "eq" in chain:
        fc, g = chain["eq"]
        h *= 10 ** (g / 20 * np.exp(-0.5 * (np.log2(f / fc) / 0.5) ** 2))
    spec = np.fft.rfft(a, size) * h
    out = np.fft.irfft(spec, size)[: len(a)]
    if ir is not None:
        wet = chain["room"][1]
        out = (1 - wet) * out + wet * np.fft.irfft(spec * np.fft.rfft(ir, size), size)[: len(a)]
    return out


# ---------------------------------------------------------------------------------------------
# Clips

def least_used(rng, sources):
    low = min(s.uses for s in sources)
    pick = rng.choice([s for s in sources if s.uses == low])
    pick.uses += 1
    return pick


def bed_track(rng, beds, n, accept, failures, chain):
    """A stretch of n samples of one recording (least used first), recorded through chain, whose
    analysis windows all pass accept(window checks). A recording that yields no such stretch in
    TRIES draws counts a failure in failures; one that fails SET_ASIDE_AFTER times is not drawn
    again. None when no recording is left."""
    while True:
        pool = [b for b in beds if failures.get(b.name, 0) < SET_ASIDE_AFTER]
        if not pool:
            return None
        bed = least_used(rng, pool)
        a = decode(bed.path, chain["channel"])
        if len(a) == 0:
            failures[bed.name] = SET_ASIDE_AFTER
            continue
        for _ in range(TRIES):
            start = rng.randrange(max(1, len(a) - n)) if len(a) > n else rng.randrange(len(a))
            sig = record(loop_to(a, n, start), chain)
            checks = window_checks(sig, n // WINDOW)
            if accept(checks):
                return sig, [f"{bed.name}@{start / SR:.2f}"], bed.tag, checks
        failures[bed.name] = failures.get(bed.name, 0) + 1


def drum_track(rng, kit_sources, n, chain):
    """A pattern on one drum kit: hits on an eighth-note grid at a tempo drawn per clip."""
    kits = {}
    for s in kit_sources:
        kits.setdefault(s.rel.split("/")[0], []).append(s)
    kit = rng.choice(sorted(kits))
    pieces = sorted(kits[kit], key=lambda s: s.rel)
    hits = [least_used(rng, pieces) for _ in range(min(4, len(pieces)))]
    step = int(SR * 60 / rng.uniform(80, 150) / 2)
    out = np.zeros(n)
    used = set()
    for k, pos in enumerate(range(0, n, step)):
        s = hits[0] if k % 4 == 0 else rng.choice(hits)
        if k % 4 != 0 and rng.random() < 0.25:
            continue
        used.add(s.name)
        a = decode(s.path, chain["channel"])
        m = min(len(a), n - pos, int(1.5 * SR))
        out[pos:pos + m] += a[:m]
    return out, sorted(used)


def event_track(rng, family, sources, n, chain, density):
    """Events of one family one after another with short gaps (scaled by density), n samples
    long, recorded through chain."""
    if family == "drums":
        out, used = drum_track(rng, sources, n, chain)
        return record(out, chain), used, "drums"
    if family in STRETCH_FAMILIES:
        for _ in range(TRIES):
            s = least_used(rng, sources)
            start = rng.uniform(0.0, max(0.0, duration(s.path) - n / SR - 1.0))
            a = trim(decode(s.path, chain["channel"], start, n / SR + 1.0))
            if len(a) >= SR:    # a piece shorter than its stated length, or silent there
                return record(fade(loop_to(a, n, 0)), chain), [f"{s.name}@{start:.2f}"], s.tag
        return np.zeros(n), [], "music"
    lo, hi = FAMILY_GAPS.get(family, DEFAULT_GAP)
    parts, length = [], 0
    used, tags = [], {}
    tries = 0
    while length < n and tries < 200:
        tries += 1
        s = least_used(rng, sources)
        ev = trim(decode(s.path, chain["channel"]))
        if len(ev) < int(0.05 * SR):
            continue
        ev = fade(ev[: n - length])
        parts.append(ev)
        length += len(ev)
        used.append(s.name)
        tags[s.tag] = tags.get(s.tag, 0) + len(ev)
        gap = min(int(rng.uniform(lo, hi) * density * SR), max(0, n - length))
        parts.append(np.zeros(gap))
        length += gap
    out = np.concatenate(parts + [np.zeros(max(0, n - length))])[:n]
    return record(out, chain), used, max(tags, key=tags.get) if tags else "people"


def finish(rng, a):
    """Scales to a level drawn from RMS_RANGE_DB (peak kept below -1 dBFS), adds the floor."""
    target = 10 ** (rng.uniform(*RMS_RANGE_DB) / 20)
    r = rms(a)
    gain = target / r if r > 0 else 1.0
    peak = float(np.max(np.abs(a))) * gain
    if peak > PEAK_CEILING:
        gain *= PEAK_CEILING / peak
    sigma = 10 ** (NOISE_FLOOR_DB / 20)
    noise = np.random.default_rng(rng.getrandbits(64)).normal(0.0, sigma, len(a))
    return a * gain + noise, db(gain)


def write_wav(path, a):
    pcm = np.clip(np.round(a * 32767), -32768, 32767).astype("<i2")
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
    levels = [db(x) for x in frame_rms(a, frame)]
    loud = db(rms(a))
    onsets = 0
    for i in range(3, len(levels)):
        if levels[i] > loud - 20 and levels[i] - min(levels[i - 3:i]) > 9.0:
            if i < 4 or levels[i - 1] - min(levels[i - 4:i - 1]) <= 9.0:
                onsets += 1
    crossings = int(np.count_nonzero((a[1:] < 0) != (a[:-1] < 0)))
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
# One task: the clips of one label from the sources of one fold. Tasks share no state (each
# draws from its own seed and counts uses afresh), so they run in any order, in parallel, and
# give the same corpus.

SOURCES = {}      # set before the workers start: beds, natural, events


def make_clips(task):
    label, fold, quota, out, seed = task
    rng = random.Random(f"{seed}:{label}:{fold}")
    beds = [copy.copy(b) for b in SOURCES["beds"] if b.fold == fold]
    natural = [copy.copy(b) for b in SOURCES["natural"] if b.fold == fold]
    events = {f: [copy.copy(s) for s in v if s.fold == fold]
              for f, v in SOURCES["events"].items()}
    families = [f for f in sorted(FAMILY_WEIGHTS) if events[f]]
    weights = [FAMILY_WEIGHTS[f] for f in families]
    unsteady, uneventful = {}, {}
    rows = []

    def emit(j, n_windows, signal, snr, weights, used, chain, detail):
        index = j * FOLDS + fold
        name = f"k{fold}_{label}_{index:04d}.wav"
        signal, tail = cut_tail(rng, label, signal, n_windows)
        finished, gain = finish(rng, signal)
        arousal, valence, m = affect(finished, weights)
        write_wav(Path(out) / label / name, finished)
        tag = "+".join(sorted(weights, key=weights.get, reverse=True))
        rows.append([label + "/" + name, label, fold, n_windows, gain, snr, tag, arousal, valence,
                     m, used, detail + tail, describe(chain)])

    def events_for(n, chain):
        family = rng.choices(families, weights)[0]
        density = rng.uniform(*DENSITY_RANGE)
        return event_track(rng, family, events[family], n, chain, density)

    total, j = 0, 0
    while total < quota:
        nw = rng.choice(CLIP_WINDOWS)
        n = nw * WINDOW
        chain = draw_recording(rng)
        if label == "back":
            picked = bed_track(rng, beds, n, steady, unsteady, chain)
            if picked is None:
                raise RuntimeError(f"no steady bed left in fold {fold}")
            sig, used, tag, checks = picked
            emit(j, nw, sig, None, tag_weights([tag], [1.0]), used, chain, show_checks(checks))
        elif label == "fore":
            sig, used, tag = events_for(n, chain)
            if not used:
                continue
            weights_ = tag_weights([tag], [1.0])
            snr = None
            if rng.random() < ROOM_TONE_SHARE:
                # a quiet room or street under the events: little ambience is still fore
                picked = bed_track(rng, beds, n, steady, unsteady, chain)
                if picked:
                    bed, used_b, _, _ = picked
                    snr = rng.uniform(*ROOM_TONE_SNR_DB)
                    re, rb = rms(sig), rms(bed)
                    if re > 0 and rb > 0:
                        sig = sig + bed * (re / rb) * 10 ** (-snr / 20)
                        used = used + used_b
            emit(j, nw, sig, snr, weights_, used, chain, show_checks(window_checks(sig, nw)))
        else:
            picked = None
            if natural and rng.random() < NATURAL_SHARE:
                picked = bed_track(rng, natural, n, eventful, uneventful, chain)
            if picked:
                sig, used, tag, checks = picked
                emit(j, nw, sig, None, tag_weights([tag], [1.0]), used, chain, show_checks(checks))
            else:
                picked = bed_track(rng, beds, n, steady, unsteady, chain)
                if picked is None:
                    raise RuntimeError(f"no steady bed left in fold {fold}")
                bed, used_b, tag_b, _ = picked
                for _ in range(TRIES):
                    ev, used_e, tag_e = events_for(n, chain)
                    re, rb = rms(ev), rms(bed)
                    lo, hi = SNR_RANGE_DB
                    # a track whose windows differ in level fits some ratios and not others
                    for _ in range(SNR_TRIES):
                        snr = rng.uniform(lo, hi)
                        g = (rb / re) * 10 ** (snr / 20) if re > 0 else 0.0
                        profile = mix_profile(ev, bed, g)
                        if all(lo - SNR_SLACK_DB <= d <= hi + SNR_SLACK_DB for d, _ in profile):
                            break
                    else:
                        continue
                    mix = g * ev + bed
                    counts = [c for c, _ in window_checks(mix, nw)]
                    # held notes and voices fill a window, steps and knocks start in it
                    if all(p >= EVENT_PRESENCE or c >= EVENT_MIN_ONSETS
                           for (_, p), c in zip(profile, counts)):
                        break
                else:
                    continue    # this bed takes no event track: draw the clip again
                share = 1.0 / (1.0 + 10 ** (-snr / 10))
                emit(j, nw, mix, snr, tag_weights([tag_e, tag_b], [share, 1 - share]),
                     used_e + used_b, chain,
                     ",".join(f"{d:.1f}/{p:.2f}/{c}" for (d, p), c in zip(profile, counts)))
        total += nw
        j += 1
    print(f"{label} fold {fold}: {j} clips, {total} windows", flush=True)
    return label, fold, rows, unsteady, uneventful


# ---------------------------------------------------------------------------------------------

LABELS = ("back", "fore", "backfore")


def main():
    global TAIL_SHARE
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("output")
    ap.add_argument("--hand", help="folder for the hand-labelled evaluation recordings")
    ap.add_argument("--hand-only", action="store_true",
                    help="only fetch the packages and write the --hand folder")
    ap.add_argument("--windows", type=int, default=2700, help="analysis windows per label")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                    help="processes that make clips (the corpus is the same for every number)")
    ap.add_argument("--seed", type=int, default=SEED,
                    help="another draw of the same corpus (the folds stay): compare changes over "
                         "several draws, as one draw's fold scores vary by most of a point")
    ap.add_argument("--tails", type=float, default=TAIL_SHARE, metavar="SHARE",
                    help="share of clips cut short in their last window (default 0: whole windows)")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/corvane/corpus-src"))
    ap.add_argument("--sources-md", help="write the source list here (datasets/SOURCES.md)")
    args = ap.parse_args()
    if not 0.0 <= args.tails <= 1.0:
        ap.error("--tails must lie between 0 and 1")
    TAIL_SHARE = args.tails      # the worker processes are forked after this

    cache = Path(args.cache)
    trees = fetch(cache)
    if args.hand:
        write_hand(trees, Path(args.hand))
    if args.hand_only:
        return

    # the evaluation recordings are kept out of every draw, also as copies under other names
    hand = {(p, r) for p, r, _ in HAND}
    seen = {hashlib.sha1((trees / ROOTS[p] / r).read_bytes()).hexdigest()
            for p, r, _ in HAND}
    SOURCES["beds"] = resolve(trees, BEDS, hand, seen)
    SOURCES["natural"] = resolve(trees, NATURAL, hand, seen)
    SOURCES["events"] = {f: resolve(trees, e, hand, seen) for f, e in EVENTS.items()}

    out = Path(args.output)
    for label in LABELS:
        (out / label).mkdir(parents=True, exist_ok=True)
        for old in (out / label).glob("*.wav"):
            old.unlink()

    tasks = []
    for label in LABELS:
        for fold in range(FOLDS):
            quota = args.windows // FOLDS + (1 if fold < args.windows % FOLDS else 0)
            tasks.append((label, fold, quota, str(out), args.seed))
    if args.jobs > 1:
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            results = pool.map(make_clips, tasks, chunksize=1)
    else:
        results = [make_clips(t) for t in tasks]

    rows = []   # name, label, fold, windows, gain, snr, tag, arousal, valence, measures, sources,
                # window detail, recording chain
    unsteady, uneventful = {}, {}
    for label in LABELS:
        part = [r for lab, _, rs, _, _ in results if lab == label for r in rs]
        rows += sorted(part, key=lambda r: r[0])
    for _, _, _, u, e in results:
        for name, n in u.items():
            unsteady[name] = max(unsteady.get(name, 0), n)
        for name, n in e.items():
            uneventful[name] = max(uneventful.get(name, 0), n)

    with open(out / "ratings.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["file", "arousal", "valence"])
        for r in rows:
            w.writerow([r[0], f"{r[7]:.4f}", f"{r[8]:.4f}"])
    with open(out / "clips.tsv", "w") as f:
        f.write("file\tlabel\tfold\twindows\tgain_db\tsnr_db\ttags\tarousal\tvalence\t"
                "level_db\tonsets_per_s\tzcr_hz\trecording\tsources\twindow_checks\n")
        for r in rows:
            snr = "" if r[5] is None else f"{r[5]:.1f}"
            f.write(f"{r[0]}\t{r[1]}\t{r[2]}\t{r[3]}\t{r[4]:.1f}\t{snr}\t{r[6]}\t{r[7]:.4f}\t"
                    f"{r[8]:.4f}\t{r[9][0]:.1f}\t{r[9][1]:.2f}\t{r[9][2]:.0f}\t{r[12]}\t"
                    f"{';'.join(r[10])}\t{r[11]}\n")

    unsteady = sorted(k for k, v in unsteady.items() if v >= SET_ASIDE_AFTER)
    uneventful = sorted(k for k, v in uneventful.items() if v >= SET_ASIDE_AFTER)
    if args.sources_md:
        write_sources(Path(args.sources_md), cache, trees, rows, unsteady, uneventful)
    for name in unsteady:
        print(f"set aside as a bed (events in its windows): {name}")
    for name in uneventful:
        print(f"set aside as a natural mix (windows without events): {name}")
    for label in ("fore", "back", "backfore"):
        n = sum(1 for r in rows if r[1] == label)
        wnd = sum(r[3] for r in rows if r[1] == label)
        print(f"{label}: {n} clips, {wnd} windows")


def write_hand(trees, hand_dir):
    for label in LABELS:
        if (hand_dir / label).exists():
            for old in (hand_dir / label).iterdir():
                old.unlink()
    for pkg, rel, label in HAND:
        src = trees / ROOTS[pkg] / rel
        dest = hand_dir / label / (pkg + "__" + rel.replace("/", "_"))
        dest.parent.mkdir(parents=True, exist_ok=True)
        dest.write_bytes(src.read_bytes())


def write_sources(path, cache, trees, rows, unsteady, uneventful):
    text = path.read_text() if path.exists() else ""
    marker = "<!-- generated by datasets/make_corpus/make_corpus.py -->"
    head = text.split(marker)[0].rstrip() + "\n\n" if marker in text else text
    lines = [marker, "", "## Packages", "",
             "| Package | Version | Licences named in its copyright file | Files used |",
             "|---|---|---|---|"]
    used = set()
    for r in rows:
        for u in r[10]:
            used.add(u.split("@")[0])
    for pkg in PACKAGES:
        n = sum(1 for u in used if u.split(":", 1)[0] == pkg)
        lines.append(f"| {pkg} | {package_version(cache, pkg)} | {', '.join(licences(trees, pkg))} "
                     f"| {n} |")
    lines += ["", "Per-file licences and authors: /usr/share/doc/<package>/copyright of each "
              "package.", "", "## Hand-labelled evaluation recordings (never in the corpus)", "",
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
              "Sources as package:path@offset (seconds; beds) or package:path (events, in order). "
              "SNR: event over bed for backfore mixes, events over the quiet bed under a fore clip. "
              "Recording: channel taken of a stereo source, lower source sample rate (sr), "
              "high-pass (hp), low-pass (lp), EQ bell (eq Hz and dB), room (room RT60 s / wet "
              "share).",
              "", "| Clip | Windows | Gain dB | SNR dB | Tags | Arousal | Valence | Recording | "
              "Sources |", "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        snr = "" if r[5] is None else f"{r[5]:.1f}"
        lines.append(f"| {r[0]} | {r[3]} | {r[4]:.1f} | {snr} | {r[6]} | {r[7]:.2f} | {r[8]:.2f} "
                     f"| {r[12]} | {'; '.join(r[10])} |")
    path.write_text(head + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
