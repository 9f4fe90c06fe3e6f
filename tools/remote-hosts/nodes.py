"""Test nodes for PowerShell remoting over SSH: local sshd instances with the engine as their
`powershell` subsystem, each node with a host file of its own (see README.md).

Python 3 standard library only; needs Debian's openssh-server and openssh-client, and root (sshd
separates privileges). Everything lives in one temporary folder and every sshd listens on
127.0.0.1 alone; stop() ends them all, and so does the end of the process that started them
(each sshd runs under `setpriv --pdeathsig KILL`).
"""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Mapping

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
# sshd refuses to start without its privilege-separation folder, which Debian's service makes.
PRIVSEP_DIR = pathlib.Path("/run/sshd")
START_TIMEOUT = 20.0


def missing() -> str | None:
    """Why nodes cannot run here, or None."""
    for program in (SSHD, SSH, SSH_KEYGEN):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (scripts/setup.sh installs openssh-server)"
    if os.geteuid() != 0:
        return "sshd needs root"
    return None


def free_port() -> int:
    """A port of 127.0.0.1 that nothing listens on as this returns."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path: os.PathLike | str) -> str:
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


@dataclasses.dataclass
class Node:
    """One node: its name (a host alias of the SSH configuration), its folders and its sshd."""

    name: str
    dir: pathlib.Path
    port: int
    kind: str
    program_data: pathlib.Path
    host_file: pathlib.Path
    proc: subprocess.Popen | None = None
    code_page: int | None = None

    @property
    def tool(self) -> pathlib.Path:
        """Where the product puts its copy: %ProgramData%\\Tessivar\\bin\\tessivar.exe."""
        return self.program_data / "Tessivar" / "bin" / "tessivar.exe"

    def write_host(self, host: Mapping) -> None:
        self.host_file.write_text(json.dumps(host, ensure_ascii=False, indent=2), "utf-8")


class Nodes:
    """A set of nodes under one folder. Kinds of node:

    - "tessivar": the tool's copy runs under Wine against the simulated shell and the node's
      own host file;
    - "sleepy": the copy is started only after `sleep` seconds (a node past the time limit);
    - "garbage": what runs at the copy's path prints a line that is no JSON document;
    - "down": no sshd at all: its port has nothing listening.
    A node whose copy must fail to arrive is made with break_copy().
    """

    def __init__(self, wine_run: os.PathLike | str, shell_dir: os.PathLike | str,
                 engine: os.PathLike | str, sleep: float = 60.0):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tessivar-nodes-"))
        self.wine_run = pathlib.Path(wine_run)
        self.shell_dir = pathlib.Path(shell_dir)
        # The engine's folder (its pwsh.dll), as the shell bridge's service runs it.
        self.engine = pathlib.Path(engine)
        self.dotnet = shutil.which("dotnet") or "dotnet"
        self.sleep = sleep
        self.nodes: dict[str, Node] = {}
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        keygen = [SSH_KEYGEN, "-q", "-t", "ed25519", "-N", ""]
        subprocess.run(keygen + ["-f", str(self.dir / "host_key")], check=True, timeout=30)
        subprocess.run(keygen + ["-f", str(self.dir / "client_key")], check=True, timeout=30)
        shutil.copyfile(self.dir / "client_key.pub", self.dir / "authorized_keys")
        host_key = (self.dir / "host_key.pub").read_text().split()
        self.host_key = f"{host_key[0]} {host_key[1]}"
        (self.dir / "known_hosts").write_text("")
        (self.dir / "ssh_config").write_text("")
        # PowerShell starts `ssh` by name: this one reads the nodes' configuration alone, never
        # the user's ~/.ssh.
        ssh = self.bin / "ssh"
        ssh.write_text(f"#!/bin/sh\nexec {SSH} -F {shlex.quote(str(self.dir / 'ssh_config'))} "
                       '"$@"\n')
        ssh.chmod(0o755)

    def __enter__(self) -> "Nodes":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def environment(self) -> dict:
        """What the shell bridge's service needs to reach the nodes."""
        return {"TESSIVAR_SSH_DIR": str(self.bin)}

    def add(self, name: str, kind: str = "tessivar", host: Mapping | None = None,
            sim_env: Mapping[str, str] | None = None, code_page: int | None = None) -> Node:
        """With `code_page`, the session reads the copy's output in that code page, as a Windows
        node's WinRM session does in the node's ANSI code page (936 on a Chinese host), which a
        command there cannot change."""
        node_dir = self.dir / name
        node_dir.mkdir()
        node = Node(name, node_dir, free_port(), kind, node_dir / "ProgramData",
                    node_dir / "host.json", code_page=code_page)
        node.program_data.mkdir()
        node.write_host(host or {"machines": []})
        self.nodes[name] = node
        with open(self.dir / "ssh_config", "a") as f:
            f.write(f"Host {name}\n  HostName 127.0.0.1\n  Port {node.port}\n  User root\n"
                    f"  IdentityFile {self.dir / 'client_key'}\n"
                    f"  UserKnownHostsFile {self.dir / 'known_hosts'}\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 10\n"
                    "  LogLevel ERROR\n")
        with open(self.dir / "known_hosts", "a") as f:
            f.write(f"[127.0.0.1]:{node.port} {self.host_key}\n")
        if kind != "down":
            self._configure(node, sim_env or {})
            self._start(node)
        return node

    def place_tool(self, node: Node, data: bytes) -> None:
        """Puts `data` where the product keeps its copy, as an earlier run (or another build)
        would have left it."""
        node.tool.parent.mkdir(parents=True, exist_ok=True)
        node.tool.write_bytes(data)

    def break_copy(self, node: Node) -> None:
        """Makes the copy fail: the copy's folder is a file."""
        (node.program_data / "Tessivar").mkdir(parents=True, exist_ok=True)
        (node.program_data / "Tessivar" / "bin").write_text("not a folder\n")

    def _configure(self, node: Node, sim_env: Mapping[str, str]) -> None:
        env = {
            "HOME": str(node.dir),
            "ProgramData": str(node.program_data),
            "WINEPREFIX": os.environ.get("WINEPREFIX") or str(self.wine_run.parent / "wineprefix"),
            "WINEDEBUG": "-all",
            "WINEPATH": windows_path(self.shell_dir),
            "TESSIVAR_SIM_HOST": windows_path(node.host_file),
            "TESSIVAR_SIM_LOG": windows_path(node.dir / "sim-log.jsonl"),
            "LANG": "C.UTF-8",
            "NO_COLOR": "1",
            "TERM": "dumb",
            "POWERSHELL_TELEMETRY_OPTOUT": "1",
            "POWERSHELL_UPDATECHECK": "Off",
            "DOTNET_EnableDiagnostics": "0",
            "XDG_CONFIG_HOME": str(node.dir / "config"),
            "XDG_CACHE_HOME": str(node.dir / "cache"),
            "XDG_DATA_HOME": str(node.dir / "data"),
            "TMPDIR": str(node.dir),
            "PATH": "/usr/bin:/bin",
            **sim_env,
        }
        exports = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items())
        shell = node.dir / "subsystem.sh"
        pwsh = f"{shlex.quote(self.dotnet)} {shlex.quote(str(self.engine / 'pwsh.dll'))}"
        shell.write_text(f"#!/bin/sh\n{exports}exec {pwsh} -sshs -NoLogo "
                         f"-NoProfile -ConfigurationFile {shlex.quote(str(node.dir / 'node.pssc'))}\n")
        shell.chmod(0o755)
        # A Linux node cannot start a Windows program by its path: the session's function of
        # that very name starts the copy under Wine, so that the product's copy, check and run
        # are the real ones. PowerShell looks functions up before files.
        tool = str(node.tool)
        if node.kind == "garbage":
            body = "'Hello from a program that is not Tessivar'; $global:LASTEXITCODE = 0"
        else:
            start = f"Start-Sleep -Seconds {self.sleep}; " if node.kind == "sleepy" else ""
            if node.code_page is not None:
                # Set right before the run, over whatever the caller set.
                start += (f"[Console]::OutputEncoding = [Text.Encoding]::GetEncoding("
                          f"{node.code_page}); ")
            body = (f"{start}& {ps_quote(str(self.wine_run))} {ps_quote(tool)} @args; "
                    "$global:LASTEXITCODE = $LASTEXITCODE")
        pssc = node.dir / "node.pssc"
        pssc.write_text(
            "@{\n  SchemaVersion = '2.0.0.0'\n  SessionType = 'Default'\n"
            f"  FunctionDefinitions = @{{ Name = {ps_quote(tool)}; ScriptBlock = {{ {body} }} }}\n"
            "}\n", "utf-8")
        (node.dir / "sshd_config").write_text(
            f"ListenAddress 127.0.0.1:{node.port}\n"
            f"HostKey {self.dir / 'host_key'}\n"
            f"AuthorizedKeysFile {self.dir / 'authorized_keys'}\n"
            f"PidFile {node.dir / 'sshd.pid'}\n"
            "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "UsePAM no\nPermitRootLogin prohibit-password\nAllowTcpForwarding no\n"
            "X11Forwarding no\nPermitTunnel no\nAllowAgentForwarding no\nMaxStartups 30\n"
            f"LoginGraceTime 30\nLogLevel ERROR\nSubsystem powershell {shell}\n")

    def _start(self, node: Node) -> None:
        PRIVSEP_DIR.mkdir(mode=0o755, exist_ok=True)
        command = [SSHD, "-D", "-e", "-f", str(node.dir / "sshd_config")]
        setpriv = shutil.which("setpriv")
        if setpriv:
            command = [setpriv, "--pdeathsig", "KILL", *command]
        log = open(node.dir / "sshd.log", "wb")
        node.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if node.proc.poll() is not None:
                raise RuntimeError(f"sshd of {node.name} ended: "
                                   f"{(node.dir / 'sshd.log').read_text(errors='replace')}")
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(1)
                if s.connect_ex(("127.0.0.1", node.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError(f"sshd of {node.name} does not listen on {node.port}")

    def stop(self) -> None:
        """Ends every sshd and what its sessions started, then removes the folder."""
        for node in self.nodes.values():
            if node.proc is not None and node.proc.poll() is None:
                try:
                    os.killpg(node.proc.pid, 9)
                except ProcessLookupError:
                    pass
                node.proc.wait(timeout=20)
        # A session's processes are in sessions of their own (sshd gives each login one): they
        # are found by the node's folder on their command line and ended too.
        for pid, cmdline in _processes():
            if str(self.dir) in cmdline and pid != os.getpid():
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)


def _processes() -> list[tuple[int, str]]:
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        found.append((int(entry.name), cmdline))
    return found


def ps_quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"
