#!/usr/bin/env python3
"""The loopback HTTPS server of the download tests, serving catalogs too.

Everything of https_server.py (test CA, 127.0.0.1 only, request log, /missing,
/stall, ...) plus:
  /files/<path>   the bytes of <files folder>/<path> as they are at the request,
                  or 404 while there is no such file

so a test changes what a catalog address answers by writing or deleting a
file, and the address (which names the cached copy) stays the same.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packages", "tests"))
import https_server  # noqa: E402


class FilesHandler(https_server.Handler):
    files = ""

    def record_request(self):
        self.server.record({"event": "request", "line": self.requestline, "path": self.path,
                            "headers": {k: v for k, v in self.headers.items()}})

    def file_body(self, name):
        """The bytes of <files folder>/<name>, or None once a 404 went out."""
        try:
            if any(part in ("", ".", "..") for part in name.split("/")):
                raise FileNotFoundError(name)
            with open(os.path.join(self.files, name), "rb") as f:
                return f.read()
        except OSError:
            self.send_body(b"not here\n", status=404)
            return None

    def do_GET(self):
        path = self.path.split("?")[0]
        if not path.startswith("/files/"):
            return super().do_GET()
        self.record_request()
        body = self.file_body(path[len("/files/"):])
        if body is not None:
            self.send_body(body)


def main(handler=FilesHandler):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--files", required=True, help="folder whose files /files/<name> serves")
    args, rest = parser.parse_known_args()
    handler.files = args.files
    # The base server builds its handler by this module-level name.
    https_server.Handler = handler
    sys.argv = [sys.argv[0]] + rest
    https_server.main()


if __name__ == "__main__":
    main()
