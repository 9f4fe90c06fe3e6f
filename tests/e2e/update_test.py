"""End-to-end scenarios of entry 3 (docs/guest-update.md) on the chosen shell (TESSIVAR_SHELL):
the demo host's NVIDIA package written into the Windows partition of a machine's own disk image,
each run checked by its console lines, the disk commands in the shell's log, the guest's files
read back from the image afterwards, no loop, mount or access-path folder left, and the host
file's disk state. Needs root (loop devices, ntfs-3g); without it the tests skip with one line.

Each scenario runs once: on the real engine every shell call costs about a second."""

from __future__ import annotations

import dataclasses
import fcntl
import hashlib
import os
import pathlib
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402
from disks_test import UTF8, quote  # noqa: E402
from fs_faults_test import Terminal  # noqa: E402

import mkimage  # noqa: E402  (the harness put tools/disk-agent on the path)

REAL = harness.SHELL == "real"
MIB = 1 << 20
SEP = "-----------------------"
STEPS = ["[1] 正在查找虚拟机的磁盘", "[2] 正在挂载虚拟机的磁盘", "[3] 正在写入GPU-PV显卡驱动程序",
         "[4] 正在删除旧版本的驱动程序", "[5] 正在卸载虚拟机的磁盘"]
NONE_YET = "虚拟机中还没有这些驱动程序的驱动程序包"
PARTITION_PROMPT = "选择要写入驱动程序的Windows分区："
UNCHANGED = "没有更新虚拟机中的GPU-PV显卡驱动程序，虚拟机中的文件没有改动"
INTERRUPTED = "更新虚拟机中的GPU-PV显卡驱动程序被中断，虚拟机中的文件没有改动"
STILL_ATTACHED = "；虚拟机的磁盘仍挂载在主机上，请按上面的命令卸载后再启动虚拟机"

# The demo host: Win11-Dev is the first machine (off), Ubuntu-Build the second (running); the
# NVIDIA GPU is the first, its package one folder and six CopyToVm files.
UPDATE = b"3\n1\n1\n"
PACKAGE = "nvlt.inf_amd64_5e2f3a9c1d4b7e60"
REPOSITORY = "Windows/System32/HostDriverStore/FileRepository"
SYSTEM_FILES = {  # guest file: its source in the package
    "Windows/System32/nvapi64.dll": "nvapi64.dll",
    "Windows/System32/nvcuda.dll": "nvcuda64.dll",
    "Windows/System32/nvEncodeAPI64.dll": "nvEncodeAPI64.dll",
    "Windows/SysWOW64/nvapi.dll": "nvapi.dll",
    "Windows/SysWOW64/nvcuda.dll": "nvcuda32.dll",
    "Windows/SysWOW64/nvEncodeAPI.dll": "nvEncodeAPI.dll",
}
PASS_THROUGH = {"Path": "Disk 2 30.00 GB Bus 0 Lun 0 Target 0", "DiskNumber": 2,
                "ControllerType": 1, "ControllerNumber": 0, "ControllerLocation": 9}
TEMPORARY = (".tessivar-new", ".tessivar-old", ".tessivar-del")


def go(step: int) -> str:
    return STEPS[step - 1] + " ...."


def error(step: int) -> list[str]:
    return [STEPS[step - 1] + " 错误", SEP]


def done(removed: int = 0) -> str:
    return f"已经更新虚拟机中的GPU-PV显卡驱动程序：写入1个驱动程序包、6个系统文件，删除{removed}个旧版本"


@dataclasses.dataclass(frozen=True)
class Shell:
    """One or more lines of the shell's own text in the console output, holding `needle`: the
    two shells word their errors differently, so only what both say is compared."""
    needle: str


@dataclasses.dataclass(frozen=True)
class Starts:
    """One line of the tool's own that ends in the system's message (which names the file)."""
    prefix: str


def unquote(literal: str) -> str:
    """The text of a single-quoted literal's inside: each doubled quote (any of the four) one."""
    return re.sub(r"(['‘’‚‛])\1", r"\1", literal)


