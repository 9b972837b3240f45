"""Exports of run folders, loaded by their real readers: the Hugging Face `datasets` library
(audiofolder), `webdataset` (tar shards), and Lhotse's documented schema (lhotse imports torch,
so the package itself is not used). Usage: export_test.py CORVANE_CLI"""

import csv
import glob
import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import datasets
import numpy as np
import soundfile as sf
import webdataset as wds

CLI = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ["CORVANE_CLI"]
ALL_FORMATS = "audiofolder,webdataset,lhotse,lhotse-source,index"


def cli(*args, check=True):
    out = subprocess.run([CLI, *args], capture_output=True, text=True)
    if check and out.returncode != 0:
        raise AssertionError(f"corvane-cli {' '.join(args)} gave {out.returncode}:\n{out.stdout}\n{out.stderr}")
    return out


def make_inputs(folder, count=6, seconds=7, channels=2):
    os.makedirs(folder, exist_ok=True)
    rate = 22050
    for i in range(count):
        t = np.arange(rate * seconds) / rate
        tone = 0.3 * np.sin(2 * np.pi * (220 + 70 * i) * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 0.3 * t))
        data = np.stack([tone * (1 - 0.3 * c) for c in range(channels)], axis=1)
        sf.write(os.path.join(folder, f"rec.{i}.wav"), data, rate, subtype="PCM_16")
    return folder


