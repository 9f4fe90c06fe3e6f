"""End-to-end test helper: runs Windows programs under Wine against a Hyper-V shell.

Two shells answer the `powershell.exe` that the tool starts: the simulated one (tools/hyperv-sim)
and the real PowerShell engine behind the shell bridge (tools/shell-bridge), chosen per test
process by the environment variable TESSIVAR_SHELL (sim, the default, or real).

A Workspace is a temporary directory with a host file (the host, from a dict) and the shell's call
log. Workspace.run starts a Windows exe through the build tree's wine-run.sh, with the chosen
shell's folder first on the Windows search path, given bytes on standard input (or on a
pseudo-terminal) and a time limit, and returns a RunResult: standard output, exit code, the shell
calls logged during the run and the host state afterwards. On the real shell the Workspace starts
the bridge's service for its host file and log on its first run and stops it in close().

The build directory comes from the argument or from the environment variable TESSIVAR_BUILD_DIR.
Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import atexit
import copy
import ctypes
import dataclasses
import fcntl
import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import tty
import time
import unittest
import weakref
from typing import Any, Iterable, Mapping, Sequence

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
HOST_SOURCE_DIR = SOURCE_DIR / "tools" / "host"
DEMO_HOST = HOST_SOURCE_DIR / "demo-host.json"
DEMO_DRIVERS = HOST_SOURCE_DIR / "demo-drivers"
SHELL_SAMPLES = SOURCE_DIR / "tests" / "data" / "shell-samples"
SERVICE = SOURCE_DIR / "tools" / "shell-bridge" / "service.py"
# The service needs the standard library alone: no site packages (and none of their start-up
# hooks) in the interpreter that every workspace starts.
SERVICE_PYTHON_FLAGS = ("-S",)
DISK_AGENT_DIR = SOURCE_DIR / "tools" / "disk-agent"
DISK_AGENT = DISK_AGENT_DIR / "agent.py"
sys.path.insert(0, str(DISK_AGENT_DIR))
import agent as disk_agent  # noqa: E402
import mkimage  # noqa: E402

SHELLS = ("sim", "real")
SHELL = os.environ.get("TESSIVAR_SHELL") or "sim"

# Wine's exit status is the Windows one truncated to the 8 bits a Unix status holds.
UNIX_STATUS_MASK = 0xFF
# How much longer a run takes on the real shell than on the simulated one, for time limits.
REAL_SHELL_SLOWER = 8


def windows_path(path: os.PathLike | str) -> str:
    """The path as Windows programs see it under Wine, which maps the Unix root to Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def substitute(value: Any, substitutions: Mapping[str, str]) -> Any:
    """`value` with every ${NAME} inside its strings replaced, recursively."""
    if isinstance(value, str):
        for name, text in substitutions.items():
            value = value.replace("${" + name + "}", text)
        return value
    if isinstance(value, list):
        return [substitute(v, substitutions) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, substitutions) for k, v in value.items()}
    return value


def demo_host(drivers_dir: os.PathLike | str = DEMO_DRIVERS) -> dict:
    """The demo host description with ${DEMO_DRIVERS} pointing at the sample driver tree."""
    with open(DEMO_HOST, encoding="utf-8") as f:
        host = json.load(f)
    return substitute(host, {"DEMO_DRIVERS": windows_path(drivers_dir)})


_ANSI = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


_ERASE = "\x00"  # stands for "erase to the end of the line" (ESC [ K) once escapes are dropped


def terminal_text(data: bytes) -> str:
    """What a terminal's output says: escape sequences dropped, UTF-8 decoded, each line as a
    terminal leaves it: a CR goes back to its start, where the text that follows overwrites what
    stood there, and ESC [ K erases the rest of it (how Wine's console draws a line rewritten in
    place)."""
    text = _ANSI.sub(b"", data.replace(b"\x1b[K", _ERASE.encode())).decode("utf-8", "replace")
    lines = []
    for line in text.split("\n"):
        shown: list[str] = []
        for k, segment in enumerate(line.split("\r")):
            column = 0 if k > 0 else len(shown)
            for ch in segment:
                if ch == _ERASE:
                    del shown[column:]
                elif column < len(shown):
                    shown[column] = ch
                    column += 1
                else:
                    shown.append(ch)
                    column += 1
        lines.append("".join(shown))
    return "\n".join(lines)


