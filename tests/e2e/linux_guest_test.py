"""End-to-end: Linux guests on the chosen shell (TESSIVAR_SHELL), docs/linux-guests.md. The
command line's update writes the delivery disk of a machine whose real disk image holds ext4
partitions (GPT, generation 2 with a checkpoint; MBR, generation 1): the disk made and attached
the first time, found and reused the second, rewritten after a host driver change, grown when too
small, a running machine refused, a failure on the way leaving the older bundle whole; the disk
read back with mtools, nothing left attached. The guest's own installer then runs against the
same image (ROOT a folder of the test's) and writes status.json, which status --json reads back.
Needs root (loop devices); without it the tests skip with one line."""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

import mkimage  # noqa: E402  (the harness put tools/disk-agent on the path)
from update_test import Watched  # noqa: E402

MIB = 1 << 20

UTF8 = "zh_CN.UTF-8"
GUEST = pathlib.Path(__file__).resolve().parents[2] / "src" / "guest" / "linux"
LINUX_NOTE = "虚拟机的磁盘上没有Windows分区，而有Linux分区：这是Linux虚拟机，GPU-PV的文件写入它的交付盘"
SAME = "交付盘上的文件包与主机当前的文件相同"
WRITTEN = "已经更新交付盘：写入新的文件包"
SCRIPTS = ["README.txt", "install.sh", "guest/apply.sh", "guest/uninstall.sh",
           "guest/tessivar-guest.service", "guest/tessivar.conf"]


def manifest_files(text: str) -> dict[str, tuple[str, int]]:
    out = {}
    for line in text.splitlines():
        if line.startswith("file "):
            _, digest, size, path = line.split(" ", 3)
            out[path] = (digest, int(size))
    return out


class LinuxGuestTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        harness.require_disks()
        cls.h = harness.Harness.for_tool()

    def setUp(self):
        self.ws = self.h.workspace()
        self.addCleanup(self.close)
        self.host = self.ws.linux_host()
        gpu = self.host["partitionableGpus"][0]["Name"]
        for m in self.host["machines"]:
            m["GpuPartitionAdapters"] = [{"InstancePath": gpu}]
        self.ws.write_host(self.host)

    def close(self):
        try:
            self.ws.stop_disk_agent()
            self.assertEqual(self.ws.disk_leftovers(), [], "nothing left attached or mounted")
        finally:
            self.ws.close()

    def tool(self, *args: str, code: int | None = 0) -> harness.RunResult:
        r = self.ws.run(self.h.tool_exe, list(args), timeout=self.h.timeout(240), lang=UTF8)
        self.assertFalse(r.timed_out, r.text[-3000:])
        if code is not None:
            self.assertEqual(r.exit_code, code, r.text[-3000:])
        # Get-ChildItem of a folder the host lacks is the engine's own cmdlet failing, which
        # the bridge logs as a rejection (no module cmdlet ran).
        self.assertEqual([e["rejection"] for e in r.log if e.get("rejection") and not
                          e["commandText"].startswith("Get-ChildItem")], [],
                         "every command understood")
        return r

    def image(self, name: str) -> pathlib.Path:
        return self.ws.dir / f"{name}-tessivar.vhdx"

    def cmdlets(self, r: harness.RunResult) -> list[str]:
        return [e["commandText"].split(" ", 1)[0] for e in r.log]

    def machine(self, name: str) -> dict:
        return next(m for m in self.ws.host()["machines"] if m["Name"] == name)

    def host_files(self) -> dict[str, bytes]:
        """lib/ as the host file's folders give it: WSL's copy of a name over lxss's."""
        out = {}
        folders = self.ws.host()["hostFolders"]
        for key in (harness.LXSS_LIB, harness.WSL_LIB):
            if key in folders:
                folder = pathlib.Path(mkimage.agent.linux_path(folders[key], str(self.h.wineprefix)))
                for p in sorted(folder.iterdir()):
                    out[f"lib/{p.name}"] = p.read_bytes()
        return out

    def assert_bundle(self, tree: dict, lib: dict[str, bytes]) -> dict[str, tuple[str, int]]:
        """The disk's bundle whole: the manifest names every file with its size and SHA-256,
        lib/ is the host's, no bundle.new or bundle.old, the guest's scripts as kept."""
        self.assertFalse([k for k in tree if k.startswith(("bundle.new", "bundle.old"))], sorted(tree))
        text = tree["bundle/manifest.txt"].decode()
        self.assertTrue(text.startswith("tessivar-bundle 1\n"), text[:100])
        files = manifest_files(text)
        on_disk = {k[len("bundle/"):]: v for k, v in tree.items()
                   if k.startswith("bundle/") and v is not None and k != "bundle/manifest.txt"}
        self.assertEqual(sorted(files), sorted(on_disk))
        for path, data in on_disk.items():
            self.assertEqual(files[path], (hashlib.sha256(data).hexdigest(), len(data)), path)
        self.assertEqual({k: v for k, v in on_disk.items() if k.startswith("lib/")}, lib)
        self.assertTrue(any(k.startswith("drivers/") for k in on_disk), "the driver folder")
        self.assertTrue([line for line in text.splitlines() if line.startswith("driver ")])
        for script in SCRIPTS:
            source = GUEST / pathlib.Path(script).name
            self.assertEqual(tree[script], source.read_bytes(), script)
        return files

    def status(self) -> dict[str, dict]:
        r = self.tool("status", "--json")
        doc = json.loads(r.stdout)
        return {m["name"]: m for m in doc["machines"]}

    def run_guest_installer(self, name: str) -> None:
        """The one-time command's work in the guest: the disk's files read out of the image, its
        install.sh run as root against a root folder of the test's, the disk written back."""
        image = self.image(name)
        part = next(p for p in mkimage.agent.read_partitions(str(image))["partitions"]
                    if p["fileSystem"] in ("FAT32", "FAT"))
        with tempfile.TemporaryDirectory(prefix="tessivar-guest-") as work:
            disk, root = pathlib.Path(work) / "disk", pathlib.Path(work) / "root"
            disk.mkdir()
            (root / "etc").mkdir(parents=True)
            (root / "etc/ld.so.conf").write_text("include /etc/ld.so.conf.d/*.conf\n")
            mkimage.agent.fat_read_into(str(image), part["offset"], str(disk))
            env = dict(os.environ, ROOT=str(root), LC_ALL="C.UTF-8",
                       PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
            r = subprocess.run(["dash", str(disk / "install.sh")], env=env, capture_output=True,
                               text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue((disk / "status.json").exists())
            mkimage.agent.fat_write_from(str(image), part["offset"], str(disk))

    def test_first_write_reuse_guest_status_and_a_driver_change(self):
        r = self.tool("update", "Deb12", "--gpu", "1")
        out = r.text
        self.assertIn(LINUX_NOTE, out)
        self.assertIn(WRITTEN, out)
        self.assertIn("已创建交付盘并连接到虚拟机：", out)
        made = self.cmdlets(r)
        for cmdlet in ("New-VHD", "Add-VMHardDiskDrive", "Initialize-Disk", "New-Partition",
                       "Get-Partition", "Dismount-VHD"):
            self.assertIn(cmdlet, made)
        self.assertNotIn("Resize-VHD", made)
        drives = self.machine("Deb12")["HardDrives"]
        self.assertEqual(len(drives), 2, "the checkpoint's disk and the delivery disk")
        self.assertEqual(drives[1]["Path"].lower(), harness.windows_path(self.image("Deb12")).lower())
        self.assertFalse([v for v in self.ws.host()["vhds"] if v.get("Attached")])
        first = self.assert_bundle(self.ws.delivery_tree(self.image("Deb12")), self.host_files())

        # Before the guest ran anything: the one-time command.
        m = self.status()["Deb12"]
        self.assertEqual(m["linux"]["state"], "neverInstalled", m)
        self.assertTrue(m["linux"]["diskBundleCurrent"])
        self.assertTrue(any("mount -t vfat" in line for line in m["linux"]["lines"]), m)

        # The guest installs and answers; the host reads its answer from the same image.
        self.run_guest_installer("Deb12")
        m = self.status()["Deb12"]
        digest = hashlib.sha256(self.ws.delivery_tree(self.image("Deb12"))["bundle/manifest.txt"]).hexdigest()
        self.assertEqual(m["linux"]["diskBundle"], digest)
        self.assertEqual(m["linux"]["applied"]["bundle"], digest, "what the guest applied")
        self.assertEqual(m["linux"]["state"], "current", m)
        self.assertEqual(m["guest"]["status"], "current")
        # This kernel has no dxgkrnl: the guest said so, the host shows it.
        self.assertTrue(any("/dev/dxg" in line for line in m["linux"]["lines"]), m["linux"]["lines"])

        # Again: the disk is found among the drives and its bundle kept.
        r = self.tool("update", "Deb12", "--gpu", "1")
        self.assertIn(SAME, r.text)
        self.assertNotIn("New-VHD", self.cmdlets(r))
        self.assertNotIn("Add-VMHardDiskDrive", self.cmdlets(r))
        self.assertEqual(len(self.machine("Deb12")["HardDrives"]), 2)

        # A host driver update: the disk's bundle is stale, update --all rewrites it.
        self.host["hostFolders"] = self.ws.linux_files(changes={"lxss/libcuda.so.1.1": b"new driver"})
        self.ws.write_host({**self.ws.host(), "hostFolders": self.host["hostFolders"]})
        m = self.status()["Deb12"]
        self.assertEqual(m["linux"]["state"], "stale")
        self.assertFalse(m["linux"]["diskBundleCurrent"])
        self.assertEqual(m["guest"]["status"], "stale")
        r = self.tool("update", "--all", code=None)
        self.assertIn(WRITTEN, r.text)
        tree = self.ws.delivery_tree(self.image("Deb12"))
        second = self.assert_bundle(tree, self.host_files())
        self.assertEqual(tree["bundle/lib/libcuda.so.1.1"], b"new driver")
        self.assertNotEqual(first, second)
        self.assertIn("status.json", tree, "the guest's answer stays")
        m = self.status()["Deb12"]
        self.assertEqual(m["linux"]["state"], "stale", "not applied by the guest yet")
        self.assertTrue(m["linux"]["diskBundleCurrent"])

    def test_generation_1_without_wsl_on_the_host_read_by_entry_4_and_a_running_machine(self):
        self.host["hostFolders"] = self.ws.linux_files(wsl=False)
        self.ws.write_host(self.host)
        # A file of the disk's name that is not the machine's drive is never taken over.
        self.image("Cent7").write_bytes(b"someone else's")
        r = self.tool("update", "Cent7", "--gpu", "1", code=1)
        self.assertIn("交付盘的位置上已有一个文件，它不是此虚拟机的磁盘：", r.text)
        self.assertNotIn("New-VHD", self.cmdlets(r))
        self.assertEqual(self.image("Cent7").read_bytes(), b"someone else's")
        self.image("Cent7").unlink()

        r = self.tool("update", "Cent7", "--gpu", "1")
        self.assertIn(WRITTEN, r.text)
        self.assertIn("主机上没有 WSL 的用户态库（libdxcore.so, libd3d12.so, libd3d12core.so）", r.text)
        self.assertIn("mount -t vfat -o utf8 /dev/disk/by-label/TESSIVAR", r.text, "the one command")
        drives = self.machine("Cent7")["HardDrives"]
        self.assertEqual([(d["ControllerType"], d["ControllerLocation"]) for d in drives],
                         [(0, 0), (0, 1)], "the IDE controller's next location")
        lib = self.host_files()
        self.assertNotIn("lib/libdxcore.so", lib)
        self.assert_bundle(self.ws.delivery_tree(self.image("Cent7")), lib)

        # Entry 4 through its menu reads the guest's answer from the same image.
        self.run_guest_installer("Cent7")
        r = self.ws.run_tool(b"4\n2\n\n", timeout=self.h.timeout(240), lang=UTF8)
        self.assertFalse(r.timed_out, r.text[-3000:])
        block = r.text.split("] Cent7（已关机）\n", 1)[1].split("\n[", 1)[0]
        self.assertIn("Linux虚拟机：与主机的文件相同，虚拟机已应用", block)
        self.assertIn("- 主机上没有 WSL 的用户态库", block)
        self.assertIn("虚拟机已应用：", block)

        r = self.tool("update", "Arch", "--gpu", "1", code=1)
        self.assertEqual(self.cmdlets(r).count("Mount-VHD"), 0)
        self.assertFalse(self.image("Arch").exists())

    def test_too_small_grown_and_a_failed_grow_keeps_the_old_bundle(self):
        self.tool("update", "Deb12", "--gpu", "1")
        before = self.ws.delivery_tree(self.image("Deb12"))
        big = os.urandom(1 << 20) * 40
        folders = self.ws.linux_files(changes={"lxss/libbig.so": big})
        self.ws.write_host({**self.ws.host(), "hostFolders": folders,
                            "faults": [{"cmdlet": "Resize-VHD", "exitStatus": 1,
                                        "stderr": "Resize-VHD : failed\n", "count": 1}]})
        r = self.tool("update", "Deb12", "--gpu", "1", code=1)
        self.assertIn("无法扩大交付盘，交付盘保持原样", r.text)
        self.assertEqual(self.ws.delivery_tree(self.image("Deb12")), before, "the disk as before")
        r = self.tool("update", "Deb12", "--gpu", "1")
        self.assertIn("Resize-VHD", self.cmdlets(r))
        self.assertIn("Remove-Partition", self.cmdlets(r))
        tree = self.ws.delivery_tree(self.image("Deb12"))
        self.assertEqual(tree["bundle/lib/libbig.so"], big)
        self.assert_bundle(tree, self.host_files())
        self.assertGreater(os.path.getsize(self.image("Deb12")), 0)


    def test_a_making_cut_off_after_the_attach_is_finished_by_the_next_run(self):
        self.ws.write_host({**self.host, "faults": [
            {"cmdlet": "Get-Partition", "commandContains": "Format-Volume", "exitStatus": 1,
             "stderr": "Format-Volume : failed\n", "count": 1}]})
        r = self.tool("update", "Deb12", "--gpu", "1", code=1)
        self.assertIn("无法格式化交付盘", r.text)
        self.assertIn("没有完成更新交付盘", r.text)
        self.assertEqual(self.cmdlets(r)[-1], "Dismount-VHD")
        self.assertEqual(len(self.machine("Deb12")["HardDrives"]), 2, "attached before the format")
        r = self.tool("update", "Deb12", "--gpu", "1")
        self.assertIn("交付盘的卷没有文件系统（上次创建时被中断）：重新格式化", r.text)
        self.assertNotIn("New-VHD", self.cmdlets(r))
        self.assert_bundle(self.ws.delivery_tree(self.image("Deb12")), self.host_files())

    def test_a_dismount_that_fails_names_the_command_and_the_next_run_is_refused_until_done(self):
        self.ws.write_host({**self.host, "faults": [
            {"cmdlet": "Dismount-VHD", "commandContains": "-tessivar.vhdx", "exitStatus": 1,
             "stderr": "Dismount-VHD : failed\n", "count": 1}]})
        r = self.tool("update", "Deb12", "--gpu", "1", code=1)
        command = f"Dismount-VHD -Path '{harness.windows_path(self.image('Deb12'))}'"
        self.assertIn("[6] 正在卸载交付盘 错误", r.text)
        self.assertIn("无法卸载交付盘，请手动运行：\n" + command, r.text)
        self.assertIn("；交付盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机", r.text)
        # Still attached: the next run refuses it with the same command, mounting nothing.
        r = self.tool("update", "Deb12", "--gpu", "1", code=1)
        self.assertIn(command, r.text)
        self.assertEqual(self.cmdlets(r).count("Mount-VHD"), 0)
        self.assertEqual(self.ws.run_shell(command, timeout=self.h.timeout(60)).exit_code, 0)
        r = self.tool("update", "Deb12", "--gpu", "1")
        self.assertIn(SAME, r.text)

    def test_ctrl_c_mid_write_leaves_the_disk_dismounted_and_the_old_bundle_whole(self):
        """Entry 3 at a console: Ctrl+C while a large library is copied into bundle.new."""
        folders = self.ws.linux_files()
        big = self.ws.dir / "host-files" / "lxss" / "libbig.so"
        with open(big, "wb") as f:
            f.truncate(400 * MIB)  # sparse on the host
        self.ws.write_host({**self.ws.host(), "hostFolders": folders})
        self.tool("update", "Deb12", "--gpu", "1")
        old_manifest = self.ws_fat_file("bundle/manifest.txt")
        self.ws.linux_files(changes={"lxss/libcuda.so.1.1": b"a driver update"})
        log_before = len(self.ws.log())
        term = Watched(self.ws)
        self.addCleanup(term.kill)
        term.type(b"3\r1\r1\r")

        def copying() -> bool:
            paths = [e["commandText"] for e in self.ws.log()[log_before:]
                     if e["commandText"].startswith("Add-PartitionAccessPath")]
            if not paths:
                return False
            windows = paths[-1].rsplit("-AccessPath ", 1)[1].strip("'")
            folder = pathlib.Path(mkimage.agent.linux_path(windows, str(self.h.wineprefix)))
            try:
                return (folder / "bundle.new" / "lib" / "libbig.so").stat().st_size >= 8 * MIB
            except OSError:
                return False

        self.assertTrue(term.pump(copying, self.h.timeout(120)), term.text()[-3000:])
        term.ctrl_c()
        self.assertIsNotNone(term.finish(self.h.timeout(60)), "the tool ended after Ctrl+C")
        text = term.text()
        self.assertIn("[5] 正在写入交付盘 错误", text)
        self.assertIn("操作被中断", text)
        self.assertIn("更新交付盘被中断，交付盘上原有的文件包保持完整", text)
        log = self.ws.log()[log_before:]
        self.assertEqual([e["commandText"].split(" ", 1)[0] for e in log][-1], "Dismount-VHD")
        self.assertFalse([v for v in self.ws.host()["vhds"] if v.get("Attached")])
        self.assertEqual(self.ws_fat_file("bundle/manifest.txt"), old_manifest, "the old bundle")
        # The next run clears what the cut-off one left and writes the new bundle.
        r = self.tool("update", "Deb12", "--gpu", "1")
        self.assertIn(WRITTEN, r.text)
        manifest = self.ws_fat_file("bundle/manifest.txt").decode()
        self.assertEqual(manifest_files(manifest)["lib/libcuda.so.1.1"][1], len(b"a driver update"))
        self.assertEqual(self.ws_fat_file("bundle.new/manifest.txt"), None)

    def ws_fat_file(self, path: str) -> bytes | None:
        """One file of the delivery disk's FAT volume (mtools), None when missing."""
        image = self.image("Deb12")
        part = next(p for p in mkimage.agent.read_partitions(str(image))["partitions"]
                    if p["fileSystem"] in ("FAT32", "FAT"))
        r = subprocess.run(["mtype", "-i", f"{image}@@{part['offset']}", "::/" + path],
                           capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        return r.stdout if r.returncode == 0 else None


if __name__ == "__main__":
    unittest.main()
