// The objects the cmdlets write, as the real Hyper-V module's types: their names, their properties
// in the real order, the VM state enum with Hyper-V's numbers, and the exception type of its errors.
using System;

namespace Microsoft.HyperV.PowerShell
{
    public enum VMState
    {
        Other = 1,
        Running = 2,
        Off = 3,
        Stopping = 4,
        Saved = 6,
        Paused = 9,
        Starting = 10,
        Reset = 11,
        Saving = 32773,
        Pausing = 32776,
        Resuming = 32777,
        FastSaved = 32779,
        FastSaving = 32780,
        ForceShutdown = 32781,
        ForceReboot = 32782,
        Hibernated = 32783,
        ComponentServicing = 32784,
        RunningCritical = 32785,
        OffCritical = 32786,
        StoppingCritical = 32787,
        SavedCritical = 32788,
        PausedCritical = 32789,
        StartingCritical = 32790,
        ResetCritical = 32791,
        SavingCritical = 32792,
        PausingCritical = 32793,
        ResumingCritical = 32794,
        FastSavedCritical = 32795,
        FastSavingCritical = 32796,
    }

    // Members the host file gives a machine beyond these become note properties of the object.
    public sealed class VirtualMachine
    {
        public string? Name { get; set; }
        public VMState State { get; set; } = VMState.Off;
        public string? VMName { get; set; }
        public Guid VMId { get; set; }
        public Guid Id { get; set; }
        public bool? GuestControlledCacheTypes { get; set; }
        public uint? LowMemoryMappedIoSpace { get; set; }
        public ulong? HighMemoryMappedIoSpace { get; set; }
        public string? ComputerName { get; set; }

        public override string ToString() => $"VirtualMachine (Name = '{Name}') [Id = '{Id}']";
    }

    // The real properties are UInt64 and Boolean; nullable here, so that a value the host file
    // leaves null prints empty in the list view and as null in JSON, as an unset value does.
    public sealed class VMHostPartitionableGpu
    {
        public string? Name { get; set; }
        public ushort[]? ValidPartitionCounts { get; set; }
        public ushort? PartitionCount { get; set; }
        public ulong? TotalVRAM { get; set; }
        public ulong? AvailableVRAM { get; set; }
        public bool? SupportsIncomingLiveMigration { get; set; }
        public ulong? MinPartitionVRAM { get; set; }
        public ulong? MaxPartitionVRAM { get; set; }
        public ulong? OptimalPartitionVRAM { get; set; }
        public ulong? TotalEncode { get; set; }
        public ulong? AvailableEncode { get; set; }
        public ulong? MinPartitionEncode { get; set; }
        public ulong? MaxPartitionEncode { get; set; }
        public ulong? OptimalPartitionEncode { get; set; }
        public ulong? TotalDecode { get; set; }
        public ulong? AvailableDecode { get; set; }
        public ulong? MinPartitionDecode { get; set; }
        public ulong? MaxPartitionDecode { get; set; }
        public ulong? OptimalPartitionDecode { get; set; }
        public ulong? TotalCompute { get; set; }
        public ulong? AvailableCompute { get; set; }
        public ulong? MinPartitionCompute { get; set; }
        public ulong? MaxPartitionCompute { get; set; }
        public ulong? OptimalPartitionCompute { get; set; }
        // A CIM session on a real host, whose text is "CimSession: ."; here the host file's value.
        public object? CimSession { get; set; }
        public string? ComputerName { get; set; }
        public bool? IsDeleted { get; set; }
    }

    public sealed class VMGpuPartitionAdapter
    {
        public ulong? MinPartitionVRAM { get; set; }
        public ulong? MaxPartitionVRAM { get; set; }
        public ulong? OptimalPartitionVRAM { get; set; }
        public ulong? MinPartitionEncode { get; set; }
        public ulong? MaxPartitionEncode { get; set; }
        public ulong? OptimalPartitionEncode { get; set; }
        public ulong? MinPartitionDecode { get; set; }
        public ulong? MaxPartitionDecode { get; set; }
        public ulong? OptimalPartitionDecode { get; set; }
        public ulong? MinPartitionCompute { get; set; }
        public ulong? MaxPartitionCompute { get; set; }
        public ulong? OptimalPartitionCompute { get; set; }
        public string? InstancePath { get; set; }
        public string? Name { get; set; }
        public string? Id { get; set; }
        public Guid VMId { get; set; }
        public string? VMName { get; set; }
        public string? ComputerName { get; set; }
        public bool IsDeleted { get; set; }
    }

    public class VirtualizationException : Exception
    {
        public VirtualizationException(string message) : base(message) { }
    }
}
