#!/bin/sh
# Runs a command in a new network namespace whose only network is loopback,
# so nothing a page test starts can reach another host. Skips (77) with the
# reason where namespaces cannot be made, or Chromium is missing.
chromium=${VELMORA_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: no Chromium at $chromium"
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "skipped: cannot make a network namespace here (unshare -n needs root or user namespaces)"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' run-in-loopback-namespace "$@"
