#!/usr/bin/env python3
"""The catalog test server with packages that wait for the test.

Everything of catalog_server.py (/files/<path>, the request log, /stall ...)
plus:
  /held/<path>   the head of <files folder>/<path>, then its bytes once the
                 file <path>.go exists beside it (a download the test holds
                 open and lets go when it has seen what it wants to see)
"""

import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "device", "plugin", "tests"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "device", "packages", "tests"))
import catalog_server  # noqa: E402
import https_server  # noqa: E402


class HeldHandler(catalog_server.FilesHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if not path.startswith("/held/"):
            return super().do_GET()
        self.server.record({"event": "request", "line": self.requestline, "path": self.path,
                            "headers": {k: v for k, v in self.headers.items()}})
        name = path[len("/held/"):]
        if any(part in ("", ".", "..") for part in name.split("/")):
            self.send_body(b"not here\n", status=404)
            return
        file = os.path.join(self.files, name)
        try:
            with open(file, "rb") as f:
                body = f.read()
        except OSError:
            self.send_body(b"not here\n", status=404)
            return
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:1])
            self.wfile.flush()
            while not os.path.exists(file + ".go"):
                time.sleep(0.05)
            self.wfile.write(body[1:])
            self.wfile.flush()
        except OSError:
            self.close_connection = True


def main():
    import argparse
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--files", required=True)
    args, rest = parser.parse_known_args()
    HeldHandler.files = args.files
    https_server.Handler = HeldHandler
    sys.argv = [sys.argv[0]] + rest
    https_server.main()


if __name__ == "__main__":
    main()
