// The warm engine of the shell bridge's service: one engine process that runs call after call, each
// in a runspace of its own that is opened for the call and closed after it, run the way pwsh runs
// `-NonInteractive -Command <text>` (the profiles dot-sourced, the text as one pipeline with its
// errors merged into Out-Default, a terminating error reported through Out-Default, the exit
// status from `exit N` or from $? and the last exception). The process starts and compiles the
// engine once instead of for every call; what a call could leave in the process itself (the
// environment, the working directory, the console's encodings, the default cultures) is put back
// after it, and a call that loaded an assembly of its own (Add-Type, a class, another binary
// module) retires the process, as types cannot be unloaded.
//
// Wire, on two inherited pipe descriptors, one JSON object per line, UTF-8:
//   engine -> service, once when warm: {"ready": true, "pid": N}
//   service -> engine: {"text": "...", "output": "/path", "directory": "/path",
//                       "environment": {"NAME": "value" or null}}
//   engine -> service: {"status": N, "retire": true|false}
// The call's standard output and standard error are both the file `output` (as one pipe was for
// the engine run of old), in the order written.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Management.Automation;
using System.Management.Automation.Host;
using System.Management.Automation.Runspaces;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Security;
using System.Text;
using System.Text.Json;
using Microsoft.Win32.SafeHandles;

namespace Tessivar.ShellBridge
{
    public static class WarmEngine
    {
        [DllImport("libc", SetLastError = true)]
        private static extern int dup2(int oldfd, int newfd);

        private const int StandardOutput = 1;
        private const int StandardError = 2;

        private static Version s_version = new Version(0, 0);
        private static string[] s_profiles = Array.Empty<string>();
        private static PSObject s_dollarProfile;
        private static FileStream s_idle;
        private static HashSet<string> s_knownAssemblyDirs;

        /// <summary>Serves calls until the request pipe ends. `profiles`: the four profile paths in
        /// pwsh's order (all users, all users of this host, current user, current user of this
        /// host); `warmText`: run once in a throwaway runspace before the first call, so that the
        /// first call finds the engine's code compiled.</summary>
        public static int Serve(int requestFd, int responseFd, string[] profiles, Version version,
                                string warmText, IDictionary warmEnvironment)
        {
            s_version = version;
            s_profiles = profiles;
            s_dollarProfile = new PSObject(profiles[3]);
            s_dollarProfile.Properties.Add(new PSNoteProperty("AllUsersAllHosts", profiles[0]));
            s_dollarProfile.Properties.Add(new PSNoteProperty("AllUsersCurrentHost", profiles[1]));
            s_dollarProfile.Properties.Add(new PSNoteProperty("CurrentUserAllHosts", profiles[2]));
            s_dollarProfile.Properties.Add(new PSNoteProperty("CurrentUserCurrentHost", profiles[3]));
            // Between calls standard output and error go nowhere.
            s_idle = new FileStream("/dev/null", FileMode.Open, FileAccess.Write);
            var utf8 = new UTF8Encoding(false);
            using var requests = new StreamReader(
                new FileStream(new SafeFileHandle((IntPtr)requestFd, true), FileAccess.Read), utf8);
            using var responses = new StreamWriter(
                new FileStream(new SafeFileHandle((IntPtr)responseFd, true), FileAccess.Write), utf8)
            { AutoFlush = true, NewLine = "\n" };

            Redirect(s_idle);
            s_knownAssemblyDirs = new HashSet<string>(StringComparer.Ordinal)
            {
                Path.GetDirectoryName(typeof(object).Assembly.Location),
                Path.GetDirectoryName(typeof(PSObject).Assembly.Location),
            };
            var saved = Process.Save();
            foreach (DictionaryEntry e in warmEnvironment)
                Environment.SetEnvironmentVariable((string)e.Key, (string)e.Value);
            try
            {
                Run(warmText);
            }
            catch (Exception)
            {
                // Warming is only for speed.
            }
            Process.Restore(saved);
            // The module's own folder: loaded by every call's profile, no state of a call.
            foreach (Assembly a in AppDomain.CurrentDomain.GetAssemblies())
            {
                if (!a.IsDynamic && a.Location.Length > 0)
                    s_knownAssemblyDirs.Add(Path.GetDirectoryName(a.Location));
            }
            responses.WriteLine(JsonSerializer.Serialize(new Dictionary<string, object>
            {
                ["ready"] = true,
                ["pid"] = Environment.ProcessId,
            }));

            string line;
            while ((line = requests.ReadLine()) != null)
            {
                using JsonDocument request = JsonDocument.Parse(line);
                JsonElement root = request.RootElement;
                var before = new HashSet<Assembly>(AppDomain.CurrentDomain.GetAssemblies());
                saved = Process.Save();
                int status;
                using (var output = new FileStream(root.GetProperty("output").GetString(), FileMode.Create,
                                                   FileAccess.Write, FileShare.ReadWrite))
                {
                    if (root.TryGetProperty("environment", out JsonElement env))
                    {
                        foreach (JsonProperty p in env.EnumerateObject())
                        {
                            Environment.SetEnvironmentVariable(
                                p.Name,
                                p.Value.ValueKind == JsonValueKind.Null ? null : p.Value.GetString());
                        }
                    }
                    if (root.TryGetProperty("directory", out JsonElement directory))
                    {
                        try
                        {
                            Environment.CurrentDirectory = directory.GetString();
                        }
                        catch (Exception)
                        {
                            // The engine run of old started there; a folder since removed is
                            // the call's own trouble, as it was then.
                        }
                    }
                    Redirect(output);
                    status = Run(root.GetProperty("text").GetString());
                    Console.Out.Flush();
                    Console.Error.Flush();
                    Redirect(s_idle);
                }
                Process.Restore(saved);
                bool retire = false;
                foreach (Assembly a in AppDomain.CurrentDomain.GetAssemblies())
                {
                    if (before.Contains(a)) continue;
                    if (a.IsDynamic || a.Location.Length == 0 ||
                        !s_knownAssemblyDirs.Contains(Path.GetDirectoryName(a.Location)))
                    {
                        retire = true;
                    }
                }
                responses.WriteLine(JsonSerializer.Serialize(new Dictionary<string, object>
                {
                    ["status"] = status,
                    ["retire"] = retire,
                }));
                if (retire) break;
            }
            return 0;
        }

