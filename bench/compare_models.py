#!/usr/bin/env python3
"""Compares our window classifier and affect forests with the reference toolkit.

Run with the benchmark environment (scripts/bench_env.sh) after `make bench`:

    $(scripts/bench_env.sh)/bin/python bench/compare_models.py [--bench build/bin/bench_models]
        [--tables DIR] [--features 607] [--repeat 3]

Without --tables it generates deterministic synthetic tables (three Gaussian classes, and
regression targets from a smooth function of a few masked columns plus noise). Both sides train
on the same files in the same run; times are medians over --repeat runs and include reading the
tables. The affect models' feature columns come from `bench_models --masks`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import RidgeClassifierCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

ALPHAS = (0.1, 1.0, 10.0)
CLASS_SPREAD = 0.04  # per-feature spread of the class centres: overlapping classes


def affect_masks(bench):
    """The arousal and valence models' feature columns, as regions/affect_predictor.cpp has them."""
    out = subprocess.run([bench, "--masks"], check=True, capture_output=True, text=True).stdout
    masks = json.loads(out)
    return masks["arousal"], masks["valence"]


def write_table(path, X, y):
    header = ",".join(f"f{i}" for i in range(X.shape[1])) + ",target"
    np.savetxt(path, np.column_stack([X, y]), delimiter=",", header=header, comments="",
               fmt="%.10g")


def features(rng, rows, cols, shift=None):
    """Correlated features like real descriptors: a low-rank part, noise, a few constant and a
    few coarse (repeating) columns. `shift` is added before the constant columns are set."""
    latent = rng.normal(size=(rows, 20))
    X = latent @ rng.normal(size=(20, cols)) * 0.5 + rng.normal(size=(rows, cols))
    if shift is not None:
        X += shift
    X[:, 5] = 3.25
    X[:, 600 % cols] = 0.0
    for c in (7, 41, 150):
        X[:, c] = np.round(X[:, c])
    return X


def make_tables(root, cols, masks):
    rng = np.random.default_rng(20240607)
    os.makedirs(os.path.join(root, "datasets"), exist_ok=True)
    rows = 3000
    labels = rng.integers(1, 4, size=rows)
    centres = rng.normal(scale=CLASS_SPREAD, size=(3, cols))
    X = features(rng, rows, cols, centres[labels - 1])
    write_table(os.path.join(root, "datasets", "features_BF90.csv"), X, labels)

    for name, mask in zip(("arousal", "valence"), masks):
        rows = 2000
        X = features(rng, rows, max(cols, 603))
        a, b, c = (X[:, mask[i]] for i in (3, 20, 50))
        target = np.sin(a) + 0.5 * b * (c > 0) + 0.3 * rng.normal(size=rows)
        write_table(os.path.join(root, "datasets", f"{name}_data.csv"), X, target)


def load(path):
    return np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


def reference(root, repeat, seed, masks):
    times = {"classifier": [], "affect": [], "classifier_cpu": [], "affect_cpu": []}
    for r in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        data = load(os.path.join(root, "datasets", "features_BF90.csv"))
        X, y = data[:, :-1], data[:, -1]
        pipe = make_pipeline(StandardScaler(), RidgeClassifierCV(alphas=ALPHAS))
        pipe.fit(X, y)
        t1, c1 = time.perf_counter(), time.process_time()
        a = load(os.path.join(root, "datasets", "arousal_data.csv"))
        v = load(os.path.join(root, "datasets", "valence_data.csv"))
        arousal = RandomForestRegressor(max_depth=20, min_samples_split=5, oob_score=True,
                                        random_state=seed + r)
        arousal.fit(a[:, masks[0]], a[:, -1])
        valence = RandomForestRegressor(max_depth=30, min_samples_split=5, min_samples_leaf=2,
                                        oob_score=True, random_state=seed + r)
        valence.fit(v[:, masks[1]], v[:, -1])
        t2, c2 = time.perf_counter(), time.process_time()
        times["classifier"].append(t1 - t0)
        times["affect"].append(t2 - t1)
        times["classifier_cpu"].append(c1 - c0)
        times["affect_cpu"].append(c2 - c1)
    scores = pipe.decision_function(X)
    e = np.exp(scores - scores.max(axis=1, keepdims=True))
    return {
        "alpha": pipe[-1].alpha_,
        "labels": pipe.predict(X).astype(int),
        "probs": e / e.sum(axis=1, keepdims=True),
        "arousal_oob_r2": arousal.oob_score_,
        "valence_oob_r2": valence.oob_score_,
        "classifier_seconds": statistics.median(times["classifier"]),
        "affect_seconds": statistics.median(times["affect"]),
        "total_seconds": statistics.median(
            [c + f for c, f in zip(times["classifier"], times["affect"])]),
        "classifier_cpu_seconds": statistics.median(times["classifier_cpu"]),
        "affect_cpu_seconds": statistics.median(times["affect_cpu"]),
        "total_cpu_seconds": statistics.median(
            [c + f for c, f in zip(times["classifier_cpu"], times["affect_cpu"])]),
    }


