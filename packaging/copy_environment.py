#!/usr/bin/python3
"""Copies the Python distributions the analysis worker needs (the pinned packages of
requirements.txt and what they require) from a virtual environment's site-packages into
DEST, file by file as their RECORD lists them, without byte code and without pip and setuptools,
which nothing runs. Fails when a pinned package is missing or has another version.

usage: copy_environment.py SITE_PACKAGES REQUIREMENTS DEST
"""

import os
import re
import shutil
import sys


def normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def main():
    site, requirements, dest = sys.argv[1:4]
    pinned = {}
    # a pin runs on over continuation lines with its --hash options
    for line in open(requirements).read().replace("\\\n", " ").splitlines():
        words = line.split("#")[0].split()
        if words and not words[0].startswith("-"):
            name, _, version = words[0].partition("==")
            pinned[normal(name)] = version
    found = {}
    for entry in os.listdir(site):
        if entry.endswith(".dist-info"):
            meta = dict(l.split(": ", 1) for l in open(os.path.join(site, entry, "METADATA"),
                                                     encoding="utf-8").read().split("\n\n")[0].splitlines()
                        if ": " in l)
            found[normal(meta["Name"])] = (entry, meta)
    wanted, todo = set(), list(pinned)
    while todo:
        name = todo.pop()
        if name in wanted:
            continue
        if name not in found:
            sys.exit(f"copy_environment: {name} is not in {site}")
        entry, meta = found[name]
        if name in pinned and meta["Version"] != pinned[name]:
            sys.exit(f"copy_environment: {name} is {meta['Version']} in {site}, {pinned[name]} in {requirements}")
        wanted.add(name)
        text = open(os.path.join(site, entry, "METADATA"), encoding="utf-8").read().split("\n\n")[0]
        for line in text.splitlines():
            if line.startswith("Requires-Dist: ") and "extra ==" not in line:
                todo.append(normal(re.split(r"[ ;<>=!~(\[]", line[len("Requires-Dist: "):], 1)[0]))
    for name in sorted(wanted):
        entry = found[name][0]
        for row in open(os.path.join(site, entry, "RECORD"), encoding="utf-8"):
            path = row.rsplit(",", 2)[0]
            if path.startswith("..") or "__pycache__" in path or path.endswith(".pyc"):
                continue  # scripts outside site-packages, byte code (compiled when installed)
            if os.path.basename(path) in ("INSTALLER", "REQUESTED", "direct_url.json"):
                continue  # what pip wrote about its own install
            target = os.path.join(dest, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(site, path), target)
        print(f"copy_environment: {name} {found[name][1]['Version']}")


if __name__ == "__main__":
    main()
