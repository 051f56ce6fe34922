#!/usr/bin/env python3
"""Packs the packages the desktop app ships from the two ARM builds.

usage: pack_resources.py ARM32_BUILD ARM64_BUILD TEMPLATE VERSION OUT
       pack_resources.py --libraries   (the libraries it reads from each build)

Writes OUT/velmora.zip (the device plugin) and, for every package that the
manifest TEMPLATE lists, OUT/olvo-plugins/<file> and OUT/olvo-plugins/
manifest.json: the template with the real digest, size and CPUs of each
zip. Each zip holds one plugin folder with plugin.json and the library of
each CPU under file32/ and file64/, as the device expects them.

The same inputs give the same bytes: entries in name order, one fixed date,
fixed modes, no extra fields, one compression level.
"""
import hashlib
import json
import os
import sys
import zipfile

VORN_FOLDER = "OLVOMPC - VST - Velmora"
VORN_ZIP = "velmora.zip"
PLUGINS_FOLDER = "olvo-plugins"
FIXED_DATE = (2026, 1, 1, 0, 0, 0)

# The device plugin and the maker's plugins: the library in each build tree,
# its file name in the package, the VST unique id and the input count.
LIBRARIES = {
    "olvompc-velmora": ("device/plugin/libvelmora.so", "libvelmora.so", "OvVe", 0),
    "olvo-quellis": ("plugins/synth/quellis.so", "Quellis.so", "OvQl", 0),
    "olvo-ambrel": ("plugins/reverb/ambrel.so", "Ambrel.so", "OvAm", 2),
    "olvompc-tessarel": ("plugins/harmonizer/tessarel.so", "Tessarel.so", "OvTe", 2),
    "olvompc-grizzet": ("plugins/crusher/grizzet.so", "Grizzet.so", "OvGr", 2),
}
# Beside its library the device plugin carries its screen layout and its
# web pages, copied into the build's plugin folder.
VORN_EXTRA_FOLDERS = ("Plugin Skins", "Content")


def fail(message):
    sys.exit("pack_resources: " + message)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def fourcc(text):
    return "0x" + text.encode("ascii").hex()


def plugin_json(name, manufacturer, version, ident, kind, library_id, library_name):
    _, _, uid, inputs = LIBRARIES[library_id]
    manifest = {
        "name": name,
        "manufacturer": manufacturer,
        "version": version,
        "id": ident,
        "uid": fourcc(uid),
        "format": "vst2",
        "kind": kind,
        "numInputs": inputs,
        "numOutputs": 2,
        "file32": "file32/" + library_name,
        "file64": "file64/" + library_name,
    }
    return (json.dumps(manifest, indent=2) + "\n").encode()


def libraries(builds, library_id):
    """The file32/ and file64/ entries of one plugin."""
    relative, library_name, _, _ = LIBRARIES[library_id]
    return {
        f"file32/{library_name}": (read(os.path.join(builds[0], relative)), 0o755),
        f"file64/{library_name}": (read(os.path.join(builds[1], relative)), 0o755),
    }


def write_zip(path, folder, files):
    """files: name inside the folder -> (bytes, mode)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".new"
    with zipfile.ZipFile(temporary, "w") as z:
        for name in sorted(files):
            data, mode = files[name]
            info = zipfile.ZipInfo(f"{folder}/{name}", date_time=FIXED_DATE)
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)
    os.replace(temporary, path)
    data = read(path)
    return hashlib.sha256(data).hexdigest(), len(data)


def folder_files(root, below):
    """Every file under root/below, by its path relative to root."""
    found = {}
    top = os.path.join(root, below)
    if not os.path.isdir(top):
        fail(f"{top} is missing: build the device plugin first")
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = (read(path), 0o644)
    return found


def pack_vorn(builds, version, out):
    files = libraries(builds, "olvompc-velmora")
    plugin_folder = os.path.join(builds[0], "device/plugin", VORN_FOLDER)
    for below in VORN_EXTRA_FOLDERS:
        files.update(folder_files(plugin_folder, below))
    files["plugin.json"] = (plugin_json("Velmora", "OLVOMPC", version, "olvompc-velmora", "instrument",
                                        "olvompc-velmora", "libvelmora.so"), 0o644)
    write_zip(os.path.join(out, VORN_ZIP), VORN_FOLDER, files)


def pack_plugins(builds, template, out):
    with open(template, encoding="utf-8") as f:
        manifest = json.load(f)
    for entry in manifest["packages"]:
        ident = entry["id"]
        if ident not in LIBRARIES:
            fail(f"no library is known for {ident}")
        library_name = LIBRARIES[ident][1]
        files = libraries(builds, ident)
        files["plugin.json"] = (plugin_json(entry["name"], entry["manufacturer"], entry["version"], ident,
                                            entry["kind"], ident, library_name), 0o644)
        sha256, size = write_zip(os.path.join(out, PLUGINS_FOLDER, entry["file"]), entry["folder"], files)
        entry.update({"sha256": sha256, "size": size, "arch": ["arm32", "arm64"]})
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    path = os.path.join(out, PLUGINS_FOLDER, "manifest.json")
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".new", path)


def main(argv):
    if argv[1:] == ["--libraries"]:
        # What the build must hand over, relative to each ARM build folder.
        print("\n".join(sorted({relative for relative, _, _, _ in LIBRARIES.values()})))
        return
    if len(argv) != 6:
        fail("usage: pack_resources.py ARM32_BUILD ARM64_BUILD TEMPLATE VERSION OUT")
    _, arm32, arm64, template, version, out = argv
    pack_vorn((arm32, arm64), version, out)
    pack_plugins((arm32, arm64), template, out)


if __name__ == "__main__":
    main(sys.argv)
