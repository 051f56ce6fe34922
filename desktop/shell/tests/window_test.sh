#!/usr/bin/env bash
# The window under a virtual X display (run by xvfb-run): its title and
# size, the minimum size, the page's first call, links and the opener,
# staying on the front end, a minute open with nothing reported by the
# sanitizers, and the close rules on a real close request.
#   window_test.sh <velmora-desktop-test-page> <send_close>
set -euo pipefail
program=$1
send_close=$2
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "-- stdout" >&2; cat "$work/out" >&2 || true
  echo "-- stderr" >&2; cat "$work/err" >&2 || true
  exit 1
}
pass() { echo "ok   $*"; }
# A sanitizer's report on the standard error stream, if there is one.
sanitizer_report() {
  grep -E -m1 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' \
    "$work/err"
}

# Waits up to 20 s for a line in a file.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 200); do
    grep -qF -- "$text" "$file" && return 0
    sleep 0.1
  done
  fail "no line \"$text\" in $(basename "$file")"
}
geometry() { xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p'; }

mkfifo "$work/in"
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config \
  "$program" --test <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"

window=$(timeout 30 xdotool search --sync --name '^Velmora$' | head -1) || fail "no window named Velmora"
opened=$SECONDS
[ "$(xdotool getwindowname "$window")" = "Velmora" ] || fail "title"
pass "one window, titled Velmora"
[ "$(geometry)" = "1180x780" ] || fail "size $(geometry)"
pass "1180x780"
wait_for "$work/err" 'INFO ui: log_ui answered {"ok":true}'
pass "the page's log_ui call is answered"

xdotool windowsize "$window" 800 600
for _ in $(seq 50); do [ "$(geometry)" = "960x640" ] && break; sleep 0.1; done
[ "$(geometry)" = "960x640" ] || fail "after a resize to 800x600: $(geometry)"
pass "a resize to 800x600 leaves 960x640"

click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
click 50 40
wait_for "$work/out" "opened https://example.org/velmora"
click 50 140
wait_for "$work/out" "refused http://example.org/velmora"
click 50 240
wait_for "$work/out" "refused mailto:someone@example.org"
pass "a target=_blank https link reaches the opener; http and mailto are refused"
click 50 340
echo location >&3
wait_for "$work/out" "location velmora://app/index.html"
grep -q "example.org/away" "$work/out" && fail "the same-window link went somewhere"
pass "the window stays on the front end"

# The engine behind the page tears down parts of itself on timers well
# after the start; a minute open lets those run in the sanitized build.
while [ $((SECONDS - opened)) -lt 60 ]; do
  report=$(sanitizer_report) && fail "a sanitizer reported: $report"
  kill -0 "$pid" 2>/dev/null || fail "the program ended after $((SECONDS - opened)) s open"
  sleep 1
done
xdotool getwindowname "$window" >/dev/null || fail "the window went away"
pass "open for $((SECONDS - opened)) s with nothing reported by the sanitizers"

# A real close request while a drive write runs: refused, the window stays.
echo 'call {"id":1,"cmd":"test_drive_write","args":{}}' >&3
for _ in $(seq 100); do
  echo 'call {"id":2,"cmd":"test_task_count","args":{}}' >&3
  sleep 0.1
  grep -qF 'answer 2 ok {"running":0,"driveWriting":1}' "$work/out" && break
done
wait_for "$work/out" 'answer 2 ok {"running":0,"driveWriting":1}'
"$send_close" "$window"
wait_for "$work/err" "closing the window was refused: a change is being written onto a drive"
kill -0 "$pid" 2>/dev/null || fail "the program ended during a drive write"
xdotool getwindowname "$window" >/dev/null || fail "the window went away"
pass "a close during a drive write is refused"
echo 'call {"id":3,"cmd":"test_release","args":{}}' >&3
wait_for "$work/out" 'answer 1 ok {"ok":true}'

"$send_close" "$window"
set +e
wait "$pid"
status=$?
set -e
pid=
[ "$status" -eq 0 ] || fail "exit status $status after the close"
grep -q "closing the window: asking" "$work/err" && fail "a question was asked"
report=$(sanitizer_report) && fail "a sanitizer reported: $report"
pass "with nothing running the close ends the program with 0"