        /// <summary>Standard output and error (the descriptors, and .NET's writers on them, which
        /// hold descriptors of their own) onto `target`.</summary>
        private static void Redirect(FileStream target)
        {
            Console.Out.Flush();
            Console.Error.Flush();
            int fd = (int)target.SafeFileHandle.DangerousGetHandle();
            if (dup2(fd, StandardOutput) < 0 || dup2(fd, StandardError) < 0)
                throw new IOException($"dup2 failed: errno {Marshal.GetLastWin32Error()}");
            Console.SetOut(Writer(Console.OpenStandardOutput()));
            Console.SetError(Writer(Console.OpenStandardError()));
        }

        // As .NET makes the console's writers: the output encoding without a byte-order mark, a
        // flush after every write.
        private static TextWriter Writer(Stream stream)
        {
            Encoding encoding = Console.OutputEncoding;
            if (encoding is UTF8Encoding) encoding = new UTF8Encoding(false);
            return TextWriter.Synchronized(
                new StreamWriter(stream, encoding, 256, true) { AutoFlush = true });
        }

        /// <summary>One call, as pwsh's console host runs `-Command text`: its exit status.</summary>
        private static int Run(string text)
        {
            var host = new CallHost(s_version);
            using Runspace runspace =
                RunspaceFactory.CreateRunspace(host, InitialSessionState.CreateDefault2());
            runspace.ThreadOptions = PSThreadOptions.ReuseThread;
            runspace.Open();
            runspace.SessionStateProxy.SetVariable("PROFILE", s_dollarProfile);
            Exception last = null;
            foreach (string profile in s_profiles)
            {
                if (!File.Exists(profile)) continue;
                string dotSource = ". '" + profile.Replace("'", "''") + "'";
                Exception e = Execute(runspace.CreatePipeline(dotSource, false));
                if (e != null)
                {
                    last = e;
                    Report(runspace, e);
                }
            }
            if (!string.IsNullOrEmpty(text))
            {
                Exception e = Execute(runspace.CreatePipeline(text, true));
                if (e != null)
                {
                    last = e;
                    Report(runspace, e);
                }
            }
            int status;
            if (host.ExitCode is int code)
            {
                status = code;
            }
            else
            {
                bool ok = false;
                try
                {
                    var result = runspace.CreatePipeline("$global:?", false).Invoke();
                    ok = result.Count > 0 && result[0]?.BaseObject is bool b && b;
                }
                catch (Exception)
                {
                }
                status = ok && last == null ? 0 : 1;
            }
            runspace.Close();
            // A process's exit status holds 8 bits: what the engine run of old reported.
            return status & 0xFF;
        }

