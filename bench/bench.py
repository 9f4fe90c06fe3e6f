#!/usr/bin/env python3
"""Tessivar benchmarks: the copy against xcopy, cp and a plain read/write copy, the copy's memory,
the parsers (at growing sizes, and at a real host's against one shell start), the tool's own
cost against the simulated shell, and the update's write into a mounted NTFS disk image against
xcopy with the rest of its run. Run through bench/run.sh, which builds first.

Every figure is measured in this run; contenders that are compared run in alternation, the same
number of times, and the report gives medians with the spread (min..max) beside them.
Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import pathlib
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
WINE_DIR = pathlib.Path("/usr/lib/wine")
MIB = 1 << 20


def windows_path(path: os.PathLike | str) -> str:
    """The path as Windows programs see it under Wine, which maps the Unix root to Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def load() -> str:
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine() -> str:
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    wine = subprocess.run([str(WINE_DIR / "wine64"), "--version"], capture_output=True,
                          text=True).stdout.strip()
    return f"{model}, {os.cpu_count()} cores, {mem_kib / (1 << 20):.0f} GiB, {wine}"


def spread(values: list[float], fmt: str = "{:.3f}") -> str:
    return (fmt.format(statistics.median(values)) + " (" + fmt.format(min(values)) + ".." +
            fmt.format(max(values)) + ")")


def remove(path: pathlib.Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()


class Wine:
    """The bench build tree's Wine prefix, with its server kept running for the whole bench."""

    def __init__(self, build: pathlib.Path):
        self.build = build
        self.env = dict(os.environ)
        self.env["WINEDEBUG"] = "-all"
        self.env["WINEPREFIX"] = str(build / "wineprefix")
        self.env.pop("WINEPATH", None)

    def start(self) -> None:
        # wine-run.sh starts the persistent server with its streams detached and boots the
        # prefix; the timed runs then call wine64 directly, without the wrapper's own cost.
        subprocess.run([str(self.build / "wine-run.sh"), "cmd.exe", "/c", "exit", "0"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=300)

    def stop(self) -> None:
        subprocess.run([str(WINE_DIR / "wineserver"), "-k"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def command(self, *args: str) -> list[str]:
        return [str(WINE_DIR / "wine64"), *args]


def timed(command: list[str], env: dict | None = None, cwd: os.PathLike | None = None,
          stdin: bytes = b"", ok_codes: tuple[int, ...] = (0,)) -> tuple[float, bytes]:
    start = time.monotonic()
    proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, cwd=cwd, timeout=600)
    elapsed = time.monotonic() - start
    if proc.returncode not in ok_codes:
        raise RuntimeError(f"{command[:3]} exited {proc.returncode}: "
                           f"{proc.stderr.decode(errors='replace')[-2000:]}")
    return elapsed, proc.stdout


def timed_hwm(command: list[str], env: dict) -> tuple[float, bytes, int]:
    """Like timed, and also the process's VmHWM as Linux reports it, read from outside every few
    milliseconds while it runs (the high-water mark only grows, so the last reading is the
    peak up to within the last interval)."""
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    hwm = 0
    status = pathlib.Path(f"/proc/{proc.pid}/status")
    while proc.poll() is None:
        try:
            for line in status.read_text().splitlines():
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]) * 1024)
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    out, err = proc.communicate()
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{command[:3]} exited {proc.returncode}: {err.decode()[-2000:]}")
    return elapsed, out, hwm


