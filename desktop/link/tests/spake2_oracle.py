#!/usr/bin/python3
"""Both sides of PIN pairing for fixed scalars, computed with the device
tests' independent client (PyNaCl), to check the desktop's SPAKE2 against.
argv[1] is the folder of vorn_client.py. One JSON line in ({"pin", "x", "y"},
x and y 32 bytes in hex), one JSON line out."""

import json
import sys

sys.path.insert(0, sys.argv[1])
import vorn_client as vc  # noqa: E402
from nacl import bindings as nb  # noqa: E402


def mul(scalar, point):
    return nb.crypto_scalarmult_ed25519_noclamp(scalar, point)


for line in sys.stdin:
    asked = json.loads(line)
    w_text = vc.sha(vc.CONTEXT + asked["pin"])
    w = vc.reduce(bytes.fromhex(w_text))
    x = vc.reduce(bytes.fromhex(asked["x"]))
    y = vc.reduce(bytes.fromhex(asked["y"]))
    t = nb.crypto_core_ed25519_add(nb.crypto_scalarmult_ed25519_base_noclamp(x), mul(w, vc.M))
    s = nb.crypto_core_ed25519_add(nb.crypto_scalarmult_ed25519_base_noclamp(y), mul(w, vc.N))
    # The device's side of Z: 8y(T - wM).
    z = mul(vc.reduce((8).to_bytes(32, "little")), mul(y, nb.crypto_core_ed25519_sub(t, mul(w, vc.M))))
    k = vc.sha(vc.CONTEXT + t.hex() + "|" + s.hex() + "|" + z.hex() + "|" + w_text)
    out = {"hash": w_text, "T": t.hex(), "S": s.hex(), "client": vc.mac(k, "client"), "vorn": vc.mac(k, "vorn"),
           "token": vc.mac(k, "token")}
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
