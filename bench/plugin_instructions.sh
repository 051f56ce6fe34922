#!/usr/bin/env bash
# Instructions per sample frame of a plugin's processReplacing, counted by
# callgrind (repeatable, unlike a clock).
# usage: bench/plugin_instructions.sh BENCH_PROGRAM [ARGS ...]
# The program, given --instructions BLOCKS ARGS..., runs its worst case for
# BLOCKS blocks through the framework's processReplacing entry and prints
# "frames <N>", the frames processed inside those calls.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BENCH_PROGRAM [ARGS ...]" >&2; exit 2; }
program=$1; shift
blocks=${BLOCKS:-400}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --collect-atstart=no \
  --toggle-collect='mpc::vstProcessReplacing*' \
  "$program" --instructions "$blocks" "$@" >"$out/stdout" 2>"$out/stderr" || {
  cat "$out/stderr" >&2; exit 1; }
frames=$(awk '/^frames /{print $2}' "$out/stdout" | tail -n 1)
total=$(awk '/^summary:/{print $2}' "$out/cg.out")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || { echo "no frames reported" >&2; exit 1; }
[ -n "$total" ] || total=$(awk '/^totals:/{print $2}' "$out/cg.out")
python3 -c "import sys; t,f=int(sys.argv[1]),int(sys.argv[2]); print(f'{sys.argv[3]}: {t} instructions over {f} frames: {t/f:.1f} per frame')" \
  "$total" "$frames" "$(basename "$program") $*"
