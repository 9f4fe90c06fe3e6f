"""End-to-end scenarios of entry 4 (docs/guest-check.md) on the chosen shell (TESSIVAR_SHELL): a
host of ten machines whose disks are real disk images, the overview's lines machine by machine,
the images hashed before and after the overview (not a byte changed), then the update of all
stale guests and a second overview that finds them current; and Ctrl+C during the overview's
reads. Nothing may be left attached or mounted. Needs root (loop devices, ntfs-3g); without it
the tests skip with one line."""

from __future__ import annotations

import json
import os
import pathlib
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402
import update_test as ut  # noqa: E402
from disks_test import UTF8  # noqa: E402

import mkimage  # noqa: E402

SEP = ut.SEP
NVIDIA = "NVIDIA GeForce RTX 4070 Laptop GPU"
AMD = "AMD Radeon RX 7600"
CURRENT = "    驱动程序：与主机的驱动程序包相同"
NONE = "    驱动程序：虚拟机中没有GPU-PV显卡驱动程序包"
CHECKING = "正在检查所有虚拟机中的GPU-PV显卡驱动程序 ...."
OLD_BUILD = (10, 0, 19045, 3803)
MAKER = "nvlt.inf_amd64_ffffffffffffffff"
HIBERNATED = ("    - 虚拟机的Windows处于休眠状态（快速启动）：现在写入的内容会在它恢复时丢失或损坏磁盘，"
              "请在虚拟机中运行 shutdown /s /t 0 完全关机，或关闭快速启动")
MISSING = re.compile(r"    - 虚拟机中缺少系统文件Windows\\(System32|SysWOW64)\\[^：]+：请更新虚拟机中的驱动程序")
DETAIL = "        "  # lines under a status that says why it cannot be checked: the shell's own text
# The update of all on CheckAllCase's host: the two guests that are off and stay as they were.
NOT_UPDATED = ("没有更新Locked：无法检查，虚拟机的Windows分区被BitLocker锁定，请先在虚拟机中暂停BitLocker保护\n"
               "没有更新Hibernated：虚拟机的Windows处于休眠状态（快速启动）\n")


def missing_system_files() -> list[str]:
    """The finding lines of a guest that has none of the NVIDIA package's six CopyToVm files."""
    return sorted(f"    - 虚拟机中缺少系统文件{k.replace('/', chr(92))}：请更新虚拟机中的驱动程序"
                  for k in ut.SYSTEM_FILES)


def gpu(name: str) -> str:
    return "    显卡：" + name


