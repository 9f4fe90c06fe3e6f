// The Hyper-V cmdlets the tool calls, with the real names, parameter names and .NET types, so that
// the engine binds and converts every argument and reports its own errors under their names.
using System;
using System.Collections.Generic;
using System.Management.Automation;
using System.Text.Json.Nodes;
using Tessivar.HyperV;

namespace Microsoft.HyperV.PowerShell.Commands
{
    [Cmdlet(VerbsCommon.Get, "VM")]
    [OutputType(typeof(VirtualMachine))]
    public sealed class GetVM : HostCmdlet
    {
        [Parameter(Position = 0)]
        [Alias("VMName")]
        [ValidateNotNullOrEmpty]
        public string[]? Name { get; set; }

        protected override void Run()
        {
            foreach (JsonObject m in Select(Name, adapterCmdlet: false, out _))
            {
                WriteObject(Machine(m, HostData.ComputerName));
            }
        }

        internal static PSObject Machine(JsonObject m, string computerName)
        {
            var (values, extras) = Shapes.Split<VirtualMachine>(m, "GpuPartitionAdapters", "HardDrives");
            string id = HostFile.MachineId(m).ToLowerInvariant();
            values.TryAdd("Name", JsonValue.Create(""));
            values["VMName"] = values["Name"]?.DeepClone();
            values["VMId"] = JsonValue.Create(id);
            values["Id"] = JsonValue.Create(id);
            values.TryAdd("State", JsonValue.Create(3));
            values.TryAdd("GuestControlledCacheTypes", JsonValue.Create(false));
            values.TryAdd("LowMemoryMappedIoSpace", JsonValue.Create(128UL << 20));
            values.TryAdd("HighMemoryMappedIoSpace", JsonValue.Create(512UL << 20));
            values["ComputerName"] = JsonValue.Create(computerName);
            return Shapes.Build<VirtualMachine>(values, extras);
        }
    }

