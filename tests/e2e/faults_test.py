"""End-to-end fault tests of tessivar.exe under Wine: a shell that is missing, planted in the
working directory, failing, noisy, slow or not writing UTF-8, and a driver package whose files
are read-only, locked, in the way or past the old 260-character path limit."""

from __future__ import annotations

import dataclasses
import hashlib
import os
import pathlib
import re
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402

GPU_NAME = "NVIDIA GeForce RTX 4070 Laptop GPU"
ADAPTER_ID = "PCI\\VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1\\4&296B7397&0&0008"
VM_MENU = "[1] A\n" + tt.VM_PROMPT
GPU_MENU = f"[1] {GPU_NAME}\n" + tt.GPU_PROMPT
VM_ERROR = "读取虚拟机列表错误："
GPU_ERROR = "读取支持的显卡错误："
ENABLE = b"1\n1\n1\n"
DISABLE = b"2\n1\n"
DISABLED = tt.OPERATE + VM_MENU + tt.DISABLED + tt.CLOSING

# The fault entry that catches each enable step's command, and no other.
STEP_COMMANDS = {
    1: {"cmdlet": "Remove-VMGpuPartitionAdapter"},
    2: {"cmdlet": "Add-VMGpuPartitionAdapter"},
    3: {"cmdlet": "Set-VMGpuPartitionAdapter"},
    4: {"cmdlet": "Set-VM", "parameter": "GuestControlledCacheTypes"},
    5: {"cmdlet": "Set-VM", "parameter": "LowMemoryMappedIoSpace"},
    6: {"cmdlet": "Set-VM", "parameter": "HighMemoryMappedIoSpace"},
}
QUERIES = [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY]
ENABLE_COMMANDS = tt.enable_commands("A", tt.GPU_PATH, tt.GPU_VALUES)
# The read-back of the machine after a disable or after step 6.
CHECK_COMMAND = tt.check_command("A")
# The driver package's registry query (package_test.py checks its whole text).
REGISTRY_QUERY_START = "$e = Get-ItemProperty -LiteralPath "


def step_fault(step: int, **effects) -> dict:
    return {**STEP_COMMANDS[step], **effects}


def make_host(drivers: str = "", faults: list | None = None) -> dict:
    return {"machines": [tt.machine("A")],
            "displayAdapters": [{"Name": GPU_NAME, "PNPDeviceID": ADAPTER_ID,
                                 "InstalledDisplayDrivers": drivers}],
            "partitionableGpus": [tt.partitionable_gpu()],
            "faults": faults or []}


def enabled(failed_step: int | None = None, output: bytes = b"", package: str = "") -> bytes:
    """What an enable run prints after the banner: the menus, the progress lines up to the step
    that failed (with its error line, the separator and the shell's output) or all six and then
    the package lines, and the closing step."""
    steps = failed_step or 6
    text = (tt.OPERATE + VM_MENU + GPU_MENU + tt.SEP +
            "".join(f"{s} ....\n" for s in tt.STEPS[:steps])).encode()
    if failed_step:
        text += (tt.STEPS[failed_step - 1] + " 错误\n" + tt.SEP).encode() + output + b"\n"
    else:
        text += package.encode()
    return text + tt.CLOSING.encode()


# Past this size a file is taken by its size and modification time, not read: the fault tests'
# multi-gigabyte (sparse) inputs would otherwise be held in memory whole, several times over.
LARGE_FILE = 16 << 20


@dataclasses.dataclass(frozen=True)
class LargeFile:
    """A file past LARGE_FILE, as `tree` takes it: a write to it changes its time."""

    size: int
    mtime_ns: int

    def __len__(self) -> int:
        return self.size