class CheckAllCase(ut.UpdateCase):
    """The host: the demo's GPUs and drivers, its machines replaced by these."""

    def host_kernel(self) -> bytes:
        """The host's ntoskrnl.exe as the tool reads it: Wine's own."""
        return (self.h.wineprefix / "drive_c" / "windows" / "system32" / "ntoskrnl.exe").read_bytes()

    def build(self) -> ut.Scene:
        s = self.scene({})
        package = s.drivers / "FileRepository" / ut.PACKAGE
        written = {f"{ut.REPOSITORY}/{ut.PACKAGE}/{p.relative_to(package).as_posix()}":
                   (None if p.is_dir() else p.read_bytes()) for p in sorted(package.rglob("*"))}
        system = {guest: (package / name).read_bytes() for guest, name in ut.SYSTEM_FILES.items()}
        kernel = {"Windows/System32/ntoskrnl.exe": self.host_kernel()}
        whole = {**written, **system, **kernel}
        layouts = {
            "Current": ut.windows_with(whole),
            "Stale": ut.windows_with({f"{ut.REPOSITORY}/{ut.OLD}/nvldumdx.dll": b"old", **system,
                                      **kernel}),
            "NoPackage": ut.windows_with(kernel),
            "Running": ut.windows_with({}),
            "Locked": [{"kind": "efi", "size": 2}, {"kind": "msr", "size": 1},
                       {"kind": "bitlocker", "size": 8}, {"kind": "recovery", "size": 2}],
            "Hibernated": ut.windows_with({"hiberfil.sys": b"HIBR" + b"\0" * 4092, **kernel}),
            "Maker": ut.windows_with({
                **whole, "Windows/System32/nvapi64.dll": b"the maker's own nvapi64",
                f"Windows/System32/DriverStore/FileRepository/{MAKER}/nvlddmkm.sys": b"maker"}),
            "OldBuild": ut.windows_with({**whole, "Windows/System32/ntoskrnl.exe":
                                         mkimage.pe_with_version(OLD_BUILD)}),
            "Amd": ut.windows_with(kernel),
        }
        nvidia, _, amd = (g["Name"] for g in s.host["partitionableGpus"])
        machines = []
        for name, layout in layouts.items():
            s.images[name] = s.ws.disk_image(f"{name}.vhdx", layout)
            machines.append({"Name": name, "State": 2 if name == "Running" else 3,
                             "GpuPartitionAdapters": [{"InstancePath": amd if name == "Amd"
                                                       else nvidia}],
                             "HardDrives": [{"Path": s.path(name), "ControllerType": 1}]})
        machines.append({"Name": "NoGpu", "State": 3})
        s.host["machines"] = machines
        return s

    def overview(self, text: str) -> dict[str, list[str]]:
        """The overview's blocks by machine name, from the separator after the first menu up to
        the machines-without-adapter line."""
        rest = text.split(tt.OPERATE, 1)[1]
        self.assertTrue(rest.startswith("4\n" + SEP + "\n") or rest.startswith(SEP + "\n"),
                        rest[:300])
        lines = rest.split(SEP + "\n", 1)[1].split("\n")
        self.assertEqual(lines[0], CHECKING, text[-3000:])
        blocks: dict[str, list[str]] = {}
        current = None
        for line in lines[1:]:
            m = re.match(r"\[(\d+)\] (\S+)（(.+)）$", line)
            if m:
                current = m.group(2)
                blocks[current] = [m.group(3)]
            elif line.startswith("    ") and current:
                blocks[current].append(line)
            else:
                blocks["<after>"] = [line]
                break
        return blocks

    def assert_block(self, blocks: dict, name: str, want: list[str],
                     missing_files: str | None = None) -> None:
        """A machine's block: its lines exactly, but the missing system files compared as a set
        (`missing_files` "nvidia": exactly the six; "any": one or more), and the shell's own text
        under an unchecked status dropped."""
        got = [l for l in blocks.get(name, []) if not l.startswith(DETAIL)]
        files = [l for l in got if MISSING.fullmatch(l)]
        rest = [l for l in got if not MISSING.fullmatch(l)]
        self.assertEqual(rest, want, f"{name}: {blocks.get(name)}")
        if missing_files == "nvidia":
            self.assertEqual(sorted(files), missing_system_files(), name)
        elif missing_files == "any":
            self.assertTrue(files, name)
        else:
            self.assertEqual(files, [], name)

    def run_tool(self, s: ut.Scene, stdin: bytes, write: bool = True) -> harness.RunResult:
        if write:
            s.ws.write_host(s.host)
        r = s.ws.run_tool(stdin, timeout=self.h.timeout(240), lang=UTF8)
        self.assertFalse(r.timed_out, r.text[-3000:])
        self.assertEqual(r.exit_code, 0, r.text[-3000:])
        self.assertEqual([e["rejection"] for e in r.log if e.get("rejection")], [],
                         "every command understood")
        return r

    def run_cli(self, s: ut.Scene, args: list[str], status: int = 0,
                write: bool = False) -> harness.RunResult:
        """The command line (`status`, `update --all`): its lines on standard error with --json."""
        if write:
            s.ws.write_host(s.host)
        r = s.ws.run(self.h.tool_exe, args, timeout=self.h.timeout(240), lang=UTF8)
        self.assertFalse(r.timed_out, r.stderr.decode("utf-8", "replace")[-3000:])
        self.assertEqual(r.exit_code, status, r.text[-3000:] + r.stderr.decode("utf-8", "replace"))
        self.assertEqual([e for e in r.log if e.get("rejection")], [])
        return r

    def hashes(self, s: ut.Scene) -> dict[str, str]:
        return {name: ut.sha256(linux) for name, (linux, _) in s.images.items()}

    def mounts(self, log: list[dict]) -> tuple[list[str], list[str]]:
        return self.disk_commands(log, "Mount-VHD"), self.disk_commands(log, "Dismount-VHD")


