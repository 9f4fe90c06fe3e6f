"""End-to-end tests of the driver package's registry-declared files: tessivar.exe under Wine reads
the adapter's runtime values and CopyToVm lists through the shell and builds FileRepository,
System32 and SysWOW64 from them. Only what every shell must agree on is checked: the console,
the command texts and the files, never a shell's own error text."""

from __future__ import annotations

import os
import pathlib
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tool_test as tt  # noqa: E402

ENUM = "HKLM:\\SYSTEM\\CurrentControlSet\\Enum\\"
CLASS = "HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\"
SOFTWARE_KEY = "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"

# The query's text around the device key literal, as the shell must receive it.
REGISTRY_TAIL = (
    "; $s = 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\' + $e.Driver; "
    "$p = Get-ItemProperty -LiteralPath $s; ConvertTo-Json -Depth 4 -InputObject "
    "@([pscustomobject]@{Key = 'Enum'; Name = 'Driver'; Text = $e.Driver}; "
    "foreach ($n in 'UserModeDriverName', 'UserModeDriverNameWow', 'OpenGLDriverName', "
    "'OpenGLDriverNameWow', 'VulkanDriverName', 'VulkanDriverNameWow', 'OpenCLDriverName', "
    "'OpenCLDriverNameWow') { foreach ($v in $p.$n) { [pscustomobject]@{Key = 'Class'; "
    "Name = $n; Text = $v} } }; foreach ($k in (Get-ChildItem -LiteralPath $s)) { if "
    "('CopyToVmOverwrite', 'CopyToVmWhenNewer', 'CopyToVmOverwriteWow64', "
    "'CopyToVmWhenNewerWow64' -contains $k.PSChildName) { foreach ($n in $k.GetValueNames()) "
    "{ foreach ($v in $k.GetValue($n)) { [pscustomobject]@{Key = $k.PSChildName; Name = $n; "
    "Text = $v} } } } }) | Out-String -Width 102400")


def registry_command(pnp_device_id: str) -> str:
    return "$e = Get-ItemProperty -LiteralPath " + tt.quote(ENUM + pnp_device_id) + REGISTRY_TAIL


def tree(root: pathlib.Path) -> dict[str, bytes]:
    """Every file below `root` by its relative path; {} when `root` does not exist."""
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file()}


ADAPTER_ID = "PCI\\VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1\\4&296B7397&0&0008"