    [Cmdlet(VerbsCommon.Set, "VM")]
    public sealed class SetVM : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0)]
        [Alias("VMName")]
        [ValidateNotNullOrEmpty]
        public string[] Name { get; set; } = null!;

        [Parameter]
        public bool GuestControlledCacheTypes { get; set; }

        [Parameter]
        public uint LowMemoryMappedIoSpace { get; set; }

        [Parameter]
        public ulong HighMemoryMappedIoSpace { get; set; }

        private static readonly string[] Settings =
            { "GuestControlledCacheTypes", "LowMemoryMappedIoSpace", "HighMemoryMappedIoSpace" };

        protected override void Run()
        {
            var given = new List<(string, JsonNode)>();
            foreach (string s in Settings)
            {
                if (!MyInvocation.BoundParameters.ContainsKey(s)) continue;
                given.Add((s, s switch
                {
                    "GuestControlledCacheTypes" => JsonValue.Create(GuestControlledCacheTypes),
                    "LowMemoryMappedIoSpace" => JsonValue.Create(LowMemoryMappedIoSpace),
                    _ => JsonValue.Create(HighMemoryMappedIoSpace),
                }));
            }
            foreach (JsonObject m in Select(Name, adapterCmdlet: false, out _))
            {
                if (given.Count == 0) continue;
                if (HostFile.MachineState(m) != 3)
                {
                    InvalidState($"Modifying the properties of '{HostFile.MachineName(m)}' failed.");
                    continue;
                }
                foreach ((string key, JsonNode value) in given) HostFile.Set(m, key, value.DeepClone());
                HostData.Changed = true;
            }
        }
    }

    [Cmdlet(VerbsCommon.Get, "VMGpuPartitionAdapter", DefaultParameterSetName = "VMName")]
    [OutputType(typeof(VMGpuPartitionAdapter))]
    public sealed class GetVMGpuPartitionAdapter : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0, ParameterSetName = "VMName")]
        [ValidateNotNullOrEmpty]
        public string[] VMName { get; set; } = null!;

        // The machine objects Get-VM wrote, as Hyper-V's own parameter set takes them.
        [Parameter(Mandatory = true, Position = 0, ValueFromPipeline = true, ParameterSetName = "VMObject")]
        [ValidateNotNullOrEmpty]
        public VirtualMachine[] VM { get; set; } = null!;

        protected override void Run()
        {
            List<JsonObject> machines = ParameterSetName == "VMObject"
                ? SelectObjects(VM)
                : Select(VMName, adapterCmdlet: true, out _);
            foreach (JsonObject m in machines)
            {
                JsonArray adapters = HostFile.Adapters(m);
                for (int i = 0; i < adapters.Count; ++i)
                {
                    if (adapters[i] is JsonObject a) WriteObject(Adapter(m, a, i));
                }
            }
        }

        private PSObject Adapter(JsonObject m, JsonObject a, int index)
        {
            var (values, _) = Shapes.Split<VMGpuPartitionAdapter>(a);
            var computed = new Dictionary<string, JsonNode?>(StringComparer.OrdinalIgnoreCase);
            foreach (string r in Resources.Names) computed[r] = values.GetValueOrDefault(r)?.DeepClone();
            computed["InstancePath"] = values.GetValueOrDefault("InstancePath")?.DeepClone();
            string vmId = HostFile.MachineId(m);
            computed["Name"] = JsonValue.Create("GPU Partition Settings");
            computed["Id"] = JsonValue.Create($"Microsoft:{vmId}\\{index + 1:X8}-0000-4000-8000-00000000A0A0");
            computed["VMId"] = JsonValue.Create(vmId.ToLowerInvariant());
            computed["VMName"] = JsonValue.Create(HostFile.MachineName(m));
            computed["ComputerName"] = JsonValue.Create(HostData.ComputerName);
            computed["IsDeleted"] = JsonValue.Create(false);
            return Shapes.Build<VMGpuPartitionAdapter>(computed, Array.Empty<KeyValuePair<string, JsonNode?>>());
        }
    }

    [Cmdlet(VerbsCommon.Add, "VMGpuPartitionAdapter")]
    public sealed class AddVMGpuPartitionAdapter : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0)]
        [ValidateNotNullOrEmpty]
        public string[] VMName { get; set; } = null!;

        [Parameter]
        public string? InstancePath { get; set; }

        protected override void Run()
        {
            List<JsonObject> machines = Select(VMName, adapterCmdlet: true, out _);
            if (machines.Count == 0) return;
            JsonArray gpus = HostData.PartitionableGpus;
            string path;
            if (!MyInvocation.BoundParameters.ContainsKey(nameof(InstancePath)))
            {
                // Without -InstancePath Hyper-V picks a GPU itself; the first one stands for that.
                if (gpus.Count == 0 || HostFile.Find(gpus[0], "Name") is not JsonValue first ||
                    !first.TryGetValue(out string? firstName))
                {
                    HyperVError("ObjectNotFound", "Unable to find a partitionable GPU on this host.",
                        ErrorCategory.ObjectNotFound);
                    return;
                }
                path = firstName;
            }
            else
            {
                path = InstancePath ?? "";
                bool known = false;
                foreach (JsonNode? g in gpus)
                {
                    if (HostFile.Find(g, "Name") is JsonValue n && n.TryGetValue(out string? name) &&
                        string.Equals(name, path, StringComparison.OrdinalIgnoreCase))
                    {
                        known = true;
                    }
                }
                if (!known)
                {
                    HyperVError("ObjectNotFound", $"Unable to find a partitionable GPU with instance path '{path}'.",
                        ErrorCategory.ObjectNotFound, path);
                    return;
                }
            }
            foreach (JsonObject m in machines)
            {
                if (HostFile.MachineState(m) != 3)
                {
                    InvalidState("Failed to add device 'GPU Partition'.");
                    continue;
                }
                var adapter = new JsonObject { ["InstancePath"] = path };
                foreach (string r in Resources.Names) adapter[r] = null;
                HostFile.Adapters(m).Add(adapter);
                HostData.Changed = true;
            }
        }
    }

    [Cmdlet(VerbsCommon.Remove, "VMGpuPartitionAdapter")]
    public sealed class RemoveVMGpuPartitionAdapter : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0)]
        [ValidateNotNullOrEmpty]
        public string[] VMName { get; set; } = null!;

        protected override void Run()
        {
            List<JsonObject> machines = Select(VMName, adapterCmdlet: true, out bool missing);
            if (missing) NoAdapter();
            foreach (JsonObject m in machines)
            {
                JsonArray adapters = HostFile.Adapters(m);
                if (adapters.Count == 0) continue;  // nothing to remove is no error
                if (HostFile.MachineState(m) != 3)
                {
                    InvalidState("Failed to remove device 'GPU Partition'.");
                    continue;
                }
                adapters.Clear();
                HostData.Changed = true;
            }
        }
    }

    [Cmdlet(VerbsCommon.Set, "VMGpuPartitionAdapter")]
    public sealed class SetVMGpuPartitionAdapter : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0)]
        [ValidateNotNullOrEmpty]
        public string[] VMName { get; set; } = null!;

        [Parameter] public ulong MinPartitionVRAM { get; set; }
        [Parameter] public ulong MaxPartitionVRAM { get; set; }
        [Parameter] public ulong OptimalPartitionVRAM { get; set; }
        [Parameter] public ulong MinPartitionEncode { get; set; }
        [Parameter] public ulong MaxPartitionEncode { get; set; }
        [Parameter] public ulong OptimalPartitionEncode { get; set; }
        [Parameter] public ulong MinPartitionDecode { get; set; }
        [Parameter] public ulong MaxPartitionDecode { get; set; }
        [Parameter] public ulong OptimalPartitionDecode { get; set; }
        [Parameter] public ulong MinPartitionCompute { get; set; }
        [Parameter] public ulong MaxPartitionCompute { get; set; }
        [Parameter] public ulong OptimalPartitionCompute { get; set; }

        protected override void Run()
        {
            List<JsonObject> machines = Select(VMName, adapterCmdlet: true, out bool missing);
            if (missing) NoAdapter();
            foreach (JsonObject m in machines)
            {
                JsonArray adapters = HostFile.Adapters(m);
                if (adapters.Count == 0)
                {
                    NoAdapter();
                    continue;
                }
                if (HostFile.MachineState(m) != 3)
                {
                    InvalidState("Failed to modify device 'GPU Partition'.");
                    continue;
                }
                foreach (JsonNode? a in adapters)
                {
                    if (a is not JsonObject adapter) continue;
                    foreach (string r in Resources.Names)
                    {
                        if (MyInvocation.BoundParameters.TryGetValue(r, out object? v))
                        {
                            HostFile.Set(adapter, r, JsonValue.Create((ulong)v));
                        }
                    }
                }
                HostData.Changed = true;
            }
        }
    }

    [Cmdlet(VerbsCommon.Get, "VMHostPartitionableGpu")]
    [OutputType(typeof(VMHostPartitionableGpu))]
    public sealed class GetVMHostPartitionableGpu : HostCmdlet
    {
        protected override void Run()
        {
            foreach (JsonNode? g in HostData.PartitionableGpus)
            {
                if (g is not JsonObject gpu) continue;
                var (values, extras) = Shapes.Split<VMHostPartitionableGpu>(gpu);
                WriteObject(Shapes.Build<VMHostPartitionableGpu>(values, extras));
            }
        }
    }
}