class CheckAllTest(CheckAllCase):
    def test_overview_then_update_all(self):
        s = self.build()
        # The first mount fails although the disk attaches (Mount-VHD can return before Windows
        # has the disk): the overview asks Get-VHD, reads the disk again and checks the machine.
        ut.fault(s, cmdlet="Mount-VHD", execute=True, exitStatus=1, count=1,
                 stderr="Mount-VHD : the simulated failure\r\n")
        s.ws.write_host(s.host)
        before = self.hashes(s)

        # The overview alone, then leave: not a byte of any image changed.
        r = self.run_tool(s, b"4\n2\n")
        # Each run's log holds that run's calls alone.
        log = r.log
        # One call mounts and reads every disk as far as it goes; the failed mount's disk is then
        # looked for and read again by calls of their own.
        texts = [e.get("commandText") or "" for e in log]
        first_mount = next(i for i, t in enumerate(texts) if "Mount-VHD" in t)
        self.assertIn("| Select-Object -Property VMId | Get-VHD |", texts[first_mount + 1])
        self.assertTrue(texts[first_mount + 2].startswith("Get-Disk -Number "), texts[first_mount + 2])
        blocks = self.overview(r.text)
        build = "6.1.7601.21863"  # Wine's ntoskrnl.exe
        self.assert_block(blocks, "Current", ["已关机", gpu(NVIDIA), CURRENT])
        self.assert_block(blocks, "Stale", [
            "已关机", gpu(NVIDIA), f"    驱动程序：旧版本，虚拟机中是{ut.OLD}",
            "    - 虚拟机中留有1个旧版本的驱动程序包，共0.0 MB：更新时会删除它们"])
        self.assert_block(blocks, "NoPackage", ["已关机", gpu(NVIDIA), NONE], "nvidia")
        self.assert_block(blocks, "Running", [
            "正在运行", gpu(NVIDIA), "    驱动程序：无法检查，虚拟机没有关机，Hyper-V正在使用它的磁盘"])
        self.assert_block(blocks, "Locked", [
            "已关机", gpu(NVIDIA),
            "    驱动程序：无法检查，虚拟机的Windows分区被BitLocker锁定，请先在虚拟机中暂停BitLocker保护"])
        self.assert_block(blocks, "Hibernated", ["已关机", gpu(NVIDIA), NONE, HIBERNATED], "nvidia")
        self.assert_block(blocks, "Maker", [
            "已关机", gpu(NVIDIA), "    驱动程序：旧版本，虚拟机中缺少部分驱动程序文件",
            f"    - 虚拟机中安装了显卡厂商的驱动程序（{MAKER}），它会取代主机的驱动程序：请在虚拟机中卸载它",
            "    - 虚拟机中的系统文件Windows\\System32\\nvapi64.dll与主机的不同：请更新虚拟机中的驱动程序"])
        self.assert_block(blocks, "OldBuild", [
            "已关机", gpu(NVIDIA), CURRENT,
            f"    - 虚拟机的Windows版本{'.'.join(map(str, OLD_BUILD))}与主机的{build}不同："
            "驱动程序可能无法工作，请将虚拟机的Windows更新到与主机相同的版本"])
        self.assert_block(blocks, "Amd", ["已关机", gpu(AMD), NONE], "any")
        self.assertEqual(list(blocks)[:-1], ["Current", "Stale", "NoPackage", "Running", "Locked",
                                             "Hibernated", "Maker", "OldBuild", "Amd"])
        self.assertEqual(blocks["<after>"], ["另有1台虚拟机没有GPU-PV显卡"])
        self.assertIn("\n" + SEP + "\n[1] 现在更新这4台虚拟机\n[2] 不更新，退出\n选择是否更新：", r.text)
        self.assertEqual(self.hashes(s), before, "the overview changed an image")
        mounted, dismounted = self.mounts(log)
        checked = ["Current", "Stale", "NoPackage", "Locked", "Hibernated", "Maker", "OldBuild",
                   "Amd"]
        # All of them in one call; Amd's image is a copy of another's, so beside it Windows keeps
        # it offline (a collision): it is read again alone once the others are dismounted.
        self.assertEqual(mounted, [s.path(n) for n in checked] + [s.path("Amd")])
        self.assertCountEqual(dismounted, mounted)
        for text in harness.command_texts(log):
            if text.startswith("Mount-VHD"):
                self.assertIn(" -ReadOnly -NoDriveLetter ", text)
            self.assertFalse(text.startswith(("Set-Disk", "Remove-PartitionAccessPath")), text)
        self.assert_released(s, log)

        # Update all: the four stale or empty guests written, one after another.
        r = self.run_tool(s, b"4\n1\n", write=False)
        log = r.log
        summary = SEP + "\n" + NOT_UPDATED + "已经更新4台虚拟机，2台失败，1台没有关机而跳过"
        self.assertTrue(r.text.endswith(summary + "\n" + tt.CLOSING), r.text[-3000:])
        for i, name in enumerate(["Stale", "NoPackage", "Maker", "Amd"], 1):
            self.assertIn(f"[{i}/4] {name}\n{SEP}\n{ut.go(1)}\n", r.text)
        self.assertEqual(r.text.count("已经更新虚拟机中的GPU-PV显卡驱动程序："), 4, r.text[-4000:])
        untouched = ["Current", "Running", "Locked", "Hibernated", "OldBuild"]
        after = self.hashes(s)
        for name in untouched:
            self.assertEqual(after[name], before[name], f"{name} was written")
        self.assert_released(s, log)
        writable = [p["Path"] for p in harness.invocations(log, "Mount-VHD") if not p.get("ReadOnly")]
        self.assertEqual(writable, [s.path(n) for n in ["Stale", "NoPackage", "Maker", "Amd"]])
        stale = ut.names_in(s.linux("Stale"))
        self.assertNotIn(f"{ut.REPOSITORY}/{ut.OLD}", stale, "the old version removed")

        # The second overview: the written guests current, nothing left to update.
        r = self.run_tool(s, b"4\n", write=False)
        blocks = self.overview(r.text)
        for name in ("Stale", "NoPackage"):
            self.assert_block(blocks, name, ["已关机", gpu(NVIDIA), CURRENT])
        self.assert_block(blocks, "Amd", ["已关机", gpu(AMD), CURRENT])
        self.assert_block(blocks, "Maker", [
            "已关机", gpu(NVIDIA), CURRENT,
            f"    - 虚拟机中安装了显卡厂商的驱动程序（{MAKER}），它会取代主机的驱动程序：请在虚拟机中卸载它"])
        self.assertNotIn("选择是否更新：", r.text)
        self.assert_released(s, r.log)


