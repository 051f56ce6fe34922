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
import catalog_server  # noqa: E402


class HeldHandler(catalog_server.FilesHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if not path.startswith("/held/"):
            return super().do_GET()
        self.record_request()
        name = path[len("/held/"):]
        body = self.file_body(name)
        if body is None:
            return
        file = os.path.join(self.files, name)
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


if __name__ == "__main__":
    catalog_server.main(HeldHandler)
