"""End-to-end tests of the driver package under Wine on file systems that really refuse: Ctrl+C
typed on a terminal while a large file is copied, a full disk, a read-only file system, a driver
folder removed while it is copied, and a link on the way to the package folder.

The full and read-only file systems need root (mounts); without it those tests are skipped with
one line. As root the file re-runs itself in a private mount namespace (unshare), with a Wine
prefix and server of its own: Wine's server carries out deletions, so it must see the same
mounts as the tool."""

from __future__ import annotations

import fcntl
import os
import pathlib
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402
from faults_test import (ENABLE, FaultCase, content, enabled, make_host, summary,  # noqa: E402
                         tree)

IN_NAMESPACE = "TESSIVAR_FS_NAMESPACE"
IS_ROOT = os.geteuid() == 0
PACKAGE_LINE = "正在创建GPU-PV显卡驱动程序包\n"
FAILED_LINE = "创建GPU-PV显卡驱动程序包错误\n"
MIB = 1 << 20


def enter_namespace() -> None:
    """As root, re-runs this file in a private mount namespace with its own Wine prefix, so that
    no mount leaks and the Wine server sees the tool's mounts; does nothing otherwise."""
    if not IS_ROOT or os.environ.get(IN_NAMESPACE) or shutil.which("unshare") is None:
        return
    build = harness.build_dir()
    env = dict(os.environ, **{IN_NAMESPACE: "1",
                              "WINEPREFIX": str(build / "wineprefix-fs-faults")})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), *sys.argv[1:]], env)


def stop_own_wine_server() -> None:
    if os.environ.get(IN_NAMESPACE):
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], capture_output=True, check=False)


def unmount(path: pathlib.Path, check: bool = True, timeout: float = 10) -> None:
    """Unmounts `path`, waiting while it is busy: the Wine server lets go of an ended process's
    handles (its working directory among them) a moment after the process has ended, later on
    a busy machine. Still busy after `timeout` seconds is an error (when `check`)."""
    deadline = time.monotonic() + timeout
    while True:
        r = subprocess.run(["umount", str(path)], capture_output=True, text=True)
        if r.returncode == 0:
            return
        if "busy" not in r.stderr or time.monotonic() > deadline:
            if check:
                raise AssertionError(f"umount {path}: {r.stderr.strip()}; held by "
                                     f"{', '.join(holders(path)) or 'no process'}")
            return
        time.sleep(0.05)


def holders(path: pathlib.Path) -> list[str]:
    """The processes whose working directory or open files are under `path`."""
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            links = [proc / "cwd", *(proc / "fd").iterdir()]
            if any(harness._under(os.readlink(link), path) for link in links):
                found.append(f"{(proc / 'comm').read_text().strip()} ({proc.name})")
        except OSError:
            continue
    return found


