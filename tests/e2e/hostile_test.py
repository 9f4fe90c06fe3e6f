"""End-to-end tests of tessivar.exe under Wine with hostile values from the host and hostile menu
input: machine names, GPU instance paths and resource values that try to leave their literal, and
answers that are huge, broken or cut short. The simulator's log shows what ran, literal by
literal; the host file shows what changed."""

from __future__ import annotations

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402

QUOTE_MARKS = ["'", "\u2018", "\u2019", "\u201a", "\u201b"]

# Each tries to end the literal early, start a second statement, expand something or split the
# command; all of them are ordinary text inside a single-quoted literal once the marks are doubled.
HOSTILE = (
    [m for q in QUOTE_MARKS for m in (q, q + q, q + "Dev" + q)] +
    ["'\u2018\u2019\u201a\u201b'", "a'''b", "''''",
     "'; Remove-VM * -Force; '",
     "\u2019; Remove-VM * -Force; \u2018",
     "$(Remove-VM *)", "`$(Remove-VM *)`", "${env:PATH}", "@(1)", "a`", "`'", "a``b",
     "a | Remove-VM", "a; Remove-VM", ";", "|", "&", "# comment", "--%", "-Force", "-VMName x",
     '"', 'say "hi"', '"; Remove-VM *; "', "trailing\\", "trailing\\\\", "\\\"", "\\",
     "line\nRemove-VM *", "cr\rRemove-VM *", "\r\n", "\n", "tab\there", " spaced ",
     "", "测试虚拟机'1"])

# CR and LF cannot reach a GPU's instance path through the shell's list text, nor blanks at its
# ends, nor an empty one: the list format has no way to carry them.
HOSTILE_PATHS = [v for v in HOSTILE if v.strip() == v and v and "\r" not in v and "\n" not in v]

# Each run on the real engine starts it nine times (a second of processor time each): there the
# enable table takes one name of each class (every kind of quote mark, a statement break, an
# expansion, a backtick, the stop-parsing token, a trailing backslash, CR and LF, Chinese) and the
# resource table every other value. The disable table is whole on both shells, and every text of
# both tables goes through the engine in tests/e2e/shells_agree_test.py.
ON_ENGINE = harness.SHELL == "real"
ON_ENGINE_ENABLE = ["'", "\u2018", "\u2019", "\u201a", "\u201b", "'; Remove-VM * -Force; '",
                    "`$(Remove-VM *)`", "--%", "trailing\\", "cr\rRemove-VM *", "测试虚拟机'1"]
# The empty name is no name to Hyper-V, whose name parameters refuse it: a test of its own.
ENABLE_NAMES = [i for i in (
    [HOSTILE.index(n) for n in ON_ENGINE_ENABLE] if ON_ENGINE else range(len(HOSTILE)))
    if HOSTILE[i]]

DECOY = "Decoy-VM"
DECOY_ADAPTER = {"InstancePath": "decoy-path", "MinPartitionVRAM": 7}
# A disable that the read-back found not done: its error line and the separator.
DISABLE_FAILED = ("正在禁用虚拟机上的GPU-PV显卡\n正在禁用虚拟机上的GPU-PV显卡 错误\n" + tt.SEP)
UNLINKED_ADAPTER = {"Name": "Some Other Adapter", "PNPDeviceID": "PCI\\VEN_FFFF&DEV_FFFF\\0",
                    "InstalledDisplayDrivers": ""}


def machine(name: str, state: int = 3, adapters: list | None = None) -> dict:
    return {"Name": name, "State": state, "GuestControlledCacheTypes": False,
            "LowMemoryMappedIoSpace": 134217728, "HighMemoryMappedIoSpace": 536870912,
            "GpuPartitionAdapters": copy.deepcopy(adapters or [])}


def literal_values(entry: dict) -> list[tuple[str, list[dict]]]:
    """(parameter name, its items) for each parameter of the logged call's one command."""
    (command,) = entry["parsed"]
    out = []
    elements = command["elements"]
    for i, element in enumerate(elements):
        if "parameter" in element:
            if "items" in element:  # -Name:value
                out.append((element["parameter"], element["items"]))
                continue
            nxt = elements[i + 1] if i + 1 < len(elements) else {}
            out.append((element["parameter"], nxt.get("items", [])))
    return out


