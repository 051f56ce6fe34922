#!/bin/sh
# Runs a command in new network and mount namespaces: the only network is
# loopback, so nothing a page test starts can reach another host, and the
# tests' own mounts (small drives, the device's state folder) stay inside.
# Skips (77) with the reason where namespaces cannot be made, or Chromium
# is missing.
chromium=${VELMORA_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "skipped: no Chromium at $chromium"
  exit 77
fi
if ! unshare -n -m true 2>/dev/null; then
  echo "skipped: cannot make network and mount namespaces here (unshare -n -m needs root or user namespaces)"
  exit 77
fi
exec unshare -n -m sh -c 'mount --make-rprivate / && ip link set lo up && exec "$@"' run-in-loopback-namespace "$@"