def manifest_rows(run_dir):
    with open(os.path.join(run_dir, "manifest.csv"), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def written(run_dir):
    return [r for r in manifest_rows(run_dir) if r["status"] == "written"]


def export_files(run_dir):
    """Every file an export wrote, relative to the run folder, with its digest."""
    out = {}
    for path in glob.glob(os.path.join(run_dir, "export", "**", "*"), recursive=True) + glob.glob(
            os.path.join(run_dir, "corpus", "**", "metadata.csv"), recursive=True) + [
            os.path.join(run_dir, "corpus", "README.md")]:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[os.path.relpath(path, run_dir)] = hashlib.md5(f.read()).hexdigest()
    return out


def load_corpus(run_dir):
    # A cache of the test's own: datasets takes a cached table of equal files from another folder.
    return datasets.load_dataset(os.path.join(run_dir, "corpus"), cache_dir=os.path.join(run_dir, "hf-cache"))


def read_jsonl_gz(path):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class Fixture:
    tmp = None

    @classmethod
    def root(cls):
        # A file's split follows from its absolute path, so a folder is drawn until its six files
        # fill all three splits: the tests compare per-split files and rows.
        while cls.tmp is None:
            root = tempfile.mkdtemp(prefix="corvane-export-test-")
            make_inputs(os.path.join(root, "in"))
            probe = os.path.join(root, "probe")
            cli("fixed", "--duration", "2", "--split", "50,25,25", "--no-audio", "--run-dir", probe,
                os.path.join(root, "in"))
            with open(os.path.join(probe, "manifest.csv"), newline="", encoding="utf-8") as f:
                splits = {row["split"] for row in csv.DictReader(f)}
            if splits == {"train", "val", "test"}:
                shutil.rmtree(probe)
                cls.tmp = root
            else:
                shutil.rmtree(root)
        return cls.tmp


def fixed_run(name, *extra, export=ALL_FORMATS):
    run_dir = os.path.join(Fixture.root(), name)
    if not os.path.exists(run_dir):
        cli("fixed", "--duration", "2", "--split", "50,25,25", "--dedup", "--run-dir", run_dir, *extra,
            os.path.join(Fixture.root(), "in"))
        if export:
            cli("export", run_dir, "--to", export)
    return run_dir


class AudiofolderTest(unittest.TestCase):
    def test_loads_with_splits_columns_and_samples(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        ds = load_corpus(run_dir)
        by_split = {s: sum(r["split"] == s for r in rows) for s in ("train", "val", "test")}
        self.assertEqual({s: len(ds[s]) for s in ds}, {s: n for s, n in by_split.items() if n})
        for split in ds:
            # No label invented from the split folders, and the manifest's columns as numbers.
            self.assertEqual(ds[split].column_names,
                             ["audio", "source", "split", "segment_index", "start_sec", "end_sec", "dbfs"])
            self.assertEqual(set(ds[split]["split"]), {split})
        ds_train = ds["train"].cast_column("audio", datasets.Audio(mono=False))
        first = ds_train[0]
        row = next(r for r in rows if os.path.basename(r["output_path"]) == os.path.basename(first["audio"]["path"]))
        self.assertEqual((first["start_sec"], first["source"]), (float(row["start_sec"]), row["source"]))
        expected, rate = sf.read(row["output_path"], always_2d=True)
        self.assertEqual(first["audio"]["sampling_rate"], rate)
        np.testing.assert_allclose(np.asarray(first["audio"]["array"]).T, expected, atol=1e-6)

    def test_region_run_carries_its_labels(self):
        run_dir = os.path.join(Fixture.root(), "regions")
        cli("regions", "--duration", "1", "--split", "50,25,25", "--run-dir", run_dir,
            "--export", "audiofolder", os.path.join(Fixture.root(), "in"))
        rows = written(run_dir)
        self.assertTrue(rows)
        ds = load_corpus(run_dir)
        for split in ds:
            self.assertEqual(ds[split].column_names[-3:], ["region_type", "arousal", "valence"])
            self.assertNotIn("label", ds[split].column_names)
        loaded = sorted((r["source"], r["start_sec"], r["region_type"], r["arousal"]) for s in ds for r in
                        ds[s].remove_columns("audio"))
        expected = sorted((r["source"], float(r["start_sec"]), r["region_type"], float(r["arousal"])) for r in rows)
        self.assertEqual(loaded, expected)

    def test_unsplit_run_and_confidence_column(self):
        # A run without split folders; and a manifest with the confidence column (as runs with
        # the confidence options write it) carries it into every format.
        run_dir = os.path.join(Fixture.root(), "unsplit")
        cli("fixed", "--duration", "3", "--run-dir", run_dir, os.path.join(Fixture.root(), "in"))
        path = os.path.join(run_dir, "manifest.csv")
        with open(path, newline="", encoding="utf-8") as f:
            lines = list(csv.reader(f))
        with open(path, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\r\n")
            w.writerow(lines[0] + ["confidence"])
            for i, line in enumerate(lines[1:]):
                w.writerow(line + [f"0.{i % 10}50"])
        cli("export", run_dir, "--to", ALL_FORMATS)
        ds = load_corpus(run_dir)
        self.assertEqual(list(ds), ["train"])
        self.assertEqual(len(ds["train"]), len(written(run_dir)))
        self.assertEqual(ds["train"].column_names[-1], "confidence")
        self.assertAlmostEqual(ds["train"][1]["confidence"], 0.15)
        sample = next(iter(wds.WebDataset(glob.glob(os.path.join(run_dir, "export/webdataset/data-*.tar")),
                                          shardshuffle=False).decode()))
        self.assertEqual(sample["json"]["confidence"], 0.05)
        sup = read_jsonl_gz(os.path.join(run_dir, "export/lhotse/supervisions.jsonl.gz"))
        self.assertEqual(sup[1]["custom"]["confidence"], 0.15)


def soundfile_handler(key, data):
    ext = key.rsplit(".", 1)[-1]
    if ext in ("wav", "flac"):
        return sf.read(io.BytesIO(data), always_2d=True)
    return None


class WebDatasetTest(unittest.TestCase):
    def read_all(self, run_dir):
        tars = sorted(glob.glob(os.path.join(run_dir, "export", "webdataset", "*.tar")))
        samples = list(wds.WebDataset(tars, shardshuffle=False).decode(soundfile_handler))
        return tars, samples

    def test_every_tar_reads_back(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        tars, samples = self.read_all(run_dir)
        self.assertEqual([os.path.basename(t) for t in tars], sorted(f"{s}-000000.tar" for s in {r["split"] for r in rows}))
        self.assertEqual(len(samples), len(rows))
        by_name = {os.path.basename(r["output_path"]): r for r in rows}
        for s in samples:
            self.assertNotIn(".", s["__key__"])
            self.assertEqual(set(k for k in s if not k.startswith("__")), {"wav", "json"})
            meta = s["json"]
            row = by_name[os.path.basename(meta["file_name"])]
            self.assertEqual(os.path.basename(s["__url__"]).split("-")[0], row["split"])
            self.assertEqual((meta["source"], meta["split"], meta["segment_index"], meta["start_sec"], meta["dbfs"]),
                             (row["source"], row["split"], int(row["segment_index"]), float(row["start_sec"]),
                              float(row["dbfs"])))
            data, rate = s["wav"]
            expected, expected_rate = sf.read(row["output_path"], always_2d=True)
            self.assertEqual(rate, expected_rate)
            np.testing.assert_array_equal(data, expected)

    def test_tars_close_at_count_and_size(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        train = sum(r["split"] == "train" for r in rows)
        sample_bytes = 512 + os.path.getsize(rows[0]["output_path"]) + 512 + 512
        for option, value, per_tar in [("--tar-max-count", "4", 4),
                                       ("--tar-max-size", "1", (10**6 - 1024) // sample_bytes)]:
            with self.subTest(option=option):
                cli("export", run_dir, "--to", "webdataset", option, value)
                tars, samples = self.read_all(run_dir)
                train_tars = [t for t in tars if os.path.basename(t).startswith("train-")]
                self.assertEqual(len(train_tars), -(-train // per_tar))
                self.assertEqual(os.path.basename(train_tars[-1]), f"train-{len(train_tars) - 1:06d}.tar")
                self.assertTrue(all(os.path.getsize(t) <= 10**6 for t in tars) or option != "--tar-max-size")
                self.assertEqual(len(samples), len(rows))
        cli("export", run_dir, "--to", "webdataset")


LHOTSE_RECORDING = {"id": str, "sources": list, "sampling_rate": int, "num_samples": int,
                    "duration": (int, float), "channel_ids": list}
LHOTSE_SUPERVISION = {"id": str, "recording_id": str, "start": (int, float), "duration": (int, float),
                      "channel": (int, list), "custom": dict}


class LhotseTest(unittest.TestCase):
    """Lhotse's documented manifest schema and the checks of its lhotse.qa, restated."""

    def check_schema(self, recordings, supervisions):
        ids = {}
        for r in recordings:
            for key, kind in LHOTSE_RECORDING.items():
                self.assertIsInstance(r[key], kind, key)
            self.assertTrue(set(r) <= set(LHOTSE_RECORDING) | {"transforms"}, r)
            self.assertEqual(len(r["sources"]), 1)
            src = r["sources"][0]
            self.assertEqual((src["type"], src["channels"]), ("file", r["channel_ids"]))
            self.assertAlmostEqual(r["duration"], r["num_samples"] / r["sampling_rate"], places=9)
            self.assertNotIn(r["id"], ids)
            ids[r["id"]] = r
        seen = set()
        for s in supervisions:
            for key, kind in LHOTSE_SUPERVISION.items():
                self.assertIsInstance(s[key], kind, key)
            self.assertNotIn(s["id"], seen)
            seen.add(s["id"])
            r = ids[s["recording_id"]]
            self.assertGreaterEqual(s["start"], 0)
            self.assertLessEqual(s["start"] + s["duration"], r["duration"] + 1e-9)
            channels = s["channel"] if isinstance(s["channel"], list) else [s["channel"]]
            self.assertTrue(set(channels) <= set(r["channel_ids"]))
        return ids

    def test_excerpt_form(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        recs = read_jsonl_gz(os.path.join(run_dir, "export/lhotse/recordings.jsonl.gz"))
        sups = read_jsonl_gz(os.path.join(run_dir, "export/lhotse/supervisions.jsonl.gz"))
        ids = self.check_schema(recs, sups)
        self.assertEqual((len(recs), len(sups)), (len(rows), len(rows)))
        for r in recs:
            info = sf.info(os.path.join(run_dir, r["sources"][0]["source"]))
            self.assertEqual((r["sampling_rate"], r["num_samples"], len(r["channel_ids"])),
                             (info.samplerate, info.frames, info.channels))
        self.assertEqual(sups[0]["custom"]["source"], rows[0]["source"])
        self.assertEqual(ids[sups[0]["recording_id"]]["sources"][0]["source"], "corpus/" + rows[0]["split"] + "/" +
                         os.path.basename(rows[0]["output_path"]))

    def test_source_form_offsets_give_the_excerpts(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        recs = read_jsonl_gz(os.path.join(run_dir, "export/lhotse-source/recordings.jsonl.gz"))
        sups = read_jsonl_gz(os.path.join(run_dir, "export/lhotse-source/supervisions.jsonl.gz"))
        ids = self.check_schema(recs, sups)
        self.assertEqual(len(recs), len({r["source"] for r in rows}))
        self.assertEqual(len(sups), len(rows))
        for s, row in zip(sups, rows):
            r = ids[s["recording_id"]]
            source, rate = sf.read(r["sources"][0]["source"], always_2d=True)
            start = round(s["start"] * rate)
            cut = source[start:start + round(s["duration"] * rate)]
            np.testing.assert_array_equal(cut, sf.read(row["output_path"], always_2d=True)[0])


class IndexTest(unittest.TestCase):
    def test_offsets_are_exact_samples(self):
        run_dir = fixed_run("whole")
        rows = written(run_dir)
        with open(os.path.join(run_dir, "export/index/index.csv"), newline="", encoding="utf-8") as f:
            index = list(csv.DictReader(f))
        self.assertEqual(len(index), len(rows))
        for entry, row in zip(index, rows):
            source, rate = sf.read(entry["source"], always_2d=True)
            self.assertEqual(int(entry["sample_rate"]), rate)
            start, n = int(entry["start_sample"]), int(entry["num_samples"])
            np.testing.assert_array_equal(source[start:start + n], sf.read(row["output_path"], always_2d=True)[0])
        with open(os.path.join(run_dir, "export/index/processing.json"), encoding="utf-8") as f:
            processing = json.load(f)
        self.assertEqual((processing["resample_hz"], processing["mono"], processing["normalize_headroom_db"]),
                         (None, False, None))

    def test_processing_of_a_resampled_mono_run(self):
        run_dir = fixed_run("processed", "--resample", "16000", "--mono", "--normalize", "1.5", export="index")
        with open(os.path.join(run_dir, "export/index/processing.json"), encoding="utf-8") as f:
            processing = json.load(f)
        self.assertEqual((processing["resample_hz"], processing["mono"], processing["normalize_headroom_db"]),
                         (16000, True, 1.5))


class SameBytesTest(unittest.TestCase):
    def test_whole_sharded_resumed_and_again(self):
        inputs = os.path.join(Fixture.root(), "in")
        whole = fixed_run("whole")
        first = export_files(whole)
        self.assertGreater(len(first), 10)
        cli("export", whole, "--to", ALL_FORMATS)
        self.assertEqual(export_files(whole), first, "exported again")

        sharded = os.path.join(Fixture.root(), "sharded")
        for shard in ("0/3", "1/3", "2/3"):
            cli("fixed", "--duration", "2", "--split", "50,25,25", "--dedup", "--run-dir", sharded,
                "--shard", shard, inputs)
        cli("merge", sharded, "--export", ALL_FORMATS)
        self.assertEqual(export_files(sharded), first, "sharded and merged")
        # A merge or a run again in the folder keeps what the audiofolder put beside the excerpts.
        cli("merge", sharded)
        cli("fixed", "--duration", "2", "--split", "50,25,25", "--dedup", "--run-dir", whole, inputs)
        self.assertEqual(export_files(sharded), first, "merged again")
        self.assertEqual(export_files(whole), first, "run again")

        resumed = os.path.join(Fixture.root(), "resumed")
        shutil.copytree(whole, resumed, ignore=shutil.ignore_patterns("export", "metadata.csv", "README.md"))
        os.remove(os.path.join(resumed, "manifest.csv"))
        last = sorted(glob.glob(os.path.join(resumed, "journal", "*")))[-1]
        os.remove(last)
        out = cli("fixed", "--duration", "2", "--split", "50,25,25", "--dedup", "--run-dir", resumed,
                  "--export", ALL_FORMATS, inputs)
        self.assertIn("Exported index", out.stdout)
        self.assertEqual(export_files(resumed), first, "resumed")


class NoAudioTest(unittest.TestCase):
    """--no-audio: the manifest of the run with audio, but indexed instead of written."""

    def inputs_with_a_copy(self):
        folder = os.path.join(Fixture.root(), "in-copy")
        if not os.path.exists(folder):
            shutil.copytree(os.path.join(Fixture.root(), "in"), folder)
            shutil.copy(os.path.join(folder, "rec.1.wav"), os.path.join(folder, "rec.9.wav"))
        return folder

    def test_manifest_is_the_audio_run_indexed(self):
        inputs = self.inputs_with_a_copy()
        cases = [("dedup", ["--dedup"], "skipped_duplicate"), ("pick", ["--pick-one"], "skipped_not_selected")]
        for name, extra, skipped in cases:
            with self.subTest(name):
                args = ["--duration", "2", "--split", "50,25,25", *extra]
                with_audio = os.path.join(Fixture.root(), f"na-audio-{name}")
                indexed = os.path.join(Fixture.root(), f"na-index-{name}")
                cli("fixed", *args, "--run-dir", with_audio, inputs)
                cli("fixed", *args, "--no-audio", "--run-dir", indexed, "--export", "lhotse-source,index", inputs)
                self.assertEqual(glob.glob(os.path.join(indexed, "corpus", "**", "*.wav"), recursive=True), [])
                a, b = manifest_rows(with_audio), manifest_rows(indexed)
                self.assertEqual(len(a), len(b))
                self.assertIn(skipped, {r["status"] for r in a})
                for ra, rb in zip(a, b):
                    expected = dict(ra, status="indexed" if ra["status"] == "written" else ra["status"],
                                    output_path="", duplicate_of=ra["duplicate_of"].replace(with_audio, indexed))
                    self.assertEqual(rb, expected)
                # The index's offsets give the very samples the run with audio wrote.
                with open(os.path.join(indexed, "export/index/index.csv"), newline="", encoding="utf-8") as f:
                    index = list(csv.DictReader(f))
                written_rows = [r for r in a if r["status"] == "written"]
                self.assertEqual(len(index), len(written_rows))
                for entry, row in zip(index, written_rows):
                    self.assertEqual((entry["status"], entry["file_name"]), ("indexed", ""))
                    source, _ = sf.read(entry["source"], always_2d=True)
                    start, n = int(entry["start_sample"]), int(entry["num_samples"])
                    np.testing.assert_array_equal(source[start:start + n],
                                                  sf.read(row["output_path"], always_2d=True)[0])

    def test_sharded_gives_the_same_manifest_and_index(self):
        inputs = self.inputs_with_a_copy()
        args = ["--duration", "2", "--dedup", "--no-audio"]
        whole = os.path.join(Fixture.root(), "na-whole")
        cli("fixed", *args, "--run-dir", whole, "--export", "lhotse-source,index", inputs)
        sharded = os.path.join(Fixture.root(), "na-sharded")
        for shard in ("0/2", "1/2"):
            cli("fixed", *args, "--run-dir", sharded, "--shard", shard, inputs)
        cli("merge", sharded, "--export", "index,lhotse-source")
        rows = [dict(r, duplicate_of=r["duplicate_of"].replace(whole, "RUN")) for r in manifest_rows(whole)]
        self.assertEqual([dict(r, duplicate_of=r["duplicate_of"].replace(sharded, "RUN")) for r in manifest_rows(sharded)],
                         rows)
        self.assertEqual(export_files(sharded), export_files(whole))

    def test_refusals(self):
        inputs = os.path.join(Fixture.root(), "in")
        for extra, message in [(["--features"], "--features has none to describe"),
                               (["--export", "index,webdataset"], "cannot be exported as webdataset")]:
            with self.subTest(extra=extra):
                out = cli("fixed", "--no-audio", *extra, "--output", os.path.join(Fixture.root(), "na-out"), inputs,
                          check=False)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)
        indexed = os.path.join(Fixture.root(), "na-refused")
        cli("fixed", "--duration", "2", "--no-audio", "--run-dir", indexed, inputs)
        out = cli("export", indexed, "--to", "audiofolder", check=False)
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot be exported as audiofolder", out.stderr)


class RefusalTest(unittest.TestCase):
    def test_unfinished_folders_are_refused(self):
        inputs = os.path.join(Fixture.root(), "in")
        prepared = os.path.join(Fixture.root(), "prepared")
        cli("fixed", "--duration", "2", "--run-dir", prepared, "--prepare-only", inputs)
        half = os.path.join(Fixture.root(), "half")
        cli("fixed", "--duration", "2", "--run-dir", half, "--shard", "0/2", inputs)
        # Every file shorter than the excerpt: the run ends without a manifest.
        empty = os.path.join(Fixture.root(), "empty")
        cli("fixed", "--duration", "1000", "--run-dir", empty, inputs)
        cases = [(prepared, "the run is not finished: 0 of 6 files done"),
                 (empty, "nothing to export: no file of the run gave a candidate excerpt"),
                 (half, "its shards are not merged"),
                 (os.path.join(Fixture.root(), "in"), "has no manifest.csv"),
                 (os.path.join(Fixture.root(), "missing"), "no such folder")]
        for run_dir, message in cases:
            with self.subTest(run_dir=run_dir):
                out = cli("export", run_dir, "--to", "index", check=False)
                self.assertEqual(out.returncode, 1)
                self.assertIn(message, out.stderr)
                self.assertFalse(os.path.exists(os.path.join(run_dir, "export")))

    def test_a_failed_export_leaves_the_previous_one(self):
        run_dir = os.path.join(Fixture.root(), "atomic")
        cli("fixed", "--duration", "2", "--run-dir", run_dir, os.path.join(Fixture.root(), "in"))
        cli("export", run_dir, "--to", "webdataset,lhotse")
        before = export_files(run_dir)
        victim = written(run_dir)[-1]["output_path"]
        os.rename(victim, victim + ".away")
        try:
            for fmt in ("webdataset", "lhotse"):
                with self.subTest(fmt):
                    out = cli("export", run_dir, "--to", fmt, check=False)
                    self.assertEqual(out.returncode, 1)
                    self.assertIn(os.path.basename(victim), out.stderr)
                    self.assertEqual(export_files(run_dir), before)
                    self.assertEqual(sorted(os.listdir(os.path.join(run_dir, "export"))), ["lhotse", "webdataset"])
        finally:
            os.rename(victim + ".away", victim)

    def test_usage_errors(self):
        for args, message in [(["--to", "parquet"], "--to takes audiofolder, webdataset, lhotse, lhotse-source and index separated by commas, got 'parquet'"),
                              ([], "give the formats with --to"),
                              (["--to", "webdataset", "--tar-max-size", "0.5"], "--tar-max-size must be a whole number")]:
            with self.subTest(args=args):
                out = cli("export", fixed_run("whole"), *args, check=False)
                self.assertEqual(out.returncode, 2)
                self.assertIn(message, out.stderr)


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        if Fixture.tmp:
            shutil.rmtree(Fixture.tmp, ignore_errors=True)