class Case(unittest.TestCase):
    """Runs the tool and checks what every run must give; no tests of its own."""

    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()

    def make_host(self, machines, gpus=None, adapters=None, faults=None) -> dict:
        return {"computerName": "HOST", "machines": machines,
                "displayAdapters": adapters if adapters is not None else [UNLINKED_ADAPTER],
                "partitionableGpus": [tt.partitionable_gpu()] if gpus is None else gpus,
                "faults": faults or []}

    def run_tool(self, host: dict | None, stdin: bytes, pty: bool = False, ws=None,
                 timeout: float = 60, **kwargs) -> tuple[harness.RunResult, harness.Workspace]:
        if ws is None:
            ws = self.h.workspace(host)
            self.addCleanup(ws.close)
        if pty:
            kwargs.setdefault("lang", "zh_CN.UTF-8")
        r = ws.run_tool(stdin, timeout=self.h.timeout(timeout), use_pty=pty, **kwargs)
        self.assertFalse(r.timed_out, "the tool hung")
        # Standard error says why when Wine could not start the tool at all.
        self.assertEqual(r.exit_code, 0, r.stderr.decode("utf-8", "replace")[-2000:])
        self.assertEqual(r.stderr, b"", "nothing goes to standard error")
        return r, ws

    def answer(self, host: dict, answers: str, pty: bool = False):
        """Runs the tool on `host` with these one-character answers (Enter after each, and one
        more for the closing wait on a console); the run, and the host file before it."""
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        before = ws.host()
        stdin = "".join(a + ("\r" if pty else "\n") for a in answers) + ("\r" if pty else "")
        r, _ = self.run_tool(None, stdin.encode(), pty=pty, ws=ws)
        return r, ws, before

    def output(self, r: harness.RunResult, pty: bool) -> str:
        text = harness.terminal_text(r.stdout) if pty else r.text
        self.assertTrue(text.startswith(tt.BANNER_PREFIX), text[:80])
        if pty:
            # The console echoes what the closing wait reads (Enter, or ^Z for Ctrl+Z).
            text = text.rstrip("\n")
            if text.endswith("^Z"):
                text = text[:-2]
            text = text.rstrip("\n") + "\n"
        self.assertTrue(text.rstrip("\n").endswith(tt.CLOSING.rstrip("\n")), text[-200:])
        return text

    def assert_call(self, entry: dict, cmdlet: str, params: list[tuple[str, str | None]],
                    text: str | None = None):
        """One command of `cmdlet`, its parameters in this order, each value exactly one
        single-quoted literal whose value is the given text (None: a switch-like bare value)."""
        if text is not None:
            self.assertEqual(entry["commandText"], text)
        self.assertEqual(entry["argv"][-3:-1], ["-NoProfile", "-NonInteractive"])
        self.assertEqual(entry["argv"][-1], entry["commandText"], "the text is one argument")
        if self.h.shell == "real":
            self.assert_bound(entry, cmdlet, params)
            return
        self.assertEqual(len(entry["parsed"]), 1, "one command, no pipeline")
        self.assertEqual(entry["parsed"][0]["typed"], cmdlet)
        got = literal_values(entry)
        self.assertEqual([p for p, _ in got], [p for p, _ in params])
        for (name, items), (_, value) in zip(got, params):
            if value is None:
                continue
            self.assertEqual(len(items), 1, f"-{name}: one literal, got {items}")
            self.assertEqual(items[0]["kind"], "single-quoted", name)
            self.assertEqual(items[0]["value"], value, name)

    def assert_bound(self, entry: dict, cmdlet: str, params: list[tuple[str, str | None]]):
        """On the real engine: what its binder gave the module's cmdlet. A text that stayed one
        literal binds as that one value (a string list of one element for -VMName); a text the
        engine refused while binding reached no cmdlet, and only its text can be checked."""
        if entry["rejection"]:
            self.assertFalse(entry["commands"], "a refused text runs nothing")
            return
        self.assertEqual(len(entry["commands"]), 1, "one command, no pipeline")
        command = entry["commands"][0]
        self.assertEqual(command["cmdlet"], cmdlet)
        # Set-VM's own name parameter is -Name, of which -VMName is an alias.
        got = [("VMName" if p["name"] == "Name" else p["name"], p["value"])
               for p in command["parameters"]]
        self.assertEqual([n for n, _ in got], [n for n, _ in params])
        for (name, value), (_, expected) in zip(got, params):
            if expected is None:
                continue
            if isinstance(value, list):
                self.assertEqual(value, [expected], name)
            elif isinstance(value, str):
                self.assertEqual(value, expected, name)
            else:  # a number the engine converted the literal's text to
                self.assertEqual(str(value), expected, name)

    def assert_enable_calls(self, log: list[dict], vm: str, path: str, values: dict, steps: int):
        names = [e["commandText"] for e in log]
        self.assertEqual(names[:3], [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY])
        calls = log[3:]
        self.assertEqual(len(calls), steps, names)
        expected = tt.enable_commands(vm, path, values)
        pattern = tt.vm_pattern(vm)
        shapes = [
            ("Remove-VMGpuPartitionAdapter", [("VMName", pattern)]),
            ("Add-VMGpuPartitionAdapter", [("VMName", pattern), ("InstancePath", path)]),
            ("Set-VMGpuPartitionAdapter",
             [("VMName", pattern)] + [(k, values[k]) for k in tt.RESOURCES]),
            ("Set-VM", [("GuestControlledCacheTypes", None), ("VMName", pattern)]),
            ("Set-VM", [("LowMemoryMappedIoSpace", None), ("VMName", pattern)]),
            ("Set-VM", [("HighMemoryMappedIoSpace", None), ("VMName", pattern)]),
        ]
        for entry, (cmdlet, params), text in zip(calls, shapes, expected):
            self.assert_call(entry, cmdlet, params, text)

    def assert_only_changed(self, before: dict, after: dict, changed: set[int]):
        """Machines outside `changed` (indexes), the GPUs and the adapters are as they were."""
        self.assertIsNotNone(after, "the host file is still JSON")
        self.assertEqual(len(after["machines"]), len(before["machines"]))
        for i, (b, a) in enumerate(zip(before["machines"], after["machines"])):
            if i not in changed:
                self.assertEqual(a, b, f"machine {i} was touched")
            else:
                self.assertEqual(a["Name"], b["Name"])
        for key in ("partitionableGpus", "displayAdapters", "computerName"):
            self.assertEqual(after.get(key), before.get(key), key)


