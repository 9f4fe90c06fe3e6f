"""The disk cmdlets of the chosen shell (TESSIVAR_SHELL: the simulated one, or the real engine
with the module) against real disk images, with the command texts of entry 3
(docs/guest-update.md): a machine's disk found, mounted, its Windows partition reached through an
access path, a file written into it from Wine, the path removed and the disk dismounted, with the
file in the image afterwards and no loop or mount left; and the refusals. Needs root (loop
devices, ntfs-3g); without it the tests are skipped with one line."""

from __future__ import annotations

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WIDTH = " | Out-String -Width 102400"
BASIC = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"
REAL = harness.SHELL == "real"
# A locale whose code pages are UTF-8 under Wine: Chinese names then reach the shell and come
# back whole (in the C locale the OEM code page, 437, has no Chinese).
UTF8 = "hi_IN.UTF-8"


def quote(text: str) -> str:
    """A PowerShell single-quoted literal, as the tool's PsQuote writes one."""
    return "'" + "".join(c + c if c in "'\u2018\u2019\u201a\u201b" else c for c in text) + "'"


def literal(text: str) -> str:
    """A parameter's value: a value of exactly --% goes after a colon (see the README)."""
    return ":" + quote(text) if text == "--%" else " " + quote(text)


def q1(vm: str) -> str:
    return (f"Get-VM -Name {quote(vm)} | Get-VMHardDiskDrive | Select-Object -Property "
            "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation | ConvertTo-Json"
            + WIDTH)


def q2(vm: str) -> str:
    return (f"Get-VM -Name {quote(vm)} | Select-Object -Property VMId | Get-VHD | Select-Object "
            "-Property Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json" + WIDTH)


def q3(path: str, extra: str = "") -> str:
    return (f"Mount-VHD -Path{literal(path)} -NoDriveLetter{extra} -PassThru | Get-Disk | "
            "Select-Object -Property Number,IsOffline,"
            "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
            "IsReadOnly,"
            "@{Name='PartitionStyle';Expression={$_.CimInstanceProperties['PartitionStyle'].Value}},"
            "NumberOfPartitions | ConvertTo-Json" + WIDTH)


def disk(number: int, offline: bool = False, read_only: bool = False, reason=0,
         partitions: int = 4) -> dict:
    """Q3's answer: Get-Disk's enums as MSFT_Disk's own numbers (PartitionStyle 2 GPT;
    OfflineReason 0 while online)."""
    return {"Number": number, "IsOffline": offline, "OfflineReason": reason,
            "IsReadOnly": read_only, "PartitionStyle": 2, "NumberOfPartitions": partitions}


def q4(disk: int) -> str:
    return (f"Get-Partition -DiskNumber {disk} | Select-Object -Property "
            "PartitionNumber,Type,GptType,"
            "@{Name='MbrType';Expression={$_.CimInstanceProperties['MbrType'].Value}},Size,AccessPaths | ConvertTo-Json" + WIDTH)


def q5(disk: int, part: int, folder: str) -> str:
    return f"Add-PartitionAccessPath -DiskNumber {disk} -PartitionNumber {part} -AccessPath{literal(folder)}"


def q6(disk: int, part: int, folder: str) -> str:
    return (f"Remove-PartitionAccessPath -DiskNumber {disk} -PartitionNumber {part} "
            f"-AccessPath{literal(folder)}")


def q7(path: str) -> str:
    return f"Dismount-VHD -Path{literal(path)}"


def as_list(value):
    return value if isinstance(value, list) else [value]


