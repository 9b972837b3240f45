#!/usr/bin/env bash
# Installs BUILD/corvane_*_amd64.deb on this machine with apt-get, uses it from /usr/bin (both
# programs' --version, a fixed run, a region run with a report, the window offscreen, the manual
# page, the completion of "corvane-cli reg"), removes it and checks that its files are gone.
# Runs lintian on it first: an error fails the test, warnings are listed.
# Whatever happens, the machine is left as it was: the package and every package that its
# installation brought are purged on the way out. Refused while a corvane package is installed;
# one test at a time on a machine. Needs root, or sudo.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
debs=("$build"/corvane_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "install_test: expected one corvane_*_amd64.deb in $build" >&2; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

exec 9> /tmp/corvane-install-test.lock
flock 9
# Any state but never installed or purged: installed, half-configured, ...
present() { dpkg-query -W -f='${Status}\n' corvane 2>/dev/null | grep -q -v -e "not-installed" -e '^$'; }
if present; then
    echo "install_test: a corvane package is installed on this machine; the test would replace it" >&2
    exit 1
fi

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' | awk '$1 == "ii" {print $2}' | sort; }
work=$(mktemp -d)
installed > "$work/before"
cleanup() {
    status=$?
    set +e
    if present; then
        $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq corvane > /dev/null
    fi
    # What the installation brought with it.
    installed > "$work/after"
    brought=$(comm -13 "$work/before" "$work/after")
    [ -n "$brought" ] && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $brought > /dev/null
    rm -rf "$work"
    [ $status -ne 0 ] && echo "install_test: FAILED (the machine is as it was)" >&2
    exit $status
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }
step() { echo "install_test: $* ($((SECONDS - started)) s)"; }
started=$SECONDS

echo "install_test: $deb ($(du -h "$deb" | cut -f1), $(dpkg-deb -f "$deb" Installed-Size) KiB installed)"
lint_status=0
lint=$(lintian --fail-on error --display-level ">=warning" "$deb" 2>&1) || lint_status=$?
grep -v "running with root privileges" <<< "$lint" || true
[ $lint_status -eq 0 ] || fail "lintian reports errors"
step "lintian passed"

install_start=$SECONDS
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
dpkg-query -L corvane | sort > "$work/files"
pyc_installed=$(find /usr/lib/corvane -name '*.pyc' | wc -l)
[ "$pyc_installed" -gt 0 ] || fail "the environment was not compiled when installed"
step "installed in $((SECONDS - install_start)) s, $pyc_installed files compiled"

# The installed programs alone: nothing of a checkout's environment.
run() { env -u CORVANE_VENV -u CORVANE_RESOURCE_DIR -u CORVANE_PACKAGED -u CORVANE_ANALYSIS_WORKER "$@"; }
for program in corvane-cli corvane; do
    out=$(run /usr/bin/$program --version) || fail "$program --version failed"
    [ "$(head -n1 <<< "$out")" = "$program $version" ] || fail "$program --version: $out"
    grep -q "^Essentia [0-9]" <<< "$out" && grep -q "^XGBoost [0-9]" <<< "$out" || fail "$program --version: $out"
done
step "--version: $(run /usr/bin/corvane-cli --version | tr '\n' ' ')"

mkdir -p "$work/in"
ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=3" "$work/in/tone.wav"
ffmpeg -v error -nostdin -f lavfi -i "anoisesrc=color=pink:sample_rate=22050:duration=3:seed=3" "$work/in/noise.wav"
run /usr/bin/corvane-cli fixed --duration 1 --run-dir "$work/fixed" "$work/in" > "$work/fixed.log" 2>&1 ||
    { cat "$work/fixed.log" >&2; fail "the fixed run failed"; }
[ "$(find "$work/fixed/corpus" -name '*.wav' | wc -l)" -eq 6 ] || fail "the fixed run did not write 6 excerpts"
step "fixed run"
run /usr/bin/corvane-cli regions --duration 1 --jobs 2 --report --run-dir "$work/regions" "$work/in" > "$work/regions.log" 2>&1 ||
    { cat "$work/regions.log" >&2; fail "the region run failed"; }
[ -s "$work/regions/manifest.csv" ] || fail "the region run wrote no manifest"
grep -q "\"corvane_version\":\"$version\"" "$work/regions/report_data/run.json" || fail "run.json does not name $version"
step "region run"

# Started directly, so that $! is the program; without the lock, which it would otherwise hold.
env -u CORVANE_VENV -u CORVANE_RESOURCE_DIR -u CORVANE_PACKAGED -u CORVANE_ANALYSIS_WORKER \
    QT_QPA_PLATFORM=offscreen /usr/bin/corvane > "$work/window.log" 2>&1 9>&- &
window=$!
sleep 3
kill -0 $window 2> /dev/null || { cat "$work/window.log" >&2; fail "corvane did not stay open"; }
kill -TERM $window
status=0
wait $window || status=$?
[ $status -eq 143 ] || fail "corvane ended with status $status on SIGTERM, not by the signal"
step "the window opened offscreen"

[ "$(man -w corvane-cli)" = /usr/share/man/man1/corvane-cli.1.gz ] || fail "man -w corvane-cli: $(man -w corvane-cli 2>&1)"
completed=$(bash --norc --noprofile -c 'source /usr/share/bash-completion/completions/corvane-cli
    COMP_WORDS=(corvane-cli reg); COMP_CWORD=1; _corvane_cli; echo "${COMPREPLY[*]}"')
[ "$completed" = regions ] || fail "corvane-cli reg<TAB> gave '$completed'"
step "manual page and completion"

[ "$(find /usr/lib/corvane -name '*.pyc' | wc -l)" -eq "$pyc_installed" ] || fail "the runs wrote byte code"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq corvane > /dev/null
left=$(while read -r path; do if [ -e "$path" ] && [ ! -d "$path" ]; then echo "$path"; fi; done < "$work/files")
[ -z "$left" ] || fail "left after removal: $left"
[ ! -e /usr/lib/corvane ] || fail "left after removal: $(find /usr/lib/corvane | head)"
step "removed, nothing left"
