"""Tests of the simulated Hyper-V shell (powershell.exe under Wine) and of the e2e harness."""

from __future__ import annotations

import collections
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import package_test  # noqa: E402

GET_VM = "Get-VM | Select-Object -Property Name,State | ConvertTo-Json | Out-String -Width 102400"
GET_GPU = ("Get-WmiObject -Class Win32_VideoController | Select-Object -Property "
           "Name,PNPDeviceID,InstalledDisplayDrivers | ConvertTo-Json | Out-String -Width 102400")
GET_PGPU = "Get-VMHostPartitionableGpu | Out-String -Width 102400"
RESOURCES = [f"{a}Partition{b}" for b in ("VRAM", "Encode", "Decode", "Compute")
             for a in ("Min", "Max", "Optimal")]
QUOTES = ["'", "\u2018", "\u2019", "\u201a", "\u201b"]
CHINESE = "测试虚拟机1"
NV_PATH = ("\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#"
           "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV")


def ps_quote(text: str) -> str:
    """The tool's PsQuote, written again here so that the test does not trust the tool's."""
    return "'" + "".join(c + c if c in QUOTES else c for c in text) + "'"


def enable_commands(vm: str, values: dict) -> list[str]:
    name = ps_quote(vm)
    resources = " ".join(f"-{r} {ps_quote(str(values[r]))}" for r in RESOURCES)
    return [
        f"Remove-VMGpuPartitionAdapter -VMName {name}",
        f"Add-VMGpuPartitionAdapter -VMName {name} -InstancePath {ps_quote(NV_PATH)}",
        f"Set-VMGpuPartitionAdapter -VMName {name} {resources}",
        f"Set-VM -GuestControlledCacheTypes $true -VMName {name}",
        f"Set-VM -LowMemoryMappedIoSpace 1GB -VMName {name}",
        f"Set-VM -HighMemoryMappedIoSpace 32GB -VMName {name}",
    ]


def parse_list_sample(name: str) -> list[dict]:
    """The records of a list-view sample, values as the text that was printed."""
    records = []
    key = None
    for line in harness.sample(name).split("\r\n"):
        if not line.strip():
            continue
        if " : " not in line:  # a value wrapped at the console width goes on
            if records and key:
                records[-1][key] += line.strip()
            continue
        key, _, value = line.partition(" : ")
        key = key.rstrip()
        if key == "Name":
            records.append(collections.OrderedDict())
        if records:
            records[-1][key] = value
    return records


def machine(name: str, state: int = 3, **extra) -> dict:
    return {"Name": name, "State": state, **extra}


class SimTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness()
        cls.h.require(cls.h.sim_exe)
        cls.h.ensure_wine()

    def setUp(self):
        self.ws = self.h.workspace(harness.demo_host())
        self.addCleanup(self.ws.close)

    def sim(self, text: str, **kwargs) -> harness.RunResult:
        r = self.ws.run_sim(text, **kwargs)
        self.assertFalse(r.timed_out, f"timed out: {text}")
        self.assertEqual(len(r.log), 1, f"our simulator did not run exactly once: {text}")
        return r

    def assert_ok(self, r: harness.RunResult):
        self.assertEqual((r.exit_code, r.stderr), (0, b""), r.log)
        self.assertIsNone(r.log[0]["rejection"])


