#!/bin/sh
# A child program for the runner's tests; its first argument picks what it
# does. It runs with an empty environment (no PATH), so outside programs are
# named by their absolute paths. A script, so it runs natively under every
# preset, emulated ones too.
case "$1" in
  lines) printf 'crlf\r\nlf\nlone\rcr\r\nlast' ;;
  long) printf '%05000d\n%01998d\342\202\254\r\n' 0 0 ;;
  bad-stderr)
    printf 'e1\n\377 bad\ne2\n' >&2
    printf 'o1\no2\n' ;;
  env) exec /usr/bin/env ;;
  exit) exit "$2" ;;
  grandchild)
    # Leaves a child behind that holds none of the output pipes.
    /bin/sleep 1000 >/dev/null 2>&1 &
    echo $! >>"$2" ;;
  tree)
    # A grandchild that keeps the pipes open, then both wait.
    echo $$ >>"$2"
    /bin/sleep 1000 &
    echo $! >>"$2"
    echo started
    wait ;;
  big-file)
    /usr/bin/truncate -s 600M "$2"
    exec /bin/sleep 1000 ;;
  *) exit 3 ;;
esac
