#!/usr/bin/python3
"""An independent client of the device web API for the tests: pairing by PIN,
sessions and signed requests, built from hashlib, hmac and PyNaCl only.

It reads one JSON command per line on stdin and writes one JSON line per
command on stdout, so a test can read the PIN from the device between steps.
Every request is its own connection to 127.0.0.1:<port>, closed after the
answer is read."""

import hashlib
import hmac
import json
import os
import socket
import sys
import time

from nacl import bindings as nb

M = bytes.fromhex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf")
N = bytes.fromhex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab")
CONTEXT = "velmora-pair1|"
USER_AGENT = "VelmoraDesktop/0.1.1"


def sha(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


def mac(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def reduce(scalar32):
    return nb.crypto_core_ed25519_scalar_reduce(scalar32 + bytes(32))


def merge_headers(headers, extra):
    for name, value in (extra or {}).items():
        if value is None:
            headers.pop(name, None)
        else:
            headers[name] = value


class Client:
    def __init__(self, port):
        self.port = port
        self.pairings = {}  # label -> pairing state
        self.sessions = {}  # label -> {"id", "key", "seq"}

    # ---- transport ----
    def exchange(self, data):
        deadline = time.time() + 60
        while True:
            try:
                conn = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        with conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                chunks.append(piece)
        raw = b"".join(chunks)
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1]) if lines and len(lines[0].split(" ")) > 1 else 0
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return {"status": status, "headers": headers, "body": body.decode("latin-1")}

    def request(self, method, target, body=b"", headers=None):
        if isinstance(body, str):
            body = body.encode()
        headers = dict(headers or {})
        agent = headers.pop("User-Agent", USER_AGENT)
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % self.port,
                 "User-Agent: " + agent, "Connection: close"]
        for name, value in headers.items():
            lines.append("%s: %s" % (name, value))
        if method == "POST":
            lines.append("Content-Length: %d" % len(body))
        return self.exchange(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def post_json(self, target, obj, headers=None):
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        return self.request("POST", target, json.dumps(obj, separators=(",", ":")), all_headers)

    # ---- pairing ----
    def pair_start(self, cmd):
        pin = cmd["pin"]
        w_text = sha(CONTEXT + pin)
        w = reduce(bytes.fromhex(w_text))
        x = reduce(os.urandom(32))
        share = nb.crypto_core_ed25519_add(nb.crypto_scalarmult_ed25519_base_noclamp(x),
                                           nb.crypto_scalarmult_ed25519_noclamp(w, M)).hex()
        kind = cmd.get("share", "normal")
        if kind == "upper":
            share = share.upper()
        elif kind == "wM":
            share = nb.crypto_scalarmult_ed25519_noclamp(w, M).hex()
        answer = self.post_json("/api/pair", {"share": share})
        out = {"status": answer["status"], "body": answer["body"]}
        if answer["status"] == 200:
            reply = json.loads(answer["body"])
            device_share = bytes.fromhex(reply["share"])
            p = nb.crypto_core_ed25519_sub(device_share, nb.crypto_scalarmult_ed25519_noclamp(w, N))
            z = nb.crypto_scalarmult_ed25519_noclamp(reduce((8).to_bytes(32, "little")),
                                                     nb.crypto_scalarmult_ed25519_noclamp(x, p))
            t = sha(CONTEXT + share + "|" + reply["share"] + "|" + z.hex() + "|" + w_text)
            self.pairings[cmd.get("label", "p")] = {"id": reply["id"], "t": t}
            out["id"] = reply["id"]
        return out

    def pair_finish(self, cmd):
        state = self.pairings[cmd.get("label", "p")]
        t = state["t"]
        confirm = cmd.get("confirm", mac(t, "client"))
        pid = cmd.get("id", state["id"])
        answer = self.post_json("/api/pair", {"confirm": confirm, "id": pid},
                                {"User-Agent": cmd.get("ua", USER_AGENT)})
        out = {"status": answer["status"], "body": answer["body"]}
        if answer["status"] == 200:
            reply = json.loads(answer["body"])
            out["confirmOk"] = hmac.compare_digest(reply.get("confirm", ""), mac(t, "vorn"))
            token = mac(t, "token")
            out["deviceKey"] = sha(token)
        return out

    # ---- sessions ----
    def open_session(self, cmd):
        key = cmd["deviceKey"]
        nonce = os.urandom(16).hex()
        body = {"key": sha("id|" + key)[:16], "nonce": nonce, "proof": mac(key, "open|" + nonce)}
        body.update(cmd.get("override", {}))
        answer = self.post_json("/api/session", body)
        out = {"status": answer["status"], "body": answer["body"]}
        if answer["status"] == 200:
            reply = json.loads(answer["body"])
            out["proofOk"] = hmac.compare_digest(reply["proof"], mac(key, "vorn|" + nonce + "|" + reply["nonce"]))
            out["session"] = reply["session"]
            self.sessions[cmd.get("label", "s")] = {
                "id": reply["session"], "seq": 0,
                "key": mac(key, "session|" + nonce + "|" + reply["nonce"])}
        return out

    def signed(self, cmd):
        """A signed request. "seq" sends that header text (the signature covers
        its decimal value); "tamper" changes one byte after signing."""
        s = self.sessions[cmd.get("label", "s")]
        method = cmd.get("method", "GET")
        target = cmd.get("target", "/api/hello")
        body = cmd.get("body", "")
        if "seq" in cmd:
            seq_text = cmd["seq"]
        else:
            s["seq"] += 1
            seq_text = str(s["seq"])
        seq_value = str(int(seq_text)) if seq_text.isdigit() else seq_text
        digest = sha(body)
        sign = mac(s["key"], "ask\n" + method + "\n" + target + "\n" + seq_value + "\n" + digest)
        fields = {"method": method, "target": target, "session": s["id"], "seq": seq_text,
                  "digest": cmd.get("digest", digest), "sign": cmd.get("sign", sign), "body": body}
        tamper = cmd.get("tamper")
        if tamper:
            text = fields[tamper["field"]]
            i = tamper["at"] % len(text)
            # Another digit stays a digit, so the change is not refused for its form alone.
            c = text[i]
            other = ("1" if c == "0" else "0") if c in "0123456789abcdef" else chr(ord(c) ^ 1)
            fields[tamper["field"]] = text[:i] + other + text[i + 1:]
        headers = {"X-Vorn-Session": fields["session"], "X-Vorn-Seq": fields["seq"],
                   "X-Vorn-Body": fields["digest"], "X-Vorn-Sign": fields["sign"]}
        if method == "POST":
            headers["Content-Type"] = "application/json"
        merge_headers(headers, cmd.get("headers"))
        answer = self.request(fields["method"], fields["target"], fields["body"], headers)
        expected = mac(s["key"], "answer\n" + seq_value + "\n" + str(answer["status"]) + "\n" + sha(answer["body"].encode("latin-1")))
        got = answer["headers"].get("x-vorn-sign")
        return {"status": answer["status"], "body": answer["body"], "signed": got is not None,
                "signOk": got == expected}

    def plain(self, cmd):
        """An unsigned request; "headers" adds headers or, with null, drops one."""
        headers = {}
        merge_headers(headers, cmd.get("headers"))
        answer = self.request(cmd.get("method", "GET"), cmd.get("target", "/"), cmd.get("body", ""), headers)
        return {"status": answer["status"], "body": answer["body"], "headers": answer["headers"],
                "signed": "x-vorn-sign" in answer["headers"]}

    def raw(self, cmd):
        answer = self.exchange(cmd["data"].encode("latin-1"))
        return {"status": answer["status"], "body": answer["body"], "signed": "x-vorn-sign" in answer["headers"]}


def main():
    client = Client(int(sys.argv[1]))
    ops = {"pair_start": client.pair_start, "pair_finish": client.pair_finish, "session": client.open_session,
           "signed": client.signed, "plain": client.plain, "raw": client.raw}
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        try:
            out = ops[cmd["op"]](cmd)
        except Exception as error:  # the test shows what went wrong
            out = {"status": -1, "body": "client error: %r" % (error,)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