class OutputLayoutTest(SimTest):
    """Each query's output against what Windows PowerShell 5.1 printed on real hosts."""

    def test_get_vm_one_machine_is_a_bare_object_as_in_the_sample(self):
        self.ws.write_host({"machines": [machine(
            CHINESE, Id="4f27bc34-0d01-4057-bc93-a4c556d61644", Version="5.0", Generation=2)]})
        r = self.sim("Get-VM | Select-Object -Property VMName,VMId,State,Version,Generation | "
                     "ConvertTo-Json", lang="hi_IN.UTF-8")
        self.assert_ok(r)
        self.assertEqual(r.text, harness.sample("getvm-json-1.txt"))

    def test_get_vm_several_machines_form_an_array(self):
        self.ws.write_host({"machines": [machine("a"), machine("b&<c>", 2)]})
        r = self.sim(GET_VM)
        self.assert_ok(r)
        self.assertEqual(r.text, "[\r\n    {\r\n        \"Name\":  \"a\",\r\n        \"State\":  3\r\n"
                         "    },\r\n    {\r\n        \"Name\":  \"b\\u0026\\u003cc\\u003e\",\r\n"
                         "        \"State\":  2\r\n    }\r\n]\r\n\r\n")

    def test_get_vm_without_machines_prints_only_the_empty_line(self):
        self.ws.write_host({"machines": []})
        r = self.sim(GET_VM)
        self.assert_ok(r)
        self.assertEqual(r.stdout, b"\r\n")

    def test_odd_kinds_in_the_host_file_reach_the_output(self):
        self.ws.write_host({"machines": [{"Name": 5, "State": "3"}, {"Name": "x", "State": 3.5}]})
        r = self.sim("Get-VM | Select-Object -Property Name,State | ConvertTo-Json -Compress")
        self.assert_ok(r)
        self.assertEqual(r.text, '[{"Name":5,"State":"3"},{"Name":"x","State":3.5}]\r\n')
        r = self.sim("Set-VM -LowMemoryMappedIoSpace 1GB -VMName 'x'")
        self.assertEqual(r.log[0]["errors"][0]["errorId"].split(",")[0], "InvalidState")

    def test_video_controller_json_matches_the_sample(self):
        self.ws.write_host({"displayAdapters": [collections.OrderedDict([
            ("Name", "NVIDIA GeForce RTX 3070"),
            ("PNPDeviceID", "PCI\\VEN_10DE&DEV_2484&SUBSYS_88D9103C&REV_A1\\4&32396228&0&0009"),
            ("CurrentHorizontalResolution", 3440)])]})
        r = self.sim("Get-WmiObject -Class Win32_VideoController | Select-Object -Property "
                     "Name,PNPDeviceID,CurrentHorizontalResolution | ConvertTo-Json")
        self.assert_ok(r)
        self.assertEqual(r.text, harness.sample("win32videocontroller-json-1.txt"))

    def test_video_controller_query_of_the_tool_with_null_and_missing_drivers(self):
        self.ws.write_host({"displayAdapters": [
            {"Name": "A", "PNPDeviceID": None, "InstalledDisplayDrivers": "C:\\d\\a.dll,C:\\d\\b.dll"},
            {"Name": "B"}]})
        r = self.sim(GET_GPU)
        self.assert_ok(r)
        self.assertEqual(json.loads(r.text), [
            {"Name": "A", "PNPDeviceID": None, "InstalledDisplayDrivers": "C:\\d\\a.dll,C:\\d\\b.dll"},
            {"Name": "B", "PNPDeviceID": None, "InstalledDisplayDrivers": None}])
        self.assertIn('"InstalledDisplayDrivers":  "C:\\\\d\\\\a.dll,C:\\\\d\\\\b.dll"', r.text)

    def test_nested_json_layouts_match_the_samples(self):
        for name, depth in (("convertto-json-escaping-1.txt", 2),
                            ("convertto-json-format-nested-1.txt", 5)):
            with self.subTest(sample=name):
                expected = harness.sample(name)
                data = json.loads(expected, object_pairs_hook=collections.OrderedDict)
                self.ws.write_host({"displayAdapters": [data]})
                r = self.sim(f"Get-WmiObject -Class Win32_VideoController | ConvertTo-Json "
                             f"-Depth {depth}", lang="hi_IN.UTF-8")
                self.assert_ok(r)
                # JavaScriptSerializer writes a DateTime as "\/Date(...)\/"; the host file can only
                # hold the string, which is written with plain slashes.
                self.assertEqual(r.text, expected.replace("\\/", "/"))

    def test_string_escapes(self):
        self.ws.write_host({"machines": [machine("q\"\\'\t\n\x01\u0085\u2028é中")]})
        r = self.sim("Get-VM | Select-Object -Property Name | ConvertTo-Json -Compress",
                     lang="hi_IN.UTF-8")
        self.assert_ok(r)
        self.assertEqual(r.text, '{"Name":"q\\"\\\\\\u0027\\t\\n\\u0001\\u0085\\u2028é中"}\r\n')

    def test_partitionable_gpu_list_matches_the_sample(self):
        gpus = parse_list_sample("getvmhostpartitionablegpu-2.txt")
        self.assertEqual(len(gpus), 2)
        self.ws.write_host({"partitionableGpus": gpus})
        r = self.sim(GET_PGPU)
        self.assert_ok(r)
        body = harness.sample("getvmhostpartitionablegpu-2.txt").rstrip("\r\n") + "\r\n"
        self.assertEqual(r.text, body + "\r\n\r\n\r\n")

    def test_demo_gpus_typed_values_print_like_the_sample(self):
        r = self.sim(GET_PGPU)
        self.assert_ok(r)
        lines = r.text.split("\r\n")
        sample = harness.sample("getvmhostpartitionablegpu-2.txt").split("\r\n")
        self.assertEqual(lines[:len(sample) - 1], sample[:-1])

    def test_narrow_width_wraps_values_like_the_console_sample(self):
        gpus = parse_list_sample("getvmhostpartitionablegpu-1.txt")
        self.ws.write_host({"partitionableGpus": gpus})
        r = self.sim("Get-VMHostPartitionableGpu | Out-String -Width 119")
        self.assert_ok(r)
        expected = harness.sample("getvmhostpartitionablegpu-1.txt").split("\r\n")[1:]
        self.assertEqual(r.text.split("\r\n")[:len(expected)], expected)

    def test_gpu_partition_adapter_of_a_new_adapter_shows_blank_values(self):
        self.ws.write_host({"machines": [machine("TEST")], "partitionableGpus": [{"Name": "g"}]})
        self.assertEqual(self.sim("Add-VMGpuPartitionAdapter -VMName 'TEST'").exit_code, 0)
        r = self.sim("Get-VMGpuPartitionAdapter -VMName 'TEST' | Out-String -Width 102400")
        self.assert_ok(r)
        lines = [line.rstrip() for line in r.text.split("\r\n")]
        sample = harness.sample("getvmgpupartitionadapter-1.txt").split("\r\n")
        self.assertEqual(lines[1:13], sample[:12])
        self.assertIn("InstancePath            : g", lines)
        self.assertIn("VMName                  : TEST", lines)

    def test_small_objects_print_as_a_table(self):
        self.ws.write_host({"machines": [machine("vm-one"), machine("b", 2)]})
        r = self.sim("Get-VM | Select-Object -Property Name,State | Out-String")
        self.assert_ok(r)
        self.assertEqual(r.text, "\r\nName   State\r\n----   -----\r\nvm-one Off\r\n"
                                 "b      Running\r\n\r\n\r\n\r\n")


