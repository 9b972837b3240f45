"""The reference for bench_features: the same Essentia calls in plain Python.

Usage: python bench_features_reference.py LIST_FILE
LIST_FILE holds one audio path per line. Prints one line per file: "wall_seconds cpu_seconds key_count", then the
flattened map of the first file as "name<TAB>repr(value)" lines after a "--" line.
"""
import sys
import time

import essentia

# Before essentia.standard, whose import already logs.
essentia.log.infoActive = False
essentia.log.warningActive = False

import essentia.standard as es  # noqa: E402


def flatten(pool):
    out = {}
    for name in pool.descriptorNames():
        if "tonal" in name or "rhythm" in name:
            continue
        value = pool[name]
        if isinstance(value, str):
            continue
        if hasattr(value, "__len__"):
            for i, element in enumerate(value):
                out[f"{name}.{i}"] = float(element)
        else:
            out[name] = float(value)
    return out


def features(extractor, path):
    audio = es.MonoLoader(filename=path, sampleRate=22500)()
    pool = extractor(audio)
    aggregated = es.PoolAggregator(defaultStats=["mean", "stdev", "skew"])(pool)
    return flatten(aggregated)


def main():
    with open(sys.argv[1]) as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    extractor = es.Extractor(lowLevelFrameSize=512, lowLevelHopSize=256,
                             dynamicsFrameSize=512, dynamicsHopSize=256)
    first = features(extractor, paths[0])  # warm-up, as the C++ side does
    for path in paths:
        start, start_cpu = time.perf_counter(), time.process_time()
        row = features(extractor, path)
        wall, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        print(f"{wall:.6f} {cpu:.6f} {len(row)}")
    print("--")
    for name, value in first.items():
        print(f"{name}\t{value!r}")


if __name__ == "__main__":
    main()
