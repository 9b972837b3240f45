#!/usr/bin/env bash
# The built manual pages and bash completion (BUILD/docs) against the programs' --help: every
# option a command's help lists is in its completion and in its part of the manual page, the
# completion offers choices, folders and files where the tables say so, and the pages render
# without a warning.
set -euo pipefail
root=$(cd "$1" && pwd)
bin=$root/bin
docs=$root/docs
problems=()
problem() { problems+=("$*"); }

# The completion's answer for the words given, the last one being completed.
complete_words() {
    bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _corvane_cli; [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}"' _ "$docs/corvane-cli.bash" corvane-cli "$@" |
        sort | paste -sd' '
}
help_options() { sed -n 's/^  --\([a-z0-9-]*\).*/--\1/p' | sort -u; }
page_text() { MANWIDTH=200 man -l "$1" 2>/dev/null | sed 's/‐/-/g'; }

for page in corvane.1 corvane-cli.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$docs/$page" 2>&1 > /dev/null) || true
    [ -z "$warnings" ] || problem "$page: $warnings"
done

cli_page=$(page_text "$docs/corvane-cli.1")
commands=$("$bin/corvane-cli" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[ "$(complete_words '')" = "$(printf '%s\n' $commands --help --version | sort | paste -sd' ')" ] ||
    problem "the commands completed: $(complete_words '')"
for command in $commands; do
    offered=$(complete_words "$command" --)
    # This command's part of the page: from its heading to the next.
    part=$(awk -v head="   corvane-cli $command" '$0 == head {on = 1; next} /^   corvane-cli / {on = 0} on' <<< "$cli_page")
    [ -n "$part" ] || problem "corvane-cli.1 has no part for $command"
    for option in $("$bin/corvane-cli" "$command" --help | help_options); do
        [[ " $offered " == *" $option "* ]] || problem "$command $option: not completed"
        grep -q -- "^ *$option\b" <<< "$part" || problem "$command $option: not in corvane-cli.1"
    done
done
gui_page=$(page_text "$docs/corvane.1")
for option in $("$bin/corvane" --help | help_options); do
    grep -q -- "^ *$option\b" <<< "$gui_page" || problem "corvane $option: not in corvane.1"
done

# What the completion offers, case by case: words typed, then the answer.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/runs"
touch "$scratch/models.bin"
cd "$scratch"
while IFS='|' read -r words expected; do
    eval "args=($words)"
    got=$(complete_words "${args[@]}")
    [ "$got" = "$expected" ] || problem "corvane-cli $words<TAB>: '$got', expected '$expected'"
done <<'CASES'
reg|regions
fixed --format ''|flac mp3 wav
fixed --format = ''|flac mp3 wav
fixed --format = w|wav
regions --types back|back backfore
regions --classifier ''|boosted ridge
fixed --output ''|runs
regions --models ''|models.bin runs
fixed --duration ''|
models ''|info save
models save --classifier b|boosted
slurm ''|fixed regions
slurm regions --tile|--tile
merge --allow|--allow-failed-files
CASES

if [ ${#problems[@]} -gt 0 ]; then
    printf 'manual_check: %s\n' "${problems[@]}" >&2
    exit 1
fi