def tree(root: pathlib.Path, skip=lambda rel: False) -> dict[str, tuple]:
    """Every entry below `root`, links not followed: directories with their mode, files with
    their mode and bytes (a LargeFile past LARGE_FILE)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath) / name
            rel = path.relative_to(root).as_posix()
            if skip(rel):
                continue
            st = path.lstat()
            mode = st.st_mode
            if stat.S_ISDIR(mode):
                out[rel] = (mode,)
            elif stat.S_ISREG(mode) and st.st_size > LARGE_FILE:
                out[rel] = (mode, LargeFile(st.st_size, st.st_mtime_ns))
            else:
                out[rel] = (mode, path.read_bytes())
        dirnames[:] = [d for d in dirnames if not skip((pathlib.Path(dirpath) / d)
                                                        .relative_to(root).as_posix())]
    return out


def content(entries: dict[str, tuple]) -> dict[str, bytes | None]:
    """The tree without modes: the bytes of each file, None for a directory."""
    return {k: (v[1] if len(v) > 1 else None) for k, v in entries.items()}


def summary(files: dict[str, bytes | None]) -> dict[str, str | None]:
    """Length and digest of each file, for a failure message that fits on a screen."""
    return {k: None if v is None else
            f"{v.size} bytes, modified {v.mtime_ns} ns" if isinstance(v, LargeFile) else
            f"{len(v)} bytes, sha256 {hashlib.sha256(v).hexdigest()[:16]}"
            for k, v in files.items()}


class FaultCase(unittest.TestCase):
    """Runs the tool and checks what every run must give."""

    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()

    def workspace(self, host: dict) -> harness.Workspace:
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        return ws

    def checked(self, r: harness.RunResult) -> bytes:
        """Standard output after the banner, once the run has ended well and the banner came
        first and the closing step last."""
        self.assertFalse(r.timed_out, "the tool hung")
        self.assertEqual(r.exit_code, 0)
        self.assertEqual(r.stderr, b"", "nothing goes to standard error")
        self.assertTrue(r.stdout.startswith(tt.BANNER_PREFIX.encode()), r.stdout[:80])
        lines = r.stdout.split(b"\n", 4)
        self.assertTrue(lines[2].startswith("官方交流QQ群：".encode()), lines[2])
        self.assertEqual(lines[3], tt.SEP.rstrip("\n").encode())
        self.assertTrue(r.stdout.endswith(tt.CLOSING.encode()), r.stdout[-200:])
        return lines[4]

    def run_tool(self, ws: harness.Workspace, stdin: bytes,
                 **kwargs) -> tuple[harness.RunResult, bytes]:
        r = ws.run_tool(stdin, timeout=self.h.timeout(kwargs.pop("timeout", 60)), **kwargs)
        return r, self.checked(r)

    def run_with_path(self, ws: harness.Workspace, path: str,
                      stdin: bytes) -> tuple[harness.RunResult, bytes]:
        """The tool with exactly `path` as its Windows PATH. Wine builds PATH from its registry
        and WINEPATH and ignores the Unix one, so cmd.exe sets it before starting the tool."""
        self.assertNotIn(" ", path + str(self.h.tool_exe))
        tool = harness.windows_path(self.h.tool_exe)
        r = ws.run("cmd.exe", ["/c", f"set PATH={path}&& {tool}"], stdin=stdin, timeout=60,
                   sim_on_path=False)
        return r, self.checked(r)

    def assert_files(self, got: dict[str, bytes | None], expected: dict[str, bytes | None]):
        self.assertEqual(summary(got), summary(expected))
        self.assertTrue(got == expected, "the bytes differ")

    def assert_error_only(self, body: bytes, lead: str, prefix: str) -> str:
        """`body` is `lead`, then one line of `prefix` and an error, then the closing step; the
        error text is returned."""
        m = re.fullmatch(re.escape(lead + prefix) + r"([^\n]+)\n" + re.escape(tt.CLOSING),
                         body.decode("utf-8", "replace"))
        self.assertIsNotNone(m, body.decode("utf-8", "replace"))
        return m.group(1)


class ShellFaultTest(FaultCase):
    """The shell cannot be found, is planted, fails, or answers oddly: faults of the program
    and its bytes that the simulated shell gives; the engine answers as PowerShell does."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.h.shell != "sim":
            raise unittest.SkipTest("a missing, planted or byte-level faulty shell: the "
                                    "simulated shell's faults")

    def test_no_shell_on_path(self):
        # Wine's own stub lives in system32\WindowsPowerShell\v1.0, which these leave out.
        ws = self.workspace(make_host())
        (ws.dir / "bin" / "powershell.exe").mkdir(parents=True)
        for path in ["C:\\windows\\system32;C:\\windows", "",
                     "C:\\windows\\system32;" + harness.windows_path(ws.dir / "bin")]:
            with self.subTest(path=path):
                r, body = self.run_with_path(ws, path, b"1\n1\n1\n")
                error = self.assert_error_only(body, "", VM_ERROR)
                # It names the program and the cause, and is not a failed run of one.
                self.assertTrue(error.startswith("start powershell.exe: "), error)
                self.assertGreater(len(error), len("start powershell.exe: "))
                self.assertEqual(r.log, [])

    def test_shell_planted_in_the_working_directory(self):
        # The plant is the simulator's own bytes, so only the file's identity tells the two
        # apart; any run of either is logged, with the program path that was started.
        sim_dir = harness.windows_path(self.h.sim_dir)
        sim = harness.windows_path(self.h.sim_exe)
        cases = [  # (how the plant is made, PATH, program that runs or None)
            ("copy", "{sim}", None),
            ("copy", ".;{sim}", None),  # a relative entry is no way in either
            ("copy", "{sim};{cwd}", None),
            ("link", "{sim}", "sim"),  # a hard link is the very file found along PATH
            # The working directory ahead on PATH: its file is what the search finds, so it is
            # the very file, not one beside it.
            ("copy", "{cwd};{sim}", "cwd"),
        ]
        for kind, path, runs in cases:
            with self.subTest(kind=kind, path=path):
                ws = self.workspace(make_host())
                planted = ws.dir / "powershell.exe"
                try:
                    (os.link if kind == "link" else shutil.copyfile)(self.h.sim_exe, planted)
                except OSError as e:  # a hard link across file systems
                    self.skipTest(f"cannot {kind} {self.h.sim_exe} to {planted}: {e}")
                cwd = harness.windows_path(ws.dir)
                r, body = self.run_with_path(ws, path.format(sim=sim_dir, cwd=cwd), DISABLE)
                if runs is None:
                    error = self.assert_error_only(body, "", VM_ERROR)
                    self.assertTrue(error.startswith("start powershell.exe: "), error)
                    self.assertIn(harness.windows_path(planted), error)
                    self.assertIn(sim, error)
                    self.assertEqual(r.log, [], "nothing ran")
                else:
                    self.assertEqual(body.decode(), DISABLED)
                    program = sim if runs == "sim" else harness.windows_path(planted)
                    self.assertEqual([e["argv"][0] for e in r.log], [program] * 3)
                    self.assertEqual(r.commands(),
                                     [tt.VM_QUERY, "Remove-VMGpuPartitionAdapter -VMName 'A'",
                                      CHECK_COMMAND])

    def test_exit_statuses(self):
        # Step 1 fails as well each time, unseen; the step after it shows the failure.
        statuses = [(1, 1, "1", 2), (255, 255, "255", 3),
                    ("0xC0000005", 0xC0000005, "0xc0000005", 6)]
        shown = b"Cmdlet : simulated failure\r\n" + b"partial output\r\n"
        for status, value, text, step in statuses:
            effects = {"exitStatus": status, "stderr": "Cmdlet : simulated failure\r\n",
                       "stdout": "partial output\r\n"}
            sites = [
                ("machine query", {"cmdlet": "Get-VM"}, (VM_ERROR + f"exit status {text}\n"), 1),
                ("GPU query", {"cmdlet": "Get-VMHostPartitionableGpu"},
                 tt.OPERATE + GPU_ERROR + f"exit status {text}\n", 2),
                ("adapter query", {"cmdlet": "Get-WmiObject"},
                 tt.OPERATE + GPU_ERROR + f"exit status {text}\n", 3),
            ]
            for site, fault, expected, calls in sites:
                with self.subTest(status=status, site=site):
                    ws = self.workspace(make_host(faults=[{**fault, **effects}]))
                    r, body = self.run_tool(ws, ENABLE)
                    self.assertEqual(body.decode(), expected + tt.CLOSING)
                    self.assertEqual(r.commands(), QUERIES[:calls])
                    self.assertEqual(r.log[-1]["exitStatus"], value)
            with self.subTest(status=status, site=f"step {step}"):
                ws = self.workspace(make_host(faults=[step_fault(1, **effects),
                                                      step_fault(step, **effects)]))
                r, body = self.run_tool(ws, ENABLE)
                self.assertEqual(body, enabled(step, shown))
                self.assertEqual(r.commands(), QUERIES + ENABLE_COMMANDS[:step])
                self.assertEqual([e["exitStatus"] for e in r.log[3:]],
                                 [value] + [0] * (step - 2) + [value])

    def test_odd_output(self):
        mib8 = 8 << 20
        bad = bytes.fromhex("c3 28 ff fe 80 e3 80 0d 0a 00 c0 af")

        def after_json(**extra):
            return [{"cmdlet": "Get-VM", "execute": True, **extra}]

        cases = [
            # (name, faults, expected after the banner or None for an error line of the
            # machine query that is not about the exit status, commands run)
            ("standard error only, exit 1, machine query",
             [{"cmdlet": "Get-VM", "exitStatus": 1, "stderr": "Get-VM : denied\r\n"}],
             (VM_ERROR + "exit status 1\n" + tt.CLOSING).encode(), 1),
            ("standard error only, exit 1, step 4",
             [step_fault(4, exitStatus=1, stderr="Set-VM : denied\r\n")],
             enabled(4, b"Set-VM : denied\r\n"), 7),
            ("standard error only, exit 0, step 3: success whatever it says",
             [step_fault(3, execute=True, stderr="Set-VMGpuPartitionAdapter : failed\r\n")],
             enabled(), 9),
            ("standard error only, exit 0, GPU query: no GPU",
             [{"cmdlet": "Get-VMHostPartitionableGpu", "stderr": "WARNING: no GPU\r\n"}],
             (tt.OPERATE + "没有支持的虚拟机或显卡\n" + tt.CLOSING).encode(), 3),
            ("a warning on standard error ahead of the machines' JSON",
             after_json(stderr="WARNING: slow\r\n"), None, 1),
            ("8 MiB after the machines' JSON", after_json(outputBytes=mib8), None, 1),
            ("8 MiB from a successful step 5",
             [step_fault(5, execute=True, outputBytes=mib8)], enabled(), 9),
            ("bytes that are not UTF-8 after the machines' JSON",
             after_json(stdoutHex=bad.hex(" ")), None, 1),
            ("bytes that are not UTF-8 from a successful step 2",
             [step_fault(2, execute=True, stdoutHex=bad.hex(" "))], enabled(), 9),
            ("bytes that are not UTF-8 from a failed step 5",
             [step_fault(5, exitStatus=1, stdoutHex=bad.hex(" "))], enabled(5, bad), 8),
        ]
        for name, faults, expected, calls in cases:
            with self.subTest(name):
                ws = self.workspace(make_host(faults=faults))
                r, body = self.run_tool(ws, ENABLE)
                if expected is None:
                    error = self.assert_error_only(body, "", VM_ERROR)
                    self.assertNotIn("exit status", error)
                else:
                    self.assertEqual(body, expected)
                commands = r.commands()
                if calls == len(QUERIES + ENABLE_COMMANDS):  # the check and the package's query end it
                    self.assertTrue(commands.pop().startswith(REGISTRY_QUERY_START))
                    self.assertEqual(commands.pop(), CHECK_COMMAND)
                self.assertEqual(commands, (QUERIES + ENABLE_COMMANDS)[:calls])
                if expected == enabled():  # the noise changed nothing of what was done
                    vm = r.host["machines"][0]
                    self.assertEqual(len(vm["GpuPartitionAdapters"]), 1)
                    self.assertEqual((vm["GuestControlledCacheTypes"], vm["LowMemoryMappedIoSpace"],
                                      vm["HighMemoryMappedIoSpace"]), (True, 1 << 30, 32 << 30))

    def test_eight_mebibytes_from_a_failed_step_are_shown_whole(self):
        ws = self.workspace(make_host(faults=[step_fault(5, exitStatus=1, outputBytes=8 << 20)]))
        # The simulator's own answer to that command, as the tool should pass it on.
        sim = ws.run_sim(ENABLE_COMMANDS[4], timeout=60)
        self.assertEqual((sim.exit_code, sim.stderr, len(sim.stdout)), (1, b"", 8 << 20))
        r, body = self.run_tool(ws, ENABLE)
        self.assertEqual(len(body), len(enabled(5, sim.stdout)))
        self.assertTrue(body == enabled(5, sim.stdout), "the output differs")
        self.assertEqual(r.commands(), QUERIES + ENABLE_COMMANDS[:5])

    def test_slow_shell(self):
        delay = 2500
        ws = self.workspace(make_host(faults=[
            {"cmdlet": "Get-VM", "execute": True, "delayMs": delay},
            step_fault(6, exitStatus=1, stdout="late answer\r\n", delayMs=delay)]))
        r, body = self.run_tool(ws, ENABLE)
        self.assertEqual(body, enabled(6, b"late answer\r\n"))
        self.assertGreaterEqual(r.elapsed, 2 * delay / 1000)
        self.assertEqual(r.commands(), QUERIES + ENABLE_COMMANDS)


