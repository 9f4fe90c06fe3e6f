"""The shell bridge under Wine and its service: the argument vector and the output bytes pass
unchanged, exit statuses come back, strangers are refused, and nothing outlives its parent."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HOST = {"machines": [
    {"Name": "A", "State": 3, "GpuPartitionAdapters": [{"InstancePath": "\\\\?\\PCI#X"}]},
    {"Name": "中文 机", "State": 2},
]}
USAGE = (b"shell-bridge: expected exactly the arguments -NoProfile -NonInteractive "
         b"<command text>, got %d argument(s)\r\n")


def quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def frame(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def request(token: bytes, argv: list[str]) -> bytes:
    return (frame(token) + frame(struct.pack(">I", len(argv))) +
            b"".join(frame(a.encode("utf-8")) for a in argv))


def exchange(port: int, data: bytes, timeout: float = 120, done: bool = False) -> bytes:
    """Sends `data` to the service and returns all it answers before it closes; `done` closes
    our sending side after it (which, like the bridge's death, ends a call in progress)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if done:
                s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            return answer
        except OSError:  # closed with the request unread (reset): refused all the same
            return b""


def processes_naming(text: str) -> list[int]:
    """Processes whose command line or environment holds `text`."""
    needle = text.encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            data = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if needle in data and state != "Z":
            found.append(int(entry.name))
    return found


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


class BridgeTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness(shell="real")
        cls.h.require_shell()
        cls.h.ensure_wine()

    def setUp(self):
        self.ws = self.h.workspace(HOST)
        self.addCleanup(self.ws.close)

    def bridge(self, args, timeout: float = 120, **kwargs) -> harness.RunResult:
        return self.ws.run(self.h.bridge_exe, args, timeout=timeout, **kwargs)

    def test_refuses_other_argument_vectors(self):
        for args in ([], ["-NoProfile"], ["-NoProfile", "-NonInteractive"],
                     ["-NonInteractive", "-NoProfile", "exit 0"],
                     ["-NoProfil", "-NonInteractive", "exit 0"],
                     ["-NoProfile", "-Command", "exit 0"],
                     ["-NoProfile", "-NonInteractive", "-Command", "exit 0"],
                     ["-NoProfile", "-NonInteractive", "exit", "0"]):
            with self.subTest(args=args):
                r = self.bridge(args)
                self.assertEqual((r.exit_code, r.stdout, r.stderr), (1, b"", USAGE % len(args)))
                self.assertEqual(r.log, [], "the service was not called")

    def test_forwards_the_vector_unchanged(self):
        # Each text is a literal that the engine prints back: the argv the service logged and
        # the output both show what arrived.
        switches = ["-NoProfile", "-NonInteractive"]
        cases = [
            (switches, "blanks  and\ttabs, \"double\" and 'single' quotes"),
            (switches, "C:\\dir\\ \\\\server\\share\\ a\\\"b\\\\\"c trailing\\\\"),
            (switches, "中文 虚拟机 ✓ 𝄞"),
            (switches, "line1\r\nline2\nline3\r"),
            (["-noprofile", "-NONINTERACTIVE"], "letter case of the switches"),
        ]
        for given, payload in cases:
            with self.subTest(payload=payload):
                args = given + [quote(payload)]
                r = self.bridge(args)
                self.assertEqual(len(r.log), 1, r.stderr)
                self.assertEqual(r.log[0]["argv"][1:], args)
                self.assertEqual(r.log[0]["commandText"], args[2])
                self.assertEqual((r.exit_code, r.stderr), (0, b""))
                self.assertEqual(r.stdout, payload.encode("utf-8") + b"\n")

    def test_passes_output_bytes_and_exit_status_back(self):
        raw = ("$o = [Console]::OpenStandardOutput(); "
               "$o.Write([byte[]](0xC3, 0x28, 0xFF, 0x0D, 0x0A, 0x00), 0, 6); $o.Flush()")
        for text, stdout, status in [
            ("exit 0", b"", 0),
            ("", b"", 0),
            ("[Console]::Out.Write(\"a`r`nb\"); exit 3", b"a\r\nb", 3),
            (raw, b"\xc3(\xff\r\n\x00", 0),
            ("[Console]::Out.Write('partial'); exit 1", b"partial", 1),
        ]:
            with self.subTest(text=text):
                r = self.bridge(["-NoProfile", "-NonInteractive", text])
                self.assertEqual((r.exit_code, r.stdout, r.stderr), (status, stdout, b""))
                self.assertEqual(len(r.log), 1)
                self.assertEqual(r.log[0]["exitStatus"], status)
                self.assertEqual(r.log[0]["stdoutBytes"], len(stdout))

    def test_module_calls_are_logged_like_the_simulators(self):
        r = self.bridge(["-NoProfile", "-NonInteractive",
                         "Get-VM | Select-Object -Property Name,State | ConvertTo-Json"])
        self.assertEqual((r.exit_code, r.stderr), (0, b""), r.stdout)
        self.assertEqual(json.loads(r.stdout), [{"Name": "A", "State": 3},
                                                {"Name": "中文 机", "State": 2}])
        entry = r.log[0]
        self.assertEqual([c["cmdlet"] for c in entry["commands"]], ["Get-VM"])
        self.assertEqual((entry["rejection"], entry["errors"]), (None, []))

        r = self.bridge(["-NoProfile", "-NonInteractive", "Get-VM -Name 'nope'"])
        self.assertEqual(r.exit_code, 1)
        entry = r.log[0]
        self.assertEqual(entry["commands"][0]["parameters"][0], {"name": "Name", "value": ["nope"]})
        self.assertIsNone(entry["rejection"])
        self.assertEqual(len(entry["errors"]), 1, entry)
        self.assertTrue(entry["errors"][0]["errorId"].startswith("InvalidParameter,"), entry)
        self.assertEqual(entry["errors"][0]["message"],
                         'Hyper-V was unable to find a virtual machine with name "nope".')

        # Refused while parsing or binding: no cmdlet ran, the rejection is read off the output.
        for text, error_id in [("Get-VM 'a", "TerminatorExpectedAtEndOfString"),
                               ("Get-VM -Foo 1", "NamedParameterNotFound,")]:
            with self.subTest(text=text):
                r = self.bridge(["-NoProfile", "-NonInteractive", text])
                self.assertEqual(r.exit_code, 1)
                entry = r.log[0]
                self.assertIsNone(entry["commands"])
                self.assertTrue(entry["rejection"]["errorId"].startswith(error_id), entry)
                self.assertTrue(entry["rejection"]["message"], entry)

    def call(self, service: harness.Service, text: str) -> tuple[bytes, int, dict]:
        """One call straight to the service: its output, exit status and log entry."""
        before = len(self.ws.log())
        answer = exchange(service.port, request(service.token.encode(), [
            "powershell.exe", "-NoProfile", "-NonInteractive", text]))
        (size,) = struct.unpack(">I", answer[:4])
        output = answer[4:4 + size]
        (status,) = struct.unpack(">I", answer[8 + size:12 + size])
        (entry,) = self.ws.log()[before:]
        return output, status, entry

    def test_no_state_passes_from_one_call_to_the_next(self):
        service = self.ws.start_service()
        report = ("[ordered]@{variable = [bool](Get-Variable -Name leak -Scope Global -ErrorAction "
                  "Ignore); function = [bool](Get-Command -Name Get-Leak -ErrorAction Ignore); "
                  "alias = [bool](Get-Alias -Name leak -ErrorAction Ignore); module = [bool]"
                  "(Get-Module -Name Microsoft.PowerShell.Security); preference = "
                  "\"$ErrorActionPreference\"; environment = \"$env:TESSIVAR_LEAK\"; location = "
                  "(Get-Location).Path; directory = [Environment]::CurrentDirectory; culture = "
                  "\"$([Globalization.CultureInfo]::DefaultThreadCurrentCulture)\"} | "
                  "ConvertTo-Json -Compress")
        fresh = {"variable": False, "function": False, "alias": False, "module": False,
                 "preference": "Continue", "environment": "", "location": str(self.ws.dir),
                 "directory": str(self.ws.dir), "culture": ""}
        output, status, first = self.call(service, report)
        self.assertEqual((json.loads(output), status), (fresh, 0), output)
        output, status, _ = self.call(service, (
            "$global:leak = 1; function global:Get-Leak { 1 }; Set-Alias -Name leak -Value "
            "Get-Date -Scope Global; Import-Module Microsoft.PowerShell.Security; "
            "$global:ErrorActionPreference = 'Stop'; $env:TESSIVAR_LEAK = 'x'; Set-Location /; "
            "[Environment]::CurrentDirectory = '/'; "
            "[Globalization.CultureInfo]::DefaultThreadCurrentCulture = 'de-DE'; " + report))
        self.assertEqual((json.loads(output), status), ({
            "variable": True, "function": True, "alias": True, "module": True,
            "preference": "Stop", "environment": "x", "location": "/", "directory": "/",
            "culture": "de-DE"}, 0), output)
        output, status, again = self.call(service, report)
        self.assertEqual((json.loads(output), status), (fresh, 0), output)
        # The same engine process ran all three: what was set was undone, not left behind
        # with a process that ended.
        self.assertEqual(first["pid"], again["pid"])

        # A type cannot be unloaded: the engine that loaded one serves no further call.
        output, status, defined = self.call(service, (
            "Add-Type -TypeDefinition 'public class TessivarLeakProbe { }'; "
            "[TessivarLeakProbe].Name"))
        self.assertEqual((output, status), (b"TessivarLeakProbe\n", 0))
        output, status, after = self.call(service, "[bool]('TessivarLeakProbe' -as [type])")
        self.assertEqual((output, status), (b"False\n", 0))
        self.assertNotEqual(defined["pid"], after["pid"])

    def test_warm_engine_answers_as_an_engine_run_of_its_own(self):
        # Each text on the warm engine and on an engine process of its own (the service's
        # process mode): the same output bytes, exit status, log entry and host file after.
        texts = [
            "Get-VM | Select-Object -Property Name,State | ConvertTo-Json",
            "Get-VM", "Get-VM | Format-Table", "Get-VM -Name 'nope'",
            "Get-VM -Name 'nope' -ErrorAction Stop; 'not reached'",
            "$ErrorActionPreference = 'Stop'; Get-VMGpuPartitionAdapter -VMName 'nope'; 'x'",
            "Get-VM 'a", "Get-VM -Foo 1", "cmd_not_there", "throw 'thrown'", "1/0",
            "Write-Error 'e'; 'after'", "'before'; Write-Error 'e'",
            "Write-Host host; Write-Warning warning; Write-Verbose verbose -Verbose; "
            "Write-Information information -InformationAction Continue; 'output'",
            "Read-Host prompt", "exit 300", "exit -1", "[Environment]::Exit(4)",
            "[Console]::Error.Write('error '); [Console]::Out.Write('output')",
            "$Host.Name; $Host.UI.RawUI.BufferSize.Width; $PROFILE.CurrentUserAllHosts -ne ''",
            "[string]::new('y', 200) | Format-Table", "@{a = @{b = @{c = 1}}} | ConvertTo-Json",
            "Set-VM -Name 'A' -GuestControlledCacheTypes $true; Get-VM -Name 'A' | "
            "Select-Object -ExpandProperty GuestControlledCacheTypes",
            "Remove-VMGpuPartitionAdapter -VMName 'A'; Get-VMGpuPartitionAdapter -VMName 'A'",
            "Get-VM -Name '中文 机' | Format-List -Property Name,State",
        ]
        with tempfile.TemporaryDirectory() as d:
            folder = pathlib.Path(d)
            own = harness.Service(folder / "host.json", folder / "log.jsonl", folder, folder,
                                  {"TESSIVAR_BRIDGE_ENGINE_MODE": "process"})
            self.addCleanup(own.stop)
            warm = self.ws.start_service()
            for text in texts:
                with self.subTest(text=text):
                    self.ws.write_host(HOST)
                    (folder / "host.json").write_text(self.ws.host_file.read_text())
                    got = self.call(warm, text)
                    before = len(self.ws.log())
                    self.ws.log_file, kept = folder / "log.jsonl", self.ws.log_file
                    try:
                        want = self.call(own, text)
                    finally:
                        self.ws.log_file = kept
                    self.assertEqual(got[:2], want[:2])
                    self.assertEqual(len(self.ws.log()), before)
                    drop = ("pid", "time", "elapsedMs")
                    self.assertEqual({k: v for k, v in got[2].items() if k not in drop},
                                     {k: v for k, v in want[2].items() if k not in drop})
                    self.assertEqual(self.ws.host(),
                                     json.loads((folder / "host.json").read_text()))

    def test_service_refuses_connections_without_the_token(self):
        service = self.ws.start_service()
        token = service.token.encode()
        argv = ["powershell.exe", "-NoProfile", "-NonInteractive", "exit 3"]
        for name, data in [
            ("nothing", b""),
            ("wrong token", request(b"0" * len(token), argv)),
            ("token cut short", request(token[:-1], argv)),
            ("absurd token length", struct.pack(">I", 0xFFFFFFFF) + token),
            ("absurd argument count", frame(token) + frame(struct.pack(">I", 1 << 30))),
            ("absurd argument length", frame(token) + frame(struct.pack(">I", 1)) +
             struct.pack(">I", 0xFFFFFFF0)),
            ("argument cut off", request(token, argv)[:-2]),
        ]:
            with self.subTest(name=name):
                self.assertEqual(exchange(service.port, data, done=True), b"")
                self.assertEqual(self.ws.log(), [])
        answer = exchange(service.port, request(token, argv))
        self.assertEqual(answer, frame(b"") + frame(struct.pack(">I", 3)))
        self.assertEqual(len(self.ws.log()), 1)

    def test_service_checks_the_vector_itself(self):
        service = self.ws.start_service()
        for argv in (["powershell.exe", "-NoProfile"],
                     ["powershell.exe", "-NoProfile", "-Command", "exit 0"],
                     ["powershell.exe", "-NoProfile", "-NonInteractive", "exit 0\0exit 3"]):
            with self.subTest(argv=argv):
                before = len(self.ws.log())
                answer = exchange(service.port, request(service.token.encode(), argv))
                output = b"shell-bridge service: expected exactly the arguments -NoProfile " \
                         b"-NonInteractive <command text>, got %d argument(s)\n" % (len(argv) - 1)
                self.assertEqual(answer, frame(output) + frame(struct.pack(">I", 1)))
                entry = self.ws.log()[before]
                self.assertEqual((entry["argv"], entry["exitStatus"]), (argv, 1))
                self.assertEqual(entry["rejection"]["errorId"], "ShellBridgeCommandLine")

    def test_bridge_without_a_usable_service(self):
        service = self.ws.start_service()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = str(s.getsockname()[1])
        for env, message in [
            ({"TESSIVAR_BRIDGE_TOKEN": "0" * 64}, b"the service refused the call or went away"),
            ({"TESSIVAR_BRIDGE_PORT": closed_port}, b"cannot reach the service"),
            ({"TESSIVAR_BRIDGE_PORT": None}, b"must name the service"),
            ({"TESSIVAR_BRIDGE_TOKEN": None}, b"must name the service"),
            ({"TESSIVAR_BRIDGE_PORT": ""}, b"not a port number"),
            ({"TESSIVAR_BRIDGE_TOKEN": ""}, b"TESSIVAR_BRIDGE_TOKEN is unusable"),
            ({"TESSIVAR_BRIDGE_PORT": "0"}, b"not a port number"),
            ({"TESSIVAR_BRIDGE_PORT": "70000"}, b"not a port number"),
            ({"TESSIVAR_BRIDGE_PORT": f"{service.port}x"}, b"not a port number"),
        ]:
            with self.subTest(env=env):
                r = self.bridge(["-NoProfile", "-NonInteractive", "exit 0"], env=env)
                self.assertEqual((r.exit_code, r.stdout), (1, b""))
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count(b"\n"), 1)
                self.assertEqual(r.log, [])

    def test_a_call_ends_with_the_bridges_process(self):
        r = self.bridge(["-NoProfile", "-NonInteractive", "Start-Sleep -Seconds 120"], timeout=15)
        self.assertTrue(r.timed_out)
        service = self.ws.service.proc.pid
        host = str(self.ws.host_file)
        self.assertTrue(wait_until(lambda: set(processes_naming(host)) == {service}, 10),
                        processes_naming(host))
        self.assertTrue(wait_until(lambda: self.ws.log(), 10))
        self.assertNotEqual(self.ws.log()[0]["exitStatus"], 0)

    def test_a_call_cut_off_leaves_a_warm_engine_for_the_next(self):
        # A pool of its own, so that no other test's calls change which engines it holds.
        pool = harness.SharedEngines()
        self.addCleanup(pool.stop)
        state = pathlib.Path(tempfile.mkdtemp(prefix="tessivar-shell-"))
        service = harness.Service(self.ws.host_file, self.ws.log_file, self.ws.dir, state,
                                  None, pool.socket)
        self.addCleanup(harness._stop_service, service, state)
        _, status, _ = self.call(service, "Get-VM | Out-Null")
        self.assertEqual(status, 0)

        def engines() -> set[int]:
            # The service names the pool's socket, inside its folder: not an engine.
            return set(processes_naming(str(pool.state))) - {pool.proc.pid, service.proc.pid}

        # The bridge goes away mid-call (Ctrl+C at the tool): its engine is killed, and the
        # call after it, a dismount say, must find an engine already started, not wait for one
        # that only starts now.
        with socket.create_connection(("127.0.0.1", service.port)) as s:
            s.sendall(request(service.token.encode(), [
                "powershell.exe", "-NoProfile", "-NonInteractive", "Start-Sleep -Seconds 60"]))
            self.assertTrue(wait_until(lambda: len(engines()) >= 2, 10), engines())
            before = engines()
        self.assertTrue(wait_until(lambda: len(self.ws.log()) == 2, 10), self.ws.log())
        self.assertEqual(self.ws.log()[1]["exitStatus"], 137)
        self.assertTrue(wait_until(lambda: not before <= engines(), 10), before)
        output, status, entry = self.call(service, "'after'")
        self.assertEqual((output, status), (b"after\n", 0))
        self.assertIn(entry["pid"], before & engines())

    def test_nothing_outlives_the_workspace(self):
        r = self.bridge(["-NoProfile", "-NonInteractive", "exit 0"])
        self.assertEqual(r.exit_code, 0)
        host = str(self.ws.host_file)
        self.assertNotEqual(processes_naming(host), [], "the service runs while the workspace does")
        state = self.ws.service_state
        self.assertTrue(state.is_dir())
        self.ws.close()
        self.assertTrue(wait_until(lambda: not processes_naming(host), 10),
                        processes_naming(host))
        self.assertFalse(state.exists())

    def test_a_dropped_workspace_stops_its_service(self):
        ws = self.h.workspace(HOST)
        # Dropped unclosed on purpose: its folder is this test's to remove.
        self.addCleanup(shutil.rmtree, ws.dir, True)
        host = str(ws.host_file)
        ws.start_service()
        del ws
        self.assertTrue(wait_until(lambda: not processes_naming(host), 10),
                        processes_naming(host))

    def test_a_dying_parent_or_service_takes_the_engine_along(self):
        starter = ("import sys; sys.path.insert(0, sys.argv[1]); import harness, pathlib; "
                   "s = harness.Service(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), "
                   "pathlib.Path(sys.argv[4]), pathlib.Path(sys.argv[4])); "
                   "print(s.port, s.token, s.proc.pid, flush=True); sys.stdin.read()")
        for victim in ("parent", "service"):
            with self.subTest(victim=victim), tempfile.TemporaryDirectory() as d:
                host = pathlib.Path(d) / "host.json"
                host.write_text(json.dumps(HOST))
                parent = subprocess.Popen(
                    [sys.executable, "-c", starter, os.path.dirname(os.path.abspath(__file__)),
                     str(host), str(pathlib.Path(d) / "log.jsonl"), d],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                # The service and its engines: a warm engine names the service's folder, not
                # the host file, which goes with each call.
                def others() -> set[int]:
                    return set(processes_naming(d)) - {parent.pid}

                try:
                    port, token, service_pid = parent.stdout.readline().split()
                    call = threading.Thread(target=exchange, daemon=True, args=(
                        int(port), request(token.encode(), [
                            "powershell.exe", "-NoProfile", "-NonInteractive",
                            "Start-Sleep -Seconds 120"]), 150))
                    call.start()
                    # The engine runs once a process besides the service names the host.
                    self.assertTrue(wait_until(lambda: others() - {int(service_pid)}, 60))
                    os.kill(parent.pid if victim == "parent" else int(service_pid),
                            signal.SIGKILL)
                    self.assertTrue(wait_until(lambda: not others(), 20), others())
                finally:
                    parent.kill()
                    parent.wait()
                    parent.stdin.close()
                    parent.stdout.close()


class WithShellTest(unittest.TestCase):
    """scripts/with-shell.sh on both shells: the host written back in place, the program's own
    exit status and streams, nothing left running."""

    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness(shell="real")
        cls.h.require_shell()
        cls.h.ensure_wine()

    def with_shell(self, shell: str, host: pathlib.Path, log: pathlib.Path, *program: str):
        env = dict(os.environ, TESSIVAR_BUILD_DIR=str(self.h.build))
        return subprocess.run(["bash", str(harness.SOURCE_DIR / "scripts" / "with-shell.sh"), shell,
                               str(host), "--log", str(log), "--", *program],
                              capture_output=True, env=env, cwd=host.parent, timeout=180,
                              stdin=subprocess.DEVNULL)

    def test_runs_a_program_on_either_shell(self):
        for shell in ("sim", "real"):
            with self.subTest(shell=shell), tempfile.TemporaryDirectory() as d:
                host = pathlib.Path(d) / "host.json"
                log = pathlib.Path(d) / "log.jsonl"
                host.write_text(json.dumps(HOST, ensure_ascii=False), encoding="utf-8")
                r = self.with_shell(shell, host, log, "powershell.exe", "-NoProfile",
                                    "-NonInteractive", "Remove-VMGpuPartitionAdapter -VMName 'A'")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                entries = [json.loads(line) for line in log.read_text().splitlines()]
                self.assertEqual([e["commandText"] for e in entries],
                                 ["Remove-VMGpuPartitionAdapter -VMName 'A'"])
                machines = json.loads(host.read_text(encoding="utf-8"))["machines"]
                self.assertEqual(machines[0].get("GpuPartitionAdapters"), [])

                r = self.with_shell(shell, host, log, "cmd.exe", "/c", "echo out& exit 7")
                self.assertEqual((r.returncode, r.stdout), (7, b"out\r\n"))
                self.assertEqual(processes_naming(str(host)), [])

    def test_starts_the_disk_agent_for_a_host_with_disks(self):
        # A machine with a GPU partition adapter and a Windows disk without a package: status
        # mounts the disk read-only, through the agent that with-shell started for it.
        harness.require_disks()
        for shell in ("sim", "real"):
            with self.subTest(shell=shell), tempfile.TemporaryDirectory() as d:
                root = pathlib.Path(d)
                image = root / "win11.vhdx"
                harness.mkimage.build(image, harness.mkimage.windows_layout({}))
                host = harness.demo_host()
                machine = dict(host["machines"][0], State=3, HardDrives=[
                    {"Path": harness.windows_path(image), "ControllerType": 1,
                     "ControllerNumber": 0, "ControllerLocation": 0}],
                    GpuPartitionAdapters=[{"InstancePath": host["partitionableGpus"][0]["Name"]}])
                host["machines"] = [machine]
                (root / "host.json").write_text(json.dumps(host, ensure_ascii=False),
                                                encoding="utf-8")
                r = self.with_shell(shell, root / "host.json", root / "log.jsonl",
                                    str(self.h.tool_exe), "status", "--json")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                doc = json.loads(r.stdout)
                self.assertEqual(doc["machines"][0]["guest"]["status"], "none", doc)
                commands = harness.command_texts(
                    [json.loads(line) for line in (root / "log.jsonl").read_text().splitlines()])
                self.assertTrue(any(c.startswith("Mount-VHD") for c in commands), commands)
                self.assertTrue(any(c.startswith("Dismount-VHD") for c in commands), commands)
                self.assertEqual(harness.disk_leftovers(root.resolve()), [])
                self.assertEqual(processes_naming(d), [])

    def test_refuses_a_wrong_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            host = pathlib.Path(d) / "host.json"
            host.write_text("{}")
            for args in (["bash", "x", str(host), "--", "cmd.exe"],
                         ["real", str(pathlib.Path(d) / "missing.json"), "--", "cmd.exe"],
                         ["real", str(host), "cmd.exe"],
                         ["real", str(host), "--"]):
                with self.subTest(args=args):
                    r = subprocess.run(["bash", str(harness.SOURCE_DIR / "scripts" /
                                                    "with-shell.sh"), *args],
                                       capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")
                    self.assertTrue(r.stderr.startswith((b"usage:", b"with-shell:")), r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