class RejectionTest(SimTest):
    """Command texts that PowerShell (or the simulator's stricter rules) refuses."""

    def reject(self, text: str, error_id: str, first_line: str | None = None,
               args: list[str] | None = None) -> harness.RunResult:
        before = self.ws.host()
        r = self.ws.run_sim(text, args=args)
        self.assertFalse(r.timed_out)
        self.assertEqual(len(r.log), 1)
        self.assertEqual(r.exit_code, 1, text)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.log[0]["rejection"]["errorId"], error_id, r.stderr)
        self.assertEqual(r.host, before, "a rejected command changed the host")
        if first_line is not None:
            self.assertEqual(r.stderr.decode().split("\r\n")[0], first_line)
        return r

    def test_missing_argument_layout(self):
        text = ("Set-VMGpuPartitionAdapter -VMName 'Win11-Dev' -MinPartitionVRAM "
                "-MaxPartitionVRAM '1000000000'")
        r = self.reject(text, "MissingArgument,Microsoft.HyperV.PowerShell.Commands."
                              "SetVMGpuPartitionAdapter")
        self.assertEqual(r.stderr.decode(), (
            "Set-VMGpuPartitionAdapter : Missing an argument for parameter 'MinPartitionVRAM'. "
            "Specify a parameter of type 'System.UInt64' and try again.\r\n"
            "At line:1 char:47\r\n"
            "+ Set-VMGpuPartitionAdapter -VMName 'Win11-Dev' -MinPartitionVRAM -MaxP ...\r\n"
            "+ " + " " * 46 + "~" * 17 + "\r\n"
            "    + CategoryInfo          : InvalidArgument: (:) [Set-VMGpuPartitionAdapter], "
            "ParameterBindingException\r\n"
            "    + FullyQualifiedErrorId : MissingArgument,Microsoft.HyperV.PowerShell.Commands."
            "SetVMGpuPartitionAdapter\r\n \r\n"))

    def test_long_line_excerpt_around_a_late_error(self):
        values = " ".join(f"-{p} '1'" for p in RESOURCES[:-1])
        text = f"Set-VMGpuPartitionAdapter -VMName 'Win11-Dev' {values} -OptimalPartitionCompute"
        r = self.reject(text, "MissingArgument,Microsoft.HyperV.PowerShell.Commands."
                              "SetVMGpuPartitionAdapter")
        lines = r.stderr.decode().split("\r\n")
        self.assertEqual(lines[1], f"At line:1 char:{len(text) - 24 + 1}")
        self.assertEqual(lines[2], "+ ... " + text[-69:])
        self.assertEqual(lines[3], "+ " + " " * (4 + 69 - 24) + "~" * 24)

    def test_table_of_rejections(self):
        vm = "-VMName 'Win11-Dev'"
        hv = "Microsoft.HyperV.PowerShell.Commands."
        cases = [
            ("Set-VM -GuestControlledCacheTypes $true -VMName Win11-Dev",
             "HyperVSimUnquotedArgument," + hv + "SetVM", None),
            ('Remove-VMGpuPartitionAdapter -VMName "Win11-Dev"',
             "HyperVSimUnquotedArgument," + hv + "RemoveVMGpuPartitionAdapter", None),
            (f"Set-VMGpuPartitionAdapter {vm} -MinPartitionVRAM 0",
             "HyperVSimUnquotedArgument," + hv + "SetVMGpuPartitionAdapter", None),
            ("Set-VM -LowMemoryMappedIoSpace 1GB -VMName 'Win11-Dev'x",
             "PositionalParameterNotFound," + hv + "SetVM",
             "Set-VM : A positional parameter cannot be found that accepts argument 'x'."),
            ("Set-VM -LowMemoryMappedIoSpace 1GB -VMName 'Win11'-Dev'",
             "TerminatorExpectedAtEndOfString", "The string is missing the terminator: '."),
            ("Remove-VMGpuPartitionAdapters -VMName 'Win11-Dev'", "CommandNotFoundException",
             "Remove-VMGpuPartitionAdapters : The term 'Remove-VMGpuPartitionAdapters' is not "
             "recognized as the name of a cmdlet, function, script file, or operable program. "
             "Check the spelling of the name, or if a path was included, verify that the path is "
             "correct and try again."),
            (f"Add-VMGpuPartitionAdapter {vm} -InstancePat 'x'",
             "NamedParameterNotFound," + hv + "AddVMGpuPartitionAdapter",
             "Add-VMGpuPartitionAdapter : A parameter cannot be found that matches parameter name "
             "'InstancePat'."),
            (f"Set-VMGpuPartitionAdapter {vm} -MinPartitionVRAM 'lots'",
             "CannotConvertArgumentNoMessage," + hv + "SetVMGpuPartitionAdapter",
             "Set-VMGpuPartitionAdapter : Cannot bind parameter 'MinPartitionVRAM'. Cannot convert "
             "value \"lots\" to type \"System.UInt64\". Error: \"Input string was not in a correct "
             "format.\""),
            (f"Set-VMGpuPartitionAdapter {vm} -MaxPartitionVRAM '-1'",
             "CannotConvertArgumentNoMessage," + hv + "SetVMGpuPartitionAdapter",
             "Set-VMGpuPartitionAdapter : Cannot bind parameter 'MaxPartitionVRAM'. Cannot convert "
             "value \"-1\" to type \"System.UInt64\". Error: \"Value was either too large or too "
             "small for a UInt64.\""),
            (f"Set-VMGpuPartitionAdapter {vm} -MaxPartitionVRAM '18446744073709551616'",
             "CannotConvertArgumentNoMessage," + hv + "SetVMGpuPartitionAdapter", None),
            ("Set-VM -LowMemoryMappedIoSpace 4GB -VMName 'Win11-Dev'",
             "CannotConvertArgumentNoMessage," + hv + "SetVM",
             "Set-VM : Cannot bind parameter 'LowMemoryMappedIoSpace'. Cannot convert value "
             "\"4294967296\" to type \"System.UInt32\". Error: \"Value was either too large or "
             "too small for a UInt32.\""),
            ("Set-VM -GuestControlledCacheTypes 'yes' -VMName 'Win11-Dev'",
             "ParameterArgumentTransformationError," + hv + "SetVM", None),
            (f"Set-VM {vm} {vm}", "ParameterAlreadyBound," + hv + "SetVM", None),
            ("Set-VM -HighMemoryMappedIoSpace 32GB", "MissingMandatoryParameter," + hv + "SetVM",
             "Set-VM : Cannot process command because of one or more missing mandatory "
             "parameters: Name."),
            # Statements run (the guest-disk texts); variables only as those texts use them.
            (f"Remove-VMGpuPartitionAdapter {vm}; $x = $true", "HyperVSimUnsupportedSyntax", None),
            (f"$x = Get-VM; Remove-VMGpuPartitionAdapter -VMName $x.Name[0]",
             "HyperVSimUnsupportedSyntax", None),
            (f"Remove-VMGpuPartitionAdapter {vm}; $y", "HyperVSimUnsupportedSyntax", None),
            (f"Remove-VMGpuPartitionAdapter -VMName $(Get-VM)", "HyperVSimUnsupportedSyntax", None),
            (f"Remove-VMGpuPartitionAdapter -VMName $name", "HyperVSimUnsupportedSyntax", None),
            ("Remove-VMGpuPartitionAdapter -VMName 'a'\nGet-VM", "HyperVSimUnsupportedSyntax",
             None),
            ("Get-VM | Format-Table", "CommandNotFoundException", None),
            ("Get-VM | Get-VM", "HyperVSimUnsupportedPipeline," + hv + "GetVM", None),
            ("Get-VM |", "EmptyPipeElement", "At line:1 char:8"),
            ("Get-VM | Out-String -Width", "MissingArgument,Microsoft.PowerShell.Commands."
             "OutStringCommand", None),
            ("Get-VM | Out-String -Width 1", "ParameterArgumentValidationError,Microsoft."
             "PowerShell.Commands.OutStringCommand", None),
            ("Get-VM > out.txt", "HyperVSimUnsupportedSyntax", None),
            # The one hash table it runs reads a CIM instance's own value; any other is refused.
            ("Get-VM | Select-Object -Property @{Name='x';Expression={$_.Name}}",
             "HyperVSimUnsupportedSyntax", None),
            ("Get-VM | Select-Object -Property @{Name='x';Expression={$_.CimInstanceProperties"
             "['State'].Value; Remove-VM}}", "HyperVSimUnsupportedSyntax", None),
            ("Get-VM -Name 'a' & Get-VM", "AmpersandNotAllowed", None),
        ]
        for text, error_id, first in cases:
            with self.subTest(command=text):
                self.reject(text, error_id, first)

    def test_unterminated_string_has_no_position(self):
        r = self.reject("Get-VM -Name 'abc", "TerminatorExpectedAtEndOfString")
        self.assertEqual(r.stderr.decode(), (
            "The string is missing the terminator: '.\r\n"
            "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n"
            "    + FullyQualifiedErrorId : TerminatorExpectedAtEndOfString\r\n \r\n"))

    def test_arguments_other_than_the_tools_are_refused(self):
        for args in (["-NoProfile", "Get-VM"], ["-NoProfile", "-NonInteractive", "Get-VM", "x"],
                     ["-NoProfile", "-NonInteractive", "-Command", "Get-VM"]):
            with self.subTest(args=args):
                r = self.reject("", "HyperVSimCommandLine", args=args)
                self.assertIn(b"-NoProfile -NonInteractive <command text>", r.stderr)
                self.assertEqual(r.log[0]["argv"][1:], args)

    def test_parameter_names_ignore_letter_case(self):
        r = self.sim("set-vm -guestcontrolledcachetypes $TRUE -vmname 'Win11-Dev'")
        self.assert_ok(r)
        self.assertEqual(r.log[0]["commands"][0]["parameters"][0]["name"],
                         "GuestControlledCacheTypes")
        self.assertTrue(r.host["machines"][0]["GuestControlledCacheTypes"])