class DiskCase(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        harness.require_disks()
        cls.h = harness.Harness()
        cls.h.require_shell()
        cls.h.ensure_wine()

    def workspace(self, images: dict[str, list | None], vm: str = "Win11") -> harness.Workspace:
        """A workspace whose machine `vm` has one disk per image (name: layout) and a
        pass-through disk; image paths in self.images (name: (linux, windows))."""
        ws = self.h.workspace()
        self.addCleanup(self.assert_left_nothing, ws)
        self.images = {name: ws.disk_image(name, layout) for name, layout in images.items()}
        drives = [{"Path": w, "ControllerType": 1, "ControllerNumber": 0, "ControllerLocation": i}
                  for i, (_, w) in enumerate(self.images.values())]
        drives.append({"Path": "Disk 2 30.00 GB Bus 0 Lun 0 Target 0", "DiskNumber": 2,
                       "ControllerType": 1, "ControllerNumber": 0, "ControllerLocation": 9})
        ws.write_host({"computerName": "HOST", "machines": [{"Name": vm, "State": 3,
                                                             "HardDrives": drives}]})
        return ws

    def assert_left_nothing(self, ws: harness.Workspace) -> None:
        try:
            ws.stop_disk_agent()
            self.assertEqual(ws.disk_leftovers(), [], "the agent undid everything")
        finally:
            ws.close()

    def call(self, ws: harness.Workspace, text: str, status: int = 0):
        r = ws.run_shell(text, timeout=self.h.timeout(30), lang=UTF8)
        self.assertEqual(r.exit_code, status, f"{text}\n{r.text}{r.stderr.decode()}")
        self.assertEqual(len(r.log), 1, "the chosen shell answered")
        return r

    def json(self, ws: harness.Workspace, text: str):
        return json.loads(self.call(ws, text).text)

    def error_ids(self, r) -> list[str]:
        return [e["errorId"] for e in r.log[0].get("errors") or []] + (
            [r.log[0]["rejection"]["errorId"]] if r.log[0].get("rejection") else [])

    def copy_into(self, ws: harness.Workspace, windows_target: str) -> int:
        """Copies a small file to `windows_target` with Wine's cmd.exe; its exit status."""
        source = ws.dir / "payload.txt"
        source.write_text("written from Wine\n")
        r = ws.run("cmd.exe", ["/c", "copy", "/y", harness.windows_path(source), windows_target],
                   timeout=30, sim_on_path=False, lang=UTF8)
        return r.exit_code


class DiskCycleTest(DiskCase):
    def test_a_file_written_through_the_access_path_lands_in_the_image(self):
        names = [("Win11", "plain.vhdx", "access")]
        # Quotes, brackets, Chinese, blanks and the stop-parsing token in the names; the engine
        # costs a second a call, so it gets the hostile row alone.
        hostile = ("QA's 测试 VM", "it's [1] --% 测试 disk.vhdx", "访问 'path' [x] --%")
        names = [hostile] if REAL else names + [hostile]
        for vm, image, folder_name in names:
            with self.subTest(image=image):
                ws = self.workspace({image: None}, vm)
                linux, path = self.images[image]
                drives = as_list(self.json(ws, q1(vm)))
                self.assertEqual([(d["Path"], d["DiskNumber"]) for d in drives],
                                 [(path, None), ("Disk 2 30.00 GB Bus 0 Lun 0 Target 0", 2)])
                vhd = self.json(ws, q2(vm))
                self.assertEqual((vhd["Path"], vhd["VhdType"], vhd["Attached"], vhd["DiskNumber"]),
                                 (path, 3, False, None))
                # Disk 2 is the machine's pass-through disk: the next free number is 1.
                self.assertEqual(self.json(ws, q3(path)), disk(1))
                parts = as_list(self.json(ws, q4(1)))
                self.assertEqual([(p["PartitionNumber"], p["Type"]) for p in parts],
                                 [(1, "System"), (2, "Reserved"), (3, "Basic"), (4, "Recovery")])
                self.assertEqual([p["AccessPaths"] for p in parts[:2] + parts[3:]], [None] * 3)
                self.assertEqual(len(parts[2]["AccessPaths"]), 1, parts[2])
                self.assertRegex(parts[2]["AccessPaths"][0], r"^\\\\\?\\Volume\{[0-9a-f-]{36}\}\\$")
                self.assertEqual((parts[2]["GptType"], parts[2]["Size"]), (BASIC, 24 << 20))

                folder = ws.dir / folder_name
                folder.mkdir()
                wfolder = harness.windows_path(folder)
                self.call(ws, q5(1, 3, wfolder))
                paths = as_list(self.json(ws, q4(1)))[2]["AccessPaths"]
                self.assertEqual(paths[0], wfolder + "\\")
                r = self.call(ws, q5(1, 3, wfolder), status=1)
                self.assertIn("StorageWMI 42002,Add-PartitionAccessPath", self.error_ids(r))
                self.assertIn("The requested access path is already in use.",
                              r.text + r.stderr.decode())
                self.assertTrue((folder / "Windows" / "System32" / "config" / "SYSTEM").is_file())
                self.assertEqual(self.copy_into(ws, wfolder + "\\Windows\\System32\\hello.txt"), 0)

                self.call(ws, q6(1, 3, wfolder))
                self.assertEqual(os.listdir(folder), [], "the folder is an empty folder again")
                self.call(ws, q7(path))
                self.assertFalse(self.json(ws, q2(vm))["Attached"])
                self.assertEqual(ws.disk_leftovers(), [])
                tree = ws.guest_tree(linux)
                self.assertEqual(tree.get("Windows/System32/hello.txt"), b"written from Wine\n")
                self.assertIn("Windows/System32/config/SYSTEM", tree)
                entry = ws.host()["vhds"][0]
                self.assertEqual((entry["Attached"], entry["DiskNumber"]), (False, None))

    # What a yank does is the agent's; the engine's part afterwards is the cycle above.
    @unittest.skipIf(REAL, "the simulated shell's alone: each engine call costs a second")
    def test_a_yanked_volume_takes_no_more_writes_and_still_dismounts(self):
        ws = self.workspace({"w.vhdx": None})
        linux, path = self.images["w.vhdx"]
        self.json(ws, q3(path))
        folder = ws.dir / "acc"
        folder.mkdir()
        wfolder = harness.windows_path(folder)
        self.call(ws, q5(1, 3, wfolder))
        ws.disk_agent.request("yank", folder=wfolder)
        self.assertNotEqual(self.copy_into(ws, wfolder + "\\Windows\\late.txt"), 0)
        self.call(ws, q6(1, 3, wfolder))
        self.assertEqual(os.listdir(folder), [], "nothing landed in the folder underneath")
        self.call(ws, q7(path))
        self.assertEqual(ws.disk_leftovers(), [])
        self.assertNotIn("Windows/late.txt", ws.guest_tree(linux))


class SessionTextTest(DiskCase):
    """The guest-disk session's texts of several statements (src/inventory/disk_query.h), as
    both shells run them: the answers one line each, a failure under Stop ending the text, and
    each command after `$?` running whatever failed before it."""

    def open_text(self, paths: list[str]) -> str:
        text = "$ErrorActionPreference = 'Stop'"
        for path in paths:
            text += (f"; $d = Mount-VHD -Path{literal(path)} -ReadOnly -NoDriveLetter -PassThru | "
                     "Get-Disk; $d | Select-Object -Property Number,IsOffline,"
                     "@{Name='OfflineReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
                     "IsReadOnly,NumberOfPartitions | ConvertTo-Json -Compress; "
                     "Get-Partition -DiskNumber $d.Number | Select-Object -Property "
                     "DiskNumber,PartitionNumber,GptType | ConvertTo-Json -Compress")
        return text

    def test_statements_stop_at_the_first_failure_and_go_on_after_dollar_question(self):
        ws = self.workspace({"a.vhdx": None})
        _, path = self.images["a.vhdx"]
        missing = harness.windows_path(ws.dir / "missing.vhdx")
        # The first disk mounted and read, the second's mount fails: the text ends there.
        r = self.call(ws, self.open_text([path, missing, path]), status=1)
        lines = [line for line in r.text.splitlines() if line.startswith(("{", "["))]
        self.assertEqual(len(lines), 2, r.text)
        self.assertEqual(json.loads(lines[0]), {"Number": 1, "IsOffline": False,
                                                "OfflineReason": 0, "IsReadOnly": True,
                                                "NumberOfPartitions": 4})
        parts = json.loads(lines[1])
        self.assertEqual([(p["DiskNumber"], p["PartitionNumber"]) for p in parts],
                         [(1, 1), (1, 2), (1, 3), (1, 4)])
        self.assertEqual(parts[2]["GptType"], BASIC)
        words = r.text + r.stderr.decode("utf-8", "replace")  # one stream from the engine
        self.assertIn("Mount-VHD", words)
        self.assertIn("missing.vhdx", words)
        self.assertEqual(len(harness.invocations(r.log, "Mount-VHD")), 2)

        # Each command runs whatever failed before it; `$?` tells each one's success.
        folder = ws.dir / "mnt"
        folder.mkdir()
        wfolder = harness.windows_path(folder)
        r = self.call(ws, f"{q5(1, 9, wfolder)}; $?; {q5(1, 3, wfolder)}; $?; "
                          f"{q6(1, 3, wfolder)}; $?; {q7(missing)}; $?; {q7(path)}; $?")
        self.assertEqual([line for line in r.text.splitlines() if line in ("True", "False")],
                         ["False", "True", "True", "False", "True"], r.text)
        vhd = self.json(ws, q2("Win11"))
        self.assertFalse(as_list(vhd)[0]["Attached"])


class DiskIdentityTest(DiskCase):
    def test_a_machine_named_like_a_pattern_and_a_copied_disk(self):
        # Two images of one layout are copies of one template: the same GPT disk identifier.
        ws = self.workspace({"w.vhdx": None, "copy.vhdx": None}, "web[1]")
        _, w = self.images["w.vhdx"]
        _, copy = self.images["copy.vhdx"]
        # The name as the tool sends it, a pattern that matches only itself: through the machine
        # object it finds the disks; -VMName takes no wildcards, so there it is a name as written.
        self.assertEqual([d["Path"] for d in as_list(self.json(ws, q1("web[[]1[]]")))][:2],
                         [w, copy])
        r = self.call(ws, "Get-VMHardDiskDrive -VMName 'web[[]1[]]' | ConvertTo-Json", status=1)
        self.assertIn("Hyper-V was unable to find a virtual machine with name", r.text + r.stderr.decode())
        self.assertEqual(self.json(ws, q3(w)), disk(1))
        # Windows keeps the copy offline: its signature collides with the attached disk's.
        self.assertEqual(self.json(ws, q3(copy)), disk(3, offline=True, reason=4))
        self.call(ws, q7(copy))
        self.call(ws, q7(w))
        self.assertEqual(self.json(ws, q3(copy)), disk(1), "alone it collides with nothing")
        self.call(ws, q7(copy))


class DiskRefusalTest(DiskCase):
    def test_refusals_change_nothing(self):
        layout = [{"kind": "efi", "size": 2}, {"kind": "bitlocker", "size": 4},
                  {"kind": "basic", "size": 4, "fs": None},
                  {"kind": "basic", "size": 12, "files": {"Windows/System32/config/SYSTEM": "x"}}]
        ws = self.workspace({"a.vhdx": layout, "ro.vhdx": None, "b.vhdx": None})
        _, a = self.images["a.vhdx"]
        ro_linux, ro = self.images["ro.vhdx"]
        b_linux, b = self.images["b.vhdx"]
        os.chmod(ro_linux, 0o444)
        host = ws.host()
        host["vhds"] = [{"Path": b, "VhdType": 3, "ParentPath": "", "Attached": True,
                         "DiskNumber": 5}]
        ws.write_host(host)
        self.json(ws, q3(a))  # disk 1 (disk 5 is taken by b, 2 by the pass-through disk)
        empty = ws.dir / "empty"
        empty.mkdir()
        full = ws.dir / "full"
        full.mkdir()
        (full / "x").write_text("x")
        missing = harness.windows_path(ws.dir / "nope.vhdx")
        e, f = harness.windows_path(empty), harness.windows_path(full)
        mount = "Microsoft.Vhd.PowerShell.Cmdlets.MountVhd"
        # (the command, its error id, part of its message); the engine, a second a call, skips
        # the rows whose code path another row takes already.
        cases = [
            (q3(missing), f"ObjectNotFound,{mount}", "The system cannot find the file specified."),
            (q3(b), f"ObjectInUse,{mount}", "being used by another process"),
            # Mount-VHD's failure as a Windows host words it.
            (q3(ro), f"AccessDenied,{mount}",
             f"The system failed to mount '{ro}': Access is denied. (0x80070005)."),
            (f"Get-VHD -Path{literal(missing)}", "ObjectNotFound,Microsoft.Vhd.PowerShell.Cmdlets.GetVHD",
             "The system cannot find the file specified."),
            (q7(ro), "InvalidState,Microsoft.Vhd.PowerShell.Cmdlets.DismountVhd",
             "not attached"),
            (q4(7), "CmdletizationQuery_NotFound_DiskNumber,Get-Partition",
             "No MSFT_Partition objects found with property 'DiskNumber' equal to '7'."),
            (q5(1, 9, e), "CmdletizationQuery_NotFound,Add-PartitionAccessPath",
             "((DiskNumber = 1)) AND ((PartitionNumber = 9))"),
            (q5(1, 1, e), "StorageWMI 42007,Add-PartitionAccessPath", "access path is not valid"),
            (q5(1, 2, e), "StorageWMI 1,Add-PartitionAccessPath", "locked by BitLocker"),
            (q5(1, 3, e), "StorageWMI 42005,Add-PartitionAccessPath", "recognized file system"),
            (q5(1, 4, f), "StorageWMI 42007,Add-PartitionAccessPath", "access path is not valid"),
            (q5(1, 4, e + "\\gone"), "StorageWMI 42007,Add-PartitionAccessPath",
             "access path is not valid"),
            (q6(1, 4, e), "StorageWMI 42007,Remove-PartitionAccessPath",
             "access path is not valid"),
            ("Set-Disk -Number 8 -IsOffline $false",
             "CmdletizationQuery_NotFound_Number,Set-Disk", "'Number' equal to '8'"),
            # Separate parameter sets: one call with both is not bound.
            ("Set-Disk -Number 1 -IsOffline $false -IsReadOnly $false",
             "AmbiguousParameterSet,Set-Disk", "Parameter set cannot be resolved"),
        ]
        engine_skips = {q5(1, 1, e), q5(1, 4, e + "\\gone"), q6(1, 4, e)}
        for text, error_id, message in cases:
            if REAL and text in engine_skips:
                continue
            with self.subTest(text=text):
                before = ws.host()
                r = self.call(ws, text, status=1)
                self.assertIn(error_id, self.error_ids(r))
                self.assertIn(message, r.text + r.stderr.decode())
                after = ws.host()
                self.assertEqual(after.get("vhds"), before.get("vhds"))
                self.assertEqual(os.listdir(empty), [])
        self.assertEqual(os.listdir(full), ["x"])
        # A read-only file mounts read-only; what was refused left nothing to undo.
        self.assertEqual(self.json(ws, q3(ro, " -ReadOnly"))["Number"], 3)
        self.call(ws, q7(ro))
        self.call(ws, q7(a))
        self.assertEqual(ws.disk_leftovers(), [])

    def test_a_fault_on_mount_vhd_keeps_the_disk_detached(self):
        ws = self.workspace({"w.vhdx": None})
        _, path = self.images["w.vhdx"]
        host = ws.host()
        host["faults"] = [{"cmdlet": "Mount-VHD", "count": 1, "exitStatus": 1,
                           "error" if REAL else "stderr": "mount broke"}]
        ws.write_host(host)
        r = self.call(ws, q3(path), status=1)
        self.assertIn("mount broke", r.text + r.stderr.decode())
        self.assertFalse(any(v.get("Attached") for v in ws.host().get("vhds") or []))
        self.assertEqual(self.json(ws, q3(path))["Number"], 1, "the fault was used up")
        self.call(ws, q7(path))

    def test_an_offline_read_only_disk_is_set_online_and_writable_first(self):
        ws = self.workspace({"w.vhdx": None})
        _, path = self.images["w.vhdx"]
        host = ws.host()
        host["vhds"] = [{"Path": path, "VhdType": 3, "ParentPath": None, "Attached": False,
                         "DiskNumber": None, "Offline": True, "ReadOnlyDisk": True}]
        ws.write_host(host)
        self.assertEqual(self.json(ws, q3(path)),
                         disk(1, offline=True, read_only=True, reason=1))
        folder = ws.dir / "acc"
        folder.mkdir()
        wfolder = harness.windows_path(folder)
        r = self.call(ws, q5(1, 3, wfolder), status=1)
        self.assertIn("StorageWMI 41001,Add-PartitionAccessPath", self.error_ids(r))
        self.call(ws, "Set-Disk -Number 1 -IsOffline $false")
        self.call(ws, q5(1, 3, wfolder))
        self.assertNotEqual(self.copy_into(ws, wfolder + "\\x.txt"), 0, "a read-only disk")
        self.call(ws, q6(1, 3, wfolder))
        self.call(ws, "Set-Disk -Number 1 -IsReadOnly $false")
        self.call(ws, q5(1, 3, wfolder))
        self.assertEqual(self.copy_into(ws, wfolder + "\\x.txt"), 0)
        self.call(ws, q7(path))
        self.assertEqual(os.listdir(folder), [], "dismounting removed the access path")
        entry = ws.host()["vhds"][0]
        self.assertEqual((entry["Offline"], entry["ReadOnlyDisk"], entry["Attached"]),
                         (False, False, False))


# Get-Disk's values as a real host gives them: the type data's texts, the CIM instance's own
# numbers beside them (a calculated property reading CimInstanceProperties, with and without
# psBase).
RAW = ("@{Name='RawReason';Expression={$_.CimInstanceProperties['OfflineReason'].Value}},"
       "@{N='RawStyle';E={ $_.psBase.CimInstanceProperties[\"PartitionStyle\"].Value }},"
       "@{Name='RawStatus';Expression={$_.CimInstanceProperties['OperationalStatus'].Value}}")


def q3_raw(path: str, extra: str = "") -> str:
    return (f"Mount-VHD -Path{literal(path)} -NoDriveLetter{extra} -PassThru | Get-Disk | "
            "Select-Object -Property Number,IsOffline,OfflineReason,IsReadOnly,PartitionStyle,"
            f"OperationalStatus,HealthStatus,{RAW} | ConvertTo-Json" + WIDTH)


def raw_disk(number: int, texts: tuple, raw: tuple, offline=False, read_only=False) -> dict:
    """q3_raw's answer: texts (OfflineReason, PartitionStyle, OperationalStatus, HealthStatus),
    raw (OfflineReason, PartitionStyle, OperationalStatus; a UInt16[] of one, which the script
    block writes as its one item)."""
    return {"Number": number, "IsOffline": offline, "OfflineReason": texts[0],
            "IsReadOnly": read_only, "PartitionStyle": texts[1], "OperationalStatus": texts[2],
            "HealthStatus": texts[3], "RawReason": raw[0], "RawStyle": raw[1],
            "RawStatus": raw[2]}


ONLINE, OFFLINE = 53264, 53267  # MSFT_Disk's OperationalStatus: 0xD010, 0xD013


class RealHostTest(DiskCase):
    """What a real host hands back that a kind shell would not: the Storage module's texts in
    two languages, a read-only mount, the SAN policy, a file in use, a broken chain, a missing
    file."""

    def test_type_data_texts_and_the_raw_numbers_on_both_profiles(self):
        english = {"online": (None, "GPT", "Online", "Healthy"),
                   "collision": ("Collision", "GPT", "Offline", "Healthy")}
        chinese = {"online": (None, "GUID 分区表(GPT)", "联机", "正常"),
                   "collision": ("冲突", "GUID 分区表(GPT)", "脱机", "正常")}
        for profile, texts in (("en-US", english), ("zh-CN", chinese)):
            with self.subTest(profile=profile):
                ws = self.workspace({"w.vhdx": None, "copy.vhdx": None})
                _, w = self.images["w.vhdx"]
                _, copy = self.images["copy.vhdx"]
                host = ws.host()
                host["hostProfile"] = profile
                ws.write_host(host)
                self.assertEqual(self.json(ws, q3_raw(w)),
                                 raw_disk(1, texts["online"], (0, 2, ONLINE)))
                # The copy collides: whatever the text says, the number is 4.
                self.assertEqual(self.json(ws, q3_raw(copy, " -ReadOnly")),
                                 raw_disk(3, texts["collision"], (4, 2, OFFLINE), offline=True,
                                          read_only=True))
                self.call(ws, q7(copy))
                self.call(ws, q7(w))

    def test_the_san_policy_keeps_a_new_disk_offline_and_read_only(self):
        ws = self.workspace({"w.vhdx": None})
        _, path = self.images["w.vhdx"]
        host = ws.host()
        host["sanPolicy"] = "OfflineAll"
        ws.write_host(host)
        self.assertEqual(self.json(ws, q3_raw(path, " -ReadOnly")),
                         raw_disk(1, ("Policy", "GPT", "Offline", "Healthy"), (1, 2, OFFLINE),
                                  offline=True, read_only=True))
        self.call(ws, "Set-Disk -Number 1 -IsOffline $false")
        # Online, still read-only: the policy's read-only flag is a separate attribute.
        self.assertEqual(self.json(ws, "Get-Disk -Number 1 | Select-Object -Property "
                                       "IsOffline,IsReadOnly," + RAW + " | ConvertTo-Json"),
                         {"IsOffline": False, "IsReadOnly": True, "RawReason": 0, "RawStyle": 2,
                          "RawStatus": ONLINE})
        self.call(ws, q7(path))
        # The host remembers the disk: online again at the next mount, read-only as it was left.
        self.assertEqual(self.json(ws, q3(path)), disk(1, read_only=True))
        self.call(ws, q7(path))

    def test_a_running_machine_holds_its_disk_and_a_broken_chain_does_not_mount(self):
        ws = self.workspace({"w.vhdx": None, "child.avhdx": None})
        _, w = self.images["w.vhdx"]
        _, child = self.images["child.avhdx"]
        host = ws.host()
        host["vhds"] = [{"Path": child, "VhdType": 4,
                         "ParentPath": harness.windows_path(ws.dir / "moved" / "parent.vhdx")}]
        # Started after the machine list was read, as between the tool's list and its mount.
        host["faults"] = [{"cmdlet": "Get-VM", "count": 1, "execute": True,
                           "startMachine": "Win11"}]
        ws.write_host(host)
        self.call(ws, "Get-VM | Select-Object -Property Name | ConvertTo-Json")
        self.assertEqual(ws.host()["machines"][0]["State"], 2)
        r = self.call(ws, q3(w), status=1)
        self.assertIn("ObjectInUse,Microsoft.Vhd.PowerShell.Cmdlets.MountVhd", self.error_ids(r))
        self.assertIn(f"The system failed to mount '{w}': The process cannot access the file "
                      "because it is being used by another process. (0x80070020).",
                      r.text + r.stderr.decode())
        host = ws.host()
        host["machines"][0]["State"] = 3
        ws.write_host(host)
        r = self.call(ws, q3(child), status=1)
        self.assertIn("ObjectNotFound,Microsoft.Vhd.PowerShell.Cmdlets.MountVhd", self.error_ids(r))
        self.assertIn("The chain of virtual hard disks is broken. The system cannot locate the "
                      "parent virtual hard disk for the differencing disk. (0xC03A000D).",
                      r.text + r.stderr.decode())
        self.assertFalse(any(v.get("Attached") for v in ws.host()["vhds"]))
        # The parent back where the child's header names it: the chain opens.
        (ws.dir / "moved").mkdir()
        (ws.dir / "moved" / "parent.vhdx").write_bytes(b"")
        self.assertEqual(self.json(ws, q3(child))["Number"], 1)
        self.call(ws, q7(child))

    def test_a_missing_disk_file_fails_its_machine_alone(self):
        ws = self.workspace({"w.vhdx": None})
        _, w = self.images["w.vhdx"]
        host = ws.host()
        gone = harness.windows_path(ws.dir / "gone.vhdx")
        host["machines"].insert(0, {"Name": "Lost", "State": 3, "HardDrives": [{"Path": gone}]})
        ws.write_host(host)
        r = self.call(ws, "Get-VM | Select-Object -Property VMId | Get-VHD | Select-Object "
                          "-Property Path,Attached | ConvertTo-Json" + WIDTH, status=1)
        # The engine writes its error records to the same stream: the JSON follows them.
        lines = r.text.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("{"))
        self.assertEqual(json.loads("\n".join(lines[start:])), {"Path": w, "Attached": False})
        self.assertEqual(self.error_ids(r), ["ObjectNotFound,Microsoft.Vhd.PowerShell.Cmdlets.GetVHD"])
        self.assertIn(f"Getting the mounted storage instance for the path '{gone}' failed.",
                      r.stderr.decode() + r.text)


