#!/usr/bin/python3
"""Rewrites requirements files for pip's hash-checking mode: every package, the ones the pins
require included, pinned with == and the sha256 of the file pip installs on this machine
(Debian's python3). Keeps each file's leading comment and its pinned versions; a package that a
pin requires and the file lacks is added at the version pip picks. To upgrade a package, edit
its version and run this again.

usage: scripts/pin_requirements.py REQUIREMENTS...
"""

import hashlib
import os
import re
import subprocess
import sys
import tempfile


def normal(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def read(path):
    """The file's leading comment lines and its name==version pins."""
    header, pins, body = [], [], False
    for line in open(path).read().replace("\\\n", " ").splitlines():
        if not body and line.startswith("#"):
            header.append(line)
            continue
        body = True
        words = line.split("#")[0].split()
        if words:
            pins.append(words[0])
    return header, pins


def archive_pin(filename):
    """name==version of a wheel or source archive's file name."""
    if filename.endswith(".whl"):
        name, version = filename.split("-")[:2]
    else:
        name, version = re.sub(r"\.(tar\.gz|zip)$", "", filename).rsplit("-", 1)
    return f"{name}=={version}"


def pin(path, pip, work):
    header, pins = read(path)
    wanted = os.path.join(work, "wanted.txt")
    with open(wanted, "w") as out:
        out.write("\n".join(pins) + "\n")
    files = tempfile.mkdtemp(dir=work)
    subprocess.run([pip, "download", "-q", "--disable-pip-version-check", "-d", files,
                    "-r", wanted], check=True)
    given = {normal(p.partition("==")[0]): p.partition("==")[0] for p in pins}
    entries = {}
    for filename in os.listdir(files):
        with open(os.path.join(files, filename), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        name, _, version = archive_pin(filename).partition("==")
        shown = given.get(normal(name), name)
        entries[normal(name)] = f"{shown}=={version} \\\n    --hash=sha256:{digest}"
    with open(path, "w") as out:
        out.write("\n".join(header + [entries[k] for k in sorted(entries)]) + "\n")
    print(f"pin_requirements: {path}: {len(entries)} packages")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cache = os.environ.get("CORVANE_CACHE", os.path.expanduser("~/.cache/corvane"))
    with tempfile.TemporaryDirectory() as work:
        # pip of the python3 the venvs are made from, so the files are the ones they install
        subprocess.run(["/usr/bin/python3", "-m", "venv", os.path.join(work, "venv")], check=True)
        pip = os.path.join(work, "venv", "bin", "pip")
        os.environ["PIP_CACHE_DIR"] = os.path.join(cache, "pip")
        for path in sys.argv[1:]:
            pin(path, pip, work)


if __name__ == "__main__":
    main()