class QuotingTest(SimTest):
    def test_each_quote_mark_doubled_is_one_mark(self):
        for q in QUOTES:
            with self.subTest(mark=hex(ord(q))):
                name = f"{q}a{q}{q}b{q}"
                self.ws.write_host({"machines": [machine(name)]})
                r = self.sim(f"Set-VM -LowMemoryMappedIoSpace 1GB -VMName {ps_quote(name)}")
                self.assert_ok(r)
                param = r.log[0]["commands"][0]["parameters"][1]
                self.assertEqual(param["value"], [name])
                self.assertEqual(len(param["items"]), 1)
                self.assertEqual(param["items"][0]["kind"], "single-quoted")
                self.assertEqual(r.host["machines"][0]["LowMemoryMappedIoSpace"], 1 << 30)

    def test_any_two_marks_stand_for_the_second(self):
        self.ws.write_host({"machines": [machine("a\u2019b")]})
        r = self.sim("Get-VM -Name 'a'\u2019b' | Select-Object -Property Name | ConvertTo-Json",
                     lang="hi_IN.UTF-8")
        self.assert_ok(r)
        self.assertEqual(r.text, '{\r\n    "Name":  "a\u2019b"\r\n}\r\n')

    def test_single_quoted_text_keeps_dollar_backtick_and_double_quotes(self):
        name = 'x $(y) `n "z" c:\\dir\\'
        self.ws.write_host({"machines": [machine(name)]})
        r = self.sim(f"Remove-VMGpuPartitionAdapter -VMName {ps_quote(name)}")
        self.assert_ok(r)
        # Wine's quoting of the argument and CommandLineToArgvW bring it back unchanged.
        self.assertEqual(r.log[0]["argv"][3], f"Remove-VMGpuPartitionAdapter -VMName {ps_quote(name)}")
        self.assertEqual(r.log[0]["commands"][0]["parameters"][0]["value"], [name])

    def test_wildcards_in_a_name_select_machines_as_hyper_v_does(self):
        self.ws.write_host({"machines": [machine("web1"), machine("web2"), machine("db")]})
        r = self.sim("Get-VM -Name 'web*' | Select-Object -Property Name | ConvertTo-Json -Compress")
        self.assert_ok(r)
        self.assertEqual(r.text, '[{"Name":"web1"},{"Name":"web2"}]\r\n')


