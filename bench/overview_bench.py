#!/usr/bin/env python3
"""The overview of entry 4 over 8 machines with one Windows disk each, and `update --all` of 4
machines whose guests lack the package: the tool's wall time and its shell starts, on the chosen
shell (TESSIVAR_SHELL, sim or real), beside an anchor on the real engine: the same queries and
mounts in one PowerShell session (one -Command), and the engine's own start alone (`$null`).
Prints medians and ratios, both scenarios in one run, in alternation. Needs root (loop devices,
ntfs-3g) and a cross build (TESSIVAR_BUILD_DIR, default build/windows). Not part of the test
suite.

    python3 bench/overview_bench.py [--runs N]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("TESSIVAR_BUILD_DIR", str(ROOT / "build" / "windows"))
import harness  # noqa: E402

import mkimage  # noqa: E402  (the harness put tools/disk-agent on the path)

MACHINES = 8
UPDATED = 4
BASIC = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"
# The overview's two queries of all machines, as src/inventory/overview_query.h writes them.
MACHINES_COMMAND = (
    "Get-VM | Select-Object -Property Name,State,"
    "@{Name='GpuPartitionAdapters';Expression={@(Get-VMGpuPartitionAdapter -VM $_ | "
    "Select-Object -ExpandProperty InstancePath)}},"
    "@{Name='HardDrives';Expression={@(Get-VMHardDiskDrive -VM $_ | "
    "Select-Object -ExpandProperty Path)}},"
    "@{Name='PassThroughDrives';Expression={@(Get-VMHardDiskDrive -VM $_ | "
    "Where-Object { $null -ne $_.DiskNumber } | Select-Object -ExpandProperty Path)}} | "
    "ConvertTo-Json")
DISKS_COMMAND = ("Get-VM | Select-Object -Property VMId | Get-VHD | Select-Object -Property "
                 "Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json")


def host(ws: harness.Workspace, drivers: pathlib.Path, count: int, prefix: str,
         copies: bool) -> tuple[dict, list[str]]:
    """`count` machines, each with one Windows disk: copies of one image (one GPT disk GUID, as
    guests made by copying a template), or each with a GUID of its own (as guests installed
    one by one)."""
    h = harness.demo_host(drivers)
    nvidia = h["partitionableGpus"][0]["Name"]
    paths = []
    machines = []
    for i in range(count):
        linux, path = ws.disk_image(f"{prefix}{i}.vhdx", mkimage.windows_layout())
        if not copies:
            subprocess.run(["sfdisk", "--quiet", "--disk-id", str(linux),
                            str(uuid.uuid4()).upper()], check=True)
        paths.append(path)
        machines.append({"Name": f"{prefix}{i}", "State": 3,
                         "GpuPartitionAdapters": [{"InstancePath": nvidia}],
                         "HardDrives": [{"Path": path, "ControllerType": 1}]})
    h["machines"] = machines
    return h, paths


def quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


QUERIES = (
    f"$null = {MACHINES_COMMAND}; $null = Get-VMHostPartitionableGpu | Out-String; "
    "$null = Get-WmiObject -Class Win32_VideoController | Select-Object -Property "
    "Name,PNPDeviceID,InstalledDisplayDrivers | ConvertTo-Json; "
    f"$null = {DISKS_COMMAND}; ")


def read_only(pairs: str) -> str:
    """Per disk the read-only mount, its partitions, an access path on the basic-data
    partition and the dismount."""
    return (
        f"foreach ($x in @({pairs})) {{ "
        "$d = Mount-VHD -Path $x[0] -ReadOnly -NoDriveLetter -PassThru | Get-Disk; "
        "foreach ($p in @(Get-Partition -DiskNumber $d.Number)) { "
        f"if ($p.GptType -eq '{BASIC}') {{ Add-PartitionAccessPath -DiskNumber $d.Number "
        "-PartitionNumber $p.PartitionNumber -AccessPath $x[1] } }; "
        "Dismount-VHD -Path $x[0] }; ")


def pairs_of(paths: list[str], folders: list[str]) -> str:
    return ",".join(f"@({quote(p)},{quote(f)},{quote(n)})"
                    for p, f, n in zip(paths, folders, [f"{pathlib.PureWindowsPath(p).stem}"
                                                         for p in paths]))


def anchor_command(paths: list[str], folders: list[str]) -> str:
    """What the overview asks of the shell, in one session: the machines, the GPUs, the disks,
    then each disk read read-only."""
    return QUERIES + read_only(pairs_of(paths, folders)) + "'done'"


def update_anchor_command(paths: list[str], folders: list[str]) -> str:
    """What `update --all` asks of the shell, in one session: the overview's work, then per
    machine its drives and disk files, the writable mount, its partitions, the access path,
    its removal, the dismount and the disk files again. The package's files are written by the
    tool itself, not the shell: the anchor writes none."""
    pairs = pairs_of(paths, folders)
    return (
        QUERIES + read_only(pairs) +
        f"foreach ($x in @({pairs})) {{ "
        "$null = Get-VM -Name $x[2] | Get-VMHardDiskDrive | Select-Object -Property "
        "Path,DiskNumber,ControllerType,ControllerNumber,ControllerLocation | ConvertTo-Json; "
        "$null = Get-VM -Name $x[2] | Select-Object -Property VMId | Get-VHD | Select-Object "
        "-Property Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json; "
        "$d = Mount-VHD -Path $x[0] -NoDriveLetter -PassThru | Get-Disk; "
        "foreach ($p in @(Get-Partition -DiskNumber $d.Number)) { "
        f"if ($p.GptType -eq '{BASIC}') {{ Add-PartitionAccessPath -DiskNumber $d.Number "
        "-PartitionNumber $p.PartitionNumber -AccessPath $x[1]; "
        "Remove-PartitionAccessPath -DiskNumber $d.Number -PartitionNumber $p.PartitionNumber "
        "-AccessPath $x[1] } }; "
        "Dismount-VHD -Path $x[0]; "
        "$null = Get-VM -Name $x[2] | Select-Object -Property VMId | Get-VHD | Select-Object "
        "-Property Path,VhdType,ParentPath,Attached,DiskNumber | ConvertTo-Json }; 'done'")


def median(values: list[float]) -> str:
    return (f"{statistics.median(values):.2f} s (spread {min(values):.2f}-{max(values):.2f})")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv)
    reason = harness.disks_missing()
    if reason:
        print(f"overview bench skipped: {reason}")
        return 0
    h = harness.Harness()
    h.require(h.tool_exe)
    h.require_shell()
    h.ensure_wine()
    workspaces = {}
    try:
        drivers = None
        hosts = {}
        for copies in (False, True):
            for name, count in (("overview", MACHINES), ("update", UPDATED)):
                ws = h.workspace()
                workspaces[(name, copies)] = ws
                if drivers is None:
                    drivers = ws.dir / "drivers"
                    shutil.copytree(harness.DEMO_DRIVERS, drivers)
                hosts[(name, copies)] = (count, "vm" if name == "overview" else "up")
        figures: dict = {}
        starts: dict = {}
        for run in range(args.runs + 1):  # the first round warms up, untimed
            for (name, copies), ws in workspaces.items():
                count, prefix = hosts[(name, copies)]
                # Fresh guests (without the package) each round, untimed.
                host_file, paths = host(ws, drivers, count, prefix, copies)
                ws.write_host(host_file)
                before = len(ws.log())
                if name == "overview":
                    r = ws.run_tool(b"4\n2\n", timeout=h.timeout(300))
                    ok = f"[{count}] {prefix}{count - 1}" in r.text
                else:
                    r = ws.run(h.tool_exe, ["update", "--all"], timeout=h.timeout(300))
                    ok = f"已经更新{count}台虚拟机" in r.text
                if r.exit_code != 0 or r.timed_out or not ok:
                    print(r.text[-2000:])
                    return 1
                if run:
                    figures.setdefault((name, copies), []).append(r.elapsed)
                    starts.setdefault((name, copies), []).append(len(ws.log()) - before)
                if h.shell != "real" or copies:
                    continue
                build = anchor_command if name == "overview" else update_anchor_command
                folders = []
                for i in range(len(paths)):
                    folder = ws.dir / f"anchor-{run}-{i}"
                    folder.mkdir()
                    folders.append(harness.windows_path(folder))
                started = time.monotonic()
                a = ws.run_shell(build(paths, folders), timeout=h.timeout(300))
                took = time.monotonic() - started
                if a.exit_code != 0 or "done" not in a.text:
                    print(a.text[-2000:])
                    return 1
                if run:
                    figures.setdefault((name, "anchor"), []).append(took)
            if h.shell == "real":
                ws = workspaces[("overview", False)]
                started = time.monotonic()
                ws.run_shell("$null", timeout=h.timeout(60))
                if run:
                    figures.setdefault("start", []).append(time.monotonic() - started)
        print(f"{args.runs} runs on the {h.shell} shell, load average "
              f"{os.getloadavg()[0]:.1f} at the end:")
        for name, count in (("overview", MACHINES), ("update", UPDATED)):
            label = "overview of" if name == "overview" else "update --all of"
            for copies in (False, True):
                kind = "copies of one disk" if copies else "disks of their own"
                tool = figures[(name, copies)]
                print(f"  {label} {count} machines, {kind}: {median(tool)}, "
                      f"{statistics.median(starts[(name, copies)]):.0f} shell starts")
            anchor = figures.get((name, "anchor"))
            if anchor:
                tool = statistics.median(figures[(name, False)])
                print(f"    anchor, one session: {median(anchor)}; ratio "
                      f"{tool / statistics.median(anchor):.2f} (disks of their own)")
        if "start" in figures:
            start = statistics.median(figures["start"])
            print(f"  one shell start doing nothing ($null): {median(figures['start'])}")
            for key, tool in figures.items():
                if key == "start" or key[1] == "anchor":
                    continue
                share = statistics.median(starts[key]) * start
                print(f"    {key[0]}, {'copies' if key[1] else 'own disks'}: its starts at that "
                      f"cost {share:.2f} s, {100 * share / statistics.median(tool):.0f}% of its "
                      "time")
        else:
            print("  anchor: none on the simulated shell")
        for ws in workspaces.values():
            leftovers = ws.disk_leftovers()
            if leftovers:
                print(f"  left behind: {leftovers}")
                return 1
    finally:
        for ws in workspaces.values():
            ws.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