def sha256(path: pathlib.Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def windows_with(files: dict, size_mib: int = 24) -> list:
    return mkimage.windows_layout(files, size_mib)


def data_layout(files: dict) -> list:
    return [{"kind": "basic", "size": 8, "files": files, "label": "Data"}]


@dataclasses.dataclass
class Scene:
    """One scenario's workspace: its images (name: Linux path, Windows path), the host's driver
    store (a copy of the demo's) and the host file as it was written."""
    ws: harness.Workspace
    images: dict[str, tuple[pathlib.Path, str]]
    drivers: pathlib.Path
    host: dict

    def path(self, name: str) -> str:
        return self.images[name][1]

    def linux(self, name: str) -> pathlib.Path:
        return self.images[name][0]

    def machine(self, name: str = "Win11-Dev") -> dict:
        return next(m for m in self.host["machines"] if m["Name"] == name)

    def package_file(self, name: str) -> pathlib.Path:
        return self.drivers / "FileRepository" / PACKAGE / name


@dataclasses.dataclass
class Case:
    name: str
    images: dict[str, list | None]  # image file (may be in a folder): its layout
    # What is expected after the separator, a Shell for the shell's own text.
    lines: Callable[[Scene], list]
    drives: list | None = None  # the machine's HardDrives: image names or entries; default all
    mounted: list[str] = dataclasses.field(default_factory=list)  # Mount-VHD's files, in order
    # The partition written in each image (the package and system files added); every other
    # NTFS partition is compared unchanged.
    written: dict[str, int] = dataclasses.field(default_factory=dict)
    untouched: list[str] = dataclasses.field(default_factory=list)  # mounts refused: same bytes
    dismounted: list[str] | None = None  # Dismount-VHD's files; default: the mounted, reversed
    prepare: Callable[[Scene], None] | None = None  # faults, links, locks, vhds entries
    check: Callable[["UpdateTest", Scene, harness.RunResult, dict], None] | None = None
    stdin: bytes = UPDATE
    attached: list[str] = dataclasses.field(default_factory=list)  # vhds left Attached
    refused: bool = False  # before any disk command


def add_links(image: pathlib.Path, links: dict[str, str], number: int = 3) -> None:
    """NTFS symbolic links made by ntfs-3g in the image's partition `number`: {link: target}."""
    part = next(p for p in mkimage.agent.read_partitions(str(image))["partitions"]
                if p["number"] == number)
    with mkimage.mounted(image, part["offset"], part["size"], False) as root:
        for link, target in links.items():
            os.symlink(target, os.path.join(root, link))


def names_in(image: pathlib.Path, number: int = 3,
             names_only: tuple[str, ...] = ()) -> dict[str, bytes | None]:
    """The partition's files as read_tree gives them, but a file that cannot be read (what a
    pulled disk kept of a write) is None as a folder is: only its name counts; so is a file
    under one of `names_only`, which is never read (a half-written copy of gigabytes)."""
    part = next(p for p in mkimage.agent.read_partitions(str(image))["partitions"]
                if p["number"] == number)
    out: dict[str, bytes | None] = {}
    with mkimage.mounted(image, part["offset"], part["size"], True) as root:
        for here, dirs, files in os.walk(root):
            rel = os.path.relpath(here, root)
            dirs[:] = [d for d in dirs if not (rel == "." and d.startswith("$"))]
            for name in dirs + [f for f in files if not (rel == "." and f.startswith("$"))]:
                path = os.path.join(here, name)
                key = os.path.normpath(os.path.join(rel, name))
                try:
                    skip = name in dirs or key.startswith(names_only)
                    out[key] = None if skip else pathlib.Path(path).read_bytes()
                except OSError:
                    out[key] = None
    return out


def links_in(image: pathlib.Path, names: list[str], number: int = 3) -> dict[str, str | None]:
    """What each of `names` is in the image: the target of a link, or None for anything else."""
    part = next(p for p in mkimage.agent.read_partitions(str(image))["partitions"]
                if p["number"] == number)
    with mkimage.mounted(image, part["offset"], part["size"], True) as root:
        return {n: os.readlink(os.path.join(root, n))
                if os.path.islink(os.path.join(root, n)) else None for n in names}


# --- the scenarios -----------------------------------------------------------------------------

OLD = "nvlt.inf_amd64_0123456789abcdef"  # an older version of the package
HOST_TOO = "nvlt.inf_amd64_1111111111111111"  # older, but the host's store holds it too
LINKED = "nvlt.inf_amd64_2222222222222222"  # older, and itself a link
UNRELATED = {
    "netrtwlane.inf_amd64_abcdef0123456789": "net.sys",
    "nvltsb.inf_amd64_0d1e2f3a4b5c6d7e": "sb.dll",  # another driver, the same first letters
}
GUEST_VERSIONS = {
    f"{REPOSITORY}/{PACKAGE}/stale-only-in-guest.dll": b"stale",
    f"{REPOSITORY}/{PACKAGE}/nvldumdx.dll": b"the guest's older copy",
    f"{REPOSITORY}/{OLD}/nvldumdx.dll": b"old",
    f"{REPOSITORY}/{OLD}/sub/x.bin": b"old x",
    f"{REPOSITORY}/{HOST_TOO}/nvldumdx.dll": b"still on the host",
    **{f"{REPOSITORY}/{k}/{v}": b"unrelated" for k, v in UNRELATED.items()},
    "Windows/Keep2222/target.txt": b"behind the linked old version",
    # An earlier run cut off: a copy being written, and a system file's new copy.
    f"{REPOSITORY}/{PACKAGE}.tessivar-new/nvldumdx.dll": b"half",
    "Windows/System32/nvapi64.dll.tessivar-new": b"half",
    "Windows/System32/nvapi64.dll": b"the guest's own older nvapi64",
}


def prepare_versions(s: Scene) -> None:
    (s.drivers / "FileRepository" / HOST_TOO).mkdir()
    (s.drivers / "FileRepository" / HOST_TOO / "nvlt.inf").write_bytes(b"host's older version")
    add_links(s.linux("win.vhdx"), {f"{REPOSITORY}/{LINKED}": "../../../Keep2222"})


def check_versions(t: "UpdateTest", s: Scene, r: harness.RunResult, trees: dict) -> None:
    before, after = trees["win.vhdx"]
    gone = (f"{REPOSITORY}/{OLD}", f"{REPOSITORY}/{PACKAGE}.tessivar-new",
            "Windows/System32/nvapi64.dll.tessivar-new", f"{REPOSITORY}/{PACKAGE}")
    expected = {k: v for k, v in before.items()
                if not any(k == g or k.startswith(g + "/") for g in gone)}
    expected.update(t.package_tree(s))
    t.assert_tree(after, expected, "win.vhdx")
    t.assertEqual(links_in(s.linux("win.vhdx"), [f"{REPOSITORY}/{LINKED}"]),
                  {f"{REPOSITORY}/{LINKED}": "../../../Keep2222"}, "the linked version stays a link")


def prepare_attached(s: Scene) -> None:
    s.host["vhds"] = [{"Path": s.path("win.vhdx"), "VhdType": 3, "ParentPath": "",
                       "Attached": True, "DiskNumber": 5}]


def prepare_checkpoint(s: Scene) -> None:
    leaf, parent = s.path("Win11-Dev_6A1F.avhdx"), s.path("Win11-Dev.vhdx")
    s.host["vhds"] = [{"Path": leaf, "VhdType": 4, "ParentPath": parent, "Attached": False},
                      {"Path": parent, "VhdType": 3, "ParentPath": "", "Attached": False}]


def prepare_moved_parent(s: Scene) -> None:
    s.host["vhds"] = [{"Path": s.path("Win11-Dev_6A1F.avhdx"), "VhdType": 4, "Attached": False,
                       "ParentPath": harness.windows_path(s.ws.dir / "moved" / "Win11-Dev.vhdx")}]


def prepare_full(s: Scene) -> None:
    # Sparse on the host, but every byte is written into the guest's 6 MiB volume.
    with open(s.package_file("nvbig.bin"), "wb") as f:
        f.truncate(12 * MIB)


def prepare_read_only(s: Scene) -> None:
    os.chmod(s.linux("win.vhdx"), 0o444)


def fault(s: Scene, **entry) -> None:
    s.host.setdefault("faults", []).append(entry)


def prepare_lock(s: Scene) -> None:
    s.release = s.test.hold(s.package_file("nvldumdx.dll"))


def prepare_zeros(s: Scene) -> None:
    """No partition table at all: every byte of the image zero."""
    size = s.linux("zeros.vhdx").stat().st_size
    with open(s.linux("zeros.vhdx"), "wb") as f:
        f.truncate(size)


def slow_disk(s: Scene) -> None:
    """Mount-VHD returns before Windows has the disk ready: the first read of it, of its
    partitions and of its volume each fail once."""
    text = "error" if REAL else "stderr"
    fault(s, cmdlet="Mount-VHD", execute=True, count=1, exitStatus=1,
          **{text: "Get-Disk : No MSFT_Disk objects found with property 'Number' equal to '1'."})
    for cmdlet in ("Get-Disk", "Get-Partition", "Add-PartitionAccessPath"):
        fault(s, cmdlet=cmdlet, count=1, exitStatus=1, **{text: f"{cmdlet} : not ready yet"})


def prepare_san_policy(s: Scene) -> None:
    s.host["sanPolicy"] = "OfflineAll"


def check_brought_online(t: "UpdateTest", s: Scene, r: harness.RunResult, trees: dict) -> None:
    t.assertEqual([c for c in r.commands() if c.startswith("Set-Disk")],
                  ["Set-Disk -Number 1 -IsOffline $false", "Set-Disk -Number 1 -IsReadOnly $false"])


def check_no_set_disk(t: "UpdateTest", s: Scene, r: harness.RunResult, trees: dict) -> None:
    t.assertEqual([c for c in r.commands() if c.startswith("Set-Disk")], [],
                  "a colliding disk is never brought online")
    for name, (before, after) in trees.items():
        t.assert_tree(after, before, name)


OLD_FILE = "nvlt.inf_amd64_fedcba9876543210"  # a file, named like an older version's folder


def check_file_kept(t: "UpdateTest", s: Scene, r: harness.RunResult, trees: dict) -> None:
    before, after = trees["win.vhdx"]
    expected = {k: v for k, v in before.items()
                if not (k == f"{REPOSITORY}/{OLD}" or k.startswith(f"{REPOSITORY}/{OLD}/"))}
    expected.update(t.package_tree(s))
    t.assert_tree(after, expected, "win.vhdx")
    t.assertEqual(after[f"{REPOSITORY}/{OLD_FILE}"], b"a plain file")


def check_web1(t: "UpdateTest", s: Scene, r: harness.RunResult, trees: dict) -> None:
    t.assertTrue(any((c or "").startswith("Get-VM -Name 'web[[]1[]]' | Get-VMHardDiskDrive | ")
                     for c in r.commands()), r.commands())
    before, after = trees["win.vhdx"]
    want = dict(before)
    want.update(t.package_tree(s))
    t.assert_tree(after, want, "win.vhdx")


def hiberfil(head: bytes) -> dict:
    return {"hiberfil.sys": head + b"\0" * 4092}


CASES = [
    # The machine's one Windows disk is the newest differencing disk of a checkpoint: it is
    # written, never its parent, whose bytes stay as they were.
    Case("one Windows disk of a checkpoint, a pass-through disk and a shared one skipped",
         {"Win11-Dev.vhdx": None, "Win11-Dev_6A1F.avhdx": None, "shared.vhds": None},
         lambda s: [go(1), "跳过直通磁盘：磁盘2", "跳过共享的虚拟磁盘：" + s.path("shared.vhds"), go(2),
                    go(3), NONE_YET, go(4), go(5), done()],
         drives=["Win11-Dev_6A1F.avhdx", PASS_THROUGH, "shared.vhds"], prepare=prepare_checkpoint,
         mounted=["Win11-Dev_6A1F.avhdx"], written={"Win11-Dev_6A1F.avhdx": 3}),
    # Quotes (straight and curly), brackets, Chinese, blanks, $, a backtick and the stop-parsing
    # token in the paths: each goes to the shell as a literal and comes back whole.
    Case("a data disk beside it, both at hostile paths",
         {"VM's 磁盘 [x]/QA’s ‘盘’ [1] $x `; --% 测试.vhdx": None,
          "VM's 磁盘 [x]/data [2] it's.vhdx": data_layout({"Data/readme.txt": "data"})},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), done()],
         mounted=["VM's 磁盘 [x]/QA’s ‘盘’ [1] $x `; --% 测试.vhdx", "VM's 磁盘 [x]/data [2] it's.vhdx"],
         written={"VM's 磁盘 [x]/QA’s ‘盘’ [1] $x `; --% 测试.vhdx": 3}),
    Case("two Windows partitions: the one chosen is written",
         {"two.vhdx": [{"kind": "efi", "size": 2},
                       {"kind": "basic", "size": 16, "files": mkimage.WINDOWS_FILES},
                       {"kind": "basic", "size": 1100, "files": mkimage.WINDOWS_FILES}]},
         lambda s: [go(1), go(2), f"[1] {s.path('two.vhdx')} 分区2（0.0 GB）",
                    f"[2] {s.path('two.vhdx')} 分区3（1.1 GB）", PARTITION_PROMPT + go(3), NONE_YET,
                    go(4), go(5), done()],
         stdin=UPDATE + b"2\n", mounted=["two.vhdx"], written={"two.vhdx": 3}),
    Case("no Windows partition: each one named",
         {"nowin.vhdx": [{"kind": "efi", "size": 2}, {"kind": "linux", "size": 2},
                         {"kind": "basic", "size": 8, "files": {"Users/readme.txt": "no Windows"}},
                         {"kind": "bitlocker", "size": 4}, {"kind": "basic", "size": 2, "fs": None}]},
         lambda s: [go(1), go(2), *error(2), "在虚拟机的磁盘上找不到Windows分区",
                    f"{s.path('nowin.vhdx')} 分区2：Linux分区", f"{s.path('nowin.vhdx')} 分区3：没有Windows系统",
                    f"{s.path('nowin.vhdx')} 分区4：无法读取该卷", Shell("BitLocker"),
                    f"{s.path('nowin.vhdx')} 分区5：无法读取该卷", Shell("recognized file system"),
                    go(5), UNCHANGED],
         mounted=["nowin.vhdx"]),
    Case("a disk already attached on the host: refused before any mount",
         {"win.vhdx": None},
         lambda s: [go(1), *error(1), "虚拟机的磁盘已经挂载在主机上：" + s.path("win.vhdx"),
                    "如果它是被中断的运行留下的，请在PowerShell中运行以下命令卸载，然后重试：",
                    "Dismount-VHD -Path " + quote(s.path("win.vhdx")), UNCHANGED],
         prepare=prepare_attached, attached=["win.vhdx"]),
    Case("older versions, unrelated packages, links and an earlier run's leftovers",
         {"win.vhdx": windows_with(GUEST_VERSIONS)},
         lambda s: [go(1), go(2), go(3), "已清理上次中断的运行留下的2个临时文件或文件夹",
                    "虚拟机中已有的同一驱动程序的驱动程序包：",
                    f"{OLD}：旧版本，将删除", f"{HOST_TOO}：旧版本，主机仍在使用，将保留",
                    f"{LINKED}：旧版本，是链接，将保留",
                    f"{PACKAGE}：当前版本，将重新写入", go(4), go(5), done(removed=1)],
         prepare=prepare_versions, check=check_versions, mounted=["win.vhdx"]),
    Case("a full guest volume",
         {"small.vhdx": windows_with({}, size_mib=6)},
         lambda s: [go(1), go(2), go(3), NONE_YET, *error(3), Shell("虚拟机的磁盘空间不足："), go(5),
                    UNCHANGED],
         prepare=prepare_full, mounted=["small.vhdx"]),
    Case("a read-only image",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), *error(2), "无法挂载虚拟机的磁盘：" + s.path("win.vhdx"),
                    Shell("Access is denied"), UNCHANGED],
         prepare=prepare_read_only, mounted=["win.vhdx"], untouched=["win.vhdx"], dismounted=[]),
    # What a real host does that a kind shell would not: a machine started between the machine
    # list and the mount holds its disk; a differencing disk whose parent was moved does not
    # open. Either way nothing is attached and nothing changes.
    Case("a machine started since the machine list: its disk in use",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), *error(2), "无法挂载虚拟机的磁盘：" + s.path("win.vhdx"),
                    Shell("The process cannot access the file because it is being used by "
                          "another process. (0x80070020)."), UNCHANGED],
         prepare=lambda s: fault(s, cmdlet="Get-VM", count=1, execute=True,
                                 startMachine="Win11-Dev"),
         mounted=["win.vhdx"], untouched=["win.vhdx"], dismounted=[]),
    Case("a differencing disk whose parent was moved: not mounted",
         {"Win11-Dev_6A1F.avhdx": None},
         lambda s: [go(1), go(2), *error(2), "无法挂载虚拟机的磁盘：" + s.path("Win11-Dev_6A1F.avhdx"),
                    Shell("The chain of virtual hard disks is broken."), UNCHANGED],
         prepare=prepare_moved_parent,
         mounted=["Win11-Dev_6A1F.avhdx"], untouched=["Win11-Dev_6A1F.avhdx"], dismounted=[]),
    Case("the machine not off: refused before the GPU menu and any disk command",
         {"win.vhdx": None}, lambda s: ["要更新GPU-PV显卡驱动程序的虚拟机没有关机"],
         stdin=b"3\n2\n", refused=True),
    # The machine's one adapter names the GPU, one of the host's three: no GPU menu.
    Case("the GPU of the machine's only adapter: no GPU menu",
         {"win.vhdx": None},
         lambda s: ["虚拟机的GPU-PV显卡：NVIDIA GeForce RTX 4070 Laptop GPU", go(1), go(2), go(3),
                    NONE_YET, go(4), go(5), done()],
         prepare=lambda s: s.machine().update(GpuPartitionAdapters=[{"InstancePath": tt.GPU_PATH}]),
         stdin=b"3\n1\n", mounted=["win.vhdx"], written={"win.vhdx": 3}),
    Case("step 1 fails: the disk state cannot be read",
         {"win.vhdx": None},
         lambda s: [go(1), *error(1), Shell("Get-VHD : the simulated failure"), UNCHANGED],
         prepare=lambda s: fault(s, cmdlet="Get-VM", commandContains="Get-VHD", stderr="Get-VHD : the simulated failure\r\n",
                                 exitStatus=1)),
    # Attached all the same, and the disk never becomes readable (every Get-Disk of the tries
    # fails): dismounted.
    Case("step 2 fails: Mount-VHD fails but attached the disk, which is dismounted",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), *error(2), "无法挂载虚拟机的磁盘：" + s.path("win.vhdx"),
                    Shell("Mount-VHD : the simulated failure"), go(5), UNCHANGED],
         prepare=lambda s: (fault(s, cmdlet="Mount-VHD", execute=True, exitStatus=1,
                                  stderr="Mount-VHD : the simulated failure\r\n"),
                            # The reads again (not the Get-Disk behind the mount, which the
                            # engine runs too as it streams the mount's disk down the pipeline).
                            fault(s, cmdlet="Get-Disk", commandContains="Get-Disk -Number",
                                  exitStatus=1, stderr="Get-Disk : no\r\n")),
         mounted=["win.vhdx"]),
    Case("a disk returned before it is ready: each read tried again",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), done()],
         prepare=slow_disk, mounted=["win.vhdx"], written={"win.vhdx": 3}),
    # A GPT disk without partitions and one of zeros ahead of the system disk: on Windows
    # Get-Partition fails for both, so they are passed over.
    Case("blank data disks before the system disk",
         {"blank.vhdx": [], "zeros.vhdx": [], "win.vhdx": None},
         lambda s: [go(1), go(2), "跳过没有分区的磁盘：" + s.path("blank.vhdx"),
                    "跳过没有分区的磁盘：" + s.path("zeros.vhdx"), go(3), NONE_YET, go(4), go(5),
                    done()],
         prepare=prepare_zeros, mounted=["blank.vhdx", "zeros.vhdx", "win.vhdx"],
         written={"win.vhdx": 3}),
    # Two images of one layout are copies of one template, with one GPT disk identifier.
    Case("a copied disk beside its original: offline by collision, refused",
         {"win.vhdx": None, "copy.vhdx": None},
         lambda s: [go(1), go(2), *error(2),
                    "虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机：" + s.path("copy.vhdx"),
                    "使它联机会让Windows改写虚拟机磁盘的签名，虚拟机可能因此无法启动。"
                    "请先卸载或分离主机上签名相同的另一个磁盘（例如复制出这个磁盘的原盘），然后重试",
                    go(5), UNCHANGED],
         mounted=["win.vhdx", "copy.vhdx"], check=check_no_set_disk),
    # The same copy on a Chinese host: the Storage module's text is not "Collision", the
    # number is 4 all the same.
    Case("a copied disk on a Chinese host: offline by collision, refused",
         {"win.vhdx": None, "copy.vhdx": None},
         lambda s: [go(1), go(2), *error(2),
                    "虚拟机的磁盘与主机上的另一个磁盘签名相同，Windows使它保持脱机：" + s.path("copy.vhdx"),
                    "使它联机会让Windows改写虚拟机磁盘的签名，虚拟机可能因此无法启动。"
                    "请先卸载或分离主机上签名相同的另一个磁盘（例如复制出这个磁盘的原盘），然后重试",
                    go(5), UNCHANGED],
         prepare=lambda s: s.host.__setitem__("hostProfile", "zh-CN"),
         mounted=["win.vhdx", "copy.vhdx"], check=check_no_set_disk),
    # A host whose SAN policy is OfflineAll: the disk arrives offline and read-only, is
    # brought online and made writable, and written.
    Case("a disk the SAN policy keeps offline and read-only: brought online, written",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), done()],
         prepare=prepare_san_policy, check=check_brought_online, mounted=["win.vhdx"],
         written={"win.vhdx": 3}),
    Case("a hibernated guest (Fast Startup): refused, nothing written",
         {"win.vhdx": windows_with(hiberfil(b"HIBR"))},
         lambda s: [go(1), go(2), *error(2),
                    "虚拟机中的Windows处于休眠状态（快速启动），现在写入的文件会在它下次启动时丢失或损坏磁盘："
                    + s.path("win.vhdx") + " 分区3",
                    "请启动虚拟机，在其中运行 shutdown /s /t 0 完全关机（或者在虚拟机中关闭快速启动），然后重试",
                    go(5), UNCHANGED],
         mounted=["win.vhdx"]),
    Case("a guest resumed from hibernation (wake): written",
         {"win.vhdx": windows_with(hiberfil(b"wake"))},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), done()],
         mounted=["win.vhdx"], written={"win.vhdx": 3}),
    Case("a machine named web[1]: its disks through the machine object",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), done()],
         prepare=lambda s: s.machine().update(Name="web[1]"), mounted=["win.vhdx"],
         check=check_web1),
    Case("a file named like an older version's folder stays, unlisted",
         {"win.vhdx": windows_with({f"{REPOSITORY}/{OLD_FILE}": b"a plain file",
                                    f"{REPOSITORY}/{OLD}/nvldumdx.dll": b"old"})},
         lambda s: [go(1), go(2), go(3), "虚拟机中已有的同一驱动程序的驱动程序包：",
                    f"{OLD}：旧版本，将删除", go(4), go(5), done(removed=1)],
         mounted=["win.vhdx"], check=check_file_kept),
    Case("HostDriverStore a file in the guest: named as the guest sees it",
         {"win.vhdx": windows_with({"Windows/System32/HostDriverStore": b"a plain file"})},
         lambda s: [go(1), go(2), go(3), *error(3),
                    "虚拟机中应是文件夹的地方是一个文件：C:\\Windows\\System32\\HostDriverStore",
                    go(5), UNCHANGED],
         mounted=["win.vhdx"]),
    Case("step 3 fails: a host driver file locked",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), go(3), NONE_YET, *error(3), Shell("文件正被其他程序使用："), go(5),
                    UNCHANGED],
         prepare=prepare_lock, mounted=["win.vhdx"]),
    Case("step 3 refuses: the guest's driver store is a link",
         {"win.vhdx": windows_with({"Windows/Elsewhere/keep.txt": "keep"})},
         lambda s: [go(1), go(2), go(3), *error(3),
                    "虚拟机中的文件夹是链接，为安全起见不写入：Windows\\System32\\HostDriverStore\\FileRepository",
                    go(5), UNCHANGED],
         prepare=lambda s: add_links(s.linux("win.vhdx"),
                                     {"Windows/System32/HostDriverStore": "../Elsewhere"}),
         mounted=["win.vhdx"]),
    Case("step 5 fails: Dismount-VHD fails, the command to paste is shown",
         {"win.vhdx": None},
         lambda s: [go(1), go(2), go(3), NONE_YET, go(4), go(5), *error(5),
                    Shell("Dismount-VHD : the simulated failure"), "无法卸载虚拟机的磁盘，请手动运行：",
                    "Dismount-VHD -Path " + quote(s.path("win.vhdx")), done() + STILL_ATTACHED],
         prepare=lambda s: fault(s, cmdlet="Dismount-VHD", exitStatus=1, count=1,
                                 stderr="Dismount-VHD : the simulated failure\r\n"),
         mounted=["win.vhdx"], written={"win.vhdx": 3}, attached=["win.vhdx"]),
]