class PackageTest(unittest.TestCase):
    h: harness.Harness

    @classmethod
    def setUpClass(cls):
        cls.h = harness.Harness.for_tool()

    def run_enable(self, host: dict, gpu: int = 1) -> tuple[harness.RunResult, pathlib.Path]:
        """Enables machine 1 with GPU `gpu`; the run's working directory's driver folder."""
        ws = self.h.workspace(host)
        self.addCleanup(ws.close)
        r = ws.run_tool(f"1\n1\n{gpu}\n\n".encode(), timeout=90)
        self.assertFalse(r.timed_out, "the tool hung")
        self.assertEqual(r.exit_code, 0)
        self.assertEqual([e["commandText"] for e in r.log if e["rejection"]], [])
        return r, ws.dir / "driver"

    def assert_enabled(self, r: harness.RunResult, vm: str, gpu_path: str, pnp_device_id: str,
                       package: str = tt.PACKAGE_OK):
        """The console of today's enable run and its commands, the check and the query last."""
        self.assertTrue(r.text.endswith("".join(f"{s} ....\n" for s in tt.STEPS) + package +
                                        tt.CLOSING), r.text[-400:])
        values = {res: tt.GPU_VALUES[res] for res in tt.RESOURCES}
        self.assertEqual(r.commands(), [tt.VM_QUERY, tt.PGPU_QUERY, tt.GPU_QUERY] +
                         tt.enable_commands(vm, gpu_path, values) +
                         [tt.check_command(vm), registry_command(pnp_device_id)])

    # --- the demo host ------------------------------------------------------------------------

    def test_demo_nvidia_adapter_copy_to_vm_lists_and_vulkan_manifest(self):
        r, driver = self.run_enable(harness.demo_host(), gpu=1)
        self.assert_enabled(r, "Win11-Dev", tt.GPU_PATH, ADAPTER_ID)
        nv = harness.DEMO_DRIVERS / "FileRepository" / "nvlt.inf_amd64_5e2f3a9c1d4b7e60"
        repository = driver / "HostDriverStore" / "FileRepository"
        self.assertEqual(tree(repository), {f"{nv.name}/{k}": v for k, v in tree(nv).items()})
        self.assertIn(f"{nv.name}/nv-vk64.json", tree(repository))
        self.assertEqual(tree(driver / "System32"), {
            "nvapi64.dll": (nv / "nvapi64.dll").read_bytes(),
            "nvcuda.dll": (nv / "nvcuda64.dll").read_bytes(),
            "nvEncodeAPI64.dll": (nv / "nvEncodeAPI64.dll").read_bytes()})
        self.assertEqual(tree(driver / "SysWOW64"), {
            "nvapi.dll": (nv / "nvapi.dll").read_bytes(),
            "nvcuda.dll": (nv / "nvcuda32.dll").read_bytes(),
            "nvEncodeAPI.dll": (nv / "nvEncodeAPI.dll").read_bytes()})

    def test_demo_amd_adapter_separate_vulkan_and_opengl_packages(self):
        host = harness.demo_host()
        amd_path = host["partitionableGpus"][2]["Name"]
        r, driver = self.run_enable(host, gpu=3)
        self.assert_enabled(r, "Win11-Dev", amd_path, host["displayAdapters"][2]["PNPDeviceID"])
        repository = driver / "HostDriverStore" / "FileRepository"
        expected = {}
        for name in ["u0398765.inf_amd64_7d3c1e0f9b2a4c68", "amdogl.inf_amd64_2b8e5d1c0a9f3e71",
                     "amdvlk.inf_amd64_9a4f2c7e1b0d6e35"]:
            expected.update({f"{name}/{k}": v for k, v in
                             tree(harness.DEMO_DRIVERS / "FileRepository" / name).items()})
        self.assertEqual(tree(repository), expected)
        b = harness.DEMO_DRIVERS / "FileRepository" / "u0398765.inf_amd64_7d3c1e0f9b2a4c68" / "B398601"
        self.assertEqual(tree(driver / "System32"), {"amfrt64.dll": (b / "amfrt64.dll").read_bytes(),
                                                     "amdihk64.dll": (b / "amdihk64.dll").read_bytes()})
        self.assertEqual(tree(driver / "SysWOW64"), {"amfrt32.dll": (b / "amfrt32.dll").read_bytes()})

    def test_demo_adapter_without_registry_keys_keeps_installed_display_drivers(self):
        host = harness.demo_host()
        r, driver = self.run_enable(host, gpu=2)
        self.assert_enabled(r, "Win11-Dev", host["partitionableGpus"][1]["Name"],
                            host["displayAdapters"][1]["PNPDeviceID"])
        self.assertEqual(sorted({k.split("/")[0] for k in tree(driver / "HostDriverStore" / "FileRepository")}),
                         ["iigd_dch.inf_amd64_0f6a3c9e2b1d4857"])
        self.assertFalse((driver / "System32").exists())
        self.assertFalse((driver / "SysWOW64").exists())

    # --- hosts built for the case -------------------------------------------------------------

    def make_store(self) -> pathlib.Path:
        """A driver store: the adapter's package, an OpenGL package and loose System32 files."""
        store = pathlib.Path(self.h.workspace({}).dir)
        self.addCleanup(shutil.rmtree, store, True)
        files = {
            "FileRepository/gpu.inf_amd64_1/umd64.dll": b"umd64",
            "FileRepository/gpu.inf_amd64_1/umd32.dll": b"umd32",
            "FileRepository/gpu.inf_amd64_1/vk64.json": b"{}",
            "FileRepository/gpu.inf_amd64_1/bin/cuda64.dll": b"cuda64",
            "FileRepository/gpu.inf_amd64_1/bin/enc32.dll": b"enc32",
            "FileRepository/gpu.inf_amd64_1/api64.dll": b"api64",
            "FileRepository/gl.inf_amd64_2/sub/gl64.dll": b"gl64",
            "Windows/System32/outside64.dll": b"outside",
        }
        for rel, data in files.items():
            (store / rel).parent.mkdir(parents=True, exist_ok=True)
            (store / rel).write_bytes(data)
        return store

    def make_host(self, store: pathlib.Path, registry: dict | None, faults=None,
                  pnp_device_id: str = ADAPTER_ID, gpu_path: str = tt.GPU_PATH) -> dict:
        pkg = harness.windows_path(store / "FileRepository" / "gpu.inf_amd64_1")
        return {"machines": [tt.machine("A")],
                "displayAdapters": [{"Name": "GPU", "PNPDeviceID": pnp_device_id,
                                     "InstalledDisplayDrivers": pkg + "\\umd64.dll"}],
                "partitionableGpus": [tt.partitionable_gpu(gpu_path)],
                "registry": registry or {}, "faults": faults or []}

    def declared(self, store: pathlib.Path, pnp_device_id: str = ADAPTER_ID) -> dict:
        """A registry of every form: REG_SZ and REG_MULTI_SZ values, empty and absent targets, a
        file outside any package, a missing file, a DWORD."""
        w = harness.windows_path
        pkg = w(store / "FileRepository" / "gpu.inf_amd64_1")
        return {
            ENUM + pnp_device_id: {"Driver": SOFTWARE_KEY},
            CLASS + "0001": {
                "UserModeDriverName": [pkg + "\\umd64.dll"],
                "UserModeDriverNameWow": pkg + "\\umd32.dll",
                "OpenGLDriverName": w(store / "FileRepository" / "gl.inf_amd64_2" / "sub" / "gl64.dll"),
                "OpenGLDriverNameWow": w(store / "Windows" / "System32" / "outside64.dll"),
                "VulkanDriverName": [pkg + "\\vk64.json", w(store / "FileRepository" / "gone.inf_3" / "vk.json")],
                "FeatureScore": 7,
            },
            CLASS + "0001\\CopyToVmOverwrite": {
                "api": "api64.dll",
                "cuda": ["bin\\cuda64.dll", "cuda.dll"],
                "missing": "nvml.dll",
                "flag": 1,
            },
            CLASS + "0001\\CopyToVmWhenNewerWow64": {"enc": ["bin\\enc32.dll", ""]},
        }

    def expected_package(self, store: pathlib.Path) -> tuple[dict, dict, dict]:
        pkg = tree(store / "FileRepository" / "gpu.inf_amd64_1")
        repository = {f"gpu.inf_amd64_1/{k}": v for k, v in pkg.items()}
        repository["gl.inf_amd64_2/sub/gl64.dll"] = b"gl64"
        return repository, {"api64.dll": b"api64", "cuda.dll": b"cuda64"}, {"enc32.dll": b"enc32"}

    def assert_package(self, driver: pathlib.Path, expected: tuple[dict, dict, dict]):
        self.assertEqual((tree(driver / "HostDriverStore" / "FileRepository"),
                          tree(driver / "System32"), tree(driver / "SysWOW64")), expected)

    def test_every_value_form(self):
        store = self.make_store()
        r, driver = self.run_enable(self.make_host(store, self.declared(store)))
        self.assert_enabled(r, "A", tt.GPU_PATH, ADAPTER_ID)
        self.assert_package(driver, self.expected_package(store))

    def test_query_that_fails_or_names_nothing_keeps_installed_display_drivers(self):
        store = self.make_store()
        alone = ({f"gpu.inf_amd64_1/{k}": v for k, v in
                  tree(store / "FileRepository" / "gpu.inf_amd64_1").items()}, {}, {})
        declared = self.declared(store)
        no_device_key = {k: v for k, v in declared.items() if not k.startswith(ENUM)}
        no_software_key = {k: v for k, v in declared.items() if not k.startswith(CLASS)}
        other_class = dict(declared, **{ENUM + ADAPTER_ID: {
            "Driver": "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001"}})
        failed = [{"cmdlet": "Get-ItemProperty", "exitStatus": 1,
                   "stderr": "Get-ItemProperty : Requested registry access is not allowed.\r\n"}]
        for what, registry, faults in [("missing device key", no_device_key, None),
                                       ("missing software key", no_software_key, None),
                                       ("no Driver value", dict(declared, **{ENUM + ADAPTER_ID: {}}), None),
                                       ("another class", other_class, None),
                                       ("failed query", declared, failed)]:
            with self.subTest(what):
                r, driver = self.run_enable(self.make_host(store, registry, faults))
                self.assert_enabled(r, "A", tt.GPU_PATH, ADAPTER_ID)
                self.assert_package(driver, alone)

    def test_hostile_device_id_reaches_its_key_as_one_literal(self):
        store = self.make_store()
        for device_id in ["PCI\\VEN_1'; Remove-Item -Recurse C:\\ ; '\\1",
                          "PCI\\VEN_2$(Stop-Computer)`\"&|\\*?[a]"]:
            with self.subTest(device_id):
                gpu_path = "\\\\?\\" + device_id.replace("\\", "#") + "#{064092b3}\\GPUPARAV"
                # A decoy key where a wildcard or a cut literal would land reads wrong values.
                registry = self.declared(store, device_id)
                registry[ENUM + "PCI\\VEN_1"] = {"Driver": "{4d36e968-e325-11ce-bfc1-08002be10318}\\0009"}
                r, driver = self.run_enable(self.make_host(store, registry, pnp_device_id=device_id,
                                                           gpu_path=gpu_path))
                self.assert_enabled(r, "A", gpu_path, device_id)
                self.assert_package(driver, self.expected_package(store))

    def test_failed_copy_removes_what_the_build_wrote_under_driver(self):
        store = self.make_store()
        ws = self.h.workspace(self.make_host(store, self.declared(store)))
        self.addCleanup(ws.close)
        (ws.dir / "driver" / "SysWOW64" / "old").mkdir(parents=True)
        # A folder where a declared file must go.
        (ws.dir / "driver" / "System32" / "cuda.dll").mkdir(parents=True)
        r = ws.run_tool(b"1\n1\n1\n\n", timeout=90)
        self.assertEqual(r.exit_code, 0)
        self.assertTrue(r.text.endswith("....\n" + tt.PACKAGE_FAILED + tt.CLOSING), r.text[-300:])
        self.assertEqual(sorted(p.name for p in (ws.dir / "driver").iterdir()), ["HostDriverStore"])
        self.assertEqual(list((ws.dir / "driver" / "HostDriverStore").iterdir()), [])


if __name__ == "__main__":
    unittest.main()