class StateTest(SimTest):
    """Preconditions of the cmdlets and the changes they write back."""

    VALUES = {r: (0 if r.startswith("Min") else 1000000000) for r in RESOURCES}

    def test_enable_sequence_configures_the_machine(self):
        for text in enable_commands("Win11-Dev", self.VALUES):
            with self.subTest(command=text):
                self.assert_ok(self.sim(text))
        vm = self.ws.host()["machines"][0]
        self.assertEqual(vm["GpuPartitionAdapters"], [{"InstancePath": NV_PATH, **self.VALUES}])
        self.assertEqual((vm["GuestControlledCacheTypes"], vm["LowMemoryMappedIoSpace"],
                          vm["HighMemoryMappedIoSpace"]), (True, 1 << 30, 32 << 30))
        self.assertEqual([f for f in os.listdir(self.ws.dir) if ".tmp" in f], [],
                         "the atomic write left a temporary file")
        # A second run starts by removing the adapter, so the machine keeps just one.
        for text in enable_commands("Win11-Dev", self.VALUES)[:2]:
            self.assert_ok(self.sim(text))
        self.assertEqual(len(self.ws.host()["machines"][0]["GpuPartitionAdapters"]), 1)

    def test_tool_values_of_a_real_gpu_are_accepted(self):
        gpu = parse_list_sample("getvmhostpartitionablegpu-2.txt")[0]
        commands = enable_commands("Win11-Dev", gpu)
        self.assert_ok(self.sim(commands[1]))
        self.assert_ok(self.sim(commands[2]))
        adapter = self.ws.host()["machines"][0]["GpuPartitionAdapters"][0]
        self.assertEqual(adapter["MaxPartitionEncode"], 18446744073709551615)

    def test_running_machine_cannot_be_changed(self):
        self.ws.write_host({"machines": [machine("run", 2, GpuPartitionAdapters=[
            {"InstancePath": NV_PATH}])], "partitionableGpus": [{"Name": NV_PATH}]})
        hv = "Microsoft.HyperV.PowerShell.Commands."
        for text, cls, summary in [
                (enable_commands("run", self.VALUES)[0], "RemoveVMGpuPartitionAdapter",
                 "Remove-VMGpuPartitionAdapter : Failed to remove device 'GPU Partition'."),
                (enable_commands("run", self.VALUES)[1], "AddVMGpuPartitionAdapter",
                 "Add-VMGpuPartitionAdapter : Failed to add device 'GPU Partition'."),
                (enable_commands("run", self.VALUES)[2], "SetVMGpuPartitionAdapter",
                 "Set-VMGpuPartitionAdapter : Failed to modify device 'GPU Partition'."),
                (enable_commands("run", self.VALUES)[3], "SetVM",
                 "Set-VM : Modifying the properties of 'run' failed."),
                (enable_commands("run", self.VALUES)[5], "SetVM", None)]:
            with self.subTest(command=text):
                before = self.ws.host()
                r = self.sim(text)
                self.assertEqual(r.exit_code, 1)
                self.assertEqual(r.log[0]["errors"][0]["errorId"], "InvalidState," + hv + cls)
                lines = r.stderr.decode().split("\r\n")
                if summary:
                    self.assertEqual(lines[0], summary)
                self.assertEqual(lines[1], "The operation cannot be performed while the object "
                                           "is in its current state.")
                self.assertEqual(lines[2], "At line:1 char:1")
                if len(text) <= 69:
                    self.assertEqual(lines[4], "+ " + "~" * len(text))
                self.assertEqual(r.host, before)

    def test_unknown_machine(self):
        r = self.sim("Set-VMGpuPartitionAdapter -VMName 'GPUPV' -MinPartitionEncode '0'")
        self.assertEqual(r.exit_code, 1)
        text = r.stderr.decode()
        self.assertEqual(text.count("\r\n \r\n"), 2, "two error records, as on a real host")
        self.assertTrue(text.startswith('Set-VMGpuPartitionAdapter : Hyper-V was unable to find a '
                                        'virtual machine with name "GPUPV".\r\n'))
        self.assertIn("\r\nSet-VMGpuPartitionAdapter : Unable to find a Gpu partition adapter "
                      "matching the given criteria.\r\n", text)
        self.assertIn("    + CategoryInfo          : ObjectNotFound: (:) [Set-VMGpuPartitionAdapter], "
                      "VirtualizationException\r\n", text)
        r = self.sim("Set-VM -LowMemoryMappedIoSpace 1GB -VMName 'nope'")
        self.assertEqual(r.exit_code, 1)
        self.assertIn("    + CategoryInfo          : InvalidArgument: (nope:String) [Set-VM], "
                      "VirtualizationException\r\n", r.stderr.decode())

    def test_unknown_instance_path(self):
        r = self.sim("Add-VMGpuPartitionAdapter -VMName 'Win11-Dev' -InstancePath 'PCI#nothing'")
        self.assertEqual(r.exit_code, 1)
        self.assertIn(b"Unable to find a partitionable GPU with instance path 'PCI#nothing'.",
                      r.stderr)
        self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])

    def test_set_without_an_adapter(self):
        r = self.sim("Set-VMGpuPartitionAdapter -VMName 'Win11-Dev' -MinPartitionVRAM '0'")
        self.assertEqual(r.exit_code, 1)
        self.assertTrue(r.stderr.startswith(b"Set-VMGpuPartitionAdapter : Unable to find a Gpu "
                                            b"partition adapter matching the given criteria.\r\n"))

    def test_remove_without_an_adapter_succeeds_silently(self):
        r = self.sim("Remove-VMGpuPartitionAdapter -VMName 'Ubuntu-Build'")
        self.assert_ok(r)
        self.assertEqual(r.stdout, b"")

    def test_remove_takes_every_adapter(self):
        r = self.sim(f"Remove-VMGpuPartitionAdapter -VMName {ps_quote(CHINESE)}")
        self.assert_ok(r)
        self.assertEqual(r.host["machines"][2]["GpuPartitionAdapters"], [])