@dataclasses.dataclass
class RunResult:
    stdout: bytes  # on a pseudo-terminal: everything the terminal received
    stderr: bytes  # empty on a pseudo-terminal
    exit_code: int | None  # None when the run was killed for taking too long
    timed_out: bool
    elapsed: float
    log: list[dict]  # the shell calls made during the run, in order
    host: dict | None  # the host file afterwards (None if it is missing or not JSON)

    @property
    def text(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    def commands(self) -> list[str]:
        """The commands of the logged shell calls in order: each call's command text, a text of
        several statements split into its commands (`statements`)."""
        return command_texts(self.log)


_QUOTES = "'\u2018\u2019\u201a\u201b"


def statements(text: str) -> list[str]:
    """The commands of one command text. The guest-disk session's texts of several statements
    (those starting with `$ErrorActionPreference` or holding `; $?`) are split at their ';'
    outside quotes, without the statements that only steer them (`$?`, the preference, the
    disk's answer `$d | ...`) and with `$d = ` taken off the mount; any other text is itself."""
    if not (text.startswith("$ErrorActionPreference") or "; $?" in text):
        return [text]
    parts, current, quoted, i = [], [], False, 0
    while i < len(text):
        c = text[i]
        if c in _QUOTES:
            if quoted and i + 1 < len(text) and text[i + 1] in _QUOTES:
                current.append(text[i:i + 2])
                i += 2
                continue
            quoted = not quoted
        if c == ";" and not quoted:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    parts.append("".join(current).strip())
    out = []
    for part in parts:
        if part in ("", "$?") or part.startswith(("$ErrorActionPreference", "$d |")):
            continue
        out.append(part[5:] if part.startswith("$d = ") else part)
    return out


def invocations(log: Sequence[Mapping], cmdlet: str) -> list[dict]:
    """Each invocation of `cmdlet` that the logged calls bound (the simulated shell) or ran (the
    engine's module), in order: its parameters by canonical name, a list of one as its item. A
    text that stopped at a failure has none for the statements after it."""
    out = []
    for entry in log:
        for command in entry.get("commands") or []:
            if command.get("cmdlet") != cmdlet:
                continue
            params = {}
            for p in command.get("parameters") or []:
                value = p.get("value")
                params[p.get("name")] = value[0] if isinstance(value, list) and len(value) == 1 else value
            out.append(params)
    return out


def command_texts(log: Sequence[Mapping]) -> list[str]:
    """The commands of every logged call, in order (`statements` of each command text)."""
    return [c for entry in log for c in statements(entry.get("commandText") or "")]


def build_dir(explicit: os.PathLike | str | None = None) -> pathlib.Path:
    value = explicit or os.environ.get("TESSIVAR_BUILD_DIR")
    if not value:
        raise RuntimeError("no build directory: pass one or set TESSIVAR_BUILD_DIR")
    path = pathlib.Path(value).resolve()
    if not (path / "wine-run.sh").exists():
        raise RuntimeError(f"{path} is not a cross build tree (no wine-run.sh)")
    return path


def real_shell_missing() -> tuple[str | None, bool]:
    """Why the real shell cannot run here (engine, module), or None when it can; and whether
    that is a fault (false when only the module is missing and this tree has no source for it)."""
    check = subprocess.run([sys.executable, str(SERVICE), "--check"], capture_output=True,
                           text=True)
    if check.returncode == 0:
        return None, False
    reason = "; ".join(line for line in check.stdout.splitlines() if line)
    return reason or check.stderr.strip(), check.returncode != 2


class Harness:
    """The build tree's programs, its Wine prefix and the shell the tests run on."""

    def __init__(self, build: os.PathLike | str | None = None, shell: str | None = None):
        self.build = build_dir(build)
        self.shell = shell or SHELL
        if self.shell not in SHELLS:
            raise RuntimeError(f"TESSIVAR_SHELL is {self.shell!r}, not one of {', '.join(SHELLS)}")
        self.wine_run = self.build / "wine-run.sh"
        self.sim_dir = self.build / "hyperv-sim"
        self.sim_exe = self.sim_dir / "powershell.exe"
        self.bridge_dir = self.build / "shell-bridge"
        self.bridge_exe = self.bridge_dir / "powershell.exe"
        self.tool_exe = self.build / "src" / "cmd" / "tessivar.exe"
        # Image templates stay inside the build tree, as everything the tests use does.
        os.environ.setdefault("TESSIVAR_DISK_CACHE", str(self.build / "disk-templates"))
        self._wine_ready = False
        self._wine64: str | None = None
        self._installed_locales: list[str] | None = None

    @property
    def wineprefix(self) -> pathlib.Path:
        """The prefix wine-run.sh uses: its drive letters are what Windows paths name."""
        return pathlib.Path(os.environ.get("WINEPREFIX") or self.build / "wineprefix")

    @property
    def shell_dir(self) -> pathlib.Path:
        """The folder that goes first on the Windows search path: the chosen shell's."""
        return self.sim_dir if self.shell == "sim" else self.bridge_dir

    @property
    def shell_exe(self) -> pathlib.Path:
        return self.shell_dir / "powershell.exe"

    def timeout(self, seconds: float) -> float:
        """A time limit written for the simulated shell (about 0.1 s a call), stretched for the
        real engine, whose first call in a process waits for an engine to start and warm up
        (as every call does with TESSIVAR_BRIDGE_ENGINE_MODE=process)."""
        return seconds if self.shell == "sim" else seconds * REAL_SHELL_SLOWER

    @classmethod
    def for_tool(cls) -> "Harness":
        """The harness of a test class that runs the tool: the tool and the shell built, the
        shell able to run (else the class is skipped, see require_shell), Wine booted."""
        h = cls()
        h.require(h.tool_exe)
        h.require_shell()
        h.ensure_wine()
        return h

    def require(self, exe: pathlib.Path) -> pathlib.Path:
        if not exe.exists():
            raise RuntimeError(f"{exe} has not been built")
        return exe

    def require_shell(self) -> None:
        """Makes sure the chosen shell can run; called from setUpClass. On the real shell, a
        missing engine or module skips the test class with one line saying why, or fails it
        when CI=true. A tree without the module's source skips everywhere: nothing to build."""
        self.require(self.shell_exe)
        if self.shell != "real":
            return
        reason, fault = real_shell_missing()
        if reason is None:
            return
        line = f"real shell not available: {reason}"
        if fault and os.environ.get("CI") == "true":
            raise RuntimeError(line)
        print(f"SKIPPED: {line}", file=sys.stderr)
        raise unittest.SkipTest(line)

    def ensure_wine(self) -> None:
        """Boots the prefix and starts its persistent server before any timed run, so that no
        server inherits a test's streams and a first-run boot never counts against a limit."""
        if self._wine_ready:
            return
        subprocess.run([str(self.wine_run), "cmd.exe", "/c", "exit", "0"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180, check=False,
                       start_new_session=True)
        self._wine64 = _direct_wine(self.wine_run)
        self._wine_ready = True

    def wine_command(self, exe: os.PathLike | str, args: Sequence[str],
                     env: dict) -> list[str]:
        """The command that runs `exe` under Wine with `env`: once the prefix is up, Wine itself
        as wine-run.sh would start it (its fixed address layout is this process's, inherited),
        without a shell, a lock and a server query on every run, which cost about as much as
        the simulated shell's own call; through wine-run.sh for another prefix."""
        prefix = str(self.wineprefix)
        if self._wine64 is not None and env.get("WINEPREFIX", prefix) == prefix:
            env["WINEPREFIX"] = prefix
            return [self._wine64, str(exe), *args]
        return [str(self.wine_run), str(exe), *args]

    def locale_dir(self, lang: str) -> pathlib.Path | None:
        """A directory for LOCPATH holding `lang` (e.g. zh_CN.UTF-8), compiled once per build tree.

        Wine takes its ANSI and OEM code pages from the Unix locale, and takes Unix text (the
        command line, the environment, the terminal) in the locale's character set; a locale that
        libc does not have leaves it with the wrong one. None when libc has the locale already.
        """
        if lang in ("C", "POSIX") or lang.startswith("C."):
            return None
        if self._installed_locales is None:
            self._installed_locales = subprocess.run(["locale", "-a"], capture_output=True,
                                                     text=True).stdout.split()
        installed = self._installed_locales
        norm = lang.replace("UTF-8", "utf8").replace("utf-8", "utf8")
        if lang in installed or norm in installed:
            return None
        base, _, charmap = lang.partition(".")
        charmap = charmap or "UTF-8"
        root = self.build / "e2e-locales"
        target = root / lang
        if (target / "LC_CTYPE").exists():
            return root
        root.mkdir(parents=True, exist_ok=True)
        with open(root / ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (target / "LC_CTYPE").exists():
                tmp = root / f".{lang}.{os.getpid()}"
                shutil.rmtree(tmp, ignore_errors=True)
                subprocess.run(["localedef", "-i", base, "-f", charmap, str(tmp)],
                               capture_output=True, check=False)
                if not (tmp / "LC_CTYPE").exists():
                    raise RuntimeError(f"localedef could not build {lang}")
                os.rename(tmp, target)
        return root

    def workspace(self, host: Mapping | None = None) -> "Workspace":
        return Workspace(self, host)


class Service:
    """The shell bridge's service for one host file and log, a child of this process: it ends
    when stop() closes its standard input, or when this process dies and the pipe closes. Like
    the disk agent and the shared engines, it has a session of its own: a Ctrl+C on the
    terminal (the demo's) is the tool's to handle, and the services must outlive its clean-up."""

    def __init__(self, host_file: pathlib.Path, log_file: pathlib.Path, cwd: pathlib.Path,
                 state_dir: pathlib.Path, env: Mapping[str, str] | None = None,
                 engines: str | None = None):
        args = [sys.executable, *SERVICE_PYTHON_FLAGS, str(SERVICE), "--host", str(host_file),
                "--log", str(log_file), "--state-dir", str(state_dir)]
        if engines is not None:
            args += ["--engines", engines]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd,
                                     env={**os.environ, **(env or {})}, start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else b""
        try:
            info = json.loads(line)
            self.port = int(info["port"])
            self.token = str(info["token"])
        except (ValueError, KeyError, TypeError):
            self.stop()
            raise RuntimeError(f"the shell bridge's service did not start: {line!r}")

    def environment(self) -> dict:
        return {"TESSIVAR_BRIDGE_PORT": str(self.port), "TESSIVAR_BRIDGE_TOKEN": self.token}

    def stop(self) -> None:
        _stop_child(self.proc)


def _stop_child(proc: subprocess.Popen) -> None:
    """Ends a service child: its input closed, which it takes as the order to stop; killed when
    it has not ended 20 s later."""
    if proc.stdin and not proc.stdin.closed:
        proc.stdin.close()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


class SharedEngines:
    """The warm engines that the services of this test process share (service.py
    --serve-engines), so that a workspace's service starts no engine of its own: a child of
    this process, stopped at its exit or when it dies and the pipe closes."""

    def __init__(self):
        self.state = pathlib.Path(tempfile.mkdtemp(prefix="tessivar-engines-"))
        self.proc = subprocess.Popen([sys.executable, *SERVICE_PYTHON_FLAGS, str(SERVICE),
                                      "--serve-engines", "--state-dir", str(self.state)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else b""
        try:
            self.socket = str(json.loads(line)["socket"])
        except (ValueError, KeyError, TypeError):
            self.stop()
            raise RuntimeError(f"the shared engines did not start: {line!r}")

    def stop(self) -> None:
        _stop_child(self.proc)
        shutil.rmtree(self.state, ignore_errors=True)


_shared_engines: SharedEngines | None = None


def shared_engines() -> str | None:
    """The socket of this process's shared warm engines, started on first use; None when the
    calls run in an engine process each (TESSIVAR_BRIDGE_ENGINE_MODE=process)."""
    global _shared_engines
    if os.environ.get("TESSIVAR_BRIDGE_ENGINE_MODE", "warm") != "warm":
        return None
    if _shared_engines is None:
        _shared_engines = SharedEngines()
        atexit.register(_shared_engines.stop)
    return _shared_engines.socket


def _stop_service(service: Service, state: pathlib.Path) -> None:
    service.stop()
    shutil.rmtree(state, ignore_errors=True)


DISK_TOOLS = ("losetup", "sfdisk", "mkntfs", "ntfs-3g", "umount")


def disks_missing() -> str | None:
    """Why real disk images cannot be attached here (root, the tools, the devices), or None."""
    if os.geteuid() != 0:
        return "attaching disk images needs root (loop devices, ntfs-3g mounts)"
    lacking = [t for t in DISK_TOOLS if shutil.which(t) is None]
    if lacking:
        return f"missing {', '.join(lacking)} (bash scripts/setup.sh installs them)"
    for dev in ("/dev/loop-control", "/dev/fuse"):
        if not os.path.exists(dev):
            return f"no {dev}"
    return None


def require_disks() -> None:
    """Skips the calling test class with one line when disk images cannot be attached here."""
    reason = disks_missing()
    if reason is not None:
        line = f"disk tests skipped: {reason}"
        print(f"SKIPPED: {line}", file=sys.stderr)
        raise unittest.SkipTest(line)


class DiskAgent:
    """The disk agent (tools/disk-agent), a child of this process: it undoes its loops and
    mounts when stop() closes its standard input, or when this process dies and the pipe
    closes."""

    def __init__(self, wineprefix: pathlib.Path | None):
        args = [sys.executable, str(DISK_AGENT)]
        if wineprefix is not None:
            args += ["--wineprefix", str(wineprefix)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else b""
        try:
            info = json.loads(line)
            self.port = int(info["port"])
            self.token = str(info["token"])
        except (ValueError, KeyError, TypeError):
            self.stop()
            raise RuntimeError(f"the disk agent did not start: {line!r}")
        self.client = disk_agent.Client(self.port, self.token)

    def environment(self) -> dict:
        return {"TESSIVAR_DISK_AGENT_PORT": str(self.port),
                "TESSIVAR_DISK_AGENT_TOKEN": self.token}

    def request(self, op: str, **args):
        return self.client.request(op, **args)

    def stop(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


FAT_MOUNT_PREFIX = disk_agent.FAT_MOUNT_PREFIX


def _under(path: str, root: pathlib.Path) -> bool:
    return path == str(root) or path.startswith(str(root) + "/")


def _mountinfo() -> list[tuple[str, str]]:
    """(source, folder) of every mount, the folder's escapes undone."""
    mounts = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split(" ")
            target = fields[4].encode().decode("unicode_escape").encode("latin-1").decode(
                "utf-8", "replace")
            source = fields[fields.index("-") + 2] if "-" in fields else ""
            mounts.append((source, target))
    return mounts


def disk_leftovers(root: pathlib.Path) -> list[str]:
    """Loop devices on files under `root`, and mounts of those loops or on folders under it
    (the tool's access paths are elsewhere, in Wine's temporary folder: found by their loop)."""
    found, loops = [], set()
    r = subprocess.run(["losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"],
                       capture_output=True, text=True)
    for line in r.stdout.splitlines():
        name, _, back = line.strip().partition(" ")
        back = back.strip().removesuffix(" (deleted)")
        if back and _under(back, root):
            loops.add(name)
            found.append(f"loop {name} on {back}")
    for source, target in _mountinfo():
        # A FAT volume's stand-in (a tmpfs, tools/disk-agent) is named after its image.
        fat_image = source[len(FAT_MOUNT_PREFIX):] if source.startswith(FAT_MOUNT_PREFIX) else ""
        if source in loops or _under(target, root) or (fat_image and _under(fat_image, root)):
            found.append(f"mount on {target}")
    return found


def clear_disk_leftovers(root: pathlib.Path) -> list[str]:
    """Undoes what disk_leftovers finds, so that removing a folder never deletes into a guest's
    volume; returns what it found."""
    found = disk_leftovers(root)
    for entry in found:
        if entry.startswith("mount on "):
            subprocess.run(["umount", "--lazy", entry[len("mount on "):]], capture_output=True)
    for entry in found:
        if entry.startswith("loop "):
            subprocess.run(["losetup", "--detach", entry.split(" ")[1]], capture_output=True)
    return found


def _stop_disk_agent(agent: DiskAgent, root: pathlib.Path) -> None:
    agent.stop()
    clear_disk_leftovers(root)


class Workspace:
    """A temporary working directory with a host file and the shell's log."""

    # More of the service's environment (the remoting nodes' ssh, tools/remote-hosts); set by
    # assignment, also on subclasses that make their folder their own way.
    service_env: Mapping[str, str] = {}

    def __init__(self, harness: Harness, host: Mapping | None = None):
        self.harness = harness
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tessivar-e2e-"))
        self.host_file = self.dir / "host.json"
        self.log_file = self.dir / "sim-log.jsonl"
        self.service: Service | None = None
        self.disk_agent: DiskAgent | None = None
        self.write_host(host if host is not None else {"machines": []})

    def __enter__(self) -> "Workspace":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.stop_disk_agent()
        self.stop_service()
        # Whatever a broken agent left is undone before the folder goes: removing it would
        # otherwise delete into a mounted guest volume.
        if disks_missing() is None:
            clear_disk_leftovers(self.dir.resolve())
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- disks -------------------------------------------------------------------------------

    def start_disk_agent(self) -> DiskAgent:
        """The disk agent for this workspace, started on first use (and by a run whose host has
        `vhds` or hard drives); stopped by close(), or when the workspace is dropped unclosed.
        A running bridge service is restarted so that the engine learns the agent's port."""
        if self.disk_agent is None:
            self.disk_agent = DiskAgent(self.harness.wineprefix)
            self._stop_agent_on_drop = weakref.finalize(self, _stop_disk_agent, self.disk_agent,
                                                        self.dir.resolve())
            self.stop_service()
        return self.disk_agent

    def stop_disk_agent(self) -> None:
        if self.disk_agent is not None:
            self._stop_agent_on_drop.detach()
            _stop_disk_agent(self.disk_agent, self.dir.resolve())
            self.disk_agent = None

    def _host_uses_disks(self) -> bool:
        host = self.host() or {}
        if host.get("vhds"):
            return True
        return any(isinstance(m, dict) and m.get("HardDrives") for m in host.get("machines") or [])

    def disk_image(self, name: str, layout: list | None = None, label: str = "gpt"
                   ) -> tuple[pathlib.Path, str]:
        """A disk image in this workspace (default: a Windows system disk), as its Linux path and
        its Windows path."""
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        mkimage.build(path, layout, label)
        return path, windows_path(path)

    def guest_tree(self, image: os.PathLike | str, number: int | None = None) -> dict:
        """The files of the image's NTFS partition, read through a read-only mount that is gone
        again when this returns."""
        return mkimage.read_tree(image, number)

    def linux_guest(self, name: str, generation: int = 2, state: int = 3,
                    checkpoint: bool = False, secure_boot: bool = True,
                    template: str = "MicrosoftUEFICertificateAuthority",
                    extra_files: Mapping[str, Any] | None = None) -> tuple[dict, list[dict]]:
        """A Linux machine with a real system disk in this workspace (mkimage.linux_layout: GPT
        with an EFI partition, ext4 root and swap for generation 2, MBR 0x83 ext4 and 0x82 swap
        for generation 1), as its machine entry and its `vhds` entries. With `checkpoint` the
        machine's drive is a checkpoint's differencing disk beside the parent."""
        label = "mbr" if generation == 1 else "gpt"
        base, base_path = self.disk_image(f"{name}.vhdx", mkimage.linux_layout(generation, extra_files),
                                          label)
        vhds = [{"Path": base_path, "VhdType": 3, "ParentPath": None}]
        path = base_path
        if checkpoint:
            leaf = self.dir / f"{name}_0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.avhdx"
            subprocess.run(["cp", "--sparse=always", str(base), str(leaf)], check=True)
            path = windows_path(leaf)
            vhds.append({"Path": path, "VhdType": 4, "ParentPath": base_path})
        drive = {"Path": path, "ControllerType": 0 if generation == 1 else 1,
                 "ControllerNumber": 0, "ControllerLocation": 0}
        machine = {"Name": name, "State": state, "Generation": generation,
                   "GuestControlledCacheTypes": False, "LowMemoryMappedIoSpace": 134217728,
                   "HighMemoryMappedIoSpace": 536870912, "HardDrives": [drive]}
        if generation == 2:
            machine["Firmware"] = {"SecureBoot": "On" if secure_boot else "Off",
                                   "SecureBootTemplate": template}
        return machine, vhds

    def linux_files(self, wsl: bool = True, lxss: bool = True,
                    changes: Mapping[str, bytes | None] | None = None) -> dict:
        """The host's Linux user-mode files (a copy of the demo host's samples in this
        workspace) as the host file's `hostFolders`: WSL's lib folder (left out when `wsl` is
        false, a host without WSL) and System32\\lxss\\lib. `changes` maps "wsl/NAME" or
        "lxss/NAME" to new content, or to None to remove the file (a driver update)."""
        folders = {}
        for key, windows, source in (("wsl", WSL_LIB, DEMO_WSL_LIB), ("lxss", LXSS_LIB, DEMO_LXSS_LIB)):
            if not (wsl if key == "wsl" else lxss):
                continue
            target = self.dir / "host-files" / key
            shutil.copytree(source, target, dirs_exist_ok=True)
            for rel, data in (changes or {}).items():
                folder, _, name = rel.partition("/")
                if folder != key:
                    continue
                if data is None:
                    (target / name).unlink(missing_ok=True)
                else:
                    (target / name).write_bytes(data)
            folders[windows] = windows_path(target)
        return folders

    def linux_host(self, wsl: bool = True) -> dict:
        """A host with Linux guests beside the demo host's GPUs: Deb12 (generation 2, GPT, off,
        a checkpoint, an NVIDIA adapter), Cent7 (generation 1, MBR, off) and Arch (generation 2,
        running), and the host's Linux user-mode files (without WSL's when `wsl` is false)."""
        demo = demo_host()
        vhds: list[dict] = []
        machines = []
        for name, kwargs in (("Deb12", {"checkpoint": True}), ("Cent7", {"generation": 1}),
                             ("Arch", {"state": 2, "secure_boot": False})):
            m, v = self.linux_guest(name, **kwargs)
            machines.append(m)
            vhds += v
        machines[0]["GpuPartitionAdapters"] = [{"InstancePath": demo["partitionableGpus"][0]["Name"]}]
        return {"computerName": demo["computerName"], "machines": machines,
                "displayAdapters": demo["displayAdapters"],
                "partitionableGpus": demo["partitionableGpus"], "registry": demo.get("registry", {}),
                "hostFolders": self.linux_files(wsl=wsl), "vhds": vhds, "faults": []}

    def delivery_tree(self, image: os.PathLike | str) -> dict[str, bytes | None]:
        """The files on a delivery disk image: its FAT partition labelled TESSIVAR, read with
        mtools (no mount)."""
        return delivery_tree(image)

    def disk_leftovers(self) -> list[str]:
        """Loops on this workspace's images and their mounts, wherever they are, and mounts
        under its folder: empty after a clean dismount."""
        return disk_leftovers(self.dir.resolve())

    def stop_service(self) -> None:
        if self.service is not None:
            self._stop_on_drop.detach()
            _stop_service(self.service, self.service_state)
            self.service = None

    def start_service(self) -> Service:
        """The bridge's service for this workspace, started on first use; stopped by close(), or
        when the workspace is dropped unclosed."""
        if self.service is None:
            # Not inside the working directory, whose contents the tests look at.
            self.service_state = pathlib.Path(tempfile.mkdtemp(prefix="tessivar-shell-"))
            env = self.disk_agent.environment() if self.disk_agent is not None else {}
            env = {**env, **self.service_env}
            self.service = Service(self.host_file, self.log_file, self.dir, self.service_state,
                                   env, shared_engines())
            self._stop_on_drop = weakref.finalize(self, _stop_service, self.service,
                                                  self.service_state)
        return self.service

    def write_host(self, host: Mapping, substitutions: Mapping[str, str] | None = None) -> None:
        subs = {"DEMO_DRIVERS": windows_path(DEMO_DRIVERS)}
        subs.update(substitutions or {})
        data = substitute(copy.deepcopy(dict(host)), subs)
        with open(self.host_file, "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False, indent=2)

    def host(self) -> dict | None:
        try:
            with open(self.host_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def log(self) -> list[dict]:
        """The shells' calls so far. Read while a run goes on, the file may end in a line that a
        shell is still writing (the simulated shell's WriteFile under Wine, the service's
        os.write, neither of which a reader sees whole at once): a line counts once its line
        feed is there."""
        try:
            with open(self.log_file, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in data.split(b"\n")[:-1] if line.strip()]

    def environment(self, env: Mapping[str, str | None] | None, lang: str | None,
                    sim_on_path: bool) -> dict:
        """The environment of a run: the chosen shell first on the search path (when
        `sim_on_path`, which names either shell), the simulator's host and log, and on the real
        shell the service's port and token (the service started if it is not yet)."""
        e = dict(os.environ)
        e.setdefault("WINEDEBUG", "-all")
        if sim_on_path:
            path = windows_path(self.harness.shell_dir)
            e["WINEPATH"] = path + (";" + e["WINEPATH"] if e.get("WINEPATH") else "")
        e["TESSIVAR_SIM_HOST"] = windows_path(self.host_file)
        e["TESSIVAR_SIM_LOG"] = windows_path(self.log_file)
        if self.disk_agent is None and self._host_uses_disks() and disks_missing() is None:
            self.start_disk_agent()
        if self.disk_agent is not None:
            e.update(self.disk_agent.environment())
        if self.harness.shell == "real":
            e.update(self.start_service().environment())
        if lang:
            for k in list(e):
                if k.startswith("LC_"):
                    del e[k]
            e["LANG"] = lang
            e["LC_ALL"] = lang
            root = self.harness.locale_dir(lang)
            if root is not None:
                e["LOCPATH"] = str(root)
        for k, v in (env or {}).items():  # None removes a variable
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def run(self, exe: os.PathLike | str, args: Sequence[str] = (), stdin: bytes = b"",
            timeout: float = 30, env: Mapping[str, str | None] | None = None,
            cwd: os.PathLike | str | None = None, use_pty: bool = False,
            lang: str | None = None, columns: int = 250, rows: int = 50,
            sim_on_path: bool = True) -> RunResult:
        """Runs `exe` under Wine. A run that outlives `timeout` seconds is killed and reported
        with timed_out set: a hang is a failure, never a stuck test."""
        self.harness.ensure_wine()
        environment = self.environment(env, lang, sim_on_path)
        command = self.harness.wine_command(exe, args, environment)
        workdir = str(cwd or self.dir)
        log_before = len(self.log())
        start = time.monotonic()
        if use_pty:
            out, err, code, timed_out = _run_on_pty(command, environment, workdir, stdin,
                                                    timeout, columns, rows)
        else:
            out, err, code, timed_out = _run_on_pipes(command, environment, workdir, stdin,
                                                      timeout)
        elapsed = time.monotonic() - start
        return RunResult(out, err, code, timed_out, elapsed, self.log()[log_before:], self.host())

    def run_sim(self, command_text: str, args: Sequence[str] | None = None,
                **kwargs) -> RunResult:
        """Starts the simulator itself, as the tool does, with one command text."""
        argv = list(args) if args is not None else ["-NoProfile", "-NonInteractive", command_text]
        return self.run(self.harness.require(self.harness.sim_exe), argv, **kwargs)

    def run_shell(self, command_text: str, args: Sequence[str] | None = None,
                  **kwargs) -> RunResult:
        """Starts the chosen shell's powershell.exe itself, as the tool does."""
        argv = list(args) if args is not None else ["-NoProfile", "-NonInteractive", command_text]
        return self.run(self.harness.require(self.harness.shell_exe), argv, **kwargs)

    def run_tool(self, stdin: bytes = b"", **kwargs) -> RunResult:
        return self.run(self.harness.require(self.harness.tool_exe), [], stdin=stdin, **kwargs)


ADDR_NO_RANDOMIZE = 0x0040000


def _direct_wine(wine_run: pathlib.Path) -> str | None:
    """Wine's loader as wine-run.sh names it, with this process (and so every child) set to
    the fixed address layout that wine-run.sh gives Wine; None when either cannot be had."""
    try:
        match = re.search(r"^wine_dir=(\S+)$", wine_run.read_text(), re.MULTILINE)
        libc = ctypes.CDLL(None, use_errno=True)
        current = libc.personality(0xFFFFFFFF)
        if not match or current == -1 or libc.personality(current | ADDR_NO_RANDOMIZE) == -1:
            return None
    except OSError:
        return None
    wine64 = pathlib.Path(match.group(1)) / "wine64"
    return str(wine64) if os.access(wine64, os.X_OK) else None


def _kill_group(proc: subprocess.Popen) -> None:
    # The run has its own session: this ends exactly the Wine processes it started.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _run_on_pipes(command, env, cwd, stdin, timeout):
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
        return out, err, proc.returncode, False
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        return out, err, None, True


def _make_controlling_tty() -> None:
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def _run_on_pty(command, env, cwd, stdin, timeout, columns, rows):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    # Raw from the start, as Wine's console sets it anyway: input written before the console is
    # up is then neither echoed nor has its CR turned into LF (which the console does not take
    # for Enter).
    tty.setraw(slave)
    env = dict(env)
    env.setdefault("TERM", "xterm")
    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                            start_new_session=True, preexec_fn=_make_controlling_tty)
    os.close(slave)
    deadline = time.monotonic() + timeout
    out = bytearray()
    pending = stdin
    timed_out = False
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            wants = [master] if pending else []
            readable, writable, _ = select.select([master], wants, [], min(left, 0.2))
            if writable and pending:
                n = os.write(master, pending[:1024])
                pending = pending[n:]
            if readable:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: no process holds the terminal at this moment
                    chunk = b""
                if not chunk:
                    # Wine's processes hand the terminal on as they start, so that for a
                    # moment none may hold it: only the program's end ends the output.
                    if proc.poll() is not None:
                        break
                    time.sleep(0.02)
                    continue
                out += chunk
            elif proc.poll() is not None and not readable:
                # Exited; drain what is left without waiting for the last holder to close.
                try:
                    while select.select([master], [], [], 0.2)[0]:
                        chunk = os.read(master, 65536)
                        if not chunk:
                            break
                        out += chunk
                except OSError:
                    pass
                break
        if timed_out:
            _kill_group(proc)
            proc.wait()
            return bytes(out), b"", None, True
        try:
            code = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            proc.wait()
            return bytes(out), b"", None, True
        return bytes(out), b"", code, False
    finally:
        os.close(master)


def hold_file(test: unittest.TestCase, h: "Harness", windows: str) -> "Callable[[], None]":
    """Keeps the file `windows` (a Windows path) open without sharing, in a Wine process of the
    harness's prefix (build/windows/e2e-helpers/file_holder.exe), until the returned function is
    called or the test ends."""
    holder = h.require(h.build / "e2e-helpers" / "file_holder.exe")
    proc = subprocess.Popen([str(h.wine_run), str(holder), windows],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)

    def release():
        if proc.poll() is None:
            try:
                proc.stdin.close()
                proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        proc.stdout.close()

    test.addCleanup(release)
    said = b""
    deadline = time.monotonic() + 60
    while not said.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.5)[0]:
            chunk = os.read(proc.stdout.fileno(), 64)
            if not chunk:
                break
            said += chunk
    test.assertEqual(said, b"held\n", f"file_holder on {windows}")
    return release


def sample(name: str) -> str:
    """A shell sample's text with its line ends as Windows PowerShell writes them (CR LF)."""
    with open(SHELL_SAMPLES / name, encoding="utf-8", newline="") as f:
        return f.read().replace("\r\n", "\n").replace("\n", "\r\n")


def _main(argv: Iterable[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", help="the cross build tree (default: $TESSIVAR_BUILD_DIR)")
    sub = parser.add_subparsers(dest="command", required=True)
    write = sub.add_parser("demo-host", help="write the demo host file with its driver paths set")
    write.add_argument("output")
    write.add_argument("--disks", action="store_true",
                       help="with the demo's machine disks, as images beside the file (root)")
    args = parser.parse_args(list(argv))
    host = demo_host()
    if args.disks:
        reason = disks_missing()
        if reason is not None:
            print(f"harness.py: no disk images: {reason}", file=sys.stderr)
            return 1
        import demo
        demo.demo_disks(pathlib.Path(args.output).resolve().parent, host)
    with open(args.output, "w", encoding="utf-8") as f:
        json.dump(host, f, ensure_ascii=False, indent=2)
    return 0


# The host's folders of Linux user-mode files, and the demo host's samples of them.
WSL_LIB = "C:\\Program Files\\WSL\\lib"
LXSS_LIB = "C:\\Windows\\System32\\lxss\\lib"
DEMO_WSL_LIB = DEMO_DRIVERS / "WSL" / "lib"
DEMO_LXSS_LIB = DEMO_DRIVERS / "System32" / "lxss" / "lib"
DELIVERY_LABEL = "TESSIVAR"


def delivery_tree(image: os.PathLike | str) -> dict[str, bytes | None]:
    """The files of the image's FAT partition labelled TESSIVAR (mtools, no mount); a
    RuntimeError when it has none."""
    for p in disk_agent.read_partitions(str(image))["partitions"]:
        if p["fileSystem"] in ("FAT32", "FAT") and mkimage.fat_label(image, p["number"]) == DELIVERY_LABEL:
            return mkimage.read_fat_tree(image, p["number"])
    raise RuntimeError(f"{image} has no FAT partition labelled {DELIVERY_LABEL}")


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