@unittest.skipIf(REAL, "the engine binds these itself: tools/hyperv-module/module_test.py")
class DiskBindingTest(unittest.TestCase):
    """The parameter types as Hyper-V's compiled cmdlets and the Storage module's functions bind
    them; no disk is touched, so no root is needed."""

    def test_binding_errors_name_the_cmdlet_or_the_function(self):
        h = harness.Harness()
        h.require(h.sim_exe)
        h.ensure_wine()
        cases = [
            ("Get-Partition -DiskNumber", "MissingArgument,Get-Partition",
             "Specify a parameter of type 'System.UInt32[]'"),
            ("Set-Disk -Number 'x' -IsOffline $false", "ParameterArgumentTransformationError,Set-Disk",
             'Cannot convert value "x" to type "System.UInt32"'),
            ("Get-Partition -DiskNumber 1,'x'", "ParameterArgumentTransformationError,Get-Partition",
             'Cannot convert value "x" to type "System.UInt32"'),
            ("Mount-VHD -NoDriveLetter",
             "MissingMandatoryParameter,Microsoft.Vhd.PowerShell.Cmdlets.MountVhd",
             "missing mandatory parameters: Path."),
            ("Dismount-VHD -DiskNumber 'x'",
             "CannotConvertArgumentNoMessage,Microsoft.Vhd.PowerShell.Cmdlets.DismountVhd",
             'Cannot convert value "x" to type "System.UInt32"'),
            ("Get-VMHardDiskDrive -VMName ''",
             "ParameterArgumentValidationError,Microsoft.HyperV.PowerShell.Commands."
             "GetVMHardDiskDrive", "The argument is null, empty"),
            ("Mount-VHD -Path Z:\\x.vhdx", "HyperVSimUnquotedArgument,"
             "Microsoft.Vhd.PowerShell.Cmdlets.MountVhd", "single-quoted literal"),
        ]
        with h.workspace() as ws:
            for text, error_id, message in cases:
                with self.subTest(text=text):
                    r = ws.run_sim(text)
                    self.assertEqual(r.exit_code, 1)
                    self.assertEqual(r.log[0]["rejection"]["errorId"], error_id)
                    self.assertIn(message, r.log[0]["rejection"]["message"])


if __name__ == "__main__":
    unittest.main()
