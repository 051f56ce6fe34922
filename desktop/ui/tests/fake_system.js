// A fake system tree for the backend's drive code (VELMORA_TEST_SYSTEM_ROOT):
// mountinfo, sysfs disks, udev records and USB devices under a temporary
// root. Mount points are real temporary folders, so the drive roots and
// their free space are real.
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const write = (file, text) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
};

const link = (at, target) => {
  fs.mkdirSync(path.dirname(at), { recursive: true });
  fs.rmSync(at, { force: true, recursive: true });
  fs.symlinkSync(target, at);
};

export function makeFakeSystem() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-system-"));
  let mountinfo = "";
  let mountId = 20;
  let minor = 0;
  const stores = new Map();
  const blockDirs = new Map();
  write(path.join(root, "proc/self/mountinfo"), "");
  write(path.join(root, "proc/self/exe"), "program");
  fs.mkdirSync(path.join(root, "sys/bus/usb/devices"), { recursive: true });
  const system = {
    root,
    env: { VELMORA_TEST_SYSTEM_ROOT: root },
    // A mounted drive; mpc: an "MPC Documents" folder; vorn: a Velmora
    // version on it; plugins: more plugin folder names. size: a real tmpfs
    // of that many bytes, bound onto the mount point (the page tests'
    // private mount namespace), so free space is real and an eject really
    // unmounts while the files stay readable in system.store(root).
    // Returns its root.
    drive({ name, label = "", removable = true, readOnly = false, mpc = false, vorn = null, plugins = [], parent = "pci0/usb9/9-9/host9", size = 0 }) {
      minor += 1;
      const number = "8:" + minor * 16;
      const mountPoint = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-drive-"));
      if (size > 0) {
        const store = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-ui-store-"));
        execFileSync("mount", ["-t", "tmpfs", "-o", "size=" + size, "tmpfs", store]);
        execFileSync("mount", ["--bind", store, mountPoint]);
        system.tmpfs.push(mountPoint, store);
        stores.set(mountPoint, store);
      }
      const dir = path.join(root, "sys/devices", parent, "block", name);
      write(path.join(dir, "dev"), number + "\n");
      write(path.join(dir, "removable"), removable ? "1\n" : "0\n");
      write(path.join(dir, "ro"), readOnly ? "1\n" : "0\n");
      blockDirs.set(mountPoint, dir);
      write(path.join(root, "dev", name), "");
      for (const at of ["sys/block/" + name, "sys/class/block/" + name, "sys/dev/block/" + number]) link(path.join(root, at), dir);
      write(path.join(root, "run/udev/data/b" + number), "S:disk/by-id/x\nE:ID_FS_TYPE=exfat\n" + (label ? "E:ID_FS_LABEL_ENC=" + label + "\n" : ""));
      mountId += 1;
      mountinfo += `${mountId} 1 ${number} / ${mountPoint} ${readOnly ? "ro" : "rw"},relatime shared:1 - exfat /dev/${name} rw\n`;
      write(path.join(root, "proc/self/mountinfo"), mountinfo);
      if (mpc) fs.mkdirSync(path.join(mountPoint, "MPC Documents"));
      if (vorn) pluginFolder(mountPoint, "OLVOMPC - VST - Velmora", { id: "velmora", name: "Velmora", version: vorn });
      for (const folder of plugins) pluginFolder(mountPoint, folder, { id: folder.toLowerCase().replace(/\W+/g, "-"), name: folder.split(" - ").pop(), version: "1.0.0" });
      system.mounts.push(mountPoint);
      return mountPoint;
    },
    // A USB device of the vendor given (09e8 is an MPC).
    usb({ at = "pci0/usb9/9-9", name = "9-9", vendor = "09e8", product = "0042", model = "" } = {}) {
      const dir = path.join(root, "sys/devices", at);
      write(path.join(dir, "idVendor"), vendor + "\n");
      write(path.join(dir, "idProduct"), product + "\n");
      if (model) write(path.join(dir, "product"), model + "\n");
      link(path.join(root, "sys/bus/usb/devices", name), dir);
    },
    // The drive leaves the mount table, as when its cable comes loose.
    unmount(mountPoint) {
      mountinfo = mountinfo.split("\n").filter((line) => !line.includes(" " + mountPoint + " ")).join("\n");
      write(path.join(root, "proc/self/mountinfo"), mountinfo);
    },
    // Where a drive of a given size keeps its files, mounted or not.
    store: (mountPoint) => stores.get(mountPoint),
    // A drive of a given size gets that much room.
    resize(mountPoint, size) {
      execFileSync("mount", ["-o", "remount,size=" + size, stores.get(mountPoint)]);
    },
    // The drive and its line in the mount table say read-only from now on.
    makeReadOnly(mountPoint) {
      write(path.join(blockDirs.get(mountPoint), "ro"), "1\n");
      mountinfo = mountinfo.split("\n").map((line) => (line.includes(" " + mountPoint + " ") ? line.replace(" rw,relatime", " ro,relatime") : line)).join("\n");
      write(path.join(root, "proc/self/mountinfo"), mountinfo);
    },
    // The MPC leaves the bus, as it does when it leaves CONTROLLER MODE.
    unplugUsb(name) {
      fs.rmSync(path.join(root, "sys/bus/usb/devices", name), { force: true });
    },
    mounts: [],
    tmpfs: [],
    remove() {
      // An eject may have unmounted it already.
      for (const m of system.tmpfs) spawnSync("umount", ["-l", m], { stdio: "ignore" });
      for (const m of [...system.mounts, ...stores.values()]) fs.rmSync(m, { recursive: true, force: true });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  return system;
}

// The libraries its plugin.json names are there too: a restore takes only a
// whole plugin back.
function pluginFolder(driveRoot, folder, manifest) {
  const dir = path.join(driveRoot, "VST2 Plugins", folder);
  write(path.join(dir, "plugin.json"), JSON.stringify({ ...manifest, manufacturer: folder.split(" - ")[0], file32: "x.so", file64: "x64.so" }));
  write(path.join(dir, "x.so"), "");
  write(path.join(dir, "x64.so"), "");
}
