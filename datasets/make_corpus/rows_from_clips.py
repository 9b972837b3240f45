#!/usr/bin/env python3
"""Rebuilds the row-sources file of the shipped classifier table (what `corvane-cli build-tables
--row-sources` writes) from the clip list in datasets/SOURCES.md, each clip's name and window count,
for evaluations on the corpus's folds when the corpus itself is not at hand:

    datasets/make_corpus/rows_from_clips.py datasets/SOURCES.md rows.tsv

Rows follow build-tables' order: the label folders fore, back and backfore, each sorted by name,
every window of a clip in turn. corvane-eval-tables checks that the count matches the table."""
import re
import sys

def main(sources_md, out):
    clips = {}
    for line in open(sources_md, encoding="utf-8"):
        m = re.match(r"^\| ((fore|back|backfore)/k\d_[^ |]+) \| (\d+) \|", line)
        if m:
            clips[m.group(1)] = int(m.group(3))
    with open(out, "w", encoding="utf-8") as f:
        for label in ("fore", "back", "backfore"):
            names = sorted((c for c in clips if c.split("/")[0] == label), key=lambda c: c.encode())
            for c in names:
                for w in range(clips[c]):
                    f.write(f"{c}\t{w}\n")

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
