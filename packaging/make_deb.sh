#!/usr/bin/env bash
# Makes BUILD/corvane_RELEASE_amd64.deb from a build: what `cmake --install` puts under /usr
# (stripped), the Python distributions of requirements.txt (and what they require) from the
# checkout's .venv, and this folder's files. Run by `make package` (the deb target).
# Every file carries the last commit's time and belongs to root, so one commit, build and
# environment give the same bytes.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
work=$build/deb
root=$work/root
deb=$build/corvane_${version}_amd64.deb
maintainer=${CORVANE_MAINTAINER:-Corvane developers <corvane@example.org>}
epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH=$epoch

rm -rf "$work" "$deb"
mkdir -p "$root/DEBIAN"
DESTDIR=$root cmake --install "$build" --prefix /usr --strip > /dev/null
lib=$root/usr/lib/corvane
doc=$root/usr/share/doc/corvane

# The environment the worker finds beside the programs (<base dir>/.venv), for the Python the
# worker is linked against: Debian's python3.
pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
site=$(readlink -f "$src/.venv")/lib/python$pyver/site-packages
[ -d "$site" ] || { echo "make_deb: no Python environment at $site (make deps makes it)" >&2; exit 1; }
/usr/bin/python3 "$here/copy_environment.py" "$site" "$src/requirements.txt" "$lib/.venv/lib/python$pyver/site-packages"

gzip -9n "$root"/usr/share/man/man1/*.1
date=$(date -u -R -d "@$epoch")
printf 'corvane (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$date" | gzip -9n > "$doc/changelog.gz"
mkdir -p "$root/usr/share/lintian/overrides"
cp "$here/lintian-overrides" "$root/usr/share/lintian/overrides/corvane"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$lib/corvane" "$lib/corvane-cli" "$lib/corvane-analysis-worker"

# The libraries our programs link, as Debian's packages give them.
mkdir -p "$work/shlibs/debian"
printf 'Source: corvane\n\nPackage: corvane\nArchitecture: amd64\n' > "$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$lib/corvane" "$lib/corvane-cli" "$lib/corvane-analysis-worker")
shlibs=${shlibs#shlibs:Depends=}
installed_size=$(du -s -k "$root" --exclude=DEBIAN | cut -f1)

cat > "$root/DEBIAN/control" <<CONTROL
Package: corvane
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, ffmpeg, python3.11, zlib1g
Recommends: bash-completion
Section: sound
Priority: optional
Description: turns collections of audio recordings into machine-learning datasets
 Corvane cuts audio files into excerpts: fixed-length windows, or the
 foreground, background and background-with-foreground regions that a trained
 classifier finds. It curates them (silence, loudness, resampling, mono,
 duplicates, one pick per file, a train/validation/test split) and writes
 every kept excerpt, a manifest of every candidate and, on request, a table
 of Essentia descriptors and an HTML report.
 .
 This package holds the desktop application (corvane), its command-line twin
 (corvane-cli), the analysis worker, the shipped training tables, and the
 Python environment with the pinned Essentia and NumPy releases the worker
 runs.
CONTROL
install -m 0755 "$here/postinst" "$here/prerm" "$root/DEBIAN/"
(cd "$root" && find usr -type f -printf '%P\n' | sort | sed 's|^|usr/|' | xargs -d '\n' md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums" "$root/DEBIAN/control"
find "$root" -exec touch -h -d "@$epoch" {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" > /dev/null
echo "make_deb: $deb ($(du -h "$deb" | cut -f1))"
