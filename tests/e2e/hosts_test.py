"""End-to-end tests of status and update --all across several hosts, on the real engine: the
tool under Wine sends its fan-out to the engine (through the shell bridge's pwsh.exe), which does
PowerShell remoting over SSH to local sshd instances (tools/remote-hosts), each node running the
tool's own copy under Wine against a host file of its own. Nodes that differ (another driver,
another partition count), a port with nothing listening, a node past the time limit, a node
whose program prints no JSON, a node without the tool (copied, then checked), a node with
another build, and one where the copy fails."""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

sys.path.insert(0, str(harness.SOURCE_DIR / "tools" / "remote-hosts"))
import nodes as remote  # noqa: E402

GPU_PATH = ("\\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&0008#"
            "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV")
PNP = "PCI\\VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1\\4&296B7397&0&0008"
MODEL = "NVIDIA GeForce RTX 4070 Laptop GPU"
# The demo host's NVIDIA-like GPU, all of its properties as a host prints them.
DEMO_GPU = next(g for g in harness.demo_host()["partitionableGpus"] if g["Name"] == GPU_PATH)
# Seconds: a node's Wine start and status run, on a loaded machine. A run ends as soon as every
# node has answered; only the node past its limit is given a short one of its own.
TIME_LIMIT = 120
SHORT_LIMIT = 5
REPOSITORY = "Windows/System32/HostDriverStore/FileRepository"


class HostsTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()
        if cls.h.shell != "real":
            raise unittest.SkipTest("remoting runs on the real engine only")
        reason = remote.missing()
        if reason is not None:
            if os.environ.get("CI") == "true":
                raise RuntimeError(reason)
            print(f"SKIPPED: {reason}", file=sys.stderr)
            raise unittest.SkipTest(reason)

    def node_host(self, root: pathlib.Path, package: str, count: int,
                  guest: str | None = None, machine: str = "Win11-Dev") -> dict:
        """A node with one partitionable GPU whose driver lives in `package`, and one machine
        with an adapter of it (no disk: its guest is not read), and with `guest` (the Windows
        path of a disk image) a second machine on that disk."""
        folder = root / "FileRepository" / package
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "nvldumdx.dll").write_bytes(driver_bytes(package))
        machines = [{"Name": machine, "State": 3,
                     "GpuPartitionAdapters": [{"InstancePath": GPU_PATH}]}]
        if guest is not None:
            machines.append({"Name": "Guest", "State": 3,
                             "GpuPartitionAdapters": [{"InstancePath": GPU_PATH}],
                             "HardDrives": [{"Path": guest, "ControllerType": 1}]})
        return {
            "machines": machines,
            "displayAdapters": [{"Name": MODEL, "PNPDeviceID": PNP,
                                 "InstalledDisplayDrivers": harness.windows_path(
                                     folder / "nvldumdx.dll")}],
            "partitionableGpus": [dict(DEMO_GPU, ValidPartitionCounts=[4, 8],
                                       PartitionCount=count)],
        }

    def test_status_and_update_across_hosts(self):
        tool = self.h.tool_exe.read_bytes()
        ws = self.h.workspace()
        self.addCleanup(ws.close)
        nodes = remote.Nodes(self.h.wine_run, self.h.sim_dir, remote_engine(),
                             sleep=SHORT_LIMIT + 30)
        self.addCleanup(nodes.stop)
        ws.service_env = nodes.environment()
        drivers = ws.dir / "drivers"
        # On n1 a guest on a real disk, current against n1's driver (and n3's, the same), so
        # stale against n2's: the node reads it through the disk agent, as a host would.
        guest = None
        sim_env = {}
        if harness.disks_missing() is None:
            _, guest = ws.disk_image("guest.vhdx", harness.mkimage.windows_layout({
                f"{REPOSITORY}/nvlt.inf_amd64_aaaa/nvldumdx.dll":
                    driver_bytes("nvlt.inf_amd64_aaaa")}, 24))
            sim_env = ws.start_disk_agent().environment()
        else:
            print(f"SKIPPED the guest on a disk: {harness.disks_missing()}", file=sys.stderr)
        n1 = nodes.add("n1", host=self.node_host(drivers / "n1", "nvlt.inf_amd64_aaaa", 4, guest),
                       sim_env=sim_env)
        # n2 reads its copy's output as a Chinese host's WinRM session does (code page 936):
        # its machine's Chinese name still arrives whole.
        n2 = nodes.add("n2", host=self.node_host(drivers / "n2", "nvlt.inf_amd64_bbbb", 4,
                                                 machine="测试虚拟机1"), code_page=936)
        n3 = nodes.add("n3", host=self.node_host(drivers / "n3", "nvlt.inf_amd64_aaaa", 8))
        nodes.add("down", kind="down")
        nodes.add("garbage", kind="garbage")
        nocopy = nodes.add("nocopy")
        nodes.break_copy(nocopy)
        nodes.place_tool(n1, tool)               # this very build: not copied again
        nodes.place_tool(n3, b"MZ another build")  # copied over
        names = ["n1", "n2", "n3", "down", "garbage", "nocopy"]

        r = ws.run(self.h.tool_exe, ["status", "--hosts", ",".join(names), "--ssh",
                                     "--timeout", str(TIME_LIMIT), "--json"],
                   timeout=360)
        err = r.stderr.decode("utf-8", "replace")
        self.assertFalse(r.timed_out, err)
        self.assertEqual(r.exit_code, 5, err)
        doc = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual((doc["command"], doc["exitCode"], doc["ok"], doc["partial"]),
                         ("status", 5, False, True))
        self.assertEqual((doc["hosts"], doc["transport"]), (names, "ssh"))
        by_name = {n["name"]: n for n in doc["nodes"]}
        self.assertEqual([n["name"] for n in doc["nodes"]], names, "each node once, in order")
        states = {n["name"]: n["state"] for n in doc["nodes"]}
        self.assertEqual(states, {"n1": "ok", "n2": "ok", "n3": "ok", "down": "unreachable",
                                  "garbage": "notJson", "nocopy": "copyFailed"}, err)
        self.assertEqual({n: by_name[n]["copied"] for n in names},
                         {"n1": False, "n2": True, "n3": True, "down": False, "garbage": True,
                          "nocopy": False})
        # The copies are this build, byte for byte.
        digest = hashlib.sha256(tool).hexdigest()
        for node in (n1, n2, n3):
            self.assertEqual(hashlib.sha256(node.tool.read_bytes()).hexdigest(), digest)
        self.assertFalse(list(n3.tool.parent.glob("*.new")), "no half copy left")
        # Each node's document is its own status, parsed as a local one.
        n2_doc = by_name["n2"]["document"]
        self.assertEqual((n2_doc["command"], n2_doc["exitCode"]), ("status", 0))
        self.assertEqual(n2_doc["gpus"][0]["driverPackages"], ["nvlt.inf_amd64_bbbb"])
        self.assertEqual(by_name["n3"]["document"]["gpus"][0]["partitionCount"], 8)
        self.assertEqual([m["name"] for m in n2_doc["machines"]], ["测试虚拟机1"])
        self.assertIsNone(by_name["down"]["document"])
        drift = {(d["kind"], d["node"], d["against"]) for d in doc["drift"]}
        want = {("driverPackages", "n2", ""), ("partitionCount", "n3", "")}
        if guest is not None:
            n1_guest = by_name["n1"]["document"]["machines"][1]
            self.assertEqual((n1_guest["name"], n1_guest["guest"]["status"]), ("Guest", "current"))
            want.add(("guestPackage", "n1", "n2"))
            self.assertIn("节点 n1 上的虚拟机 Guest 的驱动程序包与节点 n2 不符："
                          "nvlt.inf_amd64_aaaa（n2：nvlt.inf_amd64_bbbb）\n", err)
            self.assertEqual(ws.disk_leftovers(), [], "the node detached the guest's disk")
        self.assertEqual(drift, want)
        # The report, on standard error beside the document.
        self.assertIn("节点 n2：已连接（tessivar.exe 已复制到节点并核对）\n", err)
        self.assertIn(f"  显卡 1：{MODEL}，分区数 4，驱动程序包 nvlt.inf_amd64_bbbb\n", err)
        self.assertIn("  [1] 测试虚拟机1（已关机）\n", err)
        self.assertIn("节点 down：无法连接\n", err)
        self.assertIn("节点 garbage：节点上的 Tessivar 的输出不是它的JSON文档（退出状态 0）\n"
                      "  node json: ", err)
        self.assertIn("  > Hello from a program that is not Tessivar\n", err)
        self.assertIn("节点 nocopy：无法把 tessivar.exe 复制到节点并核对\n", err)
        self.assertIn("节点 n2 的 " + MODEL + " 驱动程序包：nvlt.inf_amd64_bbbb"
                      "（多数节点：nvlt.inf_amd64_aaaa）\n", err)
        self.assertIn("节点 n3 的 " + MODEL + " 分区数：8（多数节点：4）\n", err)

        # A node still running at its time limit: stopped, and said so.
        nodes.add("sleepy", kind="sleepy")
        r = ws.run(self.h.tool_exe, ["status", "--hosts", "sleepy", "--ssh", "--timeout",
                                     str(SHORT_LIMIT), "--json"], timeout=120)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.exit_code, 5, err)
        sleepy = json.loads(r.stdout.decode("utf-8"))["nodes"]
        self.assertEqual([(n["name"], n["state"], n["exitCode"]) for n in sleepy],
                         [("sleepy", "timedOut", None)])
        self.assertIn(f"节点 sleepy：超时：{SHORT_LIMIT}秒内没有完成\n", err)

        # A cluster's nodes come from Get-ClusterNode on this host (the module's, against the
        # controller's host file); a cluster it does not know fails before any node.
        ws.write_host({"machines": [], "cluster": {"name": "hvclus", "nodes": ["n3", "n1"]}})
        r = ws.run(self.h.tool_exe, ["status", "--cluster", "hvclus", "--ssh", "--timeout",
                                     str(TIME_LIMIT), "--json"], timeout=240)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.exit_code, 0, err)
        doc = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual((doc["hosts"], doc["cluster"], doc["partial"]), (None, "hvclus", False))
        self.assertEqual([(n["name"], n["state"], n["copied"]) for n in doc["nodes"]],
                         [("n3", "ok", False), ("n1", "ok", False)])
        self.assertEqual([(d["kind"], d["node"]) for d in doc["drift"]],
                         [("partitionCount", "n1")])
        r = ws.run(self.h.tool_exe, ["status", "--cluster", "elsewhere", "--ssh"], timeout=120)
        self.assertEqual(r.exit_code, 1, r.text)
        self.assertIn("读取群集节点错误：The cluster service is not running or the cluster "
                      "'elsewhere' could not be reached.\n", r.text)

        # update --all on two nodes: each writes its own guests (none are stale here). Each
        # node's Win11-Dev is off with no disk: not known to be current, so it fails there.
        r = ws.run(self.h.tool_exe, ["update", "--all", "--hosts", "n1,n2", "--ssh",
                                     "--timeout", str(TIME_LIMIT)],
                   timeout=240)
        self.assertFalse(r.timed_out)
        self.assertEqual(r.exit_code, 1, r.text + r.stderr.decode("utf-8", "replace"))
        self.assertIn("  没有更新Win11-Dev：无法检查，虚拟机没有硬盘\n", r.text)
        self.assertIn("节点 n1：已经更新0台虚拟机，1台失败，0台没有关机\n", r.text)
        self.assertIn("2个节点：已经更新0台虚拟机，2台失败，0个节点无法连接或没有给出结果\n", r.text)

    def test_a_name_that_is_no_host_name_reaches_no_shell(self):
        ws = self.h.workspace()
        self.addCleanup(ws.close)
        r = ws.run(self.h.tool_exe, ["status", "--hosts", "n1,'; Remove-Item x'"], timeout=60)
        self.assertEqual(r.exit_code, 2)
        self.assertIn("不是主机名", r.stderr.decode("utf-8"))
        self.assertEqual(r.log, [])


def driver_bytes(package: str) -> bytes:
    return b"driver " + package.encode()


def remote_engine() -> pathlib.Path:
    """The engine the shell bridge runs, for the nodes' sessions too."""
    sys.path.insert(0, str(harness.SERVICE.parent))
    import service  # noqa: E402
    return service.default_engine_dir()


if __name__ == "__main__":
    unittest.main()
