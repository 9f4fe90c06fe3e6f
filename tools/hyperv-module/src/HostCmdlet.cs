// What every cmdlet of the module does around its own work: load the host, apply a matching
// fault, select machines by name as Hyper-V does, write errors as Hyper-V writes them, save the
// host and log the invocation.
using System;
using System.Collections;
using System.Collections.Generic;
using System.IO;
using System.Management.Automation;
using System.Text;
using System.Text.Encodings.Web;
using System.Text.Json;
using System.Text.Json.Nodes;
using System.Threading;
using Microsoft.HyperV.PowerShell;

namespace Tessivar.HyperV;

// The per-invocation work around a command of the module, for a compiled cmdlet or for a script
// function that stands for a CIM-based cmdlet (its $PSCmdlet): errors then carry the command's
// own name, as the engine forms them.
internal sealed class HostCall
{
    private readonly PSCmdlet _cmdlet;
    private readonly List<string> _errors = new();
    private readonly List<string> _selected = new();
    private HostFile? _host;

    public HostCall(PSCmdlet cmdlet) => _cmdlet = cmdlet;

    public HostFile HostData => _host!;

    public void Invoke(Action run)
    {
        try
        {
            _host = HostFile.Load(out string? loadError);
            if (_host == null)
            {
                Fail(new ErrorRecord(new InvalidOperationException(loadError), "HostFileUnavailable",
                    ErrorCategory.ResourceUnavailable, null), terminating: true);
                return;
            }
            Fault? fault;
            try
            {
                fault = Fault.Take(_host, _cmdlet);
            }
            catch (FaultEntryException e)
            {
                Fail(new ErrorRecord(e, "HostFileInvalid", ErrorCategory.InvalidData, null), terminating: true);
                return;
            }
            if (fault == null || fault.Execute) run();
            fault?.ChangeMachines(_host);
            if (_host.Changed) _host.Save();
            if (fault != null) Apply(fault);
        }
        finally
        {
            WriteLog();
        }
    }

    private void Apply(Fault fault)
    {
        // A runspace without a host (batch.ps1) has no UI to write to.
        if (fault.Stdout.Length > 0) _cmdlet.Host?.UI?.Write(fault.Stdout);
        if (fault.Error != null)
        {
            Fail(new ErrorRecord(new VirtualizationException(fault.Error), fault.ErrorId,
                fault.Category, null));
        }
        if (fault.ExitStatus is int status) _cmdlet.Host?.SetShouldExit(status);
        if (fault.DelayMs > 0) Thread.Sleep(fault.DelayMs);
    }

    public void Fail(ErrorRecord record, bool terminating = false)
    {
        if (terminating)
        {
            _errors.Add(record.FullyQualifiedErrorId + "," + CommandSuffix());
            _cmdlet.ThrowTerminatingError(record);
        }
        _cmdlet.WriteError(record);
        _errors.Add(record.FullyQualifiedErrorId);
    }

    // What the engine puts after the id: a cmdlet's type, a function's name.
    private string CommandSuffix() =>
        _cmdlet.MyInvocation.MyCommand is CmdletInfo c ? c.ImplementingType.FullName! : _cmdlet.MyInvocation.MyCommand.Name;

    public void Selected(string name) => _selected.Add(name);

    private void WriteLog()
    {
        string? path = Environment.GetEnvironmentVariable(HostCmdlet.LogVariable);
        if (string.IsNullOrEmpty(path)) return;
        var buffer = new MemoryStream();
        using (var w = new Utf8JsonWriter(buffer, new JsonWriterOptions
               {
                   Encoder = JavaScriptEncoder.UnsafeRelaxedJsonEscaping,
               }))
        {
            w.WriteStartObject();
            w.WriteString("cmdlet", _cmdlet.MyInvocation.MyCommand.Name);
            w.WriteStartArray("parameters");
            foreach (KeyValuePair<string, object> kv in _cmdlet.MyInvocation.BoundParameters)
            {
                w.WriteStartObject();
                w.WriteString("name", kv.Key);
                w.WritePropertyName("value");
                WriteValue(w, kv.Value);
                w.WriteEndObject();
            }
            w.WriteEndArray();
            w.WriteStartArray("errors");
            foreach (string e in _errors) w.WriteStringValue(e);
            w.WriteEndArray();
            w.WriteStartArray("selected");
            foreach (string s in _selected) w.WriteStringValue(s);
            w.WriteEndArray();
            w.WriteEndObject();
        }
        buffer.WriteByte((byte)'\n');
        using var f = new FileStream(path, FileMode.Append, FileAccess.Write, FileShare.ReadWrite);
        buffer.WriteTo(f);
    }

    private static void WriteValue(Utf8JsonWriter w, object? value)
    {
        switch (value)
        {
            case null:
                w.WriteNullValue();
                break;
            case PSObject pso:
                WriteValue(w, pso.BaseObject);
                break;
            case string s:
                w.WriteStringValue(s);
                break;
            case bool b:
                w.WriteBooleanValue(b);
                break;
            case SwitchParameter sw:
                w.WriteBooleanValue(sw.IsPresent);
                break;
            case ulong u:
                w.WriteNumberValue(u);
                break;
            case uint u32:
                w.WriteNumberValue(u32);
                break;
            case long l:
                w.WriteNumberValue(l);
                break;
            case int i:
                w.WriteNumberValue(i);
                break;
            case IEnumerable list:
                w.WriteStartArray();
                foreach (object? item in list) WriteValue(w, item);
                w.WriteEndArray();
                break;
            default:
                w.WriteStringValue(value.ToString());
                break;
        }
    }
}