class UpdateCase(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        harness.require_disks()
        cls.h = harness.Harness.for_tool()

    # --- the fixture ---------------------------------------------------------------------------

    def scene(self, images: dict[str, list | None], drives: list | None = None,
              vm: str = "Win11-Dev") -> Scene:
        ws = self.h.workspace()
        self.addCleanup(self.close, ws)
        made = {name: ws.disk_image(name, layout) for name, layout in images.items()}
        drivers = ws.dir / "drivers"
        shutil.copytree(harness.DEMO_DRIVERS, drivers)
        host = harness.demo_host(drivers)
        s = Scene(ws, made, drivers, host)
        entries = []
        for i, d in enumerate(drives if drives is not None else list(images)):
            entries.append(d if isinstance(d, dict) else
                           {"Path": s.path(d), "ControllerType": 1, "ControllerNumber": 0,
                            "ControllerLocation": i})
        # Win11-Dev's alone: the running Ubuntu-Build would hold them open, as a real host does.
        s.machine("Win11-Dev")["HardDrives"] = entries
        return s

    def close(self, ws: harness.Workspace) -> None:
        try:
            ws.stop_disk_agent()
            self.assertEqual(ws.disk_leftovers(), [], "the agent undid everything")
        finally:
            ws.close()

    def hold(self, path: pathlib.Path | str):
        """Keeps `path` (a Windows path when a text) open without sharing until the returned
        function is called (or the test ends)."""
        windows = path if isinstance(path, str) else harness.windows_path(path)
        return harness.hold_file(self, self.h, windows)

    def trees(self, s: Scene) -> dict[str, dict[int, dict]]:
        """Every NTFS partition of every image, read back: {image: {number: files}}."""
        out = {}
        for name, (linux, _) in s.images.items():
            parts = mkimage.agent.read_partitions(str(linux))["partitions"]
            out[name] = {p["number"]: s.ws.guest_tree(linux, p["number"])
                         for p in parts if p["fileSystem"] == "NTFS"}
        return out

    def package_tree(self, s: Scene) -> dict[str, bytes | None]:
        """What a whole write adds to a guest: the package folder and the system files."""
        out: dict[str, bytes | None] = {"Windows/System32/HostDriverStore": None, REPOSITORY: None}
        source = s.drivers / "FileRepository" / PACKAGE
        out[f"{REPOSITORY}/{PACKAGE}"] = None
        for path in sorted(source.rglob("*")):
            rel = f"{REPOSITORY}/{PACKAGE}/{path.relative_to(source).as_posix()}"
            out[rel] = None if path.is_dir() else path.read_bytes()
        for guest, name in SYSTEM_FILES.items():
            out[guest] = (source / name).read_bytes()
        return out

    # --- the checks ----------------------------------------------------------------------------

    def body(self, text: str) -> list[str]:
        """The lines after the last menu (the GPU menu, or the machine menu where no GPU is
        asked for) up to the closing prompt, the update's first separator left out."""
        prompt = tt.GPU_PROMPT if tt.GPU_PROMPT in text else tt.VM_PROMPT
        self.assertIn(prompt, text)
        rest = text.split(prompt, 1)[1]
        self.assertTrue(rest.endswith(tt.CLOSING), rest[-300:])
        lines = rest[:-len(tt.CLOSING)].split("\n")[:-1]
        self.assertIn(SEP, lines, rest[:200])
        lines.remove(SEP)
        return lines

    def assert_tree(self, got: dict, want: dict, what: str = "") -> None:
        """Two trees of files equal, a difference shown by name (and size)."""
        if got == want:
            return
        show = lambda v: "folder" if v is None else f"{len(v)} bytes"
        extra = {k: show(v) for k, v in got.items() if k not in want}
        missing = {k: show(v) for k, v in want.items() if k not in got}
        changed = {k: f"{show(want[k])} -> {show(got[k])}" for k in got
                   if k in want and got[k] != want[k]}
        self.fail(f"{what}: extra {extra}, missing {missing}, changed {changed}")

    def assert_lines(self, got: list[str], want: list) -> None:
        """Exact lines, but where a Shell stands: there one or more lines holding its needle,
        up to the next exact line."""
        shown, i = [], 0
        for k, w in enumerate(want):
            if isinstance(w, Shell):
                after = next((x for x in want[k + 1:] if isinstance(x, str)), None)
                j = i
                while j < len(got) and got[j] != after:
                    j += 1
                block = "\n".join(got[i:j])
                shown.append(w if j > i and w.needle in block else block)
                i = j
            elif isinstance(w, Starts):
                line = got[i] if i < len(got) else None
                shown.append(w if line is not None and line.startswith(w.prefix) else line)
                i += 1
            else:
                shown.append(got[i] if i < len(got) else None)
                i += 1
        shown += got[i:]
        self.assertEqual(shown, want, "\n".join(got))

    @staticmethod
    def access_paths(log: list[dict]) -> list[str]:
        """The access-path folders of a run (Windows paths), from its Add-PartitionAccessPath
        commands."""
        out = []
        for text in harness.command_texts(log):
            m = re.match(r"Add-PartitionAccessPath .* -AccessPath[ :]'((?:[^'‘’‚‛]|['‘’‚‛]{2})*)'$",
                         text)
            if m:
                out.append(unquote(m.group(1)))
        return out

    def folders(self, log: list[dict]) -> list[pathlib.Path]:
        """The same folders as Linux paths."""
        return [pathlib.Path(mkimage.agent.linux_path(w, str(self.h.wineprefix)))
                for w in self.access_paths(log)]

    def disk_commands(self, log: list[dict], cmdlet: str) -> list[str]:
        """The -Path of each `cmdlet` call that ran."""
        return [p.get("Path") for p in harness.invocations(log, cmdlet)]

    def assert_released(self, s: Scene, log: list[dict], attached: list[str] = ()) -> None:
        """Nothing left mounted, attached or in Wine's temporary folder; the host file's disks
        not attached but those meant to be."""
        self.assertEqual(s.ws.disk_leftovers(), [])
        for folder in self.folders(log):
            self.assertFalse(os.path.lexists(folder), f"access-path folder left: {folder}")
        state = {v["Path"].lower(): v for v in (s.ws.host() or {}).get("vhds") or []}
        for name, (_, path) in s.images.items():
            entry = state.get(path.lower())
            want = name in attached
            self.assertEqual(bool(entry and entry.get("Attached")), want, f"{name}: {entry}")

    def run_update(self, s: Scene, stdin: bytes) -> harness.RunResult:
        s.ws.write_host(s.host)
        r = s.ws.run_tool(stdin, timeout=self.h.timeout(90), lang=UTF8)
        self.assertFalse(r.timed_out, r.text[-2000:])
        self.assertEqual(r.exit_code, 0, r.text[-2000:])
        self.assertEqual(r.stderr, b"")
        self.assertEqual([e["rejection"] for e in r.log if e.get("rejection")], [],
                         "every command understood")
        return r


class UpdateTest(UpdateCase):
    def test_scenarios(self):
        for case in CASES:
            with self.subTest(case.name):
                started = time.monotonic()
                self.run_case(case)
                print(f"  {case.name}: {time.monotonic() - started:.1f} s", file=sys.stderr)

    def run_case(self, case: Case) -> None:
        s = self.scene(case.images, case.drives)
        s.test = self
        if case.prepare:
            case.prepare(s)
        before = self.trees(s)
        hashes = {name: sha256(s.linux(name)) for name in s.images}
        r = self.run_update(s, case.stdin)
        if getattr(s, "release", None):
            s.release()
        self.assert_lines(self.body(r.text), case.lines(s))
        mounted = [s.path(n) for n in case.mounted]
        self.assertEqual(self.disk_commands(r.log, "Mount-VHD"), mounted)
        dismounted = self.disk_commands(r.log, "Dismount-VHD")
        self.assertEqual(dismounted, mounted[::-1] if case.dismounted is None else
                         [s.path(n) for n in case.dismounted])
        if not mounted:
            self.assertEqual([c for c in r.commands() if "PartitionAccessPath" in c], [])
        if case.refused:
            self.assertEqual([c for c in r.commands() if "VHD" in c or "HardDisk" in c], [])
            self.assertNotIn(tt.GPU_PROMPT, r.text)
            self.assertNotIn(tt.check_command(s.machine()["Name"]), r.commands(),
                             "not even the adapters read")
        if case.attached and dismounted:
            # The command to paste does what it says.
            paste = "Dismount-VHD -Path " + quote(s.path(case.attached[0]))
            done_by_hand = s.ws.run_shell(paste, timeout=self.h.timeout(30), lang=UTF8)
            self.assertEqual(done_by_hand.exit_code, 0, done_by_hand.text)
            self.assert_released(s, r.log)
        else:
            self.assert_released(s, r.log, case.attached)
        after = self.trees(s)
        if case.check:
            case.check(self, s, r, {n: (before[n].get(3), after[n].get(3)) for n in s.images})
        else:
            for name, parts in before.items():
                for number, tree in parts.items():
                    want = dict(tree)
                    if case.written.get(name) == number:
                        want.update(self.package_tree(s))
                    self.assert_tree(after[name][number], want, f"{name} partition {number}")
        for name in s.images:
            if name not in case.mounted or name in case.untouched:
                self.assertEqual(sha256(s.linux(name)), hashes[name], f"{name}: not a byte changed")


class Watched(Terminal):
    """The tool on a pseudo-terminal in a UTF-8 locale, watched while it runs."""

    def __init__(self, ws: harness.Workspace):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        tty.setraw(slave)  # as the harness does, so that typed-ahead answers count
        env = ws.environment(None, UTF8, True)
        env.setdefault("TERM", "xterm")
        self.proc = subprocess.Popen([str(ws.harness.wine_run), str(ws.harness.tool_exe)],
                                     stdin=slave, stdout=slave, stderr=slave, env=env, cwd=ws.dir,
                                     start_new_session=True,
                                     preexec_fn=harness._make_controlling_tty)
        os.close(slave)
        self.out = bytearray()
        self.closed = False

    def lines(self, closing: bool = True) -> list[str]:
        """The lines after the GPU menu's answer and separator, up to the closing prompt (which
        must be there when `closing`, and must not otherwise)."""
        text = self.text()
        start = tt.GPU_PROMPT + "1\n" + SEP + "\n"
        if start not in text:
            return [text]
        rest = text.split(start, 1)[1]
        if closing != (tt.CLOSING in rest):
            return [rest]
        return rest.split(tt.CLOSING, 1)[0].split("\n")[:-1]

    def leave(self, timeout: float) -> int | None:
        """Answers the closing prompt with Enter once it shows; the exit status, as finish()."""
        self.pump(lambda: self.text().endswith(tt.CLOSING), timeout)
        self.type(b"\r")
        return self.finish(timeout)


class DuringTheCopyTest(UpdateCase):
    """What happens while a large package file is being copied into the guest: Ctrl+C, and the
    disk pulled. The copy's temporary file is watched through the access-path folder, found in
    the shell's log."""

    BIG = 1800 * MIB  # sparse on the host; the guest's volume is larger, so it never fills

    def start(self) -> tuple[Scene, Watched, dict, Callable[[], pathlib.Path | None]]:
        s = self.scene({"big.vhdx": windows_with({}, size_mib=2048)})
        with open(s.package_file("nvbig.bin"), "wb") as f:
            f.truncate(self.BIG)
        s.ws.write_host(s.host)
        before = self.trees(s)
        term = Watched(s.ws)
        self.addCleanup(term.kill)
        term.type(UPDATE.replace(b"\n", b"\r"))

        def copy() -> pathlib.Path | None:
            folders = self.folders(s.ws.log())
            if not folders:
                return None
            return folders[0] / REPOSITORY / (PACKAGE + ".tessivar-new") / "nvbig.bin"

        def copying() -> bool:
            target = copy()
            try:
                return target is not None and target.stat().st_size >= 16 * MIB
            except OSError:
                return False

        self.assertTrue(term.pump(copying, self.h.timeout(60)), term.text()[-2000:])
        return s, term, before, copy

    def test_ctrl_c_during_the_copy(self):
        s, term, before, _ = self.start()
        pressed = time.monotonic()
        term.ctrl_c()
        code = term.finish(self.h.timeout(30))
        took = time.monotonic() - pressed
        self.assertIsNotNone(code, "the tool did not end after Ctrl+C")
        self.assertLess(took, self.h.timeout(10))
        # The closing line is the last thing said: the process ends as Ctrl+C ends it.
        self.assert_lines(term.lines(closing=False), [go(1), go(2), go(3), NONE_YET, *error(3),
                                                      "操作被中断", go(5), INTERRUPTED])
        log = s.ws.log()
        self.assertEqual(self.disk_commands(log, "Dismount-VHD"), [s.path("big.vhdx")])
        # No time for Remove-PartitionAccessPath: the disk is dismounted first.
        self.assertEqual([t for t in harness.command_texts(log)
                          if t.startswith("Remove-PartitionAccessPath")], [])
        self.assert_released(s, log)
        self.assert_tree(self.trees(s)["big.vhdx"][3], before["big.vhdx"][3], "the guest as before")

    def test_the_disk_pulled_during_the_copy(self):
        s, term, before, copy = self.start()
        folder = self.folders(s.ws.log())[0]
        s.ws.disk_agent.request("yank", folder=self.access_paths(s.ws.log())[0])
        code = term.leave(self.h.timeout(60))
        self.assertEqual(code, 0, term.text()[-2000:])
        self.assert_lines(term.lines(),
                          [go(1), go(2), go(3), NONE_YET, Starts("无法删除临时文件："), *error(3),
                           Starts("虚拟机的磁盘已经断开："), go(5), UNCHANGED])
        log = s.ws.log()
        self.assertEqual(self.disk_commands(log, "Dismount-VHD"), [s.path("big.vhdx")])
        self.assert_released(s, log)
        self.assertFalse(os.path.lexists(folder))
        # Nothing half-written under a package's name; what the pulled disk kept of the
        # temporary copy is the next run's to clear (its contents not read: up to 1.8 GB).
        temporary = f"{REPOSITORY}/{PACKAGE}.tessivar-new"
        after = names_in(s.linux("big.vhdx"), names_only=(temporary,))
        half = {k for k in after if k.startswith(temporary)}
        self.assert_tree({k: v for k, v in after.items() if k not in half},
                         {**before["big.vhdx"][3], "Windows/System32/HostDriverStore": None,
                          REPOSITORY: None})


class RemovalHeldTest(UpdateCase):
    """Step 4 fails: a file of an older version in the guest is held open by another program.
    The holder opens it through the access path while the shell is slow to answer the call that
    adds the access paths (a delay on its first Add-PartitionAccessPath, once that one has
    mounted the volume), and lets go once step 4 has failed."""

    def test_an_old_version_held_open(self):
        # Another test's run (its twin on the other shell, in the same Wine prefix) may have the same
        # layout under an access-path folder of its own at the same time, its tool reading it: a
        # file named after this process tells this run's folder.
        mine = f"{REPOSITORY}/{OLD}/run-{os.getpid()}.txt"
        layout = windows_with({f"{REPOSITORY}/{OLD}/nvldumdx.dll": b"old",
                               f"{REPOSITORY}/{OLD}/held.dll": b"held", mine: b"this run",
                               "Windows/Keep/target.txt": b"behind a link in the old version"})
        layout.append({"kind": "basic", "size": 4, "label": "Data"})
        s = self.scene({"win.vhdx": layout})
        # Removing the old version must not delete through this link. (Wine follows a Unix link
        # even when asked for the link itself, so the tool leaves it where Windows would remove
        # just the link: under the folder's removal name, with the held file.)
        add_links(s.linux("win.vhdx"), {f"{REPOSITORY}/{OLD}/inner": "../../../../Keep"})
        fault(s, cmdlet="Add-PartitionAccessPath", execute=True, delayMs=3000, count=1)
        s.ws.write_host(s.host)
        before = self.trees(s)
        term = Watched(s.ws)
        self.addCleanup(term.kill)
        term.type(UPDATE.replace(b"\n", b"\r"))
        # The file appears below an access-path folder in Wine's temporary folder while the call
        # still runs (both partitions' paths are in that one call).
        def found() -> list[pathlib.Path]:
            try:  # a folder of another run may be going away meanwhile
                return sorted(m.with_name("held.dll") for m in
                              self.h.wineprefix.glob(f"drive_c/users/*/Temp/tessivar-*/{mine}"))
            except OSError:
                return []
        self.assertTrue(term.pump(lambda: bool(found()), self.h.timeout(60)), term.text()[-2000:])
        linux = found()[0].relative_to(self.h.wineprefix / "drive_c")
        release = self.hold("C:\\" + str(linux).replace("/", "\\"))
        failed = STEPS[3] + " 错误"
        self.assertTrue(term.pump(lambda: failed in term.text(), self.h.timeout(60)),
                        term.text()[-2000:])
        release()
        code = term.leave(self.h.timeout(60))
        self.assertEqual(code, 0, term.text()[-2000:])
        self.assert_lines(term.lines(), [go(1), go(2), go(3), "虚拟机中已有的同一驱动程序的驱动程序包：",
                                  f"{OLD}：旧版本，将删除", go(4), *error(4),
                                  Starts("文件正被其他程序使用："), go(5),
                                  "没有完成更新虚拟机中的GPU-PV显卡驱动程序：已经写入1个驱动程序包、6个系统文件，"
                                  "删除1个旧版本，其余文件保持原样"])
        self.assert_released(s, s.ws.log())
        after = self.trees(s)[next(iter(s.images))][3]
        # The old version is out of the package's name; what is left of it the next run clears.
        rest = {k: v for k, v in after.items() if k.startswith(f"{REPOSITORY}/{OLD}")}
        self.assertEqual(rest, {f"{REPOSITORY}/{OLD}.tessivar-del": None,
                                f"{REPOSITORY}/{OLD}.tessivar-del/held.dll": b"held",
                                f"{REPOSITORY}/{OLD}.tessivar-del/inner": None})
        self.assertEqual(links_in(s.linux("win.vhdx"), [f"{REPOSITORY}/{OLD}.tessivar-del/inner"]),
                         {f"{REPOSITORY}/{OLD}.tessivar-del/inner": "../../../../Keep"})
        self.assertEqual(after["Windows/Keep/target.txt"], b"behind a link in the old version")
        expected = {k: v for k, v in before["win.vhdx"][3].items()
                    if not k.startswith(f"{REPOSITORY}/{OLD}")}
        expected.update(self.package_tree(s))
        self.assert_tree({k: v for k, v in after.items() if k not in rest}, expected)


if __name__ == "__main__":
    unittest.main()