class HostileValueTest(Case):
    """Values the host reports, sent back to it in commands."""

    def test_machine_names_on_disable(self):
        for name in filter(None, HOSTILE):
            with self.subTest(name=name):
                pty = not name.isascii()
                host = self.make_host([machine(name, adapters=[DECOY_ADAPTER]),
                                       machine(DECOY, adapters=[DECOY_ADAPTER])])
                r, _, before = self.answer(host, "21", pty)
                text = self.output(r, pty)
                if not pty:
                    self.assertEqual(text[text.index(tt.OPERATE):],
                                     tt.OPERATE + f"[1] {name}\n[2] {DECOY}\n" + tt.VM_PROMPT +
                                     tt.DISABLED + tt.CLOSING)
                else:
                    self.assertIn(tt.DISABLED.replace(tt.SEP, ""), text)
                self.assertEqual([e["commandText"] for e in r.log][0], tt.VM_QUERY)
                self.assertEqual(len(r.log), 3)
                self.assert_call(r.log[1], "Remove-VMGpuPartitionAdapter",
                                 [("VMName", tt.vm_pattern(name))], tt.remove_command(name))
                self.assertIsNone(r.log[1]["rejection"])
                self.assertEqual(r.log[1]["exitStatus"], 0)
                # The read-back names the machine as the removal did, and finds it.
                self.assertEqual(r.log[2]["commandText"], tt.check_command(name))
                self.assertIsNone(r.log[2]["rejection"])
                self.assertEqual(r.log[2]["exitStatus"], 0)
                self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])
                self.assert_only_changed(before, r.host, {0})

    def test_machine_names_and_instance_paths_on_enable(self):
        # The path is a hostile value of its own, the name's neighbour in the table.
        for i in ENABLE_NAMES:
            name = HOSTILE[i]
            path = HOSTILE_PATHS[i % len(HOSTILE_PATHS)]
            with self.subTest(name=name, path=path):
                pty = not (name + path).isascii()
                gpu = tt.partitionable_gpu(path)
                host = self.make_host([machine(name, adapters=[DECOY_ADAPTER]),
                                       machine(DECOY, adapters=[DECOY_ADAPTER])], gpus=[gpu])
                r, ws, before = self.answer(host, "111", pty)
                text = self.output(r, pty)
                if not pty:
                    progress = "".join(f"{s} ....\n" for s in tt.STEPS)
                    self.assertEqual(text[text.index(tt.OPERATE):],
                                     tt.OPERATE + f"[1] {name}\n[2] {DECOY}\n" + tt.VM_PROMPT +
                                     f"[1] {path}\n" + tt.GPU_PROMPT + tt.SEP + progress +
                                     tt.CLOSING)
                else:
                    self.assertIn(tt.STEPS[5] + " ....\n" + tt.CLOSING, text)
                self.assert_enable_calls(r.log[:-1], name, path, tt.GPU_VALUES, 6)
                self.assertEqual(r.log[-1]["commandText"], tt.check_command(name))
                self.assertEqual([e["rejection"] for e in r.log], [None] * 10)
                self.assertEqual([e["exitStatus"] for e in r.log], [0] * 10)
                vm = r.host["machines"][0]
                self.assertEqual(len(vm["GpuPartitionAdapters"]), 1)
                adapter = vm["GpuPartitionAdapters"][0]
                self.assertEqual(adapter["InstancePath"], path)
                for res in tt.RESOURCES:
                    self.assertEqual(str(adapter[res]), tt.GPU_VALUES[res], res)
                self.assertEqual((vm["GuestControlledCacheTypes"], vm["LowMemoryMappedIoSpace"],
                                  vm["HighMemoryMappedIoSpace"]), (True, 1 << 30, 32 << 30))
                self.assert_only_changed(before, r.host, {0})
                self.assertFalse((ws.dir / "driver").exists())

    def test_empty_name_is_refused_by_the_shell(self):
        # Hyper-V's name parameters refuse an empty value while binding: the removal changes
        # nothing, the check is refused alike and says why, and step 2 shows the shell's message.
        refusal = "Cannot validate argument on parameter 'VMName'. The argument is null, empty"
        for answers, steps in [("21", 1), ("111", 2)]:
            with self.subTest(answers=answers):
                host = self.make_host([machine("", adapters=[DECOY_ADAPTER]),
                                       machine(DECOY, adapters=[DECOY_ADAPTER])])
                r, ws, before = self.answer(host, answers)
                text = self.output(r, False)
                calls = r.log[3:] if steps == 2 else r.log[1:]
                sent = tt.enable_commands("", tt.GPU_PATH, tt.GPU_VALUES)[:steps]
                self.assertEqual([e["commandText"] for e in calls],
                                 sent + ([tt.check_command("")] if steps == 1 else []))
                for entry in calls:
                    self.assertTrue(entry["rejection"]["errorId"].startswith(
                        "ParameterArgumentValidationError"), entry["rejection"])
                if steps == 1:
                    # The removal's refusal, then the check's.
                    self.assertIn(DISABLE_FAILED + "Remove-VMGpuPartitionAdapter : " + refusal, text)
                    self.assertIn("检查虚拟机的GPU-PV显卡错误：exit status 1\n", text)
                    self.assertIn("Cannot validate argument on parameter 'Name'", text)
                else:
                    self.assertIn(tt.STEPS[1] + " 错误\n" + tt.SEP, text)
                    self.assertIn(refusal, text)
                self.assertEqual(r.host["machines"], before["machines"])

    def test_resource_values(self):
        # Every resource field holds the hostile text: the shell gets twelve literals that each
        # hold it whole, and refuses to convert the first to a number; nothing else runs.
        values = [v for v in HOSTILE_PATHS if v.isascii()][::3] + ["1'0", "\u2019"]
        for value in values[::2] if ON_ENGINE else values:
            with self.subTest(value=value):
                pty = not value.isascii()
                gpu = tt.partitionable_gpu(**{k: value for k in tt.RESOURCES})
                host = self.make_host([machine("A"), machine(DECOY, adapters=[DECOY_ADAPTER])],
                                      gpus=[gpu])
                r, _, before = self.answer(host, "111", pty)
                text = self.output(r, pty)
                self.assertIn(tt.STEPS[2] + " ....\n" + tt.STEPS[2] + " 错误\n" + tt.SEP, text)
                self.assertIn("Cannot convert value", text)
                values = {k: value for k in tt.RESOURCES}
                self.assert_enable_calls(r.log, "A", tt.GPU_PATH, values, 3)
                rejection = r.log[-1]["rejection"]
                self.assertTrue(rejection["errorId"].startswith("CannotConvertArgumentNoMessage"),
                                rejection)
                # Steps 1 and 2 stay in effect, with the adapter's values still unset.
                vm = r.host["machines"][0]
                self.assertEqual(len(vm["GpuPartitionAdapters"]), 1)
                self.assertIsNone(vm["GpuPartitionAdapters"][0].get("MinPartitionVRAM"))
                self.assert_only_changed(before, r.host, {0})

    def test_stop_parsing_token_then_a_pipe(self):
        # "--%" as an argument of its own would make the parser read the line verbatim up to the
        # next "|", and what follows that "|" inside a later literal would run as a command. The
        # path and the first value are that token, the second value holds the "|": each must
        # still reach its parameter whole, and only the first conversion fails.
        values = dict(tt.GPU_VALUES, MinPartitionVRAM="--%",
                      MaxPartitionVRAM="x|Remove-VM * -Force;#")
        gpu = tt.partitionable_gpu("--%", **values)
        host = self.make_host([machine("A"), machine(DECOY, adapters=[DECOY_ADAPTER])],
                              gpus=[gpu])
        r, _, before = self.answer(host, "111")
        text = self.output(r, False)
        self.assertIn(tt.STEPS[2] + " ....\n" + tt.STEPS[2] + " 错误\n" + tt.SEP, text)
        self.assertIn("Cannot convert value", text)
        self.assert_enable_calls(r.log, "A", "--%", values, 3)
        self.assertEqual([e["rejection"] for e in r.log[:5]], [None] * 5)
        self.assertTrue(r.log[5]["rejection"]["errorId"].startswith(
            "CannotConvertArgumentNoMessage"), r.log[5]["rejection"])
        vm = r.host["machines"][0]
        self.assertEqual([a["InstancePath"] for a in vm["GpuPartitionAdapters"]], ["--%"])
        self.assert_only_changed(before, r.host, {0})

    def command_line_length(self, command: str) -> int:
        """Characters of the command line that starts the shell for `command`, as the tool
        builds it (no blank in the program's path, the command quoted for its blanks)."""
        program = harness.windows_path(self.h.shell_exe)
        self.assertNotIn(" ", program)
        self.assertNotIn('"', command)
        return len(f'{program} -NoProfile -NonInteractive "{command}"')

    def test_names_at_and_past_the_command_line_limit(self):
        # CreateProcessW takes 32767 characters with the terminator. A name that fits is sent
        # whole; one character more is refused before any shell starts, so nothing else runs.
        fixed = self.command_line_length("Remove-VMGpuPartitionAdapter -VMName ''")
        fits = "'" + "x" * (32766 - fixed - 2)  # the quote mark counts twice
        self.assertEqual(self.command_line_length(
            "Remove-VMGpuPartitionAdapter -VMName " + tt.quote(fits)), 32766)
        for name, runs in [(fits, True), (fits + "x", False), ("x" * 102400, False),
                           ("'; Remove-VM * -Force; '" * 4300, False)]:
            with self.subTest(length=len(name), runs=runs):
                host = self.make_host([machine(name, adapters=[DECOY_ADAPTER]),
                                       machine(DECOY, adapters=[DECOY_ADAPTER])])
                ws = self.h.workspace(host)
                self.addCleanup(ws.close)
                before = ws.host()
                r, _ = self.run_tool(None, b"2\n1\n", ws=ws)
                text = self.output(r, False)
                self.assertIn(f"[1] {name}\n[2] {DECOY}\n", text)
                # The check's text is longer than the removal's: past the limit it cannot start,
                # and a machine that was not read back is no success.
                self.assertIn(DISABLE_FAILED + "检查虚拟机的GPU-PV显卡错误：", text)
                self.assertNotIn("已经禁用", text)
                if runs:
                    self.assertEqual(len(r.log), 2)
                    self.assert_call(r.log[1], "Remove-VMGpuPartitionAdapter", [("VMName", name)])
                    self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])
                    self.assert_only_changed(before, r.host, {0})
                else:
                    self.assertEqual([e["commandText"] for e in r.log], [tt.VM_QUERY])
                    self.assertEqual(r.host, before)

        # Enable with a name past the limit: step 1 is refused unseen, step 2 shows its error
        # line and the empty output; no shell runs after the queries.
        name = "x" * 40000
        host = self.make_host([machine(name)])
        r, ws = self.run_tool(host, b"1\n1\n1\n")
        before = copy.deepcopy(r.host)
        self.assertTrue(self.output(r, False).endswith(
            tt.SEP + tt.STEPS[0] + " ....\n" + tt.STEPS[1] + " ....\n" + tt.STEPS[1] + " 错误\n" +
            tt.SEP + "\n" + tt.CLOSING))
        self.assertEqual(r.commands(), [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY])
        self.assertEqual(r.host["machines"], before["machines"])

        # A GPU path that only step 2 carries, long enough to pass the limit there alone.
        path = "\\\\?\\PCI#" + "A" * 33000
        host = self.make_host([machine("A")], gpus=[tt.partitionable_gpu(path)])
        r, _ = self.run_tool(host, b"1\n1\n1\n")
        self.assertTrue(self.output(r, False).endswith(
            tt.STEPS[1] + " 错误\n" + tt.SEP + "\n" + tt.CLOSING))
        self.assertEqual(r.commands(), [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY,
                                        "Remove-VMGpuPartitionAdapter -VMName 'A'"])

    def skip_on_the_real_shell(self):
        if self.h.shell == "real":
            self.skipTest("output bytes that are not UTF-8: only the simulated shell writes them")

    def test_names_that_are_not_utf8(self):
        # The shell's bytes are no UTF-8: the JSON decoding makes each bad sequence U+FFFD, so the
        # name sent is not the machine's; the shell finds none of that name and nothing changes.
        self.skip_on_the_real_shell()
        raw = b'[{"Name":"Bad\xff\xfeVM","State":3},{"Name":"' + DECOY.encode() + b'","State":3}]'
        faults = [{"cmdlet": "Get-VM", "stdoutHex": raw.hex(" ")}]
        sent = "Bad\ufffd\ufffdVM"
        for stdin, steps in [(b"2\n1\n", 1), (b"1\n1\n1\n", 2)]:
            with self.subTest(stdin=stdin):
                host = self.make_host([machine("Bad\u00ff\u00feVM", adapters=[DECOY_ADAPTER]),
                                       machine(DECOY, adapters=[DECOY_ADAPTER])], faults=faults)
                ws = self.h.workspace(host)
                self.addCleanup(ws.close)
                before = ws.host()
                r, _ = self.run_tool(None, stdin, ws=ws)
                text = self.output(r, False)
                self.assertIn(f"[1] {sent}\n[2] {DECOY}\n", text)
                calls = [e for e in r.log if e["commandText"].startswith(("Remove", "Add"))]
                self.assertEqual(len(calls), steps)
                self.assert_call(calls[0], "Remove-VMGpuPartitionAdapter", [("VMName", sent)])
                for entry in calls:
                    self.assertIsNone(entry["rejection"])
                    self.assertEqual(entry["exitStatus"], 1)
                    self.assertIn("unable to find a virtual machine", json.dumps(entry["errors"]))
                if steps == 2:
                    self.assert_call(calls[1], "Add-VMGpuPartitionAdapter",
                                     [("VMName", sent), ("InstancePath", tt.GPU_PATH)])
                    self.assertIn(tt.STEPS[1] + " 错误\n" + tt.SEP, text)
                else:
                    # Nothing was disabled, and the fault answers the check with the list too.
                    self.assertIn(DISABLE_FAILED, text)
                    self.assertNotIn("已经禁用", text)
                host_after = dict(r.host)
                host_after.pop("faults")
                before.pop("faults")
                self.assertEqual(host_after, before)

    def test_instance_path_that_is_not_utf8(self):
        # List text with a bad byte in the path: the tool's command carries U+FFFD in its place,
        # the shell knows no such GPU, and step 2 ends the run with the shell's message.
        self.skip_on_the_real_shell()
        listing = (b"\r\n\r\nName                    : \\\\?\\PCI#VEN_10DE&DEV_2860\xff\\GPUPARAV\r\n" +
                   "".join(f"{k} : {tt.GPU_VALUES[k]}\r\n" for k in tt.RESOURCES).encode() +
                   b"\r\n\r\n")
        faults = [{"cmdlet": "Get-VMHostPartitionableGpu", "stdoutHex": listing.hex(" ")}]
        host = self.make_host([machine("A"), machine(DECOY, adapters=[DECOY_ADAPTER])],
                              faults=faults)
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        before = ws.host()
        r, _ = self.run_tool(None, b"1\n1\n1\n", ws=ws)
        text = self.output(r, False)
        self.assertIn("[1] \\\\?\\PCI#VEN_10DE&DEV_2860\ufffd\\GPUPARAV\n" + tt.GPU_PROMPT, text)
        self.assertIn(tt.STEPS[1] + " 错误\n" + tt.SEP + "Add-VMGpuPartitionAdapter : Unable to "
                      "find a partitionable GPU", text)
        self.assert_enable_calls(r.log, "A", "\\\\?\\PCI#VEN_10DE&DEV_2860\ufffd\\GPUPARAV",
                                 tt.GPU_VALUES, 2)
        machines = r.host["machines"]
        self.assertEqual(machines[0]["GpuPartitionAdapters"], [])  # step 1 ran, step 2 added none
        self.assertEqual(machines[1], before["machines"][1])

    def test_wildcard_names_reach_only_their_machine(self):
        # Hyper-V reads -VMName as a wildcard pattern: sent unchanged, "*" would take the adapters
        # of every machine, "web[1]" those of "web1", and a backtick pattern would miss its own
        # machine. Each goes as the pattern of itself; decoys that the bare name would match stay.
        cases = [("*", DECOY), ("web[1]", "web1"), ("db?", "db1"), ("a[bc]*", "ab"),
                 ("`$(Remove-VM *)`", "$(Remove-VM x)"), ("[", "Decoy["),
                 # A closing bracket makes a pattern too, in which the backtick escapes the "b".
                 ("a`b]", "ab]"), ("]", "Decoy]")]
        for name, decoy in cases:
            with self.subTest(name=name):
                host = self.make_host([machine(name, adapters=[DECOY_ADAPTER]),
                                       machine(decoy, adapters=[DECOY_ADAPTER])])
                r, _, before = self.answer(host, "21")
                self.assertTrue(self.output(r, False).endswith(tt.DISABLED + tt.CLOSING))
                self.assert_call(r.log[1], "Remove-VMGpuPartitionAdapter",
                                 [("VMName", tt.vm_pattern(name))], tt.remove_command(name))
                self.assertEqual(r.log[2]["commandText"], tt.check_command(name))
                self.assertEqual(r.host["machines"][0]["GpuPartitionAdapters"], [])
                self.assert_only_changed(before, r.host, {0})

        # On enable as well: the six steps configure the machine and leave the decoy alone.
        host = self.make_host([machine("gpu[1]*"), machine("gpu1x", adapters=[DECOY_ADAPTER])])
        r, _, before = self.answer(host, "111")
        self.assert_enable_calls(r.log[:-1], "gpu[1]*", tt.GPU_PATH, tt.GPU_VALUES, 6)
        self.assertEqual(r.log[-1]["commandText"], tt.check_command("gpu[1]*"))
        vm = r.host["machines"][0]
        self.assertEqual(vm["GpuPartitionAdapters"][0]["InstancePath"], tt.GPU_PATH)
        self.assertEqual(vm["HighMemoryMappedIoSpace"], 32 << 30)
        self.assert_only_changed(before, r.host, {0})