class FaultTest(SimTest):
    def with_faults(self, *faults):
        host = harness.demo_host()
        host["faults"] = list(faults)
        self.ws.write_host(host)

    def test_exit_statuses(self):
        for status, unix in ((1, 1), (255, 255), ("0xC0000005", 0x05), (3221225477, 0x05)):
            with self.subTest(status=status):
                self.with_faults({"cmdlet": "Set-VM", "exitStatus": status, "stdout": "boom\n"})
                before = self.ws.host()
                r = self.sim(enable_commands("Win11-Dev", StateTest.VALUES)[3])
                self.assertEqual(r.exit_code, unix)
                expected = status if isinstance(status, int) else int(status, 16)
                self.assertEqual(r.log[0]["exitStatus"], expected)
                self.assertEqual(r.stdout, b"boom\n")
                self.assertEqual(r.host["machines"], before["machines"], "a fault ran the command")

    def test_only_standard_error(self):
        self.with_faults({"cmdlet": "Add-VMGpuPartitionAdapter", "stderr": "disk on fire\r\n",
                          "exitStatus": 1})
        r = self.sim(enable_commands("Win11-Dev", StateTest.VALUES)[1])
        self.assertEqual((r.exit_code, r.stdout, r.stderr), (1, b"", b"disk on fire\r\n"))

    def test_large_output(self):
        size = 6 * 1024 * 1024 + 7
        self.with_faults({"cmdlet": "Get-VMHostPartitionableGpu", "outputBytes": size})
        r = self.sim(GET_PGPU)
        self.assertEqual((r.exit_code, len(r.stdout)), (0, size))
        self.assertTrue(r.stdout.startswith(b"hyperv-sim filler line 0000000000 "))

    def test_raw_bytes_and_bom(self):
        self.with_faults({"cmdlet": "get-vm", "stdoutHex": "c3 28 ff fe 0a"})
        r = self.sim(GET_VM)
        self.assertEqual(r.stdout, b"\xc3\x28\xff\xfe\x0a")
        self.with_faults({"cmdlet": "Get-VM", "bom": True, "execute": True})
        r = self.sim(GET_VM)
        self.assertTrue(r.stdout.startswith(b"\xef\xbb\xbf[\r\n    {\r\n"), r.stdout[:20])
        self.assertEqual(json.loads(r.stdout[3:])[0]["Name"], "Win11-Dev")

    def test_delay_and_the_harness_time_limit(self):
        self.with_faults({"cmdlet": "Get-VM", "delayMs": 1500, "execute": True})
        r = self.sim(GET_VM)
        self.assertGreaterEqual(r.elapsed, 1.5)
        self.assertEqual(r.exit_code, 0)
        self.with_faults({"cmdlet": "Get-VM", "delayMs": 20000})
        start = time.monotonic()
        r = self.ws.run_sim(GET_VM, timeout=2)
        self.assertTrue(r.timed_out)
        self.assertIsNone(r.exit_code)
        self.assertLess(time.monotonic() - start, 10)

    def test_count_and_parameter_matching(self):
        self.with_faults({"cmdlet": "Set-VM", "parameter": "HighMemoryMappedIoSpace",
                          "count": 1, "exitStatus": 1, "stderr": "no\r\n"})
        commands = enable_commands("Win11-Dev", StateTest.VALUES)
        self.assert_ok(self.sim(commands[4]))
        self.assertEqual(self.sim(commands[5]).exit_code, 1)
        r = self.sim(commands[5])
        self.assert_ok(r)
        self.assertEqual(r.host["faults"][0]["count"], 0)
        self.assertEqual(r.host["machines"][0]["HighMemoryMappedIoSpace"], 32 << 30)

    def test_faults_do_not_hide_rejections(self):
        self.with_faults({"cmdlet": "*", "exitStatus": 0})
        r = self.sim("Set-VM -LowMemoryMappedIoSpace 1GB -VMName Win11-Dev")
        self.assertEqual(r.exit_code, 1)
        self.assertIsNone(r.log[0]["fault"])