public abstract class HostCmdlet : PSCmdlet
{
    public const string LogVariable = "TESSIVAR_MODULE_LOG";

    private HostCall? _call;

    internal HostCall Call => _call!;
    internal HostFile HostData => Call.HostData;

    // The cmdlet's own work, against the loaded host.
    protected abstract void Run();

    protected override void ProcessRecord()
    {
        _call = new HostCall(this);
        _call.Invoke(Run);
    }

    // Writes the record (or throws it, ending the pipeline) and notes its id for the log.
    protected void Fail(ErrorRecord record, bool terminating = false) => Call.Fail(record, terminating);

    protected void HyperVError(string id, string message, ErrorCategory category, object? target = null) =>
        Fail(new ErrorRecord(new VirtualizationException(message), id, category, target));

    protected void InvalidState(string summary) =>
        HyperVError("InvalidState",
            summary + "\nThe operation cannot be performed while the object is in its current state.",
            ErrorCategory.InvalidOperation);

    protected void NoAdapter() =>
        HyperVError("ObjectNotFound", "Unable to find a Gpu partition adapter matching the given criteria.",
            ErrorCategory.ObjectNotFound);

    // Hyper-V's lookup by name: a name holding a wildcard character (unescaped * ? [ ]) selects
    // every machine the pattern matches, letter case ignored, and none is no error; any other name
    // selects each machine of exactly that name, letter case ignored (names are not unique), or
    // is an error. Null `names` selects every machine. `missing` tells whether a plain name failed.
    protected List<JsonObject> Select(string[]? names, bool adapterCmdlet, out bool missing, bool literal = false)
    {
        missing = false;
        var found = new List<JsonObject>();
        if (names == null)
        {
            foreach (JsonNode? m in HostData.Machines)
            {
                if (m is JsonObject o) found.Add(o);
            }
        }
        else
        {
            foreach (string name in names)
            {
                // `literal`: a cmdlet whose reference gives the name as taking no wildcards.
                bool wild = !literal && WildcardPattern.ContainsWildcardCharacters(name);
                WildcardPattern? pattern = wild ? WildcardPattern.Get(name, WildcardOptions.IgnoreCase) : null;
                try
                {
                    // The engine reads the pattern on its first use: refuse it whatever the machines.
                    pattern?.IsMatch("");
                }
                catch (WildcardPatternException e)
                {
                    Fail(new ErrorRecord(e, "InvalidWildcardPattern", ErrorCategory.InvalidArgument, name));
                    missing = true;
                    continue;
                }
                bool any = false;
                foreach (JsonNode? m in HostData.Machines)
                {
                    if (m is not JsonObject o) continue;
                    string machine = HostFile.MachineName(o);
                    bool hit = pattern != null
                        ? pattern.IsMatch(machine)
                        : string.Equals(name, machine, StringComparison.OrdinalIgnoreCase);
                    if (hit)
                    {
                        found.Add(o);
                        any = true;
                    }
                }
                if (any || wild) continue;
                string message = $"Hyper-V was unable to find a virtual machine with name \"{name}\".";
                if (adapterCmdlet)
                {
                    HyperVError("ObjectNotFound", message, ErrorCategory.ObjectNotFound);
                }
                else
                {
                    HyperVError("InvalidParameter", message, ErrorCategory.InvalidArgument, name);
                }
                missing = true;
            }
        }
        foreach (JsonObject m in found) Call.Selected(HostFile.MachineName(m));
        return found;
    }

    // The host's machines behind objects that Get-VM wrote: by Id, else by the exact name (an
    // assumption: Hyper-V resolves the object it was given, not a name pattern). A machine gone
    // since is an error, as for a name that no machine has.
    protected List<JsonObject> SelectObjects(VirtualMachine[] vms)
    {
        var found = new List<JsonObject>();
        foreach (VirtualMachine vm in vms)
        {
            JsonObject? hit = null;
            foreach (JsonNode? m in HostData.Machines)
            {
                if (m is JsonObject o && Guid.TryParse(HostFile.MachineId(o), out Guid id) && id == vm.Id)
                {
                    hit = o;
                    break;
                }
            }
            if (hit == null)
            {
                foreach (JsonNode? m in HostData.Machines)
                {
                    if (m is JsonObject o && string.Equals(HostFile.MachineName(o), vm.Name, StringComparison.Ordinal))
                    {
                        hit = o;
                        break;
                    }
                }
            }
            if (hit == null)
            {
                HyperVError("ObjectNotFound",
                    $"Hyper-V was unable to find a virtual machine with name \"{vm.Name}\".",
                    ErrorCategory.ObjectNotFound);
                continue;
            }
            found.Add(hit);
            Call.Selected(HostFile.MachineName(hit));
        }
        return found;
    }
}
