"""End-to-end tests of tessivar.exe's command line under Wine, on the chosen shell
(TESSIVAR_SHELL): each command's output, exit status and shell calls (the menus' own), the
--json documents parsed, no prompt with standard input closed or on a terminal where nothing is
typed, a run without elevation (through the linked, filtered token) ending with 4 before any
shell, and entry 3's update with its partition given up front, against real disk images."""

from __future__ import annotations

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402
from tool_test import SEP, VM_QUERY, GPU_QUERY, PGPU_QUERY, machine  # noqa: E402
import update_test as ut  # noqa: E402
import check_all_test as ct  # noqa: E402

REAL = harness.SHELL == "real"
UTF8 = "zh_CN.UTF-8"
USAGE_HINT = "运行 tessivar.exe --help 查看用法"
PROGRESS = "".join(f"{s} ....\n" for s in tt.STEPS)
OTHER_PATH = ("\\\\?\\PCI#VEN_8086&DEV_A7A0&SUBSYS_252D1043&REV_04#3&11583659&0&10#"
              "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV")
NOT_ELEVATED = ("tessivar：需要管理员权限。请在以管理员身份运行的命令提示符或PowerShell中运行，"
                "或在计划任务中勾选“使用最高权限运行”\n")


class CommandLineTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()
        cls.limited = cls.h.require(cls.h.build / "e2e-helpers" / "run_limited.exe")

    def host(self, machines, gpus=None, drivers: str = "") -> dict:
        return tt.ToolTest.make_host(self, machines, drivers=drivers, gpus=gpus)

    def run_cli(self, host: dict | harness.Workspace, args: list[str], status: int,
                stdin: bytes = b"", **kwargs) -> tuple[harness.RunResult, harness.Workspace]:
        """The tool with `args`; standard input closed at once unless `stdin` says otherwise."""
        ws = host if isinstance(host, harness.Workspace) else self.h.workspace(host)
        if ws is not host:
            self.addCleanup(ws.close)
        r = ws.run(self.h.tool_exe, args, stdin=stdin, timeout=self.h.timeout(60), **kwargs)
        self.assertFalse(r.timed_out, "the tool hung")
        self.assertEqual(r.exit_code, status, r.text + r.stderr.decode("utf-8", "replace"))
        self.assertEqual([e for e in r.log if e["rejection"]], [], "every command understood")
        return r, ws

    def document(self, r: harness.RunResult) -> dict:
        """The one JSON document on standard output, with the fields every document has."""
        doc = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual(doc["version"], 1)
        self.assertEqual(doc["tessivar"], "1.1.2")
        self.assertEqual(doc["exitCode"], r.exit_code)
        self.assertEqual(doc["ok"], r.exit_code == 0)
        return doc

    # --- without a shell -----------------------------------------------------------------------

    def test_help_version_and_usage_errors_start_no_shell(self):
        host = self.host([machine("A")])
        r, _ = self.run_cli(host, ["--help"], 0)
        self.assertTrue(r.text.startswith("用法：\n  tessivar.exe "), r.text)
        for word in ("enable <虚拟机>", "disable <虚拟机>", "update <虚拟机>", "--gpu", "--partition",
                     "--json", "退出状态"):
            self.assertIn(word, r.text)
        self.assertEqual((r.stderr, r.log), (b"", []))
        r, _ = self.run_cli(host, ["--version"], 0)
        self.assertEqual((r.text, r.stderr, r.log), ("Tessivar 1.1.2\n", b"", []))

        for args, line in [
                (["frobnicate"], "未知的命令：“frobnicate”"),
                (["enable"], "命令 enable 缺少虚拟机名称"),
                (["enable", "A", "--gpu"], "选项 --gpu 缺少值"),
                (["disable", "A", "--gpu", "1"], "命令 disable 没有选项：--gpu"),
                (["update", "A", "--partition", "x"], "选项 --partition 的值不是从1起的编号：“x”"),
                (["status", "A"], "多余的参数：“A”"),
                (["update", "--all", "--gpu", "1"], "选项 --all 不能与 --gpu 同用")]:
            with self.subTest(args=args):
                r, _ = self.run_cli(host, args, 2)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), f"tessivar：{line}\n{USAGE_HINT}\n")
                self.assertEqual(r.log, [])
        r, _ = self.run_cli(host, ["disable", "A", "B", "--json"], 2)
        doc = self.document(r)
        self.assertIsNone(doc["command"])
        self.assertEqual(doc["messages"], ["tessivar：多余的参数：“B”", USAGE_HINT])

    def test_without_elevation_every_command_ends_with_four_and_starts_no_shell(self):
        host = self.host([machine("A")])
        tool = harness.windows_path(self.h.tool_exe)
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        for args in (["disable", "A"], ["enable", "A", "--gpu", "1"], ["update", "A"], ["status"],
                     ["update", "--all"]):
            with self.subTest(args=args):
                r = ws.run(self.limited, [tool, *args], timeout=self.h.timeout(60))
                self.assertFalse(r.timed_out)
                self.assertEqual(r.exit_code, 4, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), NOT_ELEVATED)
                self.assertEqual(r.log, [], "no shell started")
        r = ws.run(self.limited, [tool, "disable", "A", "--json"], timeout=self.h.timeout(60))
        self.assertEqual(r.exit_code, 4)
        doc = self.document(r)
        self.assertEqual((doc["command"], doc["messages"]), ("disable", [NOT_ELEVATED[:-1]]))
        self.assertEqual(r.log, [])
        # What needs no rights works without them.
        r = ws.run(self.limited, [tool, "--version"], timeout=self.h.timeout(60))
        self.assertEqual((r.exit_code, r.text), (0, "Tessivar 1.1.2\n"))
        self.assertEqual(ws.host()["machines"], host["machines"])

    # --- disable -------------------------------------------------------------------------------

    def test_disable_by_name_runs_the_menus_commands(self):
        host = self.host([machine("Off"), machine("On", 2)])
        host["machines"][0]["GpuPartitionAdapters"] = [{"InstancePath": tt.GPU_PATH}]
        r, ws = self.run_cli(host, ["disable", "off"], 0)
        self.assertEqual(r.text, tt.DISABLED, "no banner, no menu, no closing prompt")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.commands(), [VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'Off'",
                                        tt.check_command("Off")])
        self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])

        # Once more with JSON: the document alone on standard output, the lines on standard
        # error and in the document.
        r, _ = self.run_cli(ws, ["disable", "Off", "--json"], 0)
        self.assertEqual(r.stderr.decode(), tt.DISABLED)
        doc = self.document(r)
        self.assertEqual(doc["command"], "disable")
        self.assertEqual(doc["machine"], {"name": "Off", "state": 3, "off": True})
        self.assertEqual(doc["messages"], tt.DISABLED.splitlines())

    def test_machine_missing_shared_or_running_fails_with_one(self):
        host = self.host([machine("Dup"), machine("On", 2), machine("dUP")])
        for args, text, calls in [
                (["disable", "Nope"], "找不到名为“Nope”的虚拟机\n主机上的虚拟机：\n  Dup\n  On\n  dUP\n",
                 [VM_QUERY]),
                (["enable", "dup"], "有2台虚拟机名为“dup”（名称不区分大小写）：\n  Dup\n  dUP\n"
                 "虚拟机名称不唯一，请先重命名该虚拟机\n", [VM_QUERY]),
                (["disable", "On"], SEP + "要禁用GPU-PV的虚拟机没有关机\n", [VM_QUERY]),
                # Refused before any GPU is looked for.
                (["update", "On", "--gpu", "1"], SEP + "要更新GPU-PV显卡驱动程序的虚拟机没有关机\n",
                 [VM_QUERY])]:
            with self.subTest(args=args):
                r, _ = self.run_cli(host, args, 1)
                self.assertEqual(r.text, text)
                self.assertEqual(r.commands(), calls)
                self.assertEqual(r.host["machines"], host["machines"])

    # --- enable --------------------------------------------------------------------------------

    def test_enable_with_the_only_gpu_configures_and_builds_the_package(self):
        pkg, drivers = tt.ToolTest.make_store(self)
        host = self.host([machine("Win 11 'Dev'"), machine("Other")], drivers=drivers)
        r, ws = self.run_cli(host, ["enable", "Win 11 'Dev'", "--json"], 0)
        self.assertEqual(r.stderr.decode(), SEP + PROGRESS + tt.PACKAGE_OK)
        self.assertEqual(r.commands()[:-1], [VM_QUERY, PGPU_QUERY, GPU_QUERY] +
                         tt.enable_commands("Win 11 'Dev'", tt.GPU_PATH, tt.GPU_VALUES) +
                         [tt.check_command("Win 11 'Dev'")])
        self.assertTrue(r.commands()[-1].startswith("$e = Get-ItemProperty -LiteralPath "))
        doc = self.document(r)
        self.assertEqual(doc["gpu"], {"number": 1, "name": "NVIDIA GeForce RTX 4070 Laptop GPU",
                                      "instancePath": tt.GPU_PATH})
        self.assertEqual(len(r.host["machines"][0]["GpuPartitionAdapters"]), 1)
        package = ws.dir / "driver" / "HostDriverStore" / "FileRepository" / pkg.name
        self.assertTrue((package / "nvldumdx.dll").is_file())

    def test_several_gpus_need_the_gpu_option(self):
        gpus = [tt.partitionable_gpu(), tt.partitionable_gpu(OTHER_PATH)]
        host = self.host([machine("A")], gpus=gpus)
        listing = (f"[1] NVIDIA GeForce RTX 4070 Laptop GPU\n    {tt.GPU_PATH}\n"
                   f"[2] {OTHER_PATH}\n    {OTHER_PATH}\n")
        r, _ = self.run_cli(host, ["enable", "A"], 1)
        self.assertEqual(r.text, "主机上有2个可分区的显卡，请用 --gpu <编号|实例路径> 选择其中一个：\n" +
                         listing)
        self.assertEqual(r.commands(), [VM_QUERY, PGPU_QUERY, GPU_QUERY])
        r, _ = self.run_cli(host, ["enable", "A", "--gpu", "7"], 1)
        self.assertEqual(r.text, "没有编号为7的可分区显卡，主机上的可分区显卡：\n" + listing)
        # By number and by instance path (letter case ignored): the second GPU is added.
        for choice in ("2", OTHER_PATH.lower()):
            with self.subTest(gpu=choice):
                r, _ = self.run_cli(host, ["enable", "A", f"--gpu={choice}"], 0)
                self.assertEqual(r.commands()[3:9], tt.enable_commands("A", OTHER_PATH, tt.GPU_VALUES))
                self.assertEqual(r.text, SEP + PROGRESS)
                adapters = r.host["machines"][0]["GpuPartitionAdapters"]
                self.assertEqual([a["InstancePath"].lower() for a in adapters], [OTHER_PATH.lower()])

    def test_enable_that_fails_at_a_step_ends_with_one(self):
        if REAL:
            fault = {"cmdlet": "Add-VMGpuPartitionAdapter", "error": "simulated failure"}
        else:
            fault = {"cmdlet": "Add-VMGpuPartitionAdapter", "exitStatus": 1,
                     "stderr": "Add-VMGpuPartitionAdapter : simulated failure\r\n"}
        host = self.host([machine("A")])
        host["faults"] = [fault]
        r, ws = self.run_cli(host, ["enable", "A", "--json"], 1)
        doc = self.document(r)
        self.assertIn(tt.STEPS[1] + " 错误", doc["messages"])
        self.assertIn("Add-VMGpuPartitionAdapter : simulated failure", doc["messages"])
        self.assertEqual(len(r.commands()), 5)
        self.assertFalse((ws.dir / "driver").exists())

    # --- no prompt -----------------------------------------------------------------------------

    def test_a_terminal_where_nothing_is_typed_and_a_chinese_name(self):
        # On a console, where the shell writes UTF-8 (see tool_test): the name goes in through
        # the command line and reaches the shell whole; nothing waits for a key.
        host = self.host([machine("测试虚拟机1"), machine("B")])
        host["machines"][0]["GpuPartitionAdapters"] = [{"InstancePath": tt.GPU_PATH}]
        r, _ = self.run_cli(host, ["disable", "测试虚拟机1"], 0, use_pty=True, lang=UTF8)
        text = harness.terminal_text(r.stdout)
        self.assertIn("已经禁用虚拟机上的GPU-PV显卡", text)
        self.assertNotIn("按回车键退出Tessivar", text)
        self.assertEqual(r.log[1]["commands"][0]["parameters"][0]["value"], ["测试虚拟机1"])
        self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])

    def test_started_without_a_console_a_chinese_name_comes_through(self):
        # Pipes only, in a session of its own (setsid) and no terminal: under Wine the process has no
        # console, as a service or a detached process on Windows. The shells would write in the
        # OEM code page (936 in this locale, so GBK read as UTF-8); the tool gives them a hidden
        # console of its own at UTF-8, which they inherit.
        host = self.host([machine("测试虚拟机1"), machine("B")])
        host["machines"][0]["GpuPartitionAdapters"] = [{"InstancePath": tt.GPU_PATH}]
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        # The real shell's bridge writes the engine's UTF-8 whatever the code page: there the
        # name's round trip is checked, the code page only on the simulated shell.
        if not REAL:
            probe = ws.run_shell("Get-VM -Name 'B'", lang=UTF8)
            self.assertEqual(probe.log[0]["codePage"], 936, "the shell alone has no console here")
        r, _ = self.run_cli(ws, ["disable", "测试虚拟机1", "--json"], 0, lang=UTF8)
        self.assertEqual(self.document(r)["machine"]["name"], "测试虚拟机1")
        self.assertEqual(r.stderr.decode(), tt.DISABLED)
        self.assertEqual({e["codePage"] for e in r.log}, {65001})
        self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])

    def test_answers_on_standard_input_are_never_read(self):
        # What the menus would take for "enable, machine 1, GPU 1" changes nothing here.
        host = self.host([machine("A"), machine("B")])
        r, _ = self.run_cli(host, ["disable", "B"], 0, stdin=b"1\n1\n1\n\n")
        self.assertEqual(r.text, tt.DISABLED)
        self.assertEqual(r.commands()[1], "Remove-VMGpuPartitionAdapter -VMName 'B'")
        self.assertFalse(r.host["machines"][0].get("GpuPartitionAdapters"))


