#!/usr/bin/python3
"""The 64-digit redaction by Python's regular expressions, to check the
desktop's against. One JSON line in ({"text"}), one JSON line out ({"text"})."""

import json
import re
import sys

for line in sys.stdin:
    text = json.loads(line)["text"]
    redacted = re.sub(r"(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?![0-9A-Fa-f])", "[redacted]", text)
    sys.stdout.write(json.dumps({"text": redacted}) + "\n")
    sys.stdout.flush()