def ours(bench, root, out, repeat, seed):
    subprocess.run([bench, "--data", root, "--out", out, "--repeat", str(repeat),
                    "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, "summary.json")) as f:
        result = json.load(f)
    pred = np.loadtxt(os.path.join(out, "classifier_predictions.csv"), delimiter=",", skiprows=1,
                      ndmin=2)
    result["labels"] = pred[:, 0].astype(int)
    result["probs"] = pred[:, 1:]
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default="build/bin/bench_models")
    parser.add_argument("--tables", help="folder holding datasets/*.csv; default: synthetic")
    parser.add_argument("--features", type=int, default=607,
                        help="feature columns of the synthetic tables")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    masks = affect_masks(args.bench)
    load_before = os.getloadavg()[0]  # wall times on a busy machine stretch with the load
    with tempfile.TemporaryDirectory(prefix="corvane-models-") as tmp:
        root = args.tables
        if root is None:
            root = os.path.join(tmp, "tables")
            make_tables(root, args.features, masks)
        out = os.path.join(tmp, "ours")
        os.makedirs(out)
        mine = ours(args.bench, root, out, args.repeat, args.seed)
        ref = reference(root, args.repeat, args.seed, masks)
        rows = load(os.path.join(root, "datasets", "features_BF90.csv")).shape
    agree = float(np.mean(mine["labels"] == ref["labels"]))
    prob_diff = float(np.max(np.abs(mine["probs"] - ref["probs"])))
    checks = [
        ("classifier labels agree", f"{agree:.4%}", "", agree >= 0.99),
        ("chosen penalty", mine["alpha"], ref["alpha"], mine["alpha"] == ref["alpha"]),
        ("max |probability difference|", f"{prob_diff:.2e}", "", prob_diff <= 1e-6),
    ]
    for name in ("arousal", "valence"):
        a, b = mine[f"{name}_oob_r2"], ref[f"{name}_oob_r2"]
        checks.append((f"{name} OOB R^2", f"{a:.4f}", f"{b:.4f}", abs(a - b) <= 0.03))
    for key, what in (("classifier_seconds", "classifier training, wall s"),
                      ("affect_seconds", "affect training, wall s"),
                      ("total_seconds", "all three models, wall s"),
                      ("classifier_cpu_seconds", "classifier training, CPU s"),
                      ("affect_cpu_seconds", "affect training, CPU s"),
                      ("total_cpu_seconds", "all three models, CPU s")):
        a, b = mine[key], ref[key]
        checks.append((what, f"{a:.3f}", f"{b:.3f} (ratio {a / b:.2f})", a <= b))
    checks.append(("all three models <= 3 s wall", f"{mine['total_seconds']:.3f}", "",
                   mine["total_seconds"] <= 3.0))

    print(f"tables: {'synthetic' if args.tables is None else args.tables}; classifier "
          f"{rows[0]} rows x {rows[1] - 1} features; medians of {args.repeat} runs, "
          f"times include reading the tables; load average before: {load_before:.1f}")
    print(f"{'check':34} {'ours':>14} {'reference':>24}  ok")
    for name, a, b, ok in checks:
        print(f"{name:34} {str(a):>14} {str(b):>24}  {'yes' if ok else 'NO'}")
    print(f"per-window classify (predict + predict_prob): {mine['classifier_predict_us']:.2f} us; "
          f"per-region affect prediction: {mine['affect_predict_us']:.2f} us")
    return 0 if all(ok for *_, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