class UpdateCommandTest(ut.UpdateCase):
    """Entry 3 through the command line, with two Windows partitions on the machine's disk."""

    TWO = {"two.vhdx": [{"kind": "efi", "size": 2},
                        {"kind": "basic", "size": 16, "files": ut.mkimage.WINDOWS_FILES},
                        {"kind": "basic", "size": 1100, "files": ut.mkimage.WINDOWS_FILES}]}

    def run_cli(self, s: ut.Scene, args: list[str], status: int) -> harness.RunResult:
        s.ws.write_host(s.host)
        r = s.ws.run(self.h.tool_exe, args, timeout=self.h.timeout(90), lang=UTF8)
        self.assertFalse(r.timed_out, r.text[-2000:])
        self.assertEqual(r.exit_code, status, r.text[-2000:] + r.stderr.decode("utf-8", "replace"))
        self.assertEqual([e for e in r.log if e.get("rejection")], [])
        return r

    def test_two_windows_partitions_need_the_partition_option(self):
        s = self.scene(self.TWO)
        before = ut.sha256(s.linux("two.vhdx"))
        # The demo host has three GPUs: without --gpu no disk is looked at.
        r = self.run_cli(s, ["update", "Win11-Dev"], 1)
        self.assertTrue(r.text.startswith("主机上有3个可分区的显卡，请用 --gpu"), r.text)
        self.assertEqual(self.disk_commands(r.log, "Mount-VHD"), [])

        entries = [f"[1] {s.path('two.vhdx')} 分区2（0.0 GB）", f"[2] {s.path('two.vhdx')} 分区3（1.1 GB）"]
        r = self.run_cli(s, ["update", "Win11-Dev", "--gpu", "1"], 1)
        self.assert_lines(r.text.split("\n")[:-1], [
            ut.SEP, ut.go(1), ut.go(2), "虚拟机的磁盘上有2个Windows分区，请用 --partition <编号> 选择其中一个：",
            *entries, *ut.error(2), "没有选择Windows分区", ut.go(5), ut.UNCHANGED])
        self.assert_released(s, r.log)
        self.assertEqual(ut.sha256(s.linux("two.vhdx")), before, "not a byte changed")

        r = self.run_cli(s, ["update", "Win11-Dev", "--gpu", "1", "--partition", "2", "--json"], 0)
        self.assertEqual(r.stderr.decode().split("\n")[:-1],
                         [ut.SEP, ut.go(1), ut.go(2), ut.go(3), ut.NONE_YET, ut.go(4), ut.go(5),
                          ut.done()])
        doc = json.loads(r.stdout)
        self.assertEqual((doc["command"], doc["exitCode"], doc["machine"]["name"]),
                         ("update", 0, "Win11-Dev"))
        self.assertEqual(doc["gpu"]["number"], 1)
        self.assert_released(s, r.log)
        trees = self.trees(s)
        self.assertIn(f"{ut.REPOSITORY}/{ut.PACKAGE}", trees["two.vhdx"][3])
        self.assertNotIn(f"{ut.REPOSITORY}/{ut.PACKAGE}", trees["two.vhdx"][2])


    def test_the_gpu_comes_from_the_machines_adapter(self):
        # Win11-Dev's one adapter is the NVIDIA GPU's, of the demo host's three.
        s = self.scene(self.TWO)
        s.machine()["GpuPartitionAdapters"] = [{"InstancePath": tt.GPU_PATH}]
        before = ut.sha256(s.linux("two.vhdx"))
        r = self.run_cli(s, ["update", "Win11-Dev", "--gpu", "2", "--partition", "2"], 1)
        self.assertEqual(r.text, "虚拟机“Win11-Dev”的GPU-PV显卡是NVIDIA GeForce RTX 4070 Laptop GPU，"
                                 "不是 --gpu 选择的Intel(R) Iris(R) Xe Graphics："
                                 "另一块显卡的驱动程序包在这台虚拟机中不能工作\n")
        self.assertEqual(r.commands()[:3], [VM_QUERY, PGPU_QUERY, GPU_QUERY])
        self.assertEqual(r.commands()[3:], [tt.check_command("Win11-Dev")], "nothing written")
        self.assertEqual(ut.sha256(s.linux("two.vhdx")), before, "not a byte changed")

        # Without --gpu: the adapter's GPU, although the host has three.
        r = self.run_cli(s, ["update", "Win11-Dev", "--partition", "2", "--json"], 0)
        self.assertEqual(r.stderr.decode().split("\n")[:-1],
                         ["虚拟机的GPU-PV显卡：NVIDIA GeForce RTX 4070 Laptop GPU", ut.SEP, ut.go(1),
                          ut.go(2), ut.go(3), ut.NONE_YET, ut.go(4), ut.go(5), ut.done()])
        self.assertEqual(json.loads(r.stdout)["gpu"],
                         {"number": 1, "name": "NVIDIA GeForce RTX 4070 Laptop GPU",
                          "instancePath": tt.GPU_PATH})
        self.assert_released(s, r.log)
        self.assertIn(f"{ut.REPOSITORY}/{ut.PACKAGE}", self.trees(s)["two.vhdx"][3])

    def test_at_a_console_the_write_shows_its_progress_line(self):
        # As the menus do: the line is drawn on the console while the package is written and
        # erased before the next line, so what stays on the screen is the redirected run's text.
        s = self.scene(self.TWO)
        s.ws.write_host(s.host)
        r = s.ws.run(self.h.tool_exe, ["update", "Win11-Dev", "--gpu", "1", "--partition", "2"],
                     timeout=self.h.timeout(90), lang=UTF8, use_pty=True)
        self.assertFalse(r.timed_out)
        self.assertEqual(r.exit_code, 0, harness.terminal_text(r.stdout)[-2000:])
        self.assertIn("已写入", r.stdout.decode("utf-8", "replace"))
        lines = [line.rstrip() for line in harness.terminal_text(r.stdout).split("\n")]
        self.assertIn(ut.done(), lines)
        self.assertFalse([line for line in lines if "已写入" in line], "the line is erased")
        self.assert_released(s, r.log)