class CodePageTest(SimTest):
    """Windows PowerShell writes in the console output code page, else the OEM code page."""

    def setUp(self):
        super().setUp()
        self.ws.write_host({"machines": [machine(CHINESE)]})

    def name_bytes(self, **kwargs) -> tuple[bytes, int]:
        r = self.sim("Get-VM | Select-Object -Property Name | ConvertTo-Json -Compress", **kwargs)
        self.assertEqual(r.exit_code, 0)
        return r.stdout, r.log[0]["codePage"]

    def test_oem_code_page_936(self):
        out, cp = self.name_bytes(lang="zh_CN.UTF-8")
        self.assertEqual((out, cp), (b'{"Name":"' + CHINESE.encode("gbk") + b'"}\r\n', 936))

    def test_utf8_code_page(self):
        out, cp = self.name_bytes(lang="hi_IN.UTF-8")
        self.assertEqual((out, cp), (b'{"Name":"' + CHINESE.encode("utf-8") + b'"}\r\n', 65001))

    def test_code_page_without_the_characters(self):
        out, cp = self.name_bytes(lang="C.UTF-8")
        self.assertEqual((out, cp), (b'{"Name":"?????1"}\r\n', 437))

    def test_errors_are_encoded_too(self):
        r = self.sim("Set-VM -LowMemoryMappedIoSpace 1GB -VMName '不存在'", lang="zh_CN.UTF-8")
        self.assertIn('"不存在"'.encode("gbk"), r.stderr)

    def test_console_output_code_page_on_a_terminal(self):
        r = self.sim("Get-VM | Select-Object -Property Name | ConvertTo-Json -Compress",
                     lang="zh_CN.UTF-8", use_pty=True)
        self.assertEqual(r.exit_code, 0)
        self.assertEqual(r.log[0]["codePage"], 936)
        # Wine's console turns the code page 936 bytes back into the terminal's UTF-8.
        self.assertIn('{"Name":"' + CHINESE + '"}', harness.terminal_text(r.stdout))


class SearchPathTest(SimTest):
    def test_our_folder_comes_before_wines_stub(self):
        cmd = ["/c", "powershell.exe", "-NoProfile", "-NonInteractive", "Get-VMHostPartitionableGpu"]
        r = self.ws.run("cmd.exe", cmd)
        self.assertEqual(r.exit_code, 0)
        self.assertEqual([e["commandText"] for e in r.log], ["Get-VMHostPartitionableGpu"])
        self.assertIn(b"SupportsIncomingLiveMigration : False", r.stdout)
        # Without our folder first, Wine's silent stub answers and nothing is logged.
        r = self.ws.run("cmd.exe", cmd, sim_on_path=False)
        self.assertEqual((r.exit_code, r.stdout, r.log), (0, b"", []))


class TerminalTest(SimTest):
    ASK = ["/v:on", "/c", "set /p v=名字? & echo got:!v!"]

    def test_input_and_output_on_a_terminal_in_a_chinese_locale(self):
        r = self.ws.run("cmd.exe", self.ASK, stdin="中文\r".encode(), use_pty=True,
                        lang="zh_CN.UTF-8", timeout=20)
        self.assertEqual((r.exit_code, r.timed_out), (0, False))
        self.assertEqual(harness.terminal_text(r.stdout).split("\n")[:2], ["名字?中文", "got:中文"])

    def test_a_program_waiting_for_input_is_stopped_at_the_time_limit(self):
        # Long enough for cmd.exe to print its prompt on a loaded machine (3 s was not).
        r = self.ws.run("cmd.exe", self.ASK, use_pty=True, timeout=8)
        self.assertEqual((r.exit_code, r.timed_out), (None, True))
        self.assertLess(r.elapsed, 15)
        self.assertIn("名字?", harness.terminal_text(r.stdout))


