"""Prints what Python's zipfile reads in a zip, as JSON, for the package tests."""
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    entries = []
    for info in archive.infolist():
        entries.append({
            "name": info.filename,
            "method": info.compress_type,
            "date": list(info.date_time),
            "mode": info.external_attr >> 16,
            "system": info.create_system,
            "extra": len(info.extra),
            "flags": info.flag_bits,
            "text": archive.read(info).decode("utf-8", "replace"),
        })
    print(json.dumps({"bad": bad, "comment": archive.comment.decode("latin-1"), "entries": entries}))