class Terminal:
    """The tool on a pseudo-terminal, driven step by step: answers typed, Ctrl+C pressed."""

    press_again_at: float | None = None  # when ctrl_c presses once more

    def __init__(self, ws: harness.Workspace, cwd: pathlib.Path):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        tty.setraw(slave)  # as the harness does, so that typed-ahead answers count
        env = ws.environment(None, None, True)
        env.setdefault("TERM", "xterm")
        self.proc = subprocess.Popen([str(ws.harness.wine_run), str(ws.harness.tool_exe)],
                                     stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True,
                                     preexec_fn=harness._make_controlling_tty)
        os.close(slave)
        self.out = bytearray()
        self.closed = False

    def pump(self, until, timeout: float) -> bool:
        """Reads output until `until()` holds, the tool has ended or `timeout` has passed;
        whether `until()` held."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if until():
                return True
            if self.press_again_at is not None and time.monotonic() >= self.press_again_at:
                self.press_again_at = None
                if self.proc.poll() is None:
                    self._send_sigint()
            if self.closed or self.proc.poll() is not None:
                self._drain()
                return until()
            if select.select([self.master], [], [], 0.02)[0]:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed = True
                self.out += chunk
        return until()

    def _drain(self) -> None:
        try:
            while select.select([self.master], [], [], 0.2)[0]:
                chunk = os.read(self.master, 65536)
                if not chunk:
                    break
                self.out += chunk
        except OSError:
            pass

    def text(self) -> str:
        return harness.terminal_text(bytes(self.out))

    def type(self, data: bytes) -> None:
        os.write(self.master, data)

    def ctrl_c(self) -> None:
        """Ctrl+C as a terminal with signal generation on delivers it: SIGINT to the terminal's
        foreground process group. Sent directly, since the key byte would be taken as input
        whenever Wine's console has put the terminal back into raw mode before the byte reached
        the line discipline (seen: a Ctrl+C lost now and then). Pressed once more after a
        second and a half if the tool is still running, as a user whose key went unnoticed
        would: Wine now and then drops the signal (seen about once in ten runs of the overview's
        Ctrl+C test under load: the tool read on to the end as if no key had been pressed,
        where a SIGINT sent afterwards ended it at once). A second press that comes while the
        tool is already cleaning up after the first changes nothing: both wait for the same
        clean-up."""
        self._send_sigint()
        self.press_again_at = time.monotonic() + 1.5

    def _send_sigint(self) -> None:
        try:
            os.killpg(os.tcgetpgrp(self.master), signal.SIGINT)
        except OSError:  # the tool has ended, and the terminal with it
            pass

    def finish(self, timeout: float) -> int | None:
        """The exit status once the tool has ended, None if it had to be killed."""
        self.pump(lambda: False, timeout) if self.proc.poll() is None else self._drain()
        try:
            return self.proc.wait(timeout=max(0.1, timeout))
        except subprocess.TimeoutExpired:
            harness._kill_group(self.proc)
            self.proc.wait()
            return None
        finally:
            os.close(self.master)

    def kill(self) -> None:
        if self.proc.poll() is None:
            harness._kill_group(self.proc)
            self.proc.wait()


class PackageCase(FaultCase):
    """A store of driver packages, a working directory beside it, and the checks of both."""

    PACKAGES = {  # package folder: {file: bytes}
        "nvlt.inf_amd64_5e2f3a9c": {"a.dll": b"MZ" + bytes(range(256)) * 64,
                                    "sub/c.bin": b"cfg" * 333},
        "nvltsb.inf_amd64_0d1e2f3a": {"b.dll": b"MZ second", "d/e.cat": b"cat" * 999},
    }

    def setUp(self):
        self.ws = self.workspace({})
        self.store = self.ws.dir / "store" / "FileRepository"
        self.work = self.ws.dir / "work"
        self.work.mkdir()
        (self.ws.dir / "beside.txt").write_bytes(b"not the tool's")

    def make_store(self, packages: dict) -> None:
        for pkg, files in packages.items():
            for rel, data in files.items():
                path = self.store / pkg / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(data)
        first_files = [self.store / pkg / next(iter(files)) for pkg, files in packages.items()]
        self.ws.write_host(make_host(",".join(harness.windows_path(p) for p in first_files)))

    @staticmethod
    def expected(packages: dict) -> dict[str, bytes | None]:
        out = {}
        for pkg, files in packages.items():
            out[pkg] = None
            for rel, data in files.items():
                parts = rel.split("/")
                for i in range(1, len(parts)):
                    out["/".join([pkg, *parts[:i]])] = None
                out[f"{pkg}/{rel}"] = data
        return out

    def repository(self, base: pathlib.Path | None = None) -> pathlib.Path:
        return (base or self.work) / "driver" / "HostDriverStore" / "FileRepository"

    def outside(self) -> dict:
        """The workspace but the working directory's driver folder and the simulator's files."""
        return tree(self.ws.dir, lambda rel: rel == "work/driver" or
                    rel.startswith(("host.json", "sim-log")))

    def run_package(self, ok: bool) -> None:
        """An enable run in the working directory whose package ends as `ok` says."""
        _, body = self.run_tool(self.ws, ENABLE, cwd=self.work)
        self.assertEqual(body, enabled(package=tt.PACKAGE_OK if ok else tt.PACKAGE_FAILED))

    def assert_package(self, packages: dict, base: pathlib.Path | None = None,
                       extra: dict | None = None) -> None:
        got = content(tree(self.repository(base)))
        self.assert_files(got, {**self.expected(packages), **(extra or {})})


class InterruptTest(PackageCase):
    """Ctrl+C typed on the terminal: during the package build, and before it."""

    def start(self) -> Terminal:
        term = Terminal(self.ws, self.work)
        self.addCleanup(term.kill)
        self.assertTrue(term.pump(lambda: tt.OPERATE in term.text(), 60), term.text())
        return term

    def test_ctrl_c_before_and_during_the_package_build(self):
        packages = {k: dict(v) for k, v in self.PACKAGES.items()}
        first = next(iter(packages))
        self.make_store(packages)
        self.run_package(ok=True)
        everything = lambda: tree(self.ws.dir, lambda rel: rel.startswith(("host.json", "sim-log")))

        # At the machine menu: today's behaviour, the earlier package untouched.
        before = everything()
        term = self.start()
        term.type(b"1\r")
        self.assertTrue(term.pump(lambda: tt.VM_PROMPT in term.text(), 30), term.text())
        term.ctrl_c()
        outside_code = term.finish(30)
        self.assertIsNotNone(outside_code, "the tool did not end after Ctrl+C")
        text = term.text()
        self.assertNotIn(PACKAGE_LINE, text)
        self.assertFalse(text.endswith(tt.CLOSING), text[-200:])
        self.assertTrue(everything() == before, "the earlier package changed")

        # While a large file is copied.
        with open(self.store / first / "b-large.bin", "wb") as f:
            f.truncate(6 << 30)  # sparse: reading it costs nothing, writing it takes minutes
        before = self.outside()
        term = self.start()
        term.type(b"1\r1\r1\r")
        target = self.repository() / first / "b-large.bin"
        self.assertTrue(term.pump(lambda: target.exists() and target.stat().st_size >= 8 * MIB,
                                  120), term.text())
        pressed = time.monotonic()
        term.ctrl_c()
        code = term.finish(30)
        took = time.monotonic() - pressed
        text = term.text()
        self.assertIsNotNone(code, "the tool did not end after Ctrl+C:\n" + text[-500:])
        self.assertLess(took, 10)
        # The package folder, the earlier run's content included, is gone; its parents stay.
        self.assertFalse(self.repository().exists(), summary(content(tree(self.repository()))))
        self.assertTrue((self.work / "driver" / "HostDriverStore").is_dir())
        self.assertTrue(self.outside() == before, "touched outside the driver folder")
        # The failure line is the last thing said: no closing prompt after an interruption, and
        # the exit status that Ctrl+C gives anywhere else in the run.
        self.assertTrue(text.endswith(tt.SEP + PACKAGE_LINE + FAILED_LINE), text[-300:])
        self.assertEqual(code, outside_code)

        # Then, uninterrupted, the whole package.
        os.remove(self.store / first / "b-large.bin")
        self.run_package(ok=True)
        self.assert_package(self.PACKAGES)


class RealFileSystemTest(PackageCase):
    """Faults that a file system itself gives, on mounts (root only)."""

    @classmethod
    def setUpClass(cls):
        if not IS_ROOT:
            print("fs_faults: not root, so no mounts: the full-disk and read-only faults are skipped",
                  file=sys.stderr)
            raise unittest.SkipTest("needs root for mounts")
        super().setUpClass()

    def mount(self, *args: str, at: pathlib.Path) -> None:
        subprocess.run(["mount", *args, str(at)], check=True, capture_output=True)
        self.addCleanup(unmount, at, check=False)

    def test_full_disk(self):
        packages = {k: dict(v) for k, v in self.PACKAGES.items()}
        packages[next(iter(packages))]["large.bin"] = os.urandom(3 * MIB)
        self.make_store(packages)
        self.mount("-t", "tmpfs", "-o", "size=2m", "tessivar-full", at=self.work)
        before = self.outside()
        self.run_package(ok=False)
        self.assertFalse(self.repository().exists(), summary(content(tree(self.repository()))))
        self.assertTrue((self.work / "driver" / "HostDriverStore").is_dir())
        self.assertTrue(self.outside() == before, "touched outside the driver folder")
        # The same file system with room: the whole package.
        subprocess.run(["mount", "-o", "remount,size=32m", str(self.work)], check=True)
        self.run_package(ok=True)
        self.assert_package(packages)

    def test_read_only_file_system(self):
        self.make_store(self.PACKAGES)
        for earlier in (False, True):
            with self.subTest(earlier_package=earlier):
                if earlier:  # left by an earlier run, with an older driver
                    for rel, data in self.expected(self.PACKAGES).items():
                        path = self.repository() / rel
                        if data is None:
                            path.mkdir(parents=True, exist_ok=True)
                        else:
                            path.write_bytes(b"older " + data)
                left = tree(self.work)
                self.mount("--bind", str(self.work), at=self.work)
                subprocess.run(["mount", "-o", "remount,bind,ro", str(self.work)], check=True)
                before = self.outside()
                self.run_package(ok=False)
                # Nothing could be written or removed: an earlier package stays as it was,
                # and the failure line is said about it.
                self.assertTrue(tree(self.work) == left, summary(content(tree(self.work))))
                self.assertTrue(self.outside() == before, "touched outside the driver folder")
                unmount(self.work)
        self.run_package(ok=True)
        self.assert_package(self.PACKAGES)


class FolderTest(PackageCase):
    """Faults that need no mount: the driver folder removed while it is copied, and a link on the
    way to the package folder (written through, never removed through)."""

    def test_driver_folder_removed_while_it_is_copied(self):
        packages = {k: dict(v) for k, v in self.PACKAGES.items()}
        first = next(iter(packages))
        self.make_store(packages)
        with open(self.store / first / "b-large.bin", "wb") as f:
            f.truncate(256 * MIB)  # the copy takes a moment: the folder goes meanwhile
        saved = self.ws.dir / "saved"
        shutil.copytree(self.store, saved)
        before = self.outside()
        proc = subprocess.Popen([str(self.h.wine_run), str(self.h.tool_exe)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.work, start_new_session=True,
                                env=self.ws.environment(None, None, True))
        self.addCleanup(lambda: proc.poll() is None and harness._kill_group(proc))
        proc.stdin.write(ENABLE)
        proc.stdin.close()
        proc.stdin = None  # all the input there is, given
        target = self.repository() / first / "b-large.bin"
        deadline = time.monotonic() + 60
        while not (target.exists() and target.stat().st_size > 0) and proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the copy never started")
            time.sleep(0.005)
        shutil.rmtree(self.store / first)
        out, err = proc.communicate(timeout=120)
        r = harness.RunResult(out, err, proc.returncode, False, 0, [], None)
        self.assertEqual(self.checked(r), enabled(package=tt.PACKAGE_FAILED))
        self.assertFalse(self.repository().exists(), summary(content(tree(self.repository()))))
        del before["store/FileRepository/" + first]
        for rel in list(before):
            if rel.startswith(f"store/FileRepository/{first}/"):
                del before[rel]
        self.assertTrue(self.outside() == before, "touched outside the driver folder")
        # The folder back, and the large file gone: the whole package.
        shutil.rmtree(self.store)
        shutil.copytree(saved, self.store)
        os.remove(self.store / first / "b-large.bin")
        self.run_package(ok=True)
        self.assert_package(self.PACKAGES)

    def test_link_on_the_way_to_the_package_folder(self):
        # A directory where a file of the second package goes makes the copy fail once the first
        # package has been written through the link.
        second = "nvltsb.inf_amd64_0d1e2f3a"
        first = next(iter(self.PACKAGES))
        earlier = {"old.inf_amd64_1": None, "old.inf_amd64_1/old.dll": b"an earlier run's"}
        for link in ("driver", "driver/HostDriverStore", "driver/HostDriverStore/FileRepository"):
            with self.subTest(link=link):
                self.setUp()
                self.make_store(self.PACKAGES)
                elsewhere = self.ws.dir / "elsewhere"
                target = elsewhere / "target"
                (target / "precious").mkdir(parents=True)
                (target / "precious" / "file.txt").write_bytes(b"precious")
                (elsewhere / "beside.txt").write_bytes(b"beside")
                path = self.work / link
                path.parent.mkdir(parents=True, exist_ok=True)
                path.symlink_to(target, target_is_directory=True)
                repo = self.repository()  # reached through the link
                # The package folder's place below `elsewhere`, and everything else there.
                in_target = ("driver/HostDriverStore/FileRepository"[len(link):]).strip("/")
                package = "target" + ("/" + in_target if in_target else "")
                if not in_target:  # the link is the package folder: "precious" is in it
                    shutil.rmtree(target / "precious")
                (repo / "old.inf_amd64_1").mkdir(parents=True)
                (repo / "old.inf_amd64_1" / "old.dll").write_bytes(b"an earlier run's")
                (repo / second / "b.dll" / "inside").mkdir(parents=True)

                def others():
                    """Everything but the package folder and the simulator's files."""
                    return tree(self.ws.dir, lambda rel: rel.startswith(("host.json", "sim-log"))
                                or rel == "work/driver" or rel.startswith("work/driver/")
                                or rel == "elsewhere/" + package
                                or rel.startswith("elsewhere/" + package + "/"))

                before = others()
                self.run_package(ok=False)
                # Written through the link, and nothing removed through it; the link stays.
                self.assertTrue(path.is_symlink())
                got = content(tree(repo))
                self.assertEqual(got["old.inf_amd64_1/old.dll"], b"an earlier run's")
                self.assertIsNone(got[f"{second}/b.dll/inside"])
                for rel, data in self.expected(self.PACKAGES).items():
                    if rel.startswith(first):
                        self.assertEqual(got.get(rel, "missing"), data, rel)
                self.assertTrue(others() == before, "touched outside the package folder")

                # Without the obstacle: the whole package, through the link.
                shutil.rmtree(repo / second / "b.dll")
                self.run_package(ok=True)
                self.assert_package(self.PACKAGES, extra=earlier)
                self.assertTrue(others() == before, "touched outside the package folder")


def tearDownModule():
    stop_own_wine_server()


if __name__ == "__main__":
    enter_namespace()
    unittest.main()