class OverviewCommandTest(ct.CheckAllCase):
    """Entry 4 through the command line: status, then update --all, then status again."""

    def test_status_then_update_all_then_status(self):
        s = self.build()
        before = self.hashes(s)
        r = self.run_cli(s, ["status", "--json"], write=True)
        lines = r.stderr.decode().split("\n")
        self.assertEqual(lines[:2], [SEP[:-1], ct.CHECKING])
        self.assertNotIn("选择是否更新", r.stderr.decode())
        doc = json.loads(r.stdout)
        self.assertEqual((doc["command"], doc["exitCode"], doc["machinesWithoutAdapter"]),
                         ("status", 0, 1))
        self.assertEqual(doc["messages"], lines[:-1])
        self.assertEqual([g["number"] for g in doc["gpus"]], [1, 2, 3])
        # Every machine in the machine list's order, the one without an adapter unchecked.
        self.assertEqual([m["name"] for m in doc["machines"]],
                         [m["Name"] for m in s.host["machines"]])
        self.assertEqual({k: doc["machines"][-1][k] for k in ("name", "gpu", "guest", "findings")},
                         {"name": "NoGpu", "gpu": None, "guest": None, "findings": []})
        guests = {m["name"]: (m["guest"]["status"], m["guest"]["reason"])
                  for m in doc["machines"] if m["gpu"] is not None}
        self.assertEqual(guests, {
            "Current": ("current", None), "Stale": ("stale", None), "NoPackage": ("none", None),
            "Running": ("unchecked", "notOff"), "Locked": ("unchecked", "bitLocker"),
            "Hibernated": ("none", None), "Maker": ("stale", None), "OldBuild": ("current", None),
            "Amd": ("none", None)})
        machines = {m["name"]: m for m in doc["machines"]}
        self.assertEqual(machines["Stale"]["guest"]["versions"], [ut.OLD])
        self.assertEqual(machines["Amd"]["gpu"]["name"], ct.AMD)
        self.assertEqual(machines["Amd"]["gpu"]["number"], 3)
        self.assertEqual(machines["Running"]["off"], False)
        kinds = lambda name: [f["kind"] for f in machines[name]["findings"]]
        self.assertIn("hibernated", kinds("Hibernated"))
        self.assertEqual(kinds("Maker")[:2], ["makerDriver", "systemFileDiffers"])
        self.assertEqual(kinds("OldBuild"), ["buildDiffers"])
        self.assertTrue(machines["OldBuild"]["findings"][0]["text"].startswith("虚拟机的Windows版本"))
        self.assertEqual(self.hashes(s), before, "status changed an image")
        self.assert_released(s, r.log)

        # The locked and the hibernated guest stay as they were: not current, so failed (3).
        r = self.run_cli(s, ["update", "--all", "--json"], status=3)
        text = r.stderr.decode()
        self.assertTrue(text.endswith(ct.NOT_UPDATED + "已经更新4台虚拟机，2台失败，1台没有关机而跳过\n"),
                        text[-2000:])
        self.assertNotIn("选择是否更新", text)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["command"], doc["all"], doc["exitCode"]), ("update", True, 3))
        updated = {"result": "updated", "written": True, "reason": None}
        self.assertEqual(doc["updates"], [
            {"name": "Stale", **updated}, {"name": "NoPackage", **updated},
            {"name": "Locked", "result": "failed", "written": False, "reason": "bitLocker"},
            {"name": "Hibernated", "result": "failed", "written": False, "reason": "hibernated"},
            {"name": "Maker", **updated}, {"name": "Amd", **updated}])
        self.assertEqual((doc["updated"], doc["failed"], doc["skipped"]), (4, 2, 1))
        after = self.hashes(s)
        for name in ["Current", "Running", "Locked", "Hibernated", "OldBuild"]:
            self.assertEqual(after[name], before[name], f"{name} was written")
        self.assert_released(s, r.log)

        r = self.run_cli(s, ["status"])
        blocks = self.overview(tt.OPERATE + r.text)
        for name in ("Stale", "NoPackage", "Maker"):
            self.assertEqual(blocks[name][:3], ["已关机", ct.gpu(ct.NVIDIA), ct.CURRENT], name)
        self.assertEqual(blocks["Amd"][:3], ["已关机", ct.gpu(ct.AMD), ct.CURRENT])


if __name__ == "__main__":
    unittest.main()