        private static Exception Execute(Pipeline pipeline)
        {
            using (pipeline)
            {
                if (pipeline.Commands.Count == 1)
                {
                    pipeline.Commands[0].MergeMyResults(PipelineResultTypes.Error,
                                                        PipelineResultTypes.Output);
                }
                pipeline.Commands.Add(new Command("Out-Default", false, true));
                try
                {
                    pipeline.Invoke();
                    return null;
                }
                catch (Exception e)
                {
                    return e;
                }
            }
        }

        private static readonly PropertyInfo s_writeStream =
            typeof(PSObject).GetProperty("WriteStream", BindingFlags.Instance | BindingFlags.NonPublic);

        // The error record through Out-Default, marked for the error stream, else its message.
        private static void Report(Runspace runspace, Exception e)
        {
            object error = e is IContainsErrorRecord icer
                ? icer.ErrorRecord
                : new ErrorRecord(e, "ConsoleHost.ReportException", ErrorCategory.NotSpecified, null);
            var wrapped = new PSObject(error);
            try
            {
                s_writeStream?.SetValue(wrapped, Enum.Parse(s_writeStream.PropertyType, "Error"));
            }
            catch (Exception)
            {
            }
            try
            {
                using Pipeline pipeline = runspace.CreatePipeline();
                pipeline.Commands.Add(new Command("Out-Default", false, true));
                pipeline.Invoke(new object[] { wrapped });
            }
            catch (Exception)
            {
                Console.Error.WriteLine(
                    e is TargetInvocationException t ? t.InnerException.Message : e.Message);
                if (error is ErrorRecord record && record.InvocationInfo != null)
                    Console.Error.WriteLine(record.InvocationInfo.PositionMessage);
            }
        }

        /// <summary>What a call may change in the process: saved before it, put back after.</summary>
        private sealed class Process
        {
            private IDictionary _environment;
            private string _directory;
            private Encoding _output;
            private Encoding _input;
            private CultureInfo _culture;
            private CultureInfo _uiCulture;

            public static Process Save() => new Process
            {
                _environment = Environment.GetEnvironmentVariables(),
                _directory = Environment.CurrentDirectory,
                _output = Console.OutputEncoding,
                _input = Console.InputEncoding,
                _culture = CultureInfo.DefaultThreadCurrentCulture,
                _uiCulture = CultureInfo.DefaultThreadCurrentUICulture,
            };

            public static void Restore(Process p)
            {
                foreach (DictionaryEntry e in Environment.GetEnvironmentVariables())
                {
                    if (!p._environment.Contains(e.Key))
                        Environment.SetEnvironmentVariable((string)e.Key, null);
                }
                foreach (DictionaryEntry e in p._environment)
                {
                    if (Environment.GetEnvironmentVariable((string)e.Key) != (string)e.Value)
                        Environment.SetEnvironmentVariable((string)e.Key, (string)e.Value);
                }
                try
                {
                    Environment.CurrentDirectory = p._directory;
                }
                catch (Exception)
                {
                }
                if (!Console.OutputEncoding.Equals(p._output)) Console.OutputEncoding = p._output;
                if (!Console.InputEncoding.Equals(p._input)) Console.InputEncoding = p._input;
                CultureInfo.DefaultThreadCurrentCulture = p._culture;
                CultureInfo.DefaultThreadCurrentUICulture = p._uiCulture;
            }
        }
    }

    /// <summary>The host of a call: pwsh's console host as it behaves with -NonInteractive and its
    /// streams redirected (no colours, no progress, reads refused, a width of 80).</summary>
    internal sealed class CallHost : PSHost
    {
        private readonly CallUI _ui = new CallUI();
        private readonly Guid _id = Guid.NewGuid();
        private readonly Version _version;

        public CallHost(Version version) => _version = version;

        public int? ExitCode { get; private set; }
        public override string Name => "ConsoleHost";
        public override Version Version => _version;
        public override Guid InstanceId => _id;
        public override PSHostUserInterface UI => _ui;
        public override CultureInfo CurrentCulture => CultureInfo.CurrentCulture;
        public override CultureInfo CurrentUICulture => CultureInfo.CurrentUICulture;
        public override void SetShouldExit(int exitCode) => ExitCode = exitCode;
        public override void EnterNestedPrompt() => throw new PSNotImplementedException();
        public override void ExitNestedPrompt() => throw new PSNotImplementedException();
        public override void NotifyBeginApplication() { }
        public override void NotifyEndApplication() { }
    }

