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
import urllib.parse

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


class Pairs(list):
    """An object's members as parsed, in order, duplicates kept."""


def json_type(value):
    if isinstance(value, Pairs):
        return "obj"
    if isinstance(value, list):
        return "list"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "str"
    return "null"


def json_shape(text):
    """Every object of a JSON text as [path, ["key:type", ...]] in document
    order; the path joins keys and element indexes with "/" ("" is the top)."""
    out = []

    def walk(value, path):
        if isinstance(value, Pairs):
            out.append([path, ["%s:%s" % (key, json_type(item)) for key, item in value]])
            for key, item in value:
                walk(item, path + "/" + key if path else key)
        elif isinstance(value, list):
            for index, item in enumerate(value):
                walk(item, path + "/" + str(index) if path else str(index))

    walk(json.loads(text, object_pairs_hook=Pairs), "")
    return out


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
        out = {"status": answer["status"], "body": answer["body"], "signed": got is not None,
               "signOk": got == expected}
        if cmd.get("shape"):
            out["shape"] = json_shape(answer["body"])
        return out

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


def upload(client, cmd):
    """A signed POST /api/upload whose body streams from the file "path", with
    its SHA-256 as x-vorn-body. "name" and "drive" go into the query,
    percent-encoded with upper-case hex as the desktop does (absent: left
    out); "cut" sends only that many body bytes and then closes the sending
    side; "digest_off" announces, and signs, a digest one hex digit off."""
    s = client.sessions[cmd.get("label", "s")]
    path = cmd["path"]
    size = os.path.getsize(path)
    hashed = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(1 << 20), b""):
            hashed.update(piece)
    digest = hashed.hexdigest()
    if cmd.get("digest_off"):
        digest = digest[:-1] + ("1" if digest[-1] == "0" else "0")
    query = ["%s=%s" % (key, urllib.parse.quote(cmd[key], safe="")) for key in ("name", "drive") if key in cmd]
    target = "/api/upload" + ("?" + "&".join(query) if query else "")
    s["seq"] += 1
    seq = str(s["seq"])
    head = ["POST %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % client.port, "User-Agent: " + USER_AGENT,
            "Connection: close", "Content-Type: application/zip", "Content-Length: %d" % size,
            "X-Vorn-Session: " + s["id"], "X-Vorn-Seq: " + seq, "X-Vorn-Body: " + digest,
            "X-Vorn-Sign: " + mac(s["key"], "ask\nPOST\n" + target + "\n" + seq + "\n" + digest)]
    left = min(size, int(cmd.get("cut", size)))
    raw = b""
    with socket.create_connection(("127.0.0.1", client.port), timeout=60) as conn, open(path, "rb") as source:
        try:
            conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            while left > 0:
                piece = source.read(min(left, 1 << 20))
                conn.sendall(piece)
                left -= len(piece)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # refused before the body: the answer is already on its way
        try:
            for piece in iter(lambda: conn.recv(65536), b""):
                raw += piece
        except OSError:
            pass
    answer_head, _, body = raw.partition(b"\r\n\r\n")
    lines = answer_head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if len(lines[0].split(" ")) > 1 else 0
    got = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "x-vorn-sign":
            got = value.strip()
    expected = mac(s["key"], "answer\n" + seq + "\n" + str(status) + "\n" + sha(body))
    return {"status": status, "body": body.decode("latin-1"), "signed": got is not None, "signOk": got == expected}


def main():
    client = Client(int(sys.argv[1]))
    ops = {"pair_start": client.pair_start, "pair_finish": client.pair_finish, "session": client.open_session,
           "signed": client.signed, "plain": client.plain, "raw": client.raw,
           "upload": lambda cmd: upload(client, cmd)}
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