def process_cpu(pid: int | None) -> float:
    """User and system seconds that the process `pid` has used so far (0 when it is gone)."""
    if pid is None:
        return 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu() -> float:
    """User and system seconds of this process's waited-for children so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def wine_server(prefix: pathlib.Path) -> int | None:
    """The pid of the persistent Wine server of `prefix`: Wine's own share of every Win32 file
    call is done there, outside the program that makes it."""
    wanted = b"WINEPREFIX=" + str(prefix).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if not argv or os.path.basename(argv[0]) != b"wineserver":
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def key_values(line: bytes | str) -> dict[str, str]:
    text = line.decode() if isinstance(line, bytes) else line
    return dict(item.split("=", 1) for item in text.split() if "=" in item)


# ---------------------------------------------------------------------------------------------
# 1. Copy

# Folders of a display driver package as it lies in the driver store: a flat top level with most
# of the files, and a few nested component folders.
TREE_FOLDERS = ["", "Display.NvContainer", "Display.NvContainer/plugins/LocalSystem",
                "Display.NvContainer/plugins/Session", "NvCamera", "NvTelemetry", "lib/x64",
                "lib/x86"]
TREE_VERSION = "2"


def tree_plan(seed: int = 1) -> list[tuple[str, int]]:
    """(relative path, size) of every file: about 400 MiB in 300 files from 4 KiB to 64 MiB,
    shaped like a real driver directory (a few large kernel and user-mode drivers, some
    mid-sized libraries, many small ones, catalogs and profiles)."""
    rng = random.Random(seed)
    sizes = [64 * MIB, 48 * MIB + 12345, 40 * MIB + 777, 32 * MIB + 4097]
    sizes += [rng.randint(3 * MIB, 12 * MIB) for _ in range(16)]
    sizes += [rng.randint(256 << 10, 5 * MIB // 2) for _ in range(60)]
    sizes += [int(4096 * (64 ** rng.random())) for _ in range(220)]  # 4 KiB .. 256 KiB
    extensions = [".dll", ".sys", ".bin", ".cat", ".inf", ".exe", ".json", ".nvi", ".dat"]
    plan = []
    for i, size in enumerate(sizes):
        folder = TREE_FOLDERS[0] if i < 4 or rng.random() < 0.55 else rng.choice(TREE_FOLDERS)
        name = f"nv{i:03d}{rng.choice(['um', 'km', 'ml', 'cfg', 'ptx'])}{rng.choice(extensions)}"
        plan.append(((folder + "/" if folder else "") + name, size))
    return plan


def make_tree(root: pathlib.Path, plan: list[tuple[str, int]]) -> None:
    stamp = root / ".bench-tree"
    digest = hashlib.sha256((TREE_VERSION + repr(plan)).encode()).hexdigest()
    if stamp.exists() and stamp.read_text() == digest:
        return
    remove(root)
    print(f"  generating the source tree in {root} ...", flush=True)
    block = memoryview(random.Random(2).randbytes(64 * MIB + 4096))  # incompressible, never 0
    for i, (rel, size) in enumerate(plan):
        path = root / "pkg" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        offset = (i * 4099) % 4096
        with open(path, "wb") as f:
            # A file beyond the block repeats it: no file system here deduplicates or compresses.
            left = size
            while left:
                n = min(left, len(block) - offset)
                f.write(block[offset:offset + n])
                left -= n
                offset = 0
    stamp.write_text(digest)


def tree_signature(root: pathlib.Path) -> list[tuple[str, int]]:
    out = []
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = pathlib.Path(dirpath) / name
            out.append((str(p.relative_to(root)), p.stat().st_size))
    return sorted(out)


def copydir_buffer() -> int:
    """CopyDir's buffer size as src/fileutil/copy.cpp sets it, so the read/write copy uses the
    same one; a changed spelling stops the bench rather than compare unequal buffers."""
    text = (SOURCE_DIR / "src" / "fileutil" / "copy.cpp").read_text()
    match = re.search(r"kBufferSize = std::size_t\{1\} << (\d+);", text)
    if not match:
        raise RuntimeError("kBufferSize not found in src/fileutil/copy.cpp")
    return 1 << int(match.group(1))


def bench_copy(wine: Wine, build: pathlib.Path, native: pathlib.Path, runs: int,
               results: dict) -> None:
    data = build / "bench-data"
    data.mkdir(exist_ok=True)
    plan = tree_plan()
    make_tree(data / "tree", plan)
    src = data / "tree" / "pkg"
    total = sum(size for _, size in plan)
    folders = {str(pathlib.PurePosixPath(rel).parent) for rel, _ in plan}
    print(f"  tree: {len(plan)} files in {len(folders)} folders, {total / MIB:.1f} MiB, "
          f"{min(s for _, s in plan) >> 10} KiB to {max(s for _, s in plan) / MIB:.0f} MiB")
    expected = tree_signature(src)
    copy_bench = build / "copy_bench.exe"

    def run_copydir(dst: pathlib.Path):
        wall, out = timed(wine.command(str(copy_bench), "dir", windows_path(src),
                                       windows_path(dst)), env=wine.env)
        return wall, key_values(out.strip().splitlines()[-1])

    def run_xcopy(dst: pathlib.Path):
        return timed(wine.command("xcopy.exe", "/E", "/I", "/Q", windows_path(src),
                                  windows_path(dst)), env=wine.env)[0], None

    def run_cp(dst: pathlib.Path):
        return timed(["cp", "-r", str(src), str(dst)])[0], None

    buffer = copydir_buffer()
    rw_copy = native / "rw_copy"
    if not rw_copy.exists():
        raise RuntimeError(f"{rw_copy} is missing: bench/run.sh builds it")

    def run_rw(dst: pathlib.Path):
        wall, out = timed([str(rw_copy), str(src), str(dst), str(buffer >> 10)])
        return wall, key_values(out.strip().splitlines()[-1])

    contenders = {"CopyDir (Wine)": run_copydir, "xcopy /E /I (Wine)": run_xcopy,
                  "cp -r (native)": run_cp, "read/write (native)": run_rw}
    print(f"  read/write (native): plain read and write through {buffer >> 10} KiB, CopyDir's "
          "buffer; cp -r copies inside the kernel")
    # Wine's robocopy.exe is a stub here (it prints "robocopy stub" and exits 16): it is tried
    # once and joins the contenders only where it really copies.
    probe = data / "dst-robocopy-probe"
    remove(probe)
    rc = subprocess.run(wine.command("robocopy.exe", windows_path(src / "NvCamera"),
                                     windows_path(probe), "/E"), env=wine.env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    robocopy_works = rc < 8 and probe.is_dir() and any(probe.iterdir())
    remove(probe)
    if robocopy_works:
        contenders["robocopy /E (Wine)"] = lambda dst: (timed(
            wine.command("robocopy.exe", windows_path(src), windows_path(dst), "/E"),
            env=wine.env, ok_codes=(0, 1, 2, 3))[0], None)
    else:
        print(f"  robocopy.exe under this Wine is a stub (exit status {rc}, copies nothing): "
              "left out")

    walls: dict[str, list[float]] = {name: [] for name in contenders}
    inner: dict[str, list[float]] = {"CopyDir (Wine)": [], "read/write (native)": []}
    cpu: dict[str, list[float]] = {name: [] for name in inner}
    names = list(contenders)
    print(f"  {runs} rounds, contenders in rotating order; warm page cache for all "
          f"(load {load()})", flush=True)
    for r in range(runs):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            dst = data / "dst"
            remove(dst)
            os.sync()  # no contender pays for the write-back of the one before it
            wall, reported = contenders[name](dst)
            if tree_signature(dst) != expected:
                raise RuntimeError(f"{name}: the copy differs from the source")
            if r == 0:
                subprocess.run(["diff", "-r", "-q", str(src), str(dst)], check=True,
                               stdout=subprocess.DEVNULL)
            walls[name].append(wall)
            if reported is not None:
                inner[name].append(float(reported["seconds"]))
                cpu[name].append(float(reported["cpu_seconds"]))
        print(f"    round {r + 1}: " + ", ".join(f"{n} {walls[n][-1]:.2f} s" for n in order),
              flush=True)
    remove(data / "dst")

    print(f"  {'contender':<22}{'wall s, median (min..max)':>30}{'MiB/s (median)':>16}")
    throughput = {}
    for name in names:
        throughput[name] = total / MIB / statistics.median(walls[name])
        print(f"  {name:<22}{spread(walls[name]):>30}{throughput[name]:>16.0f}")
    for name, seconds in inner.items():
        print(f"  {name} inside the process (no process start): {spread(seconds)} s, "
              f"{total / MIB / statistics.median(seconds):.0f} MiB/s; CPU {spread(cpu[name])} s")
    copydir = throughput["CopyDir (Wine)"]
    vs_xcopy = copydir / throughput["xcopy /E /I (Wine)"]
    vs_cp = copydir / throughput["cp -r (native)"]
    vs_rw = copydir / throughput["read/write (native)"]
    vs_rw_inner = (statistics.median(inner["read/write (native)"]) /
                   statistics.median(inner["CopyDir (Wine)"]))
    vs_cp_inner = statistics.median(walls["cp -r (native)"]) / statistics.median(
        inner["CopyDir (Wine)"])
    # Under Wine the process's CPU time leaves out the server's, which the copy hardly uses.
    vs_rw_cpu = statistics.median(cpu["read/write (native)"]) / statistics.median(
        cpu["CopyDir (Wine)"])
    print(f"  throughput ratio CopyDir / xcopy: {vs_xcopy:.2f} (goal >= 1.5); "
          f"CopyDir / cp -r: {vs_cp:.2f} (goal >= 0.5), {vs_cp_inner:.2f} inside the process; "
          f"CopyDir / read/write: {vs_rw:.2f}, {vs_rw_inner:.2f} inside the processes, "
          f"{vs_rw_cpu:.2f} in CPU time")
    # Other programs only ever add time, so each contender's fastest round is the nearest to its
    # cost on an idle machine; where the medians are noisy these ratios are the steadier ones.
    best = {name: min(values) for name, values in walls.items()}
    best_inner = {name: min(values) for name, values in inner.items()}
    best_cpu = {name: min(values) for name, values in cpu.items()}
    best_ratios = {
        "xcopy": best["xcopy /E /I (Wine)"] / best["CopyDir (Wine)"],
        "cp": best["cp -r (native)"] / best["CopyDir (Wine)"],
        "cp_inner": best["cp -r (native)"] / best_inner["CopyDir (Wine)"],
        "rw": best["read/write (native)"] / best["CopyDir (Wine)"],
        "rw_inner": best_inner["read/write (native)"] / best_inner["CopyDir (Wine)"],
        "rw_cpu": best_cpu["read/write (native)"] / best_cpu["CopyDir (Wine)"],
    }
    print(f"  the same from each contender's fastest round: CopyDir / xcopy "
          f"{best_ratios['xcopy']:.2f}; CopyDir / cp -r {best_ratios['cp']:.2f}, "
          f"{best_ratios['cp_inner']:.2f} inside the process; CopyDir / read/write "
          f"{best_ratios['rw']:.2f}, {best_ratios['rw_inner']:.2f} inside the processes, "
          f"{best_ratios['rw_cpu']:.2f} in CPU time")
    results["copy"] = {"files": len(plan), "bytes": total, "walls": walls, "inner": inner,
                       "cpu": cpu, "ratio_vs_rw_cpu": vs_rw_cpu, "best_ratios": best_ratios,
                       "buffer": buffer, "ratio_vs_xcopy": vs_xcopy, "ratio_vs_cp": vs_cp,
                       "ratio_vs_cp_inner": vs_cp_inner, "ratio_vs_rw": vs_rw,
                       "ratio_vs_rw_inner": vs_rw_inner, "robocopy": robocopy_works}


def bench_variants(wine: Wine, build: pathlib.Path, runs: int, variants: list[str],
                   results: dict) -> None:
    """Tuning aid: raw copy variants of copy_bench (buffer size, open flags, preallocation, the
    system's CopyFileW) and CopyDir itself over the same tree, in alternation."""
    data = build / "bench-data"
    data.mkdir(exist_ok=True)
    plan = tree_plan()
    make_tree(data / "tree", plan)
    src = data / "tree" / "pkg"
    total = sum(size for _, size in plan)
    expected = tree_signature(src)
    copy_bench = build / "copy_bench.exe"
    names = ["CopyDir"] + variants
    inner: dict[str, list[float]] = {n: [] for n in names}
    for r in range(runs):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            dst = data / "dst"
            remove(dst)
            os.sync()
            args = ["dir"] if name == "CopyDir" else ["variant"]
            extra = [] if name == "CopyDir" else name.split()
            _, out = timed(wine.command(str(copy_bench), *args, windows_path(src),
                                        windows_path(dst), *extra), env=wine.env)
            if tree_signature(dst) != expected:
                raise RuntimeError(f"{name}: the copy differs from the source")
            inner[name].append(float(key_values(out.strip().splitlines()[-1])["seconds"]))
        print(f"    round {r + 1} (load {load()}): " +
              ", ".join(f"[{n}] {inner[n][-1]:.2f}" for n in order), flush=True)
    remove(data / "dst")
    for name in names:
        print(f"  {name:<40}{spread(inner[name]):>28} s {total / MIB / statistics.median(inner[name]):>7.0f} MiB/s")
    results["variants"] = inner


# ---------------------------------------------------------------------------------------------
# 2. Memory


def write_big_file(path: pathlib.Path, size: int) -> None:
    if path.exists() and path.stat().st_size == size:
        return
    block = random.Random(3).randbytes(8 * MIB)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def bench_memory(wine: Wine, build: pathlib.Path, runs: int, keep: bool, results: dict) -> None:
    data = build / "bench-data"
    data.mkdir(exist_ok=True)
    sizes = [4096, 256 * MIB, 2048 * MIB]
    need = 2 * sum(sizes) + 256 * MIB
    free = shutil.disk_usage(data).free
    print(f"  free disk: {free / (1 << 30):.1f} GiB, needed: {need / (1 << 30):.1f} GiB")
    if free < need:
        print("  not enough free disk: memory bench skipped")
        return
    copy_bench = build / "copy_bench.exe"
    rows = []
    for size in sizes:
        src = data / f"big-{size}.bin"
        dst = data / f"big-{size}.copy"
        write_big_file(src, size)
        peaks, before, hwms, secs = [], [], [], []
        for _ in range(runs):
            remove(dst)
            os.sync()
            _, out, hwm = timed_hwm(wine.command(str(copy_bench), "file", windows_path(src),
                                                 windows_path(dst)), env=wine.env)
            kv = key_values(out.strip().splitlines()[-1])
            if dst.stat().st_size != size:
                raise RuntimeError("CopyFile wrote the wrong size")
            peaks.append(int(kv["peak_ws"]))
            before.append(int(kv["peak_ws_before"]))
            hwms.append(hwm)
            secs.append(float(kv["seconds"]))
        subprocess.run(["cmp", str(src), str(dst)], check=True)
        remove(dst)
        if not keep and size > 256 * MIB:
            remove(src)
        rows.append((size, before, peaks, hwms, secs))
    print(f"  {'file':>10}{'peak WS before copy':>22}{'peak WS after':>22}{'VmHWM, from outside':>22}"
          f"{'copy s':>20}")

    def mib(values):
        return spread([v / MIB for v in values], "{:.1f}") + " MiB"

    for size, before, peaks, hwms, secs in rows:
        label = f"{size >> 10} KiB" if size < MIB else f"{size / MIB:.0f} MiB"
        print(f"  {label:>10}{mib(before):>22}{mib(peaks):>22}{mib(hwms):>22}"
              f"{spread(secs, '{:.2f}'):>20}")
    worst = max(max(p) for _, _, p, _, _ in rows)
    growth = max(max(p) for _, _, p, _, _ in rows) - min(min(p) for _, _, p, _, _ in rows)
    print(f"  largest peak working set: {worst / MIB:.1f} MiB (goal < 16 MiB); spread across "
          f"file sizes {growth / MIB:.2f} MiB")
    results["memory"] = {str(s): {"peak_ws": p, "peak_ws_before": b, "vm_hwm": h, "seconds": t}
                         for s, b, p, h, t in rows}


# ---------------------------------------------------------------------------------------------
# 3. Parsers


def parse_rows(out: bytes, wanted: str) -> list[dict[str, str]]:
    return [row for row in map(key_values, out.decode().splitlines())
            if row.get("set") == wanted and "parser" in row]


def find_pwsh(explicit: str | None) -> list[str] | None:
    """The command that starts the real engine (PowerShell 7 on .NET), or None where it is not
    installed: --pwsh if given (a pwsh.dll runs with dotnet), else the .NET tool's pwsh.dll."""
    dotnet = shutil.which("dotnet")
    if explicit:
        path = pathlib.Path(explicit)
        return [dotnet or "dotnet", str(path)] if path.suffix == ".dll" else [str(path)]
    if dotnet is None:
        return None
    store = pathlib.Path.home() / ".dotnet" / "tools" / ".store" / "powershell"
    found = sorted(store.glob("*/powershell/*/tools/*/any/unix/pwsh.dll"))
    return [dotnet, str(found[-1])] if found else None


def bench_parsers(wine: Wine, build: pathlib.Path, native: pathlib.Path | None, budget: float,
                  runs: int, pwsh: list[str] | None, results: dict) -> None:
    programs = [("Wine", wine.command(str(build / "parse_bench.exe")), wine.env)]
    if native is not None and (native / "parse_bench").exists():
        programs.append(("native", [str(native / "parse_bench")], None))
    results["parsers"] = {"growth": {}, "host": {}}

    print("  a. growth: ten times the input, how much more time")
    for where, command, env in programs:
        _, out = timed([*command, str(budget), "growth"], env=env)
        rows = parse_rows(out, "growth")
        print(f"  {where} (load {load()}):")
        print(f"    {'parser':<14}{'input':>17}{'MiB':>7}{'ms, median (min..max)':>27}"
              f"{'ms/MiB':>8}   time growth (median, min) for the input growth")
        previous = None
        for row in rows:
            mib = int(row["bytes"]) / MIB
            median = float(row["median_s"])
            growth = ""
            if previous and previous["parser"] == row["parser"]:
                scale = int(row["bytes"]) / int(previous["bytes"])
                growth = (f"x{median / float(previous['median_s']):.1f}, "
                          f"x{float(row['min_s']) / float(previous['min_s']):.1f} "
                          f"for x{scale:.1f}")
            ms = (f"{median * 1e3:.2f} ({float(row['min_s']) * 1e3:.2f}.."
                  f"{float(row['max_s']) * 1e3:.2f})")
            unit = "records" if row["parser"] == "DecodeVmList" else "GPU blocks"
            print(f"    {row['parser']:<14}{row['records'] + ' ' + unit:>17}{mib:>7.2f}{ms:>27}"
                  f"{median * 1e3 / mib:>8.1f}   {growth}")
            previous = row
        results["parsers"]["growth"][where] = rows
    print("  goal: ten times the input in at most twelve times the time")

    # The sizes a real host reaches, against what the tool pays anyway before each parse: one
    # start of the shell. The simulated shell answers the machine query from a small host file;
    # the real engine, which has no Hyper-V here, converts one object to JSON, so both starts
    # include loading what ConvertTo-Json needs.
    print("\n  b. the sizes of a real host, as a share of one shell start")
    work = build / "bench-data" / "shell-start"
    work.mkdir(parents=True, exist_ok=True)
    host_file = work / "host.json"
    host_file.write_text(json.dumps(tool_host(work)), encoding="utf-8")
    sim_env = dict(wine.env)
    sim_env["TESSIVAR_SIM_HOST"] = windows_path(host_file)
    sim_command = wine.command(str(build / "hyperv-sim" / "powershell.exe"), "-NoProfile",
                               "-NonInteractive",
                               "Get-VM | Select-Object -Property Name,State | ConvertTo-Json")
    pwsh_command = None if pwsh is None else [
        *pwsh, "-NoProfile", "-NonInteractive", "-Command",
        "[pscustomobject]@{Name='Win11-Dev';State=3} | ConvertTo-Json"]

    def start(command: list[str], env: dict | None) -> float:
        wall, out = timed(command, env=env, cwd=work)
        if b"Win11-Dev" not in out:  # Wine's do-nothing stub would answer nothing, and fast
            raise RuntimeError(f"{command[:2]} did not answer: {out[-500:]!r}")
        return wall

    host_budget = min(budget, 0.2)
    starts: dict[str, list[float]] = {"simulated shell (Wine)": []}
    if pwsh_command:
        starts["pwsh 7 (native .NET)"] = []
        print(f"  real engine: {' '.join(pwsh)}")
    else:
        print("  real engine: pwsh not installed, left out")
    medians: dict[str, dict[str, list[float]]] = {where: {} for where, _, _ in programs}
    rows_of: dict[str, list[dict[str, str]]] = {}
    contenders = [*starts, *(where for where, _, _ in programs)]
    print(f"  {runs} rounds, contenders in rotating order (load {load()})", flush=True)
    for r in range(runs):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for name in order:
            if name == "simulated shell (Wine)":
                starts[name].append(start(sim_command, sim_env))
            elif name.startswith("pwsh"):
                starts[name].append(start(pwsh_command, None))
            else:
                command, env = next((c, e) for w, c, e in programs if w == name)
                _, out = timed([*command, str(host_budget), "host"], env=env)
                rows = parse_rows(out, "host")
                rows_of.setdefault(name, []).extend(rows)
                for row in rows:
                    medians[name].setdefault(row["parser"], []).append(float(row["median_s"]))
        print(f"    round {r + 1}: " + ", ".join(
            f"{n} start {starts[n][-1] * 1e3:.0f} ms" for n in starts) + f" (load {load()})",
            flush=True)
    start_median = {n: statistics.median(v) for n, v in starts.items()}
    for n, v in starts.items():
        print(f"  {n} start: {spread([x * 1e3 for x in v], '{:.1f}')} ms")
    first = rows_of[programs[0][0]]
    sizes = {row["parser"]: (int(row["records"]), int(row["bytes"])) for row in first}
    header = f"    {'parser':<14}{'input':>22}{'KiB':>7}"
    for where, _, _ in programs:
        header += f"{where + ' ms (min..max)':>26}"
    print(header)
    shares: dict[str, dict[str, float]] = {}
    for parser, (records, size) in sizes.items():
        unit = {"DecodeVmList": "machines", "ParsePGpuList": "GPU blocks",
                "DecodeGpuList": "adapters"}[parser]
        line = f"    {parser:<14}{f'{records} {unit}':>22}{size / 1024:>7.1f}"
        for where, _, _ in programs:
            line += f"{spread([x * 1e3 for x in medians[where][parser]]):>26}"
        print(line)
        # Under Wine the parse and the shell both run under Wine; beside the real engine the
        # native parse stands for the tool on Windows.
        shares[parser] = {}
        wine_parse = statistics.median(medians["Wine"][parser])
        shares[parser]["Wine / simulated shell"] = wine_parse / start_median[
            "simulated shell (Wine)"]
        if "native" in medians and pwsh_command:
            shares[parser]["native / pwsh 7"] = statistics.median(
                medians["native"][parser]) / start_median["pwsh 7 (native .NET)"]
        print("      share of one shell start: " + ", ".join(
            f"{k} {v * 100:.2g}%" for k, v in shares[parser].items()))
    results["parsers"]["host"] = {"rows": rows_of, "starts": starts, "shares": shares}


# ---------------------------------------------------------------------------------------------
# 4. The tool's own cost


def tool_host(drivers: pathlib.Path) -> dict:
    gpu = ("\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#"
           "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV")
    files = ",".join(windows_path(drivers / n) for n in ("nvldumdx.dll", "nvldumd.dll"))
    values = {"ValidPartitionCounts": [32], "PartitionCount": 32, "TotalVRAM": 1000000000,
              "AvailableVRAM": 1000000000, "MinPartitionVRAM": 0, "MaxPartitionVRAM": 1000000000,
              "OptimalPartitionVRAM": 1000000000, "TotalEncode": 18446744073709551615,
              "AvailableEncode": 18446744073709551615, "MinPartitionEncode": 0,
              "MaxPartitionEncode": 18446744073709551615,
              "OptimalPartitionEncode": 18446744073709551615, "TotalDecode": 1000000000,
              "AvailableDecode": 1000000000, "MinPartitionDecode": 0,
              "MaxPartitionDecode": 1000000000, "OptimalPartitionDecode": 1000000000,
              "TotalCompute": 1000000000, "AvailableCompute": 1000000000,
              "MinPartitionCompute": 0, "MaxPartitionCompute": 1000000000,
              "OptimalPartitionCompute": 1000000000, "CimSession": "CimSession: .",
              "ComputerName": "BENCH-HOST", "IsDeleted": False}
    return {
        "computerName": "BENCH-HOST",
        "machines": [{"Name": "Win11-Dev", "State": 3}, {"Name": "Ubuntu-Build", "State": 2}],
        "displayAdapters": [{"Name": "NVIDIA GeForce RTX 4070 Laptop GPU",
                             "PNPDeviceID": "PCI\\VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1\\"
                                            "4&296B7397&0&0008",
                             "InstalledDisplayDrivers": files}],
        "partitionableGpus": [{"Name": gpu, **values}],
        "faults": [],
    }


def bench_tool(wine: Wine, build: pathlib.Path, runs: int, results: dict) -> None:
    tool = build / "tessivar" / "src" / "cmd" / "tessivar.exe"
    sim_dir = build / "hyperv-sim"
    work = build / "bench-data" / "tool"
    remove(work)
    drivers = work / "store" / "nvlt.inf_amd64_bench"
    drivers.mkdir(parents=True)
    for name, size in (("nvldumdx.dll", 300 << 10), ("nvldumd.dll", 200 << 10),
                       ("nvlt.inf", 40 << 10), ("nvlt.cat", 12 << 10)):
        (drivers / name).write_bytes(random.Random(name).randbytes(size))
    host_text = json.dumps(tool_host(drivers), indent=2)
    host_file = work / "host.json"
    log_file = work / "sim-log.jsonl"
    cwd = work / "cwd"
    cwd.mkdir()
    env = dict(wine.env)
    env["WINEPATH"] = windows_path(sim_dir)  # ahead of Wine's do-nothing powershell.exe
    env["TESSIVAR_SIM_HOST"] = windows_path(host_file)
    answers = b"1\n1\n1\n\n"  # enable, the first machine (off), the first GPU, Enter at the end

    def run_tool(with_log: bool) -> tuple[float, str]:
        host_file.write_text(host_text, encoding="utf-8")
        remove(cwd / "driver")
        e = dict(env)
        if with_log:
            e["TESSIVAR_SIM_LOG"] = windows_path(log_file)
        wall, out = timed(wine.command(str(tool)), env=e, cwd=cwd, stdin=answers)
        text = out.decode("utf-8", "replace")
        if "已经创建GPU-PV显卡驱动程序包" not in text:
            raise RuntimeError("the enable run did not end with its driver package:\n" + text)
        if not (cwd / "driver/HostDriverStore/FileRepository/nvlt.inf_amd64_bench/nvlt.cat"
                ).exists():
            raise RuntimeError("the driver package is missing")
        return wall, text

    # One run with the simulator's log tells which calls the tool makes, and that the simulator
    # answered them, not Wine's stub; the timed runs go without the log, as do the replays.
    remove(log_file)
    run_tool(with_log=True)
    calls = [json.loads(line) for line in log_file.read_text(encoding="utf-8").splitlines()
             if line.strip()]
    if not calls or any(c.get("exitStatus") != 0 for c in calls):
        raise RuntimeError(f"unexpected simulator calls: {calls}")
    argvs = [c["argv"][1:] for c in calls]
    print(f"  an enable run makes {len(calls)} shell calls:")
    for c in calls:
        print(f"    {c['commandText']}")

    def run_sims() -> list[float]:
        host_file.write_text(host_text, encoding="utf-8")
        return [timed(wine.command(str(sim_dir / "powershell.exe"), *argv), env=env,
                      cwd=cwd)[0] for argv in argvs]

    tool_walls, sim_totals, sim_each = [], [], []
    print(f"  {runs} rounds, tool run and direct shell calls in alternation (load {load()})",
          flush=True)
    for r in range(runs):
        first_tool = r % 2 == 0
        if first_tool:
            tool_walls.append(run_tool(False)[0])
        sims = run_sims()
        if not first_tool:
            tool_walls.append(run_tool(False)[0])
        sim_totals.append(sum(sims))
        sim_each += sims
        print(f"    round {r + 1}: tool {tool_walls[-1]:.3f} s, {len(sims)} direct shell calls "
              f"{sum(sims):.3f} s", flush=True)
    n = len(argvs)
    per_call_tool = [w / n for w in tool_walls]
    print(f"  whole enable run: {spread(tool_walls)} s; per shell call "
          f"{spread([w * 1e3 for w in per_call_tool], '{:.1f}')} ms")
    print(f"  the simulated shell started directly: {spread([s * 1e3 for s in sim_each], '{:.1f}')}"
          f" ms a call ({n} calls a round: {spread(sim_totals)} s)")
    ratio = statistics.median(per_call_tool) / (statistics.median(sim_totals) / n)
    own = statistics.median(tool_walls) - statistics.median(sim_totals)
    print(f"  tool per call / shell alone per call: {ratio:.3f} ({(ratio - 1) * 100:+.1f}%, goal "
          f"< +10%); the tool's own time in a run: {own * 1e3:.0f} ms")
    results["tool"] = {"calls": n, "tool_walls": tool_walls, "sim_totals": sim_totals,
                       "sim_each": sim_each, "ratio": ratio}
    remove(work)


# ---------------------------------------------------------------------------------------------
# 5. The update: entry 3's write into a mounted NTFS volume

DISK_AGENT_DIR = SOURCE_DIR / "tools" / "disk-agent"
DEMO_DRIVERS = SOURCE_DIR / "tools" / "host" / "demo-drivers"
DEMO_HOST = SOURCE_DIR / "tools" / "host" / "demo-host.json"
UPDATE_TREE_MIB = 1536
UPDATE_PARTITION_MIB = 3072


def update_tree_plan(seed: int = 5) -> list[tuple[str, int]]:
    """(relative path, size) of a 1.5 GiB driver package in about 400 files: five large
    kernel and user-mode drivers (the largest made up to the total), 20 libraries of 6 to 20 MiB,
    80 of 0.5 to 4 MiB, and 300 small files from 4 KiB to 256 KiB."""
    rng = random.Random(seed)
    sizes = [320 * MIB, 256 * MIB + 8191, 192 * MIB + 4097, 160 * MIB + 12345, 128 * MIB + 777]
    sizes += [rng.randint(6 * MIB, 20 * MIB) for _ in range(20)]
    sizes += [rng.randint(512 << 10, 4 * MIB) for _ in range(80)]
    sizes += [int(4096 * (64 ** rng.random())) for _ in range(300)]
    sizes[0] += UPDATE_TREE_MIB * MIB - sum(sizes)
    extensions = [".dll", ".sys", ".bin", ".cat", ".inf", ".exe", ".json", ".nvi", ".dat"]
    plan = []
    for i, size in enumerate(sizes):
        folder = TREE_FOLDERS[0] if i < 5 or rng.random() < 0.55 else rng.choice(TREE_FOLDERS)
        name = f"nv{i:03d}{rng.choice(['um', 'km', 'ml', 'cfg', 'ptx'])}{rng.choice(extensions)}"
        plan.append(((folder + "/" if folder else "") + name, size))
    return plan


def disks_missing() -> str | None:
    """Why disk images cannot be mounted here, or None."""
    if os.geteuid() != 0:
        return "mounting disk images needs root (loop devices, ntfs-3g)"
    lacking = [t for t in ("losetup", "sfdisk", "mkntfs", "ntfs-3g", "umount")
               if shutil.which(t) is None]
    if lacking:
        return f"missing {', '.join(lacking)} (bash scripts/setup.sh installs them)"
    for dev in ("/dev/loop-control", "/dev/fuse"):
        if not os.path.exists(dev):
            return f"no {dev}"
    return None


def under(path: str, root: pathlib.Path) -> bool:
    return path == str(root) or path.startswith(str(root) + "/")


def disk_leftovers(root: pathlib.Path) -> tuple[list[str], list[str]]:
    """Loop devices on files under `root`, and mounts of them or on folders under it (the
    tool's access paths lie in the prefix's temporary folder: found by their loop)."""
    loops, mounts = [], []
    listing = subprocess.run(["losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"],
                             capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name, _, back = line.strip().partition(" ")
        if under(back.strip().removesuffix(" (deleted)"), root):
            loops.append(name)
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split(" ")
            target = fields[4].encode().decode("unicode_escape").encode("latin-1").decode(
                "utf-8", "replace")
            source = fields[fields.index("-") + 2] if "-" in fields else ""
            if source in loops or under(target, root):
                mounts.append(target)
    return loops, mounts


class DiskAgent:
    """tools/disk-agent/agent.py as a child: it undoes every loop and mount it made when its
    standard input closes, by stop() or by this process's death."""

    def __init__(self, wineprefix: pathlib.Path):
        sys.path.insert(0, str(DISK_AGENT_DIR))
        import agent  # noqa: E402, the repository's own client and partition reader

        self.proc = subprocess.Popen([sys.executable, str(DISK_AGENT_DIR / "agent.py"),
                                      "--wineprefix", str(wineprefix)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        try:
            info = json.loads(line)
        except ValueError:
            self.stop()
            raise RuntimeError(f"the disk agent did not start: {line!r}")
        self.env = {"TESSIVAR_DISK_AGENT_PORT": str(info["port"]),
                    "TESSIVAR_DISK_AGENT_TOKEN": str(info["token"])}
        self.client = agent.Client(int(info["port"]), str(info["token"]))

    def request(self, op: str, **args):
        return self.client.request(op, **args)

    def stop(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def update_host(drivers: pathlib.Path, disk: str) -> dict:
    """The demo host, its drivers at `drivers`, with Win11-Dev's disk the image at `disk`."""
    def substitute(value):
        if isinstance(value, str):
            return value.replace("${DEMO_DRIVERS}", windows_path(drivers))
        if isinstance(value, list):
            return [substitute(v) for v in value]
        if isinstance(value, dict):
            return {k: substitute(v) for k, v in value.items()}
        return value

    host = substitute(json.loads(DEMO_HOST.read_text(encoding="utf-8")))
    for m in host["machines"]:
        if m["Name"] == "Win11-Dev":
            m["HardDrives"] = [{"Path": disk, "ControllerType": 1, "ControllerNumber": 0,
                                "ControllerLocation": 0}]
    return host


def bench_update(wine: Wine, build: pathlib.Path, runs: int, big_runs: int,
                 results: dict) -> None:
    reason = disks_missing()
    if reason is not None:
        print(f"  skipped: {reason}")
        return
    sys.path.insert(0, str(DISK_AGENT_DIR))
    import agent as disk_tools  # noqa: E402
    import mkimage  # noqa: E402

    # The image templates stay inside the build tree.
    os.environ["TESSIVAR_DISK_CACHE"] = str(build / "disk-templates")
    data = build / "bench-data"
    work = data / "update"
    leftovers = disk_leftovers(work.resolve()) if work.exists() else ([], [])
    if leftovers != ([], []):
        raise RuntimeError(f"loops or mounts of an earlier run are still there: {leftovers}")
    remove(work)
    work.mkdir(parents=True)

    plan = update_tree_plan()
    make_tree(data / "update-tree", plan)
    big_src = data / "update-tree" / "pkg"
    big_bytes = sum(size for _, size in plan)
    big_expected = tree_signature(big_src)
    print(f"  large package: {len(plan)} files, {big_bytes / MIB:.0f} MiB, "
          f"{min(s for _, s in plan) >> 10} KiB to {max(s for _, s in plan) / MIB:.0f} MiB")

    layout = mkimage.windows_layout(size_mib=UPDATE_PARTITION_MIB)
    copy_image = work / "volume.img"
    machine_image = work / "Win11-Dev.vhdx"
    table = mkimage.build(copy_image, layout)
    windows = next(p for p in table["partitions"] if p["number"] == 3)
    print(f"  image: sparse, GPT, the Windows partition {windows['size'] / MIB:.0f} MiB NTFS "
          f"(mkntfs -Q), mounted by the disk agent: loop device, ntfs-3g")

    tool = build / "tessivar" / "src" / "cmd" / "tessivar.exe"
    sim_dir = build / "hyperv-sim"
    copy_bench = build / "copy_bench.exe"
    host_file = work / "host.json"
    log_file = work / "sim-log.jsonl"
    cwd = work / "cwd"
    cwd.mkdir()
    volume = work / "volume"
    volume.mkdir()
    target = volume / "copy"
    host_text = json.dumps(update_host(DEMO_DRIVERS, windows_path(machine_image)), indent=2,
                           ensure_ascii=False)
    answers = b"3\n1\n1\n\n"  # the update, Win11-Dev (off), the NVIDIA GPU, Enter at the end
    agent = DiskAgent(wine.build / "wineprefix")
    try:
        env = dict(wine.env)
        env.update(agent.env)
        env["WINEPATH"] = windows_path(sim_dir)  # ahead of Wine's do-nothing powershell.exe
        env["TESSIVAR_SIM_HOST"] = windows_path(host_file)

        def fresh_machine_disk() -> None:
            remove(machine_image)
            mkimage.build(machine_image, layout)
            host_file.write_text(host_text, encoding="utf-8")

        def run_tool(with_log: bool) -> tuple[float, str]:
            fresh_machine_disk()
            os.sync()
            e = dict(env)
            if with_log:
                e["TESSIVAR_SIM_LOG"] = windows_path(log_file)
            wall, out = timed(wine.command(str(tool)), env=e, cwd=cwd, stdin=answers)
            text = out.decode("utf-8", "replace")
            if "已经更新虚拟机中的GPU-PV显卡驱动程序：写入" not in text:
                raise RuntimeError("the update did not end with its closing line:\n" + text)
            loops, mounts = disk_leftovers(machine_image.resolve())
            if loops or mounts:
                raise RuntimeError(f"the update left {loops} {mounts}")
            return wall, text

        # One run with the shell's log: which calls entry 3 makes, and what it writes, which
        # the copy contenders then copy as the same files in the same folders.
        fresh_machine_disk()
        pristine = mkimage.read_tree(machine_image)
        remove(log_file)
        _, text = run_tool(with_log=True)
        calls = [json.loads(line) for line in log_file.read_text(encoding="utf-8").splitlines()
                 if line.strip()]
        if not calls or any(c.get("exitStatus") != 0 for c in calls):
            raise RuntimeError(f"unexpected shell calls: {calls}")
        summary = next(line for line in text.splitlines() if "已经更新虚拟机中的" in line)
        print(f"  an update run of the demo's Win11-Dev and NVIDIA GPU makes {len(calls)} "
              f"shell starts and ends: {summary.strip()}")
        for c in calls:
            print(f"    {c['commandText']}")
        written = {rel: content for rel, content in mkimage.read_tree(machine_image).items()
                   if rel not in pristine}
        demo_src = work / "demo-package"
        for rel, content in sorted(written.items()):
            path = demo_src / rel
            if content is None:
                path.mkdir(parents=True, exist_ok=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(content)
        demo_bytes = sum(len(c) for c in written.values() if c is not None)
        demo_files = sum(1 for c in written.values() if c is not None)
        print(f"  demo package as the run writes it: {demo_files} files, "
              f"{sum(1 for c in written.values() if c is None)} new folders, "
              f"{demo_bytes / 1024:.1f} KiB")
        demo_expected = tree_signature(demo_src)

        mounted = agent.request("mount", image=windows_path(copy_image),
                                offset=windows["offset"], size=windows["size"],
                                folder=windows_path(volume), readOnly=False)
        # The CPU that ntfs-3g spends serving the volume is the volume's share of a copy, and
        # the contender's own (with the Wine server's, which does part of every Win32 file call)
        # the copier's: both tell where a copy's time goes, less disturbed by other programs
        # than wall time is.
        daemon = disk_tools.fuse_daemon(mounted["loop"])
        server = wine_server(wine.build / "wineprefix")

        def copy_copydir(src: pathlib.Path):
            wall, out = timed(wine.command(str(copy_bench), "dir", windows_path(src),
                                           windows_path(target)), env=wine.env)
            return wall, float(key_values(out.strip().splitlines()[-1])["seconds"])

        def copy_xcopy(src: pathlib.Path):
            return timed(wine.command("xcopy.exe", "/E", "/I", "/Q", "/Y", windows_path(src),
                                      windows_path(target)), env=wine.env)[0], None

        def copy_cp(src: pathlib.Path):
            return timed(["cp", "-r", str(src), str(target)])[0], None

        # Native cp into the same volume is what the volume itself takes (ntfs-3g through FUSE
        # on a loop device): neither Win32 copy can beat it.
        copiers = {"CopyDir": copy_copydir, "xcopy": copy_xcopy, "cp": copy_cp}
        packages = {"demo": (demo_src, demo_expected, demo_bytes),
                    "large": (big_src, big_expected, big_bytes)}
        walls = {p: {c: [] for c in copiers} for p in packages}
        inner = {p: [] for p in packages}
        volume_cpu = {p: {c: [] for c in copiers} for p in packages}
        own_cpu = {p: {c: [] for c in copiers} for p in packages}
        tool_walls: list[float] = []
        starts: list[float] = []
        checked: set[tuple[str, str]] = set()
        sim_start = wine.command(str(sim_dir / "powershell.exe"), "-NoProfile", "-NonInteractive",
                                 "Get-VM | Select-Object -Property Name,State | ConvertTo-Json")

        def copy_round(package: str, order: list[str]) -> None:
            src, expected, _ = packages[package]
            for name in order:
                if name == "tool":
                    tool_walls.append(run_tool(with_log=False)[0])
                    continue
                if name == "shell":
                    host_file.write_text(host_text, encoding="utf-8")
                    wall, out = timed(sim_start, env=env, cwd=cwd)
                    if b"Win11-Dev" not in out:
                        raise RuntimeError(f"the simulated shell did not answer: {out[-300:]!r}")
                    starts.append(wall)
                    continue
                remove(target)
                os.sync()  # no contender pays for the write-back of the one before it
                before = (process_cpu(daemon), children_cpu() + process_cpu(server))
                wall, seconds = copiers[name](src)
                volume_cpu[package][name].append(process_cpu(daemon) - before[0])
                own_cpu[package][name].append(children_cpu() + process_cpu(server) - before[1])
                if tree_signature(target) != expected:
                    raise RuntimeError(f"{name}: the copy of the {package} package differs")
                if (package, name) not in checked:
                    subprocess.run(["diff", "-r", "-q", str(src), str(target)], check=True,
                                   stdout=subprocess.DEVNULL)
                    checked.add((package, name))
                walls[package][name].append(wall)
                if seconds is not None:
                    inner[package].append(seconds)

        demo_names = ["CopyDir", "xcopy", "cp", "tool", "shell"]
        print(f"  demo package: {runs} rounds of CopyDir, xcopy, native cp -r, the whole update "
              f"run and one plain shell start, in rotating order (load {load()})", flush=True)
        for r in range(runs):
            order = demo_names[r % 5:] + demo_names[:r % 5]
            copy_round("demo", order)
            print(f"    round {r + 1}: CopyDir {walls['demo']['CopyDir'][-1]:.3f} s "
                  f"({inner['demo'][-1] * 1e3:.1f} ms inside), xcopy "
                  f"{walls['demo']['xcopy'][-1]:.3f} s, cp -r {walls['demo']['cp'][-1]:.3f} s, "
                  f"update run {tool_walls[-1]:.3f} s, "
                  f"shell start {starts[-1]:.3f} s (load {load()})", flush=True)
        big_names = ["CopyDir", "xcopy", "cp"]
        print(f"  large package: {big_runs} rounds of CopyDir, xcopy and native cp -r in "
              f"rotating order (load {load()})", flush=True)
        for r in range(big_runs):
            copy_round("large", big_names[r % 3:] + big_names[:r % 3])
            print(f"    round {r + 1}: CopyDir {walls['large']['CopyDir'][-1]:.2f} s "
                  f"({inner['large'][-1]:.2f} s inside), xcopy {walls['large']['xcopy'][-1]:.2f} s"
                  f", cp -r {walls['large']['cp'][-1]:.2f} s; ntfs-3g CPU "
                  + ", ".join(f"{volume_cpu['large'][c][-1]:.1f}" for c in big_names)
                  + f" s (load {load()})", flush=True)
        remove(target)

        ratios = {}
        for package, (_, _, size) in packages.items():
            w = walls[package]
            ratio = statistics.median(w["xcopy"]) / statistics.median(w["CopyDir"])
            best = min(w["xcopy"]) / min(w["CopyDir"])
            ratios[package] = (ratio, best)
            fmt = "{:.3f}" if package == "demo" else "{:.2f}"
            print(f"  {package} package, {size / MIB:.1f} MiB ({size} bytes) into the mounted "
                  "volume, s median (min..max), MiB/s of the median:")
            print(f"    CopyDir (copy_bench) {spread(w['CopyDir'], fmt)} s, "
                  f"{size / MIB / statistics.median(w['CopyDir']):.1f} MiB/s; inside the process "
                  f"{spread(inner[package], '{:.4f}')} s, "
                  f"{size / MIB / statistics.median(inner[package]):.1f} MiB/s")
            print(f"    xcopy /E /I /Q /Y    {spread(w['xcopy'], fmt)} s, "
                  f"{size / MIB / statistics.median(w['xcopy']):.1f} MiB/s")
            print(f"    cp -r (native)       {spread(w['cp'], fmt)} s, "
                  f"{size / MIB / statistics.median(w['cp']):.1f} MiB/s")
            for label, cpu in (("ntfs-3g serving the volume", volume_cpu[package]),
                               ("the copier itself, with the Wine server", own_cpu[package])):
                print(f"    CPU of {label}, s median: "
                      + ", ".join(f"{c} {statistics.median(cpu[c]):.2f}" for c in copiers))
            verdict = "met" if ratio >= 1.5 else "not met"
            print(f"    CopyDir / xcopy throughput: {ratio:.2f} (fastest rounds {best:.2f}); "
                  f"goal >= 1.5: {verdict}")
            vs_cp = statistics.median(w["cp"]) / statistics.median(w["CopyDir"])
            best_cp = min(w["cp"]) / min(w["CopyDir"])
            ratios[package] += (vs_cp, best_cp)
            if package == "large":
                verdict = "met" if vs_cp >= 0.9 else "not met"
                print(f"    CopyDir / cp -r throughput: {vs_cp:.2f} (fastest rounds {best_cp:.2f}); "
                      f"goal >= 0.9: {verdict}")
        copy_itself = statistics.median(inner["demo"])
        beyond = statistics.median(tool_walls) - copy_itself
        start = statistics.median(starts)
        print(f"  whole update run (demo package): {spread(tool_walls)} s; the copy itself "
              f"{copy_itself * 1e3:.1f} ms (CopyDir inside the process, above); beyond it "
              f"{beyond:.3f} s, with {len(calls)} shell starts")
        print(f"  one plain simulated shell start: {spread([s * 1e3 for s in starts], '{:.0f}')}"
              f" ms; {len(calls)} of them {len(calls) * start:.3f} s, "
              f"{len(calls) * start / beyond * 100:.0f}% of the time beyond the copy")
        results["update"] = {"walls": walls, "inner": inner, "tool_walls": tool_walls,
                             "volume_cpu": volume_cpu, "own_cpu": own_cpu,
                             "shell_starts": len(calls), "plain_start": starts,
                             "ratios": ratios, "beyond_copy": beyond,
                             "demo_bytes": demo_bytes, "large_bytes": big_bytes,
                             "commands": [c["commandText"] for c in calls]}
    finally:
        agent.stop()
        loops, mounts = disk_leftovers(work.resolve())
        for folder in mounts:
            subprocess.run(["umount", "--lazy", folder], capture_output=True)
        for loop in loops:
            subprocess.run(["losetup", "--detach", loop], capture_output=True)
        again = disk_leftovers(work.resolve())
        print(f"  after the agent stopped: loops {loops or 'none'}, mounts {mounts or 'none'}"
              + ("" if again == ([], []) else f"; still there after undoing them: {again}"))
        if again == ([], []):
            remove(work)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(SOURCE_DIR / "build" / "bench"))
    parser.add_argument("--native", default=str(SOURCE_DIR / "build" / "bench-native"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--parse-budget", type=float, default=0.5,
                        help="seconds of repeated parsing per size")
    parser.add_argument("--big-runs", type=int,
                        help="rounds of the 1.5 GiB copy in --only update (default: --runs)")
    parser.add_argument("--only", choices=["copy", "memory", "parsers", "tool", "update",
                                           "variants"],
                        action="append", help="run only these parts (repeatable); 'variants' "
                        "is a tuning aid, not in the default run")
    parser.add_argument("--variant", action="append", default=[],
                        help="a copy_bench variant for --only variants, e.g. 'buffer=256 seq=0'")
    parser.add_argument("--pwsh", help="the real engine to start beside the simulated shell: "
                        "pwsh, or a pwsh.dll for dotnet (default: the .NET tool's, if installed)")
    parser.add_argument("--keep-data", action="store_true",
                        help="keep the 2 GiB file for the next run")
    args = parser.parse_args(argv)
    build = pathlib.Path(args.build).resolve()
    parts = args.only or ["copy", "memory", "parsers", "tool", "update"]

    print(f"machine: {machine()}")
    print(f"load average at start: {load()}")
    wine = Wine(build)
    wine.start()
    results: dict = {"machine": machine(), "load_start": load()}
    try:
        if "copy" in parts:
            print("\n1. Copy: CopyDir against xcopy, cp -r and a native read/write copy")
            bench_copy(wine, build, pathlib.Path(args.native).resolve(), args.runs, results)
        if "memory" in parts:
            print("\n2. Memory: peak working set of the bench program while CopyFile copies")
            bench_memory(wine, build, max(1, args.runs // 2), args.keep_data, results)
        if "parsers" in parts:
            print("\n3. Parsers")
            bench_parsers(wine, build, pathlib.Path(args.native), args.parse_budget,
                          args.runs, find_pwsh(args.pwsh), results)
        if "variants" in parts:
            print("\nCopy variants (tuning aid), seconds inside the process")
            bench_variants(wine, build, args.runs, args.variant, results)
        if "tool" in parts:
            print("\n4. The tool's own cost: an enable run against the simulated shell")
            bench_tool(wine, build, args.runs, results)
        if "update" in parts:
            print("\n5. The update: entry 3's write into a mounted NTFS volume, against xcopy, "
                  "and the rest of its run")
            bench_update(wine, build, args.runs, args.big_runs or args.runs, results)
    finally:
        wine.stop()
    results["load_end"] = load()
    print(f"\nload average at end: {load()}")
    with open(build / "bench-results.json", "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