class RealHostTest(CheckAllCase):
    """The overview and update --all on what a real host hands back, all on one host: a Chinese
    profile whose SAN policy keeps every new disk offline and read-only, a machine whose disk
    file is missing (every machine's Get-VHD then fails), one started between the machine list
    and its mount, a differencing disk whose parent was moved, and a machine whose second disk is
    a copy of its first (a collision, worded in Chinese). Each of those is unreadable with the
    shell's words; the one good guest is read and then written."""

    BROKEN = ["Lost", "Started", "Moved", "Twin"]

    def build_real_host(self) -> ut.Scene:
        s = self.scene({})
        kernel = {"Windows/System32/ntoskrnl.exe": self.host_kernel()}
        nvidia = s.host["partitionableGpus"][0]["Name"]
        drives = {}
        for name in ("Good", "Started", "Moved", "Twin", "TwinCopy"):
            s.images[name] = s.ws.disk_image(f"{name}.vhdx", ut.windows_with(kernel))
            drives[name] = [s.path(name)]
        drives["Twin"].append(s.path("TwinCopy"))
        drives["Lost"] = [harness.windows_path(s.ws.dir / "gone.vhdx")]
        s.host["machines"] = [
            {"Name": name, "State": 3, "GpuPartitionAdapters": [{"InstancePath": nvidia}],
             "HardDrives": [{"Path": p, "ControllerType": 1} for p in drives[name]]}
            for name in ("Lost", "Good", "Started", "Moved", "Twin")]
        s.host["vhds"] = [{"Path": s.path("Moved"), "VhdType": 4,
                           "ParentPath": harness.windows_path(s.ws.dir / "moved" / "parent.vhdx")}]
        s.host["hostProfile"] = "zh-CN"
        s.host["sanPolicy"] = "OfflineAll"
        self.start_after_the_list(s)
        return s

    @staticmethod
    def start_after_the_list(s: ut.Scene) -> None:
        """Started is off in the machine list (the first Get-VM) and running at its mount."""
        s.machine("Started")["State"] = 3
        s.host["faults"] = [{"cmdlet": "Get-VM", "count": 1, "execute": True,
                             "startMachine": "Started"}]

    def assert_broken(self, blocks: dict) -> None:
        unreadable = "    驱动程序：无法检查，无法读取虚拟机的磁盘"
        for name, words in (
                ("Lost", "Getting the mounted storage instance for the path"),
                ("Started", "being used by another process"),
                ("Moved", "The chain of virtual hard disks is broken"),
                ("Twin", "虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机")):
            self.assertEqual(blocks[name][:3], ["已关机", gpu(NVIDIA), unreadable], name)
            detail = "\n".join(blocks[name][3:])
            self.assertTrue(blocks[name][3:] and all(l.startswith(DETAIL) for l in blocks[name][3:]),
                            blocks[name])
            self.assertIn(words, detail, name)

    def test_every_other_machine_is_read_and_written(self):
        s = self.build_real_host()
        before = self.hashes(s)
        r = self.run_cli(s, ["status", "--json"], write=True)
        text = r.stderr.decode()
        blocks = self.overview(tt.OPERATE + text)
        del blocks["<after>"]
        self.assertEqual(list(blocks), ["Lost", "Good", "Started", "Moved", "Twin"], text)
        self.assert_block(blocks, "Good", ["已关机", gpu(NVIDIA), NONE], "nvidia")
        self.assert_broken(blocks)
        doc = json.loads(r.stdout)
        self.assertEqual([(m["name"], m["guest"]["status"], m["guest"]["reason"])
                          for m in doc["machines"]],
                         [("Lost", "unchecked", "unreadable"), ("Good", "none", None),
                          ("Started", "unchecked", "unreadable"), ("Moved", "unchecked", "unreadable"),
                          ("Twin", "unchecked", "unreadable")])
        log = r.log
        texts = [e.get("commandText") or "" for e in log]
        # Every machine's Get-VHD failed for the missing file: each machine asked for its own
        # (and again after a failed mount).
        own = {re.match(r"Get-VM -Name '([^']*)'", t).group(1) for t in texts
               if t.startswith("Get-VM -Name ") and "| Get-VHD |" in t}
        self.assertEqual(own, set(blocks), texts)
        # Read without a change: each disk the policy kept offline brought online, never made
        # writable, and offline again before its dismount; the copy never brought online; every
        # image as it was, all detached, and the host keeps the disk offline and read-only as the
        # policy gave it.
        # Twin's first disk is a copy of Good's, attached beside it: Twin is read again alone
        # after the others, where its own copy collides with its first disk.
        mounted, dismounted = self.mounts(log)
        self.assertEqual(mounted, [s.path(n) for n in ("Good", "Started", "Moved", "Twin",
                                                        "TwinCopy", "Twin", "TwinCopy")])
        self.assertLessEqual({s.path(n) for n in ("Good", "Twin", "TwinCopy")}, set(dismounted))
        # (Twin, seen by the host beside Good already, is no new disk the policy keeps offline
        # when it comes again alone.)
        set_disk = [t for t in harness.command_texts(log) if t.startswith("Set-Disk")]
        self.assertTrue(set_disk)
        self.assertEqual(set_disk, ["Set-Disk -Number 1 -IsOffline $false",
                                    "Set-Disk -Number 1 -IsOffline $true"] * (len(set_disk) // 2))
        self.assertEqual(len(set_disk) % 2, 0, set_disk)
        self.assertEqual(self.hashes(s), before, "status changed an image")
        self.assert_released(s, log)
        good = next(v for v in s.ws.host()["vhds"] if v["Path"] == s.path("Good"))
        self.assertTrue(good.get("Offline") and good.get("ReadOnlyDisk"), good)

        # update --all: the good guest written, the four others failed, not written (3).
        host = s.ws.host()
        self.start_after_the_list(ut.Scene(s.ws, s.images, s.drivers, host))
        s.ws.write_host(host)
        calls = len(s.ws.log())
        r = self.run_cli(s, ["update", "--all", "--json"], status=3)
        text = r.stderr.decode()
        self.assert_broken(self.overview(tt.OPERATE + text))
        self.assertTrue(text.endswith("".join(f"没有更新{n}：无法检查，无法读取虚拟机的磁盘\n"
                                              for n in self.BROKEN) +
                                      "已经更新1台虚拟机，4台失败，0台没有关机而跳过\n"), text[-3000:])
        doc = json.loads(r.stdout)
        self.assertEqual(doc["updates"], [
            {"name": n, "result": "updated" if n == "Good" else "failed", "written": n == "Good",
             "reason": None if n == "Good" else "unreadable"}
            for n in ["Lost", "Good", *self.BROKEN[1:]]])
        self.assertEqual((doc["updated"], doc["failed"], doc["skipped"], doc["exitCode"]),
                         (1, 4, 0, 3))
        after = self.hashes(s)
        for name in before:
            (self.assertNotEqual if name == "Good" else self.assertEqual)(
                after[name], before[name], name)
        self.assert_released(s, r.log[calls:])


class InterruptedTest(CheckAllCase):
    def test_ctrl_c_during_the_reads(self):
        s = self.build()
        # A slow partition query of the first disk, in the call that mounts and reads them all:
        # Ctrl+C comes once the shell has read it (the simulated shell logs the call before it
        # waits, the engine after the call).
        ut.fault(s, cmdlet="Get-Partition", execute=True, delayMs=4000, count=1)
        s.ws.write_host(s.host)
        before = self.hashes(s)
        term = ut.Watched(s.ws)
        self.addCleanup(term.kill)
        # Typed once the menu asks: a key typed while Wine's console sets the terminal up can be
        # lost (seen once).
        self.assertTrue(term.pump(lambda: "选择要启用还是禁用GPU-PV：" in term.text(),
                                  self.h.timeout(60)), term.text()[-2000:])
        term.type(b"4\r")
        partitions = lambda: len(harness.invocations(s.ws.log(), "Get-Partition"))
        self.assertTrue(term.pump(lambda: partitions() >= 1, self.h.timeout(120)),
                        term.text()[-2000:])
        pressed = time.monotonic()
        term.ctrl_c()
        code = term.finish(self.h.timeout(40))
        self.assertIsNotNone(code, "the tool did not end after Ctrl+C")
        self.assertLess(time.monotonic() - pressed, self.h.timeout(15))
        self.assertIn("检查被中断，虚拟机的磁盘已经卸载", term.text())
        log = s.ws.log()
        mounted, dismounted = self.mounts(log)
        self.assertTrue(mounted)
        self.assertCountEqual(dismounted, mounted)
        self.assert_released(s, log)
        self.assertEqual(self.hashes(s), before)


if __name__ == "__main__":
    unittest.main()