PACKAGES = {  # package folder: {file: bytes}; None is a directory
    "nvlt.inf_amd64_5e2f3a9c": {"nvldumdx.dll": b"\x4d\x5a" + bytes(range(256)) * 100,
                                "empty.dat": b"", "emptydir": None, "sub/nvcfg.bin": b"cfg"},
    "nvltsb.inf_amd64_0d1e2f3a": {"nvsb.dll": b"MZ second package", "deep/x/y.cat": b"cat" * 999},
}
FIRST, SECOND = PACKAGES


class DriverPackageTest(FaultCase):
    """The package after a successful enable: its copy fails, or must not. The faults are the
    file system's; the engine's part, the six steps and the registry query before the copy, is
    the same in every case and runs on it in tool_test.py and package_test.py."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.h.shell != "sim":
            raise unittest.SkipTest("faults of the file system, whatever the shell: run once, "
                                    "on the simulated shell")

    def make_store(self, root: pathlib.Path, packages=None, names=None) -> str:
        """Driver packages below `root`\\FileRepository; the adapter's driver list, naming the
        first package's file twice, the second package and a file that does not exist."""
        packages = packages or PACKAGES
        for pkg, files in packages.items():
            for rel, data in files.items():
                path = root / "FileRepository" / pkg / rel
                if data is None:
                    path.mkdir(parents=True, exist_ok=True)
                else:
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_bytes(data)
        names = names or [(FIRST, "nvldumdx.dll"), (SECOND, "nvsb.dll")]
        listed = [harness.windows_path(root / "FileRepository" / p / f) for p, f in names]
        return ",".join([listed[0], *listed, harness.windows_path(root / "missing.dll")])

    @staticmethod
    def expected_package(packages=None) -> dict[str, bytes | None]:
        out = {}
        for pkg, files in (packages or PACKAGES).items():
            out[pkg] = None
            for rel, data in files.items():
                parts = rel.split("/")
                for i in range(1, len(parts)):
                    out["/".join([pkg, *parts[:i]])] = None
                out[f"{pkg}/{rel}"] = data
        return out

    def repository(self, cwd: pathlib.Path) -> pathlib.Path:
        return cwd / "driver" / "HostDriverStore" / "FileRepository"

    def outside(self, ws: harness.Workspace, cwd: pathlib.Path | None = None) -> dict[str, tuple]:
        """The workspace but the driver folder and the simulator's host file and log, which it
        rewrites on every run."""
        driver = ((cwd or ws.dir) / "driver").relative_to(ws.dir).as_posix()
        return tree(ws.dir, lambda rel: rel == driver or rel.startswith(("host.json", "sim-log")))

    def hold(self, path: pathlib.Path):
        """Keeps `path` open without sharing until the returned function is called (or the test
        ends)."""
        return harness.hold_file(self, self.h, harness.windows_path(path))

    def test_read_only_destination_left_by_an_earlier_run(self):
        ws = self.workspace({})
        packages = {FIRST: dict(PACKAGES[FIRST]), SECOND: PACKAGES[SECOND]}
        drivers = self.make_store(ws.dir / "store", packages)
        ws.write_host(make_host(drivers))
        repo = self.repository(ws.dir)
        # Longer than the source, so that left-over bytes past its end would show.
        stale = repo / FIRST / "nvldumdx.dll"
        stale.parent.mkdir(parents=True)
        stale.write_bytes(b"stale" * 20000)
        stale.chmod(0o444)
        # A read-only source gives a read-only copy, which the second run must write over.
        source = ws.dir / "store" / "FileRepository" / FIRST / "sub" / "nvcfg.bin"
        source.chmod(0o444)
        for run, data in enumerate([b"cfg", b"cfg, version 2"]):
            with self.subTest(run=run):
                if run:
                    source.chmod(0o644)
                    source.write_bytes(data)
                    source.chmod(0o444)
                packages[FIRST]["sub/nvcfg.bin"] = data
                r, body = self.run_tool(ws, ENABLE)
                self.assertEqual(body, enabled(package=tt.PACKAGE_OK))
                self.assert_files(content(tree(repo)), self.expected_package(packages))
                for path in (stale, repo / FIRST / "sub" / "nvcfg.bin"):
                    self.assertEqual(path.stat().st_mode & 0o222, 0, f"{path} stays read-only")

    def test_copy_failures_remove_the_package_and_a_later_run_builds_it(self):
        def held_destination(ws, repo):
            path = repo / FIRST / "nvldumdx.dll"
            path.parent.mkdir(parents=True)
            path.write_bytes(b"an earlier copy")
            # What is held cannot be removed: it stays, with the folders above it.
            return self.hold(path), {FIRST: None, f"{FIRST}/nvldumdx.dll": b"an earlier copy"}

        def held_source(ws, repo):
            # In the second package, so that the copy of the first has to go again.
            return self.hold(ws.dir / "store" / "FileRepository" / SECOND / "deep" / "x" /
                             "y.cat"), {}

        def directory_in_the_way(ws, repo):
            (repo / SECOND / "nvsb.dll" / "inside").mkdir(parents=True)
            (repo / SECOND / "nvsb.dll" / "inside" / "f").write_bytes(b"f")
            return (lambda: None), {}

        for fault in [held_destination, held_source, directory_in_the_way]:
            with self.subTest(fault.__name__):
                ws = self.workspace({})
                ws.write_host(make_host(self.make_store(ws.dir / "store")))
                repo = self.repository(ws.dir)
                clear, left = fault(ws, repo)
                before = self.outside(ws)
                r, body = self.run_tool(ws, ENABLE)
                self.assertEqual(body, enabled(package=tt.PACKAGE_FAILED))
                self.assertEqual(r.commands()[:-1], QUERIES + ENABLE_COMMANDS + [CHECK_COMMAND])
                self.assertTrue(r.commands()[-1].startswith(REGISTRY_QUERY_START))
                self.assertTrue(self.outside(ws) == before, "touched outside the driver folder")
                self.assertTrue((ws.dir / "driver" / "HostDriverStore").is_dir())
                if left:
                    self.assert_files(content(tree(repo)), left)
                else:
                    self.assertFalse(repo.exists(), summary(content(tree(repo))))
                clear()
                r, body = self.run_tool(ws, ENABLE)
                self.assertEqual(body, enabled(package=tt.PACKAGE_OK))
                self.assert_files(content(tree(repo)), self.expected_package())
                self.assertTrue(self.outside(ws) == before, "touched outside the driver folder")

    def test_paths_past_260_characters(self):
        deep = {FIRST: {"nvldumdx.dll": b"MZ deep",
                        f"{'d' * 120}/{'e' * 120}/{'f' * 100}.bin": b"deep file"},
                "nvltsb." + "p" * 150 + ".inf_amd64": {
                    f"{'q' * 120}/{'r' * 120}.dll": b"r" * 70000}}
        for long_store, long_cwd in [(True, False), (False, True), (True, True)]:
            with self.subTest(long_store=long_store, long_cwd=long_cwd):
                ws = self.workspace({})
                packages = deep if long_store else PACKAGES
                store = ws.dir / ("s" * 120 if long_store else "store")
                names = [(p, next(iter(files))) for p, files in packages.items()]
                ws.write_host(make_host(self.make_store(store, packages, names)))
                cwd = ws.dir
                if long_cwd:
                    # Wine starts a program in its Windows directory instead when the working
                    # directory is longer than 258 characters; so exactly that long, in
                    # folders of at most 100 characters.
                    need = 258 - len(harness.windows_path(cwd))
                    count = -(-need // 101)
                    for i in range(count):
                        cwd /= "w" * ((need - count) // count + (i < (need - count) % count))
                    cwd.mkdir(parents=True)
                    self.assertEqual(len(harness.windows_path(cwd)), 258)
                sources = [p for p in store.rglob("*") if p.is_file()]
                self.assertEqual(max(len(harness.windows_path(p)) > 260 for p in sources),
                                 long_store)
                before = self.outside(ws, cwd)
                r, body = self.run_tool(ws, ENABLE, cwd=cwd)
                self.assertEqual(body, enabled(package=tt.PACKAGE_OK))
                repo = self.repository(cwd)
                got = content(tree(repo))
                self.assert_files(got, self.expected_package(packages))
                longest = max(len(harness.windows_path(repo / rel)) for rel in got)
                self.assertGreater(longest, 260)
                self.assertTrue(self.outside(ws, cwd) == before,
                                "touched outside the driver folder")


if __name__ == "__main__":
    unittest.main()
