#!/usr/bin/env python3
"""Writes a gzip tarball from a JSON list of entries, as GitHub serves them.

usage: make_tarball.py OUT LAYOUT.json
LAYOUT: {"global": "<comment of a pax global header>" or null,
       "entries": [{"name": ..., "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"char",
                    "data": text, "size": n (zero bytes), "target": link target}],
       "repeat": {"name": "top/l{}", "type": ..., "count": n} (optional, appended)}
"""
import io
import json
import sys
import tarfile

out, layout_path = sys.argv[1], sys.argv[2]
with open(layout_path, encoding="utf-8") as f:
    layout = json.load(f)

headers = {"comment": layout["global"]} if layout.get("global") else {}
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "char": tarfile.CHRTYPE}


class Zeros(io.RawIOBase):
    def __init__(self, n):
        self.left = n

    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n


def add(tar, entry):
    info = tarfile.TarInfo(entry["name"])
    info.type = kinds[entry.get("type", "file")]
    info.mtime = 1700000000
    info.mode = 0o644 if info.type != tarfile.DIRTYPE else 0o755
    if "target" in entry:
        info.linkname = entry["target"]
    if info.type == tarfile.REGTYPE:
        if "size" in entry:
            info.size = entry["size"]
            tar.addfile(info, Zeros(entry["size"]))
        else:
            data = entry.get("data", "").encode("utf-8", "surrogateescape")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT, pax_headers=headers) as tar:
    for entry in layout.get("entries", []):
        add(tar, entry)
    repeat = layout.get("repeat")
    if repeat:
        for i in range(repeat["count"]):
            add(tar, dict(repeat, name=repeat["name"].format(i)))