class RegistryQueryTest(SimTest):
    """The driver package's registry query, served from the host's registry."""

    # The tool's query, the one text the simulated shell serves for the registry.
    ENUM = package_test.ENUM
    CLASS = package_test.CLASS
    TAIL = package_test.REGISTRY_TAIL.removesuffix(" | Out-String -Width 102400")

    def query(self, device_id: str, width: str = " | Out-String -Width 102400") -> str:
        return "$e = Get-ItemProperty -LiteralPath " + ps_quote(self.ENUM + device_id) + self.TAIL + width

    @staticmethod
    def layout(records: list[tuple[str, str, str]]) -> str:
        """5.1's ConvertTo-Json of an array of {Key, Name, Text}; Text as JSON text."""
        items = [f"    {{\r\n        \"Key\":  \"{k}\",\r\n        \"Name\":  \"{n}\",\r\n"
                 f"        \"Text\":  {t}\r\n    }}" for k, n, t in records]
        return "[\r\n" + ",\r\n".join(items) + "\r\n]"

    def test_values_of_every_kind_in_windows_powershell_layout(self):
        self.ws.write_host({"registry": {
            self.ENUM + "PCI\\V&1\\A'B": {"driver": "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"},
            self.CLASS + "0001": {"usermodedrivername": ["C:\\a<1>.dll", "C:\\b&.dll"],
                                  "OpenCLDriverName": "C:\\cl.dll", "FeatureScore": 5,
                                  "VulkanDriverNameWow": []},
            # Subkeys in the registry's order, whatever the file's; an unrelated one is skipped.
            self.CLASS + "0001\\copytovmwhennewer": {"z": "z.dll"},
            self.CLASS + "0001\\CopyToVmOverwrite": {"n": ["s.dll", ""], "d": 7},
            self.CLASS + "0001\\Settings": {"x": "x.dll"},
            # A subkey implied by a longer path has no values of its own.
            self.CLASS + "0001\\CopyToVmOverwriteWow64\\Deeper": {"q": "q.dll"},
        }})
        r = self.sim(self.query("PCI\\V&1\\A'B"))
        self.assert_ok(r)
        self.assertEqual(r.text, self.layout([
            ("Enum", "Driver", '"{4d36e968-e325-11ce-bfc1-08002be10318}\\\\0001"'),
            ("Class", "UserModeDriverName", '"C:\\\\a\\u003c1\\u003e.dll"'),
            ("Class", "UserModeDriverName", '"C:\\\\b\\u0026.dll"'),
            ("Class", "OpenCLDriverName", '"C:\\\\cl.dll"'),
            ("CopyToVmOverwrite", "n", '"s.dll"'),
            ("CopyToVmOverwrite", "n", '""'),
            ("CopyToVmOverwrite", "d", "7"),
            ("copytovmwhennewer", "z", '"z.dll"'),
        ]) + "\r\n\r\n")
        param = r.log[0]["commands"][0]["parameters"][0]
        self.assertEqual(param["value"], self.ENUM + "PCI\\V&1\\A'B")
        # Without Out-String, and one record alone is still an array.
        self.ws.write_host({"registry": {self.ENUM + "X": {"Driver": "none"}}})
        r = self.ws.run_sim(self.query("X", width=""))
        self.assertEqual(r.text, self.layout([("Enum", "Driver", '"none"')]) + "\r\n")

    def test_missing_keys_write_errors_and_the_text_goes_on(self):
        for registry, failing in [({}, ["Get-ItemProperty", "Get-ItemProperty", "Get-ChildItem"]),
                                  ({self.ENUM + "X": {"Driver": "{4d36e968-e325-11ce-bfc1-08002be10318}\\0002"},
                                    self.CLASS + "0001": {}}, ["Get-ItemProperty", "Get-ChildItem"])]:
            with self.subTest(failing):
                self.ws.write_host({"registry": registry})
                r = self.sim(self.query("X"))
                self.assertEqual(r.exit_code, 0)
                self.assertEqual([e["errorId"].split(",")[0] for e in r.log[0]["errors"]],
                                 ["PathNotFound"] * len(failing))
                err = r.stderr.decode()
                self.assertEqual([line.split(" : ")[0] for line in err.split("\r\n")
                                  if line.startswith("Get-")], failing)
                self.assertIn("ItemNotFoundException", err)
                self.assertTrue(r.text.startswith("[\r\n    {\r\n        \"Key\":  \"Enum\""), r.text)

    def test_any_other_text_is_rejected(self):
        self.ws.write_host({"registry": {}})
        good = self.query("X")
        for text, error_id in [(good.replace("-Depth 4", "-Depth 9"), "HyperVSimUnsupportedSyntax"),
                               (good.replace("'HKLM:", "\"HKLM:", 1).replace("\\X'", "\\X\"", 1),
                                "HyperVSimUnquotedArgument"),
                               (good + "; Remove-VM *", "HyperVSimUnsupportedSyntax"),
                               (good.replace("102400", "1"), "HyperVSimUnsupportedSyntax"),
                               ("$e = Get-ItemProperty -LiteralPath 'HKLM:\\x", "TerminatorExpectedAtEndOfString")]:
            with self.subTest(text[-40:]):
                r = self.sim(text)
                self.assertEqual(r.exit_code, 1)
                self.assertEqual(r.log[0]["rejection"]["errorId"], error_id)
                self.assertEqual(r.stdout, b"")

    def test_faults_and_misshapen_registries(self):
        self.ws.write_host({"registry": {}, "faults": [
            {"cmdlet": "Get-ItemProperty", "parameter": "LiteralPath", "exitStatus": 1, "stderr": "no\r\n"}]})
        r = self.sim(self.query("X"))
        self.assertEqual((r.exit_code, r.stdout, r.stderr), (1, b"", b"no\r\n"))
        for registry in [[], {"k": 1}, {"k": {"v": True}}, {"k": {"v": [1]}}, {"k": {"v": None}}]:
            with self.subTest(registry):
                self.ws.write_host({"registry": registry})
                r = self.sim(self.query("X"))
                self.assertEqual((r.exit_code, r.stdout), (1, b""))
                self.assertEqual(r.log[0]["rejection"]["errorId"], "HyperVSimSetup")


class HarnessTest(unittest.TestCase):
    def test_substitution_and_windows_paths(self):
        host = harness.demo_host("/tmp/drv")
        drivers = host["displayAdapters"][0]["InstalledDisplayDrivers"].split(",")
        self.assertTrue(all(d.startswith("Z:\\tmp\\drv\\FileRepository\\") for d in drivers))
        for d in drivers:
            rel = d[len("Z:\\tmp\\drv\\"):].replace("\\", "/")
            self.assertTrue((harness.DEMO_DRIVERS / rel).is_file(), rel)
        self.assertEqual(harness.substitute({"a": ["${X}y"]}, {"X": "1"}), {"a": ["1y"]})

    def test_terminal_text(self):
        self.assertEqual(harness.terminal_text(b"\x1b[?25la\r\r\nb\x1b[K\x1b[?25h"), "a\nb")


if __name__ == "__main__":
    unittest.main(verbosity=2)