class HostileInputTest(Case):
    """What the user types, or does not: the tool's own reading of its input, which no shell
    takes part in, so it runs on the simulated shell alone."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.h.shell != "sim":
            raise unittest.SkipTest("menu input, whatever the shell: run once, on the simulated "
                                    "shell")

    def host(self) -> dict:
        return self.make_host([machine("A", adapters=[DECOY_ADAPTER]), machine("B")])

    def test_answers_that_are_long_broken_or_odd(self):
        disable_a = tt.OPERATE + "[1] A\n[2] B\n" + tt.VM_PROMPT + tt.DISABLED + tt.CLOSING
        mib = 1 << 20
        cases = [
            # a line of a mebibyte, not an answer, then a valid one
            (b"x" * mib + b"\n2\n1\n", 1),
            # a mebibyte of leading zeros before the answer: read whole, still 2
            (b"0" * mib + b"2\n1\n", 0),
            (b"\x002\n2\x00\n\x00\n2\n1\n", 3),       # NUL bytes
            (b"\xff\n2\xff\n\xc3\n\xe3\x80\n2\n1\n", 4),  # not UTF-8, cut-off sequences
            (b"2\r\n1\r\n", 0),                      # CR LF ends
            (b"\t 2 \xe3\x80\x80\r\n1\n", 0),          # blanks of all kinds around it
        ]
        for stdin, invalid in cases:
            with self.subTest(stdin=stdin[:16], length=len(stdin)):
                r, _ = self.run_tool(self.host(), stdin)
                text = self.output(r, False)
                self.assertEqual(text[text.index(tt.OPERATE):],
                                 (tt.OPERATE + "\n") * invalid + disable_a)
                self.assertEqual(r.commands(),
                                 [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'",
                                  tt.check_command("A")])

    def test_cr_only_line_ends_are_one_line(self):
        # Only LF ends a line: "2\r1\r" is one answer with a CR inside, not valid, and then the
        # input ends. Nothing runs.
        r, _ = self.run_tool(self.host(), b"2\r1\r")
        text = self.output(r, False)
        self.assertEqual(text[text.index(tt.OPERATE):], tt.OPERATE + "\n" + tt.CLOSING)
        self.assertEqual(r.commands(), [tt.VM_QUERY])

    def test_end_of_input_at_every_prompt(self):
        vm_menu = "[1] A\n[2] B\n" + tt.VM_PROMPT
        gpu_menu = "[1] " + tt.GPU_PATH + "\n" + tt.GPU_PROMPT
        progress = tt.SEP + "".join(f"{s} ....\n" for s in tt.STEPS)
        cases = [
            (b"", tt.OPERATE + "\n", [tt.VM_QUERY]),
            (b"  \t", tt.OPERATE + "\n", [tt.VM_QUERY]),
            (b"9\n", tt.OPERATE + "\n" + tt.OPERATE + "\n", [tt.VM_QUERY]),
            (b"2\n", tt.OPERATE + vm_menu + "\n", [tt.VM_QUERY]),
            (b"1\n", tt.OPERATE + vm_menu + "\n", [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY]),
            (b"1\n2\n", tt.OPERATE + vm_menu + gpu_menu + "\n",
             [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY]),
            (b"1\n1\n7", tt.OPERATE + vm_menu + gpu_menu + "\n",
             [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY]),
            # the closing wait: the input ends there, or in the middle of a character
            (b"2\n1\n", tt.OPERATE + vm_menu + tt.DISABLED,
             [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'", tt.check_command("A")]),
            (b"2\n1", tt.OPERATE + vm_menu + tt.DISABLED,
             [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'", tt.check_command("A")]),
            (b"2\n1\n \xe3\x80", tt.OPERATE + vm_menu + tt.DISABLED,
             [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'", tt.check_command("A")]),
            (b"1\n2\n1\n", tt.OPERATE + vm_menu + gpu_menu + progress,
             [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY] +
             tt.enable_commands("B", tt.GPU_PATH, tt.GPU_VALUES) + [tt.check_command("B")]),
        ]
        for stdin, shown, commands in cases:
            with self.subTest(stdin=stdin):
                r, _ = self.run_tool(self.host(), stdin)
                text = self.output(r, False)
                self.assertEqual(text[text.index(tt.OPERATE):], shown + tt.CLOSING)
                self.assertEqual(r.commands(), commands)

    def test_console_input_that_ends_or_is_odd(self):
        # On a console: Ctrl+Z at the start of a read ends the input, at each prompt; a long line
        # and CR-only Enter presses as the console sends them.
        cases = [
            (b"\x1a\r", [tt.VM_QUERY]),
            (b"2\r\x1a\r", [tt.VM_QUERY]),
            (b"1\r1\r\x1a\r", [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY]),
            (b"2\r1\r\x1a\r", [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'", tt.check_command("A")]),
            (b"x" * 20000 + b"\r2\r2\r\r", [tt.VM_QUERY]),  # B is off too, but has no adapter
        ]
        for stdin, commands in cases:
            with self.subTest(stdin=stdin[:12]):
                r, _ = self.run_tool(self.host(), stdin, pty=True)
                self.output(r, True)
                if stdin.startswith(b"x"):
                    commands = [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'B'",
                                tt.check_command("B")]
                self.assertEqual(r.commands(), commands)


if __name__ == "__main__":
    unittest.main()