namespace Tessivar.HyperV
{
    internal static class Resources
    {
        // The twelve resource values of a GPU partition adapter, in the cmdlets' order.
        public static readonly string[] Names =
        {
            "MinPartitionVRAM", "MaxPartitionVRAM", "OptimalPartitionVRAM",
            "MinPartitionEncode", "MaxPartitionEncode", "OptimalPartitionEncode",
            "MinPartitionDecode", "MaxPartitionDecode", "OptimalPartitionDecode",
            "MinPartitionCompute", "MaxPartitionCompute", "OptimalPartitionCompute",
        };
    }
}

namespace Microsoft.PowerShell.Commands
{
    // WMI v1's cmdlet, gone from PowerShell 7; the display adapters come from the host file, each
    // with its members in file order.
    [Cmdlet(VerbsCommon.Get, "WmiObject")]
    [Alias("gwmi")]
    public sealed class GetWmiObjectCommand : HostCmdlet
    {
        [Parameter(Mandatory = true, Position = 0)]
        public string Class { get; set; } = null!;

        protected override void Run()
        {
            if (!string.Equals(Class, "Win32_VideoController", StringComparison.OrdinalIgnoreCase))
            {
                Fail(new ErrorRecord(new InvalidOperationException($"Invalid class \"{Class}\""),
                    "GetWMIManagementException", ErrorCategory.InvalidType, null));
                return;
            }
            foreach (JsonNode? a in HostData.DisplayAdapters)
            {
                if (a is JsonObject adapter)
                {
                    WriteObject(Shapes.Plain(adapter, @"System.Management.ManagementObject#root\cimv2\Win32_VideoController"));
                }
            }
        }
    }
}
