#!/usr/bin/env python3
"""Zips made by real tools for the zip reader's tests, and the files they hold.

make_zips.py <folder> writes:
  src/...          the files (deterministic text, sample-like and random bytes)
  *.zip            the same files zipped by Info-ZIP zip, Python's zipfile and libzip's ziptool
  raw/*.bin        contents, and raw/*.deflate their raw deflate streams, for hand-made zips
  manifest.tsv     one line per file entry: zip, entry name, file under src
                   ("<zip>\t*\t<count>" for the zip of many small entries)
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def text_like(rng, size):
    words = [b"preset", b"cutoff", b"resonance", b"attack", b"decay", b"0.25", b"1.0", b"{", b"}", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def sample_like(size):
    # A decaying 16-bit tone with a little noise: compresses somewhat, like a sample.
    rng = random.Random(7)
    out = bytearray()
    n = 0
    while len(out) < size:
        value = int(12000 * ((n * 37) % 200 - 100) / 100 * (0.9995 ** (n % 4000))) + rng.randint(-40, 40)
        out += struct.pack("<h", max(-32768, min(32767, value)))
        n += 1
    return bytes(out[:size])


def sources(rng):
    return {
        "presets/bank 1.txt": text_like(rng, 300_000),
        "samples/kick.wav": sample_like(200_000),
        "bin/library.so": rng.randbytes(150_000),
        "empty.txt": b"",
        "small.txt": b"hello\n",
        "deep/a/b/c/big.bin": (b"\0" * 700_000) + rng.randbytes(1000) + bytes(range(256)) * 2000,
        "Caf\u00e9 notes.txt": text_like(rng, 5000),
    }


def run(args, cwd, stdin=None, stdout=None):
    subprocess.run(args, cwd=cwd, check=True, stdin=stdin, stdout=stdout)


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def main():
    out = sys.argv[1]
    if os.path.exists(out):
        shutil.rmtree(out)
    src = os.path.join(out, "src")
    rng = random.Random(20261226)
    files = sources(rng)
    for name, data in files.items():
        write(os.path.join(src, name), data)
    names = sorted(files)
    manifest = []

    def expect(zip_name, entries):
        for entry, source in entries:
            manifest.append(f"{zip_name}\t{entry}\t{source}")

    same = [(n, n) for n in names]

    # Info-ZIP: deflated where it helps, everything stored, zip64 forced, and streamed input.
    run(["zip", "-q", "-r", "-X", "../infozip.zip", "."], src)
    expect("infozip.zip", same)
    run(["zip", "-q", "-r", "-X", "-0", "../infozip_stored.zip", "."], src)
    expect("infozip_stored.zip", same)
    run(["zip", "-q", "-r", "-X", "-fz", "../infozip_zip64.zip", "."], src)
    expect("infozip_zip64.zip", same)
    for zip_name, level, source in [("infozip_stream.zip", "-6", "deep/a/b/c/big.bin"),
                                    ("infozip_stream_stored.zip", "-0", "presets/bank 1.txt")]:
        with open(os.path.join(src, source), "rb") as given, open(os.path.join(out, zip_name), "wb") as made:
            zipper = subprocess.Popen(["zip", "-q", level, "-", "-"], stdin=given, stdout=subprocess.PIPE)
            # Through a pipe, so zip cannot seek back and writes data descriptors.
            subprocess.run(["cat"], stdin=zipper.stdout, stdout=made, check=True)
            zipper.stdout.close()
            if zipper.wait() != 0:
                raise SystemExit("zip failed")
        expect(zip_name, [("-", source)])

    # Python's zipfile: stored, deflated, zip64 forced, and written to a pipe.
    def python_zip(target, method, force_zip64=False):
        with zipfile.ZipFile(target, "w", compression=method) as z:
            for name in names:
                info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
                info.compress_type = method
                with z.open(info, "w", force_zip64=force_zip64) as f:
                    f.write(files[name])

    python_zip(os.path.join(out, "python_stored.zip"), zipfile.ZIP_STORED)
    expect("python_stored.zip", same)
    python_zip(os.path.join(out, "python_deflated.zip"), zipfile.ZIP_DEFLATED)
    expect("python_deflated.zip", same)
    python_zip(os.path.join(out, "python_zip64.zip"), zipfile.ZIP_DEFLATED, force_zip64=True)
    expect("python_zip64.zip", same)
    with open(os.path.join(out, "python_pipe.zip"), "wb") as made:
        cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=made)
        with zipfile.ZipFile(cat.stdin, "w") as z:
            for i, name in enumerate(names):
                info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
                info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
                with z.open(info, "w", force_zip64=(i % 3 == 0)) as f:
                    f.write(files[name])
        cat.stdin.close()
        if cat.wait() != 0:
            raise SystemExit("cat failed")
    expect("python_pipe.zip", same)

    # More entries than the plain end record can count: zipfile writes the zip64 end records.
    many = 65536 + 3
    with zipfile.ZipFile(os.path.join(out, "python_many.zip"), "w", compression=zipfile.ZIP_STORED) as z:
        for i in range(many):
            z.writestr(zipfile.ZipInfo(f"f/{i:05d}", date_time=(2024, 1, 2, 3, 4, 6)), f"entry {i}\n")
    manifest.append(f"python_many.zip\t*\t{many}")

    # libzip's ziptool: deflated by default, the first entry stored.
    ziptool = ["ziptool", "-n", os.path.join(out, "ziptool.zip")]
    for name in names:
        ziptool += ["add_file", name, os.path.join(src, name), "0", "0"]
    ziptool += ["set_file_compression", "0", "store", "0"]
    run(ziptool, out)
    expect("ziptool.zip", same)

    # Contents with their raw deflate streams for the hand-made zips of the tests.
    pattern = b"".join(b"line %06d of a patterned text\n" % i for i in range(40_000))
    write(os.path.join(out, "raw/pattern.bin"), pattern)
    write(os.path.join(out, "raw/pattern.deflate"), raw_deflate(pattern))
    zeros = bytes(64 << 20)
    write(os.path.join(out, "raw/zeros.deflate"), raw_deflate(zeros, 9))

    write(os.path.join(out, "manifest.tsv"), ("\n".join(manifest) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
