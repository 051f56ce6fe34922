#!/usr/bin/env python3
"""A loopback HTTPS server for the download tests.

Makes a test CA and a server certificate for the IP address 127.0.0.1 with
openssl in the given folder, listens on 127.0.0.1 only, on a port the system
picks, and prints "port <n>" once it accepts connections. Every connection and
every request head is appended to the log file as one JSON line. It stops by
itself after --lifetime seconds, or soon after the program that started it
has gone.

Paths:
  /body/<n>                n bytes of a fixed pattern
  /gzip/<n>                n bytes of "a", sent gzip-encoded
  /missing                 404
  /redirect/<k>/<scheme>   k redirects to <scheme>://127.0.0.1:<port>, then /body/16
  /stall                   the head of a 1000000-byte answer, then silence
  /hangup                  no answer: the connection is closed once the request is read
  /trickle/<chunks>/<ms>   <chunks> pieces of 100 bytes, one every <ms> milliseconds
"""

import argparse
import gzip
import http.server
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Velmora Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, context, log_path):
        self.context = context
        self.log_path = log_path
        self.log_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)

    def record(self, entry):
        with self.log_lock:
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    # The handshake runs on the connection's own thread, so a client that
    # refuses the certificate is recorded and blocks nobody.
    def get_request(self):
        sock, address = self.socket.accept()
        self.record({"event": "connect"})
        return sock, address

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.record({"event": "handshake-failed", "reason": str(e)})
            request.close()
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.record({"event": "request", "line": self.requestline, "path": self.path,
                            "headers": {k: v for k, v in self.headers.items()}})
        parts = self.path.split("?")[0].strip("/").split("/")
        port = self.server.server_address[1]
        try:
            if parts[0] == "body" and len(parts) == 2:
                self.send_body(pattern(int(parts[1])))
            elif parts[0] == "gzip" and len(parts) == 2:
                self.send_body(gzip.compress(b"a" * int(parts[1])),
                               headers=[("Content-Encoding", "gzip")])
            elif parts[0] == "redirect" and len(parts) == 3:
                left = int(parts[1])
                target = ("/redirect/%d/%s" % (left - 1, parts[2])) if left > 1 else "/body/16"
                self.send_body(b"moved\n", status=302,
                               headers=[("Location", "%s://127.0.0.1:%d%s" % (parts[2], port, target))])
            elif parts[0] == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000000")
                self.end_headers()
                self.wfile.flush()
                self.wait_for_close()
            elif parts[0] == "hangup":
                # The request is read and the connection closed (TLS and all)
                # without a word of answer.
                self.close_connection = True
                self.connection.unwrap().close()
            elif parts[0] == "trickle" and len(parts) == 3:
                chunks, millis = int(parts[1]), int(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(chunks * 100))
                self.end_headers()
                for _ in range(chunks):
                    self.wfile.write(b"t" * 100)
                    self.wfile.flush()
                    time.sleep(millis / 1000.0)
            else:
                self.send_body(b"not here\n", status=404)
        except (OSError, ssl.SSLError):
            self.close_connection = True

    # Silence until the client hangs up (or the server's lifetime ends).
    def wait_for_close(self):
        self.close_connection = True
        self.connection.settimeout(1.0)
        while True:
            try:
                if not self.connection.recv(1):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True, help="where the certificates are made")
    parser.add_argument("--log", required=True, help="file that receives one JSON line per event")
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    make_certificates(args.folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.folder, "server.pem"), os.path.join(args.folder, "server.key"))
    server = Server(context, args.log)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.2)
    server.shutdown()
    os._exit(0)


if __name__ == "__main__":
    main()
