#!/usr/bin/env python3
"""Writes compiler archives for the install tests.

usage: make_zig_archive.py OUT KIND [COUNT]
KIND: zip-many (COUNT entries), zip-kinds (a folder, files, a Unix link and a
special file), tar-xz (a top folder with zig, which prints COUNT or
0.17.1, and lib/std.txt; prints the size of the tar inside).
"""
import io
import lzma
import sys
import tarfile
import zipfile

out, kind = sys.argv[1], sys.argv[2]
top = "zig-x86_64-linux-0.17.1"


def unix_entry(name, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    return info


if kind == "zip-many":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(int(sys.argv[3])):
            z.writestr(f"{top}/f{i}", b"")
elif kind == "zip-kinds":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(f"{top}/", b"")
        z.writestr(f"{top}/lib/", b"")
        z.writestr(f"{top}/zig", b"#!/bin/sh\necho 0.17.1\n")
        z.writestr(f"{top}/lib/std.txt", b"std " * 1000)
        z.writestr(unix_entry(f"{top}/lib/link", 0o120777), b"/etc/passwd")
        z.writestr(unix_entry(f"{top}/lib/fifo", 0o010644 | 0o120000), b"")
elif kind == "tar-xz":
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as t:
        says = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else "0.17.1"
        for name, body in ((f"{top}/zig", f"#!/bin/sh\necho '{says}'\n".encode()), (f"{top}/lib/std.txt", b"std\n")):
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    raw = data.getvalue()
    with open(out, "wb") as f:
        f.write(lzma.compress(raw, format=lzma.FORMAT_XZ))
    print(len(raw))
else:
    sys.exit(f"unknown kind {kind}")