    internal sealed class CallUI : PSHostUserInterface
    {
        private readonly CallRawUI _raw = new CallRawUI();

        public override PSHostRawUserInterface RawUI => _raw;

        private static Exception NonInteractive() => new PSInvalidOperationException(
            "PowerShell is in NonInteractive mode. Read and Prompt functionality is not available.");

        public override string ReadLine() => throw NonInteractive();
        public override SecureString ReadLineAsSecureString() => throw NonInteractive();
        public override Dictionary<string, PSObject> Prompt(string caption, string message,
            System.Collections.ObjectModel.Collection<FieldDescription> descriptions) =>
            throw NonInteractive();
        public override int PromptForChoice(string caption, string message,
            System.Collections.ObjectModel.Collection<ChoiceDescription> choices, int defaultChoice) =>
            throw NonInteractive();
        public override PSCredential PromptForCredential(string caption, string message,
            string userName, string targetName) => throw NonInteractive();
        public override PSCredential PromptForCredential(string caption, string message,
            string userName, string targetName, PSCredentialTypes allowedCredentialTypes,
            PSCredentialUIOptions options) => throw NonInteractive();

        // The formatter leaves its decorations (escape sequences) to the host to keep or drop, as
        // $PSStyle.OutputRendering says; a host without virtual-terminal support drops them.
        private static readonly MethodInfo s_outputString = typeof(PSHostUserInterface).GetMethod(
            "GetOutputString", BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic, null,
            new[] { typeof(string), typeof(bool) }, null);

        private static string Plain(string value) =>
            s_outputString == null || value == null
                ? value
                : (string)s_outputString.Invoke(null, new object[] { value, false });

        public override void Write(string value) => Console.Out.Write(Plain(value));
        public override void Write(ConsoleColor foregroundColor, ConsoleColor backgroundColor,
                                   string value) => Console.Out.Write(Plain(value));
        public override void WriteLine(string value) => Console.Out.Write(Plain(value) + "\n");
        public override void WriteErrorLine(string value) => Console.Error.Write(Plain(value) + "\n");
        public override void WriteDebugLine(string message) => WriteLine("DEBUG: " + message);
        public override void WriteVerboseLine(string message) => WriteLine("VERBOSE: " + message);
        public override void WriteWarningLine(string message) => WriteLine("WARNING: " + message);
        public override void WriteProgress(long sourceId, ProgressRecord record) { }
    }

    internal sealed class CallRawUI : PSHostRawUserInterface
    {
        // What pwsh reports with its output redirected and TERM=dumb.
        private static readonly Size s_size = new Size(80, -1);

        public override ConsoleColor ForegroundColor { get => (ConsoleColor)(-1); set { } }
        public override ConsoleColor BackgroundColor { get => (ConsoleColor)(-1); set { } }
        public override Coordinates CursorPosition { get => new Coordinates(0, 0); set { } }
        public override Coordinates WindowPosition { get => new Coordinates(0, 0); set { } }
        public override int CursorSize { get => 0; set { } }
        public override Size BufferSize { get => s_size; set { } }
        public override Size WindowSize { get => s_size; set { } }
        public override Size MaxWindowSize => s_size;
        public override Size MaxPhysicalWindowSize => s_size;
        public override bool KeyAvailable => false;
        public override string WindowTitle { get => ""; set { } }
        public override KeyInfo ReadKey(ReadKeyOptions options) =>
            throw new PSInvalidOperationException(
                "PowerShell is in NonInteractive mode. Read and Prompt functionality is not available.");
        public override void FlushInputBuffer() { }
        public override void SetBufferContents(Coordinates origin, BufferCell[,] contents) =>
            throw new NotSupportedException();
        public override void SetBufferContents(Rectangle rectangle, BufferCell fill) =>
            throw new NotSupportedException();
        public override BufferCell[,] GetBufferContents(Rectangle rectangle) =>
            throw new NotSupportedException();
        public override void ScrollBufferContents(Rectangle source, Coordinates destination,
                                                  Rectangle clip, BufferCell fill) =>
            throw new NotSupportedException();
    }
}
