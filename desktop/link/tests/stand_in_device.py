#!/usr/bin/python3
"""A scripted stand-in for the device web API on 127.0.0.1, for the desktop
link's tests. It opens real sessions with a test token, checks each signed
request, and answers each request with the next row of its script.

Control: one JSON line per command on stdin, one JSON line back on stdout.
The first line it writes is {"port": N}.
  {"op": "script", ...}  replaces the script; the keys:
      "token"    the pairing token whose SHA-256 opens sessions
      "hello"    the body of /api/hello (text), status 200
      "session"  list of handshake answers, one per handshake, the last one
                 repeated: "good", "upper" (session id in upper case),
                 "badproof", "noproof", "401", "empty", "close" (the
                 connection closed without an answer)
      "answers"  list of answers to signed requests, the last one repeated:
                 {"status": 200, "body": text, "size": n (a JSON string of n
                 bytes), "sign": "good" | "none" | "wrong"}
      "pair"     list of answers to /api/pair: {"status", "body"}; a body
                 "$first" is a good first step {"share", "id"}
      "stall"    a byte count: an upload reads that much of its body, is
                 logged, then neither reads nor answers any more
      "flood"    {target: {"status", "piece", "repeat", "tail"}}: every
                 request to that target is answered with piece * repeat +
                 tail (sent in pieces; a reader that hangs up is no error)
Each logged request carries "bodySize" and "bodySha256" of what was read.
  {"op": "log"}  the requests since the last log, then forgets them."""

import hashlib
import hmac
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The base point of edwards25519: a valid device share for any PIN.
BASE_POINT = "5866666666666666666666666666666666666666666666666666666666666666"

lock = threading.Lock()
script = {"token": "00" * 32, "hello": '{"name":"Velmora","version":"0.3.7","api":3}',
          "session": ["good"], "answers": [{"status": 200, "body": '{"ok":true}'}], "pair": []}
requests = []
sessions = {}  # id -> key


def sha(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


def mac(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def take(name):
    """The next row of a list in the script; the last one stays."""
    rows = script[name]
    if not rows:
        return None
    return rows.pop(0) if len(rows) > 1 else rows[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        data = body.encode("latin-1") if isinstance(body, str) else body
        self.send_response_only(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def flood(self, row):
        piece = row.get("piece", "").encode("latin-1")
        repeat = row.get("repeat", 1)
        tail = row.get("tail", "").encode("latin-1")
        self.send_response_only(row.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(piece) * repeat + len(tail)))
        self.end_headers()
        per_write = max(1, 65536 // max(1, len(piece)))
        try:
            while repeat > 0:
                count = min(repeat, per_write)
                self.wfile.write(piece * count)
                repeat -= count
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        headers = {name.lower(): value for name, value in self.headers.items()}
        path = self.path
        with lock:
            stall = script.get("stall") if path.startswith("/api/upload") else None
        if stall is not None:
            length = min(length, stall)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        record = {"method": method, "target": path, "headers": headers, "body": body,
                  "bodySize": len(body), "bodySha256": sha(body.encode("latin-1"))}
        if stall is not None:
            with lock:
                requests.append(record)
            time.sleep(3600)
            return None
        with lock:
            requests.append(record)
            flooded = script.get("flood", {}).get(path)
        if flooded is not None:
            return self.flood(flooded)
        with lock:
            if path == "/api/hello":
                return self.answer(200, script["hello"])
            if path == "/api/session":
                return self.session(json.loads(body or "{}"))
            if path == "/api/pair":
                row = take("pair") or {"status": 404, "body": '{"error":"not found"}'}
                text = row.get("body", "")
                if text == "$first":
                    text = json.dumps({"share": BASE_POINT, "id": os.urandom(16).hex()})
                return self.answer(row.get("status", 200), text)
            return self.signed(method, path, headers, body, record)

    def session(self, asked):
        mode = take("session")
        device_key = sha(script["token"])
        if mode == "401":
            return self.answer(401, '{"error":"pair this browser first"}')
        if mode == "empty":
            return self.answer(200, "")
        if mode == "close":
            self.close_connection = True
            return None
        good_ask = (asked.get("key") == sha("id|" + device_key)[:16]
                    and asked.get("proof") == mac(device_key, "open|" + asked.get("nonce", "")))
        if not good_ask:
            return self.answer(401, '{"error":"pair this browser first"}')
        nonce = os.urandom(16).hex()
        session_id = os.urandom(16).hex()
        proof = mac(device_key, "vorn|" + asked["nonce"] + "|" + nonce)
        sessions[session_id] = mac(device_key, "session|" + asked["nonce"] + "|" + nonce)
        reply = {"session": session_id, "nonce": nonce, "proof": proof}
        if mode == "upper":
            reply["session"] = session_id.upper()
        elif mode == "badproof":
            reply["proof"] = proof[:-1] + ("0" if proof[-1] != "0" else "1")
        elif mode == "noproof":
            del reply["proof"]
        return self.answer(200, json.dumps(reply))

    def signed(self, method, target, headers, body, record):
        key = sessions.get(headers.get("x-vorn-session", ""))
        seq = headers.get("x-vorn-seq", "")
        if key is None:
            return self.answer(401, '{"error":"unknown session"}')
        digest = sha(body.encode("latin-1"))
        expected = mac(key, "ask\n" + method + "\n" + target + "\n" + seq + "\n" + digest)
        record["signOk"] = (headers.get("x-vorn-sign") == expected and headers.get("x-vorn-body") == digest)
        row = take("answers")
        status = row.get("status", 200)
        if "size" in row:
            text = '"' + "a" * (row["size"] - 2) + '"'
        else:
            text = row.get("body", "")
        extra = {}
        sign = row.get("sign", "good")
        if status == 401:
            sessions.pop(headers.get("x-vorn-session", ""), None)
        elif sign in ("good", "wrong"):
            signature = mac(key, "answer\n" + seq + "\n" + str(status) + "\n" + sha(text.encode("latin-1")))
            if sign == "wrong":
                signature = signature[:-1] + ("0" if signature[-1] != "0" else "1")
            extra["X-Vorn-Sign"] = signature
        return self.answer(status, text, extra)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        with lock:
            if command["op"] == "script":
                for key, value in command.items():
                    if key != "op":
                        script[key] = value
                out = {"ok": True}
            else:
                out = {"requests": list(requests)}
                requests.clear()
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
