#!/usr/bin/env python3
"""The packed zips, read with Python's own zipfile: one plugin folder each
with plugin.json and an ARM library per CPU, the manifest's digests and
sizes, the copies beside the program, and the same bytes when packed again.

usage: packed_zips_test.py PACKED SHIPPED PACKER ARM32 ARM64 TEMPLATE VERSION
(PACKED empty: this build packed nothing, the test is skipped with 77)
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = sys.argv[1:]
PACKED, SHIPPED, PACKER, ARM32, ARM64, TEMPLATE, VERSION = ARGS if len(ARGS) == 7 else [""] * 7
IDS = ["olvo-quellis", "olvo-ambrel", "olvompc-tessarel", "olvompc-grizzet"]
VORN_FOLDER = "OLVOMPC - VST - Velmora"
EM_ARM, EM_AARCH64 = 40, 183


def elf_kind(data):
    """(ELF class, machine) of a library's first bytes."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    return data[4], int.from_bytes(data[18:20], "little")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class PackedZips(unittest.TestCase):
    def open_zip(self, path, folder):
        """The zip's entries by their names inside `folder`, after the common checks."""
        z = zipfile.ZipFile(path)
        self.addCleanup(z.close)
        self.assertIsNone(z.testzip())
        names = [i.filename for i in z.infolist()]
        self.assertEqual(names, sorted(names))
        inside = {}
        for info in z.infolist():
            self.assertTrue(info.filename.startswith(folder + "/"), info.filename)
            self.assertEqual(info.date_time, (2026, 1, 1, 0, 0, 0))
            self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
            self.assertIn(info.external_attr >> 16, (0o100644, 0o100755))
            inside[info.filename[len(folder) + 1:]] = z.read(info)
        return inside

    def check_plugin(self, inside, library, name, manufacturer, version, ident, kind, build_path):
        manifest = json.loads(inside["plugin.json"])
        self.assertEqual((manifest["name"], manifest["manufacturer"], manifest["version"], manifest["id"],
                          manifest["kind"], manifest["numOutputs"]), (name, manufacturer, version, ident, kind, 2))
        self.assertEqual((manifest["file32"], manifest["file64"]), ("file32/" + library, "file64/" + library))
        self.assertRegex(manifest["uid"], r"^0x4f76[0-9a-f]{4}$")
        self.assertEqual(elf_kind(inside[manifest["file32"]]), (1, EM_ARM))
        self.assertEqual(elf_kind(inside[manifest["file64"]]), (2, EM_AARCH64))
        for build, key in ((ARM32, "file32"), (ARM64, "file64")):
            with open(os.path.join(build, build_path), "rb") as f:
                self.assertEqual(inside[manifest[key]], f.read(), key)

    def test_the_device_plugin(self):
        inside = self.open_zip(os.path.join(PACKED, "velmora.zip"), VORN_FOLDER)
        self.check_plugin(inside, "libvelmora.so", "Velmora", "OLVOMPC", VERSION, "olvompc-velmora", "instrument",
                          "device/plugin/libvelmora.so")
        self.assertIn("Plugin Skins/TUI.json", inside)
        self.assertIn("Plugin Skins/Q-Links.json", inside)
        self.assertIn("Content/web/index.html", inside)
        self.assertEqual([n for n in inside if n.endswith(".so")], ["file32/libvelmora.so", "file64/libvelmora.so"])

    def test_the_olvo_plugins_and_their_manifest(self):
        with open(os.path.join(PACKED, "olvo-plugins", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        with open(TEMPLATE, encoding="utf-8") as f:
            template = json.load(f)
        self.assertEqual([p["id"] for p in manifest["packages"]], IDS)
        libraries = {"olvo-quellis": "plugins/synth/quellis.so", "olvo-ambrel": "plugins/reverb/ambrel.so",
                     "olvompc-tessarel": "plugins/harmonizer/tessarel.so",
                     "olvompc-grizzet": "plugins/crusher/grizzet.so"}
        for entry, source in zip(manifest["packages"], template["packages"]):
            with self.subTest(entry["id"]):
                # Only the file facts differ from the hand-written entry.
                changed = {k for k in entry if entry[k] != source.get(k)}
                self.assertLessEqual(changed, {"sha256", "size", "arch"})
                self.assertEqual(entry["folder"], "Olvo Plugins - VST - " + entry["name"])
                path = os.path.join(PACKED, "olvo-plugins", entry["file"])
                self.assertEqual((entry["sha256"], entry["size"]), (sha256(path), os.path.getsize(path)))
                self.assertEqual(entry["arch"], ["arm32", "arm64"])
                inside = self.open_zip(path, entry["folder"])
                library = entry["name"] + ".so"
                self.assertEqual(sorted(inside), ["file32/" + library, "file64/" + library, "plugin.json"])
                self.check_plugin(inside, library, entry["name"], entry["manufacturer"], entry["version"],
                                  entry["id"], entry["kind"], libraries[entry["id"]])

    def packed_files(self, root):
        found = {}
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)] = f.read()
        return found

    def test_packing_again_gives_the_same_bytes_and_the_program_has_them(self):
        packed = self.packed_files(PACKED)
        self.assertEqual(sorted(packed), sorted(["velmora.zip", "olvo-plugins/manifest.json"] +
                                                ["olvo-plugins/%s-1.0.0.zip" % i for i in IDS]))
        with tempfile.TemporaryDirectory() as again:
            subprocess.run([sys.executable, PACKER, ARM32, ARM64, TEMPLATE, VERSION, again], check=True)
            self.assertEqual(self.packed_files(again), packed)
        shipped = self.packed_files(SHIPPED)
        for name, data in packed.items():
            self.assertEqual(shipped.get(name), data, name)


if __name__ == "__main__":
    if not PACKED:
        if os.environ.get("VELMORA_REQUIRE_PACKED"):
            sys.exit("this build packed nothing, yet the packed files are required")
        print("skipped: this build packed nothing (build the arm32 and arm64 presets, then configure again)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
