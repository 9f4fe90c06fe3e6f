"""End-to-end tests of the read-back after disable and enable, on either shell: the chosen
machine renamed or removed in the host while its menu stood, a removal that fails, a check that
fails, a step that silently changed nothing; and ordinary runs that still succeed."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402

REAL = harness.SHELL == "real"

DIS_HEAD = tt.SEP + "正在禁用虚拟机上的GPU-PV显卡\n"
DIS_FAIL = DIS_HEAD + "正在禁用虚拟机上的GPU-PV显卡 错误\n" + tt.SEP
PROGRESS = "".join(f"{s} ....\n" for s in tt.STEPS)
ENA_FAIL = tt.SEP + PROGRESS + "[7] 正在检查虚拟机的GPU-PV显卡 错误\n" + tt.SEP
GPU_MENU = "[1] NVIDIA GeForce RTX 4070 Laptop GPU\n" + tt.GPU_PROMPT
CHECK_FAILED = "检查虚拟机的GPU-PV显卡错误：exit status 1\n"
WILDCARD_NAMES = ["web[1]", "db?", "a*"]
NAMES = ["other", "plain-vm"] + WILDCARD_NAMES


def not_found(name: str) -> str:
    return f"找不到虚拟机“{name}”\n"


def lines(text: str) -> str:
    return text.replace("\r\n", "\n")


class CheckTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()

    run_tool = tt.ToolTest.run_tool
    banner = tt.ToolTest.banner
    make_host = tt.ToolTest.make_host

    def host(self, chosen: str, faults=None, state: int = 3) -> tuple[dict, str, str]:
        """`other`, `plain-vm` and the chosen machine if it is neither, each with an adapter;
        the host, the machine menu and the chosen machine's menu answer."""
        names = ["other", "plain-vm"] + ([chosen] if chosen not in ("other", "plain-vm") else [])
        machines = [dict(tt.machine(n, state if n == chosen else 3),
                         GpuPartitionAdapters=[{"InstancePath": tt.GPU_PATH}]) for n in names]
        menu = "".join(f"[{i}] {n}\n" for i, n in enumerate(names, 1)) + tt.VM_PROMPT
        return self.make_host(machines, faults=faults), menu, str(names.index(chosen) + 1)

    def shell_error(self, cmdlet: str, message: str) -> dict:
        """A fault's effects that make the call fail with `message`, as each shell writes it."""
        if REAL:
            return {"error": message, "category": "PermissionDenied"}
        return {"exitStatus": 1, "stderr": f"{cmdlet} : {message}\r\nAt line:1 char:1\r\n"}

    def machine_of(self, r: harness.RunResult, name: str) -> dict | None:
        return next((m for m in r.host["machines"] if m["Name"] == name), None)

    # --- the machine renamed or removed while the menu stood -------------------------------

    def test_machine_renamed_after_the_menus_query(self):
        # The fault renames the machine once the machine list has been read. Plain names: the
        # removal and the check both fail; patterns of themselves match nothing, silently.
        cases = [(n, "disable") for n in NAMES] + [(n, "enable") for n in WILDCARD_NAMES]
        if not REAL:  # a plain name fails at step 2, as before; the engine adds nothing here
            cases += [("other", "enable"), ("plain-vm", "enable")]
        for name, operation in cases:
            with self.subTest(name=name, operation=operation):
                rename = {"cmdlet": "Get-VM", "count": 1, "execute": True,
                          "renameMachine": {"from": name, "to": name + "-renamed"}}
                host, menu, index = self.host(name, [rename])
                stdin = (f"2\n{index}\n" if operation == "disable" else f"1\n{index}\n1\n").encode()
                r, ws = self.run_tool(host, stdin)
                text = self.banner(r.text)
                self.assertNotIn("已经禁用", text)
                self.assertFalse((ws.dir / "driver").exists(), "no package for a machine gone")
                self.assertIsNotNone(self.machine_of(r, name + "-renamed"))
                wildcard = name in WILDCARD_NAMES
                if operation == "enable" and not wildcard:
                    self.assertIn(tt.STEPS[1] + " 错误\n", text)
                    self.assertNotIn("[7]", text)
                    continue
                self.assertEqual(r.commands()[-1], tt.check_command(name))
                if operation == "enable":
                    self.assertEqual(text, tt.OPERATE + menu + GPU_MENU + ENA_FAIL + not_found(name) +
                                     tt.CLOSING)
                elif wildcard:
                    self.assertEqual(text, tt.OPERATE + menu + DIS_FAIL + not_found(name) + tt.CLOSING)
                else:
                    # The removal's error, then the check's: Get-VM finds no machine of the name.
                    head = tt.OPERATE + menu + DIS_FAIL
                    self.assertTrue(text.startswith(head), text)
                    shown = lines(text[len(head):])
                    removal, _, check = shown.partition(CHECK_FAILED)
                    self.assertIn(f'unable to find a virtual machine with name "{name}".', removal)
                    self.assertTrue(check.startswith("Get-VM : Hyper-V was unable to find a virtual "
                                                     f'machine with name "{name}".'), check)
                    self.assertTrue(check.endswith("\n\n" + tt.CLOSING) or
                                    check.endswith("\n" + tt.CLOSING), check)

    def test_machine_removed_after_the_menus_query(self):
        remove = {"cmdlet": "Get-VM", "count": 1, "execute": True, "removeMachine": "db?"}
        host, menu, index = self.host("db?", [remove])
        r, _ = self.run_tool(host, f"1\n{index}\n1\n".encode())
        self.assertEqual(self.banner(r.text),
                         tt.OPERATE + menu + GPU_MENU + ENA_FAIL + not_found("db?") + tt.CLOSING)
        self.assertEqual([m["Name"] for m in r.host["machines"]], ["other", "plain-vm"])

    # --- the removal fails, the check fails ----------------------------------------------------

    def test_removal_that_fails_leaves_the_adapter_and_says_so(self):
        # Started meanwhile: the machine list still says Off (the fault answers for Get-VM).
        listed = '[{"Name": "other", "State": 3}, {"Name": "plain-vm", "State": 3}]\r\n'
        denied = "You do not have the required permission to complete this task."
        for what, state, fault, removal_text in [
                ("started meanwhile", 2, {"cmdlet": "Get-VM", "count": 1, "stdout": listed},
                 "The operation cannot be performed while the object is in its current state."),
                ("access denied", 3, {"cmdlet": "Remove-VMGpuPartitionAdapter",
                                      **self.shell_error("Remove-VMGpuPartitionAdapter", denied)},
                 denied)]:
            with self.subTest(what):
                host, menu, index = self.host("other", [fault], state=state)
                r, _ = self.run_tool(host, f"2\n{index}\n".encode())
                text = self.banner(r.text)
                head = tt.OPERATE + menu + DIS_FAIL
                self.assertTrue(text.startswith(head), text)
                shown = lines(text[len(head):])
                self.assertIn(removal_text, shown)
                self.assertTrue(shown.endswith("\n虚拟机上仍有1个GPU-PV显卡\n" + tt.CLOSING), shown)
                self.assertEqual(len(self.machine_of(r, "other")["GpuPartitionAdapters"]), 1)
                self.assertEqual(r.commands()[-1], tt.check_command("other"))

    def test_check_that_fails_is_no_success(self):
        operations = [("disable", "2\n{}\n")] + ([] if REAL else [("enable", "1\n{}\n1\n")])
        for operation, stdin in operations:
            with self.subTest(operation):
                fault = {"cmdlet": "Get-VM", "commandContains": "GpuPartitionAdapters",
                         **self.shell_error("Get-VM", "The RPC server is unavailable.")}
                host, menu, index = self.host("a*", [fault])
                r, ws = self.run_tool(host, stdin.format(index).encode())
                text = lines(self.banner(r.text))
                head = tt.OPERATE + menu + (DIS_FAIL if operation == "disable"
                                            else GPU_MENU + ENA_FAIL)
                self.assertTrue(text.startswith(head + CHECK_FAILED + "Get-VM : The RPC server is "
                                                "unavailable.\n"), text)
                self.assertEqual(r.commands()[-1], tt.check_command("a*"))
                self.assertEqual(len([e for e in r.log if "GpuPartitionAdapters" in e["commandText"]]),
                                 1, "the check is never retried")
                self.assertFalse((ws.dir / "driver").exists())

    @unittest.skipIf(REAL, "one engine run says what the simulated shell says")
    def test_step_that_silently_changed_nothing(self):
        # Step 6 answers success without running: the check sees Hyper-V's default.
        fault = {"cmdlet": "Set-VM", "parameter": "HighMemoryMappedIoSpace"}
        host, menu, index = self.host("web[1]", [fault])
        r, ws = self.run_tool(host, f"1\n{index}\n1\n".encode())
        self.assertEqual(self.banner(r.text),
                         tt.OPERATE + menu + GPU_MENU + ENA_FAIL +
                         "虚拟机的HighMemoryMappedIoSpace为536870912，应为34359738368\n" + tt.CLOSING)
        self.assertFalse((ws.dir / "driver").exists())

    # --- ordinary runs -----------------------------------------------------------------------

    @unittest.skipIf(REAL, "the tool tests run the ordinary paths on the engine")
    def test_ordinary_runs_still_succeed(self):
        for name in ["plain-vm", "web[1]", "a*"]:
            with self.subTest(name=name):
                host, menu, index = self.host(name)
                r, ws = self.run_tool(host, f"1\n{index}\n1\n".encode())
                self.assertEqual(self.banner(r.text),
                                 tt.OPERATE + menu + GPU_MENU + tt.SEP + PROGRESS + tt.CLOSING)
                # The check, then the driver package's registry query.
                self.assertEqual(r.commands()[-2], tt.check_command(name))
                self.assertEqual(r.log[-2]["exitStatus"], 0)
                r = ws.run_tool(f"2\n{index}\n".encode(), timeout=self.h.timeout(60))
                self.assertEqual(self.banner(r.text), tt.OPERATE + menu + tt.DISABLED + tt.CLOSING)
                self.assertEqual(r.commands(), [tt.VM_QUERY, tt.remove_command(name),
                                                tt.check_command(name)])
                self.assertEqual(self.machine_of(r, name)["GpuPartitionAdapters"], [])


if __name__ == "__main__":
    unittest.main()
