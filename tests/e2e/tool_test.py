"""End-to-end tests of tessivar.exe under Wine against the simulated Hyper-V host: the whole
standard output byte for byte, the commands the shell received, and the host and the driver
folder afterwards."""

from __future__ import annotations

import os
import pathlib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Which shell answers: the simulated one or the real engine (TESSIVAR_SHELL). The expectations
# are the same on both but where a line is the shell's own text, or a fault is one of bytes that
# only the simulated shell can give.
REAL = harness.SHELL == "real"

SEP = "-----------------------\n"
BANNER_PREFIX = "Tessivar v1.1.2\n兴趣交流QQ群："
CLOSING = SEP + "按回车键退出Tessivar！\n"
OPERATE = "[1] 启用GPU-PV显卡虚拟化\n[2] 禁用GPU-PV显卡虚拟化\n[3] 更新虚拟机中的GPU-PV显卡驱动程序\n[4] 检查所有虚拟机中的GPU-PV显卡驱动程序\n选择要启用还是禁用GPU-PV："
VM_PROMPT = "选择要操作GPU-PV的虚拟机："
GPU_PROMPT = "选择要虚拟化的GPU-PV显卡："
STEPS = ["[1] 正在移除存在的GPU-PV显卡", "[2] 正为虚拟机添加GPU-PV显卡", "[3] 正在配置虚拟机GPU-PV显卡",
         "[4] 正为虚拟机启用CPU写入合并", "[5] 配置虚拟机最小内存映射I/O", "[6] 配置虚拟机最大内存映射I/O"]
DISABLED = SEP + "正在禁用虚拟机上的GPU-PV显卡\n已经禁用虚拟机上的GPU-PV显卡\n"
PACKAGE_OK = SEP + "正在创建GPU-PV显卡驱动程序包\n已经创建GPU-PV显卡驱动程序包\n"
PACKAGE_FAILED = SEP + "正在创建GPU-PV显卡驱动程序包\n创建GPU-PV显卡驱动程序包错误\n"

VM_QUERY = "Get-VM | Select-Object -Property Name,State | ConvertTo-Json | Out-String -Width 102400"
GPU_QUERY = ("Get-WmiObject -Class Win32_VideoController | Select-Object -Property "
             "Name,PNPDeviceID,InstalledDisplayDrivers | ConvertTo-Json | Out-String -Width 102400")
PGPU_QUERY = "Get-VMHostPartitionableGpu | Out-String -Width 102400"

RESOURCES = ["MinPartitionVRAM", "MaxPartitionVRAM", "OptimalPartitionVRAM", "MinPartitionEncode",
             "MaxPartitionEncode", "OptimalPartitionEncode", "MinPartitionDecode",
             "MaxPartitionDecode", "OptimalPartitionDecode", "MinPartitionCompute",
             "MaxPartitionCompute", "OptimalPartitionCompute"]


def quote(text: str) -> str:
    out = "'"
    for c in text:
        out += c * 2 if c in "'\u2018\u2019\u201a\u201b" else c
    return out + "'"


def vm_pattern(name: str) -> str:
    """-VMName is a wildcard pattern: a name with a wildcard goes as the pattern of itself, and
    so does the one name the parser would take for its stop-parsing token."""
    if name == "--%":
        return "[-]-%"
    if not any(c in name for c in "*?[]"):
        return name
    return "".join(f"[{c}]" if c in "*?[]" else "``" if c == "`" else c for c in name)


def remove_command(vm: str) -> str:
    return "Remove-VMGpuPartitionAdapter -VMName " + quote(vm_pattern(vm))


def parameter(name: str, value: str) -> str:
    """The parameter and its value's literal; the stop-parsing token is joined with a colon."""
    return f"-{name}{':' if value == '--%' else ' '}{quote(value)}"


def enable_commands(vm: str, path: str, values: dict) -> list[str]:
    name = quote(vm_pattern(vm))
    configure = f"Set-VMGpuPartitionAdapter -VMName {name}"
    for r in RESOURCES:
        configure += " " + (parameter(r, values[r]) if values[r] else f"-{r}")
    return [
        f"Remove-VMGpuPartitionAdapter -VMName {name}",
        f"Add-VMGpuPartitionAdapter -VMName {name} {parameter('InstancePath', path)}",
        configure,
        f"Set-VM -GuestControlledCacheTypes $true -VMName {name}",
        f"Set-VM -LowMemoryMappedIoSpace 1GB -VMName {name}",
        f"Set-VM -HighMemoryMappedIoSpace 32GB -VMName {name}",
    ]


CHECK_TAIL = (" | Select-Object -Property Name,GuestControlledCacheTypes,LowMemoryMappedIoSpace,"
              "HighMemoryMappedIoSpace,@{Name='GpuPartitionAdapters';Expression={@("
              "Get-VMGpuPartitionAdapter -VM $_ | Select-Object -ExpandProperty InstancePath)}} | "
              "ConvertTo-Json")


def check_command(vm: str) -> str:
    """The read-back of the chosen machine after disable and enable, as the shell receives it."""
    return "Get-VM -Name " + quote(vm_pattern(vm)) + CHECK_TAIL + " | Out-String -Width 102400"


GPU_PATH = ("\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#"
            "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV")
GPU_VALUES = {r: v for r, v in zip(RESOURCES, ["0", "1000000000", "1000000000", "0",
                                               "18446744073709551615", "18446744073709551615",
                                               "0", "1000000000", "1000000000", "0", "1000000000",
                                               "1000000000"])}


def partitionable_gpu(path: str = GPU_PATH, **override) -> dict:
    gpu = {"Name": path, "ValidPartitionCounts": [32], "PartitionCount": 32,
           "TotalVRAM": 1000000000, "AvailableVRAM": 1000000000,
           "SupportsIncomingLiveMigration": False}
    for r in RESOURCES:
        gpu[r] = int(GPU_VALUES[r])
    for total in ["Encode", "Decode", "Compute"]:
        gpu["Total" + total] = gpu["Available" + total] = int(GPU_VALUES["Max" + "Partition" + total])
    gpu.update({"CimSession": "CimSession: .", "ComputerName": "HOST", "IsDeleted": False})
    gpu.update(override)
    return gpu


def machine(name: str, state: int = 3) -> dict:
    return {"Name": name, "State": state}


class ToolTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()

    def make_host(self, machines, drivers: str = "", gpus=None, faults=None) -> dict:
        return {
            "machines": machines,
            "displayAdapters": [{
                "Name": "NVIDIA GeForce RTX 4070 Laptop GPU",
                "PNPDeviceID": "PCI\\VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1\\4&296B7397&0&0008",
                "InstalledDisplayDrivers": drivers,
            }],
            "partitionableGpus": [partitionable_gpu()] if gpus is None else gpus,
            "faults": faults or [],
        }

    def run_tool(self, host: dict, stdin: bytes, rejected: int = 0,
                 **kwargs) -> tuple[harness.RunResult, harness.Workspace]:
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        r = ws.run_tool(stdin, timeout=self.h.timeout(kwargs.pop("timeout", 60)), **kwargs)
        self.assertFalse(r.timed_out, "the tool hung")
        self.assertEqual(r.exit_code, 0)
        self.assertEqual(r.stderr, b"", "nothing goes to standard error")
        # Every command the tool sent was understood by the shell, but those meant to fail.
        self.assertEqual(len([e for e in r.log if e["rejection"]]), rejected, r.commands())
        return r, ws

    def banner(self, text: str) -> str:
        """The text after the banner, checking the banner's shape."""
        self.assertTrue(text.startswith(BANNER_PREFIX), text[:80])
        lines = text.split("\n")
        self.assertTrue(lines[2].startswith("官方交流QQ群："))
        self.assertEqual(lines[3], "-----------------------")
        return "\n".join(lines[4:])

    # --- the spine -----------------------------------------------------------------------

    def test_vm_query_failure_shows_its_error_and_no_menu(self):
        host = self.make_host([machine("A")], faults=[{"cmdlet": "Get-VM", "exitStatus": 1,
                                                        "stderr": "Get-VM : Hyper-V is not installed.\r\n"}])
        r, _ = self.run_tool(host, b"1\n")
        self.assertEqual(self.banner(r.text), "读取虚拟机列表错误：exit status 1\n" + CLOSING)
        self.assertEqual(r.commands(), [VM_QUERY])

    def test_machine_list_of_a_real_host_layout_and_a_byte_order_mark(self):
        # A byte-order mark is bytes on the wire: only the simulated shell can send one.
        for bom in (False,) if REAL else (False, True):
            faults = [{"cmdlet": "Get-VM", "execute": True, "bom": True}] if bom else []
            host = self.make_host([machine("Win11-Dev"), machine("Ubuntu-Build", 2)], faults=faults)
            r, _ = self.run_tool(host, b"2\n")
            self.assertEqual(self.banner(r.text),
                             OPERATE + "[1] Win11-Dev\n[2] Ubuntu-Build\n" + VM_PROMPT + "\n" + CLOSING,
                             f"bom={bom}")

    def test_chinese_name_survives_a_chinese_console_code_page(self):
        # On a console whose output code page is 936 the shell would write GBK; the tool
        # switches its console to UTF-8 for the shells and restores 936 afterwards (chcp shows).
        # A console is needed: without one (redirected runs under Wine) the shell writes in the
        # OEM code page and nothing can change that, so the other tests use ASCII names.
        host = self.make_host([machine("测试虚拟机1"), machine("B")])
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        r = ws.run("cmd.exe", ["/c", harness.windows_path(self.h.tool_exe) + " & chcp"],
                   stdin=b"2\r1\r\r", use_pty=True, lang="zh_CN.UTF-8", timeout=self.h.timeout(60))
        self.assertFalse(r.timed_out)
        text = harness.terminal_text(r.stdout)
        self.assertIn("[1] 测试虚拟机1", text)
        self.assertIn("已经禁用虚拟机上的GPU-PV显卡", text)
        if not REAL:  # the engine on Linux writes UTF-8 whatever the console's code page
            self.assertEqual([e["codePage"] for e in r.log], [65001, 65001, 65001])
        removal = r.log[1]["commands"][0]["parameters"][0]
        self.assertEqual(removal["value"], ["测试虚拟机1"])
        self.assertRegex(text, r"936")  # the console's own code page is back

    def test_every_json_form_of_the_queries(self):
        # No machine: the shell prints no JSON at all, which is no list the tool can read.
        r, _ = self.run_tool(self.make_host([]), b"2\n")
        self.assertTrue(self.banner(r.text).startswith("读取虚拟机列表错误：json: syntax error"),
                        r.text)
        self.assertEqual(r.commands(), [VM_QUERY])

        # 1,024 machines, Hyper-V's limit per host: one array, every name listed, the last one
        # chosen; adapters as an array too, the GPU's own adapter second.
        names = [f"VM-{i:04d}" for i in range(1, 1025)]
        host = self.make_host([machine(n) for n in names])
        host["displayAdapters"].insert(0, {"Name": "Microsoft Basic Display Adapter",
                                           "PNPDeviceID": "ROOT\\BasicDisplay\\0000",
                                           "InstalledDisplayDrivers": None})
        r, _ = self.run_tool(host, b"1\n1024\n1\n")
        menu = "".join(f"[{i}] {n}\n" for i, n in enumerate(names, 1)) + VM_PROMPT
        progress = "".join(f"{s} ....\n" for s in STEPS)
        self.assertEqual(self.banner(r.text),
                         OPERATE + menu + "[1] NVIDIA GeForce RTX 4070 Laptop GPU\n" + GPU_PROMPT +
                         SEP + progress + CLOSING)
        # The check, then the driver package's registry query (package_test.py checks its text).
        self.assertEqual(r.commands()[:-1], [VM_QUERY, PGPU_QUERY, GPU_QUERY] +
                         enable_commands("VM-1024", GPU_PATH, GPU_VALUES) +
                         [check_command("VM-1024")])
        self.assertTrue(r.commands()[-1].startswith("$e = Get-ItemProperty -LiteralPath "))
        self.assertEqual(len(r.host["machines"][-1]["GpuPartitionAdapters"]), 1)
        self.assertFalse(r.host["machines"][0].get("GpuPartitionAdapters"))

    # --- menus and disable ------------------------------------------------------------------

    def test_disable_an_off_machine_removes_its_adapters(self):
        host = self.make_host([machine("Off"), machine("On", 2)])
        host["machines"][0]["GpuPartitionAdapters"] = [{"InstancePath": GPU_PATH}]
        r, _ = self.run_tool(host, b"2\n1\n\n")
        self.assertEqual(self.banner(r.text),
                         OPERATE + "[1] Off\n[2] On\n" + VM_PROMPT + DISABLED + CLOSING)
        self.assertEqual(r.commands(), [VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'Off'",
                                        check_command("Off")])
        self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])

    def test_disable_a_running_machine_runs_nothing(self):
        host = self.make_host([machine("Off"), machine("On", 2)])
        r, _ = self.run_tool(host, b"2\n2\n")
        self.assertEqual(self.banner(r.text), OPERATE + "[1] Off\n[2] On\n" + VM_PROMPT + SEP +
                         "要禁用GPU-PV的虚拟机没有关机\n" + CLOSING)
        self.assertEqual(r.commands(), [VM_QUERY])

    def test_names_with_quote_marks_reach_the_shell_as_one_literal(self):
        # On a console, as on a real host: redirected, the shell's OEM code page would turn
        # U+2019 into an apostrophe before the tool ever saw it.
        for name in ["QA's Sandbox", "Dev\u2019s VM", "'; Remove-VM * -Force; '"]:
            host = self.make_host([machine(name)])
            r, _ = self.run_tool(host, b"2\r1\r\r", use_pty=True, lang="zh_CN.UTF-8")
            self.assertIn("已经禁用虚拟机上的GPU-PV显卡", harness.terminal_text(r.stdout))
            self.assertEqual(r.commands()[1], remove_command(name))
            param = r.log[1]["commands"][0]["parameters"][0]
            self.assertEqual((param["name"], param["value"]), ("VMName", [vm_pattern(name)]))
            self.assertEqual(len(r.log[1]["commands"]), 1)

    def test_machine_whose_name_another_has_is_listed_but_not_changed(self):
        # -VMName 'dup' would reach both machines: neither is touched, whichever is chosen.
        adapter = {"InstancePath": GPU_PATH}
        host = self.make_host([dict(machine("Dup"), GpuPartitionAdapters=[adapter]),
                               machine("Solo"), dict(machine("dUP", 2), GpuPartitionAdapters=[adapter])])
        menu = "[1] Dup\n[2] Solo\n[3] dUP\n" + VM_PROMPT
        refused = SEP + "虚拟机名称不唯一，请先重命名该虚拟机\n" + CLOSING
        for stdin, shown, commands in [
                (b"2\n1\n", OPERATE + menu, [VM_QUERY]),
                (b"2\n3\n", OPERATE + menu, [VM_QUERY]),
                (b"1\n3\n1\n", OPERATE + menu + "[1] NVIDIA GeForce RTX 4070 Laptop GPU\n" + GPU_PROMPT,
                 [VM_QUERY, PGPU_QUERY, GPU_QUERY])]:
            with self.subTest(stdin=stdin):
                r, ws = self.run_tool(host, stdin)
                self.assertEqual(self.banner(r.text), shown + refused)
                self.assertEqual(r.commands(), commands)
                self.assertEqual([m.get("GpuPartitionAdapters") for m in r.host["machines"]],
                                 [[adapter], None, [adapter]])
                self.assertFalse((ws.dir / "driver").exists())

    def test_enable_without_a_partitionable_gpu(self):
        host = self.make_host([machine("A")], gpus=[])
        r, _ = self.run_tool(host, b"1\n1\n1\n")
        self.assertEqual(self.banner(r.text), OPERATE + "没有支持的虚拟机或显卡\n" + CLOSING)
        self.assertEqual(r.commands(), [VM_QUERY, PGPU_QUERY, GPU_QUERY])

    def test_invalid_answers_then_valid_ones(self):
        host = self.make_host([machine("A"), machine("B")])
        r, _ = self.run_tool(host, "0\n\n5\n１\n02\n 2\u3000\n".encode())
        menu = "[1] A\n[2] B\n" + VM_PROMPT
        expected = (OPERATE + "\n") * 4 + OPERATE + menu + DISABLED + CLOSING
        self.assertEqual(self.banner(r.text), expected)
        self.assertEqual(r.commands()[1], "Remove-VMGpuPartitionAdapter -VMName 'B'")

    def test_input_that_ends_inside_a_menu(self):
        host = self.make_host([machine("A")])
        for stdin, tail in [(b"", OPERATE + "\n"), (b"1\n", OPERATE + "[1] A\n" + VM_PROMPT + "\n"),
                            (b"1\n1\n9", OPERATE + "[1] A\n" + VM_PROMPT + "[1] \n" + GPU_PROMPT + "\n")]:
            r, _ = self.run_tool(host, stdin)
            if stdin == b"1\n1\n9":
                tail = tail.replace("[1] \n", "[1] NVIDIA GeForce RTX 4070 Laptop GPU\n")
            self.assertEqual(self.banner(r.text), tail + CLOSING, stdin)

    # --- enable and the driver package ------------------------------------------------------

    def driver_tree(self, root: pathlib.Path) -> dict[str, bytes]:
        files = {}
        for p in sorted(root.rglob("*")):
            if p.is_file():
                files[p.relative_to(root).as_posix()] = p.read_bytes()
        return files

    def make_store(self) -> tuple[pathlib.Path, str]:
        store = pathlib.Path(self.h.workspace({}).dir)
        self.addCleanup(lambda: __import__("shutil").rmtree(store, ignore_errors=True))
        pkg = store / "FileRepository" / "nvlt.inf_amd64_5e2f3a9c"
        (pkg / "sub").mkdir(parents=True)
        (pkg / "nvldumdx.dll").write_bytes(b"\x4d\x5a" + bytes(range(256)) * 100)
        (pkg / "sub" / "nvcfg.bin").write_bytes(b"cfg")
        (pkg / "empty.dat").write_bytes(b"")
        dll = harness.windows_path(pkg / "nvldumdx.dll")
        return pkg, ",".join([dll, dll, harness.windows_path(store / "missing.dll")])

    def test_full_enable_configures_the_machine_and_builds_the_package(self):
        pkg, drivers = self.make_store()
        host = self.make_host([machine("Win 11 'Dev'"), machine("Other")], drivers=drivers)
        r, ws = self.run_tool(host, b"1\n1\n1\n\n")
        progress = "".join(f"{s} ....\n" for s in STEPS)
        self.assertEqual(self.banner(r.text),
                         OPERATE + "[1] Win 11 'Dev'\n[2] Other\n" + VM_PROMPT +
                         "[1] NVIDIA GeForce RTX 4070 Laptop GPU\n" + GPU_PROMPT + SEP + progress +
                         PACKAGE_OK + CLOSING)
        # Then the check and the driver package's registry query (package_test.py checks its
        # text).
        self.assertEqual(r.commands()[:-1], [VM_QUERY, PGPU_QUERY, GPU_QUERY] +
                         enable_commands("Win 11 'Dev'", GPU_PATH, GPU_VALUES) +
                         [check_command("Win 11 'Dev'")])
        self.assertTrue(r.commands()[-1].startswith("$e = Get-ItemProperty -LiteralPath "))
        vm = r.host["machines"][0]
        self.assertEqual(len(vm["GpuPartitionAdapters"]), 1)
        adapter = vm["GpuPartitionAdapters"][0]
        self.assertEqual(adapter["InstancePath"].lower(), GPU_PATH.lower())
        for res in RESOURCES:
            self.assertEqual(str(adapter[res]), GPU_VALUES[res], res)
        self.assertEqual((vm["GuestControlledCacheTypes"], vm["LowMemoryMappedIoSpace"],
                          vm["HighMemoryMappedIoSpace"]), (True, 1 << 30, 32 << 30))
        package = ws.dir / "driver" / "HostDriverStore" / "FileRepository"
        self.assertEqual(self.driver_tree(package),
                         {f"{pkg.name}/{k}": v for k, v in self.driver_tree(pkg).items()})

        # Disabling the same machine afterwards takes the adapter away and keeps the rest.
        r2 = ws.run_tool(b"2\n1\n", timeout=self.h.timeout(60))
        self.assertEqual(r2.exit_code, 0)
        self.assertTrue(self.banner(r2.text).endswith(DISABLED + CLOSING))
        vm = r2.host["machines"][0]
        self.assertEqual(vm["GpuPartitionAdapters"], [])
        self.assertTrue(vm["GuestControlledCacheTypes"])
        self.assertTrue(package.is_dir())

    def test_failure_at_each_step_from_two_to_six(self):
        for step, cmdlet, extra in [(2, "Add-VMGpuPartitionAdapter", {}),
                                    (3, "Set-VMGpuPartitionAdapter", {}),
                                    (4, "Set-VM", {"parameter": "GuestControlledCacheTypes"}),
                                    (5, "Set-VM", {"parameter": "LowMemoryMappedIoSpace"}),
                                    (6, "Set-VM", {"parameter": "HighMemoryMappedIoSpace"})]:
            pkg, drivers = self.make_store()
            if REAL:  # the module writes an error record, which the engine formats
                fault = {"cmdlet": cmdlet, "error": "simulated failure", **extra}
            else:
                message = f"{cmdlet} : simulated failure\r\nAt line:1 char:1\r\n"
                fault = {"cmdlet": cmdlet, "exitStatus": 1, "stderr": message, **extra}
            host = self.make_host([machine("A")], drivers=drivers, faults=[fault])
            r, ws = self.run_tool(host, b"1\n1\n1\n")
            progress = "".join(f"{s} ....\n" for s in STEPS[:step])
            head = SEP + progress + STEPS[step - 1] + " 错误\n" + SEP
            text = self.banner(r.text)
            self.assertTrue(text.endswith("\n" + CLOSING), step)
            shown = text[text.index(head) + len(head):-len(CLOSING) - 1]
            if REAL:
                self.assertTrue(shown.startswith(f"{cmdlet} : simulated failure\nAt line:1 char:"),
                                shown)
                self.assertIn("FullyQualifiedErrorId : HyperVFault,Microsoft.HyperV.PowerShell."
                              "Commands.", shown)
            else:
                self.assertEqual(shown, message)
            self.assertEqual(len(r.commands()), 3 + step)
            self.assertFalse((ws.dir / "driver").exists(), "no driver package after a failure")
            vm = r.host["machines"][0]
            if step == 6:  # steps 2 to 5 stay in effect
                self.assertEqual(len(vm["GpuPartitionAdapters"]), 1)
                self.assertEqual(vm["LowMemoryMappedIoSpace"], 1 << 30)

    def test_empty_resource_value_fails_step_three_with_the_shells_message(self):
        host = self.make_host([machine("A")], gpus=[partitionable_gpu(MaxPartitionVRAM=None)])
        r, _ = self.run_tool(host, b"1\n1\n1\n", rejected=1)
        values = dict(GPU_VALUES, MaxPartitionVRAM="")
        self.assertEqual(r.commands()[5], enable_commands("A", GPU_PATH, values)[2])
        text = self.banner(r.text)
        self.assertIn(STEPS[2] + " ....\n" + STEPS[2] + " 错误\n" + SEP, text)
        # The shell's own message, the same words in both: the engine's binder wrote it.
        self.assertIn("Missing an argument for parameter 'MaxPartitionVRAM'. Specify a parameter "
                      "of type 'System.UInt64' and try again.", text)
        self.assertEqual(len(r.commands()), 6)

    def test_driver_copy_that_fails_leaves_no_file_repository(self):
        pkg, drivers = self.make_store()
        host = self.make_host([machine("A")], drivers=drivers)
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        (ws.dir / "driver").write_bytes(b"a file in the way")
        r = ws.run_tool(b"1\n1\n1\n", timeout=self.h.timeout(60))
        self.assertTrue(self.banner(r.text).endswith("....\n" + PACKAGE_FAILED + CLOSING))
        self.assertEqual((ws.dir / "driver").read_bytes(), b"a file in the way")


if __name__ == "__main__":
    unittest.main()
