# Runs many command texts through one engine process, each against its own copy of a host: the
# text is parsed by the engine's parser, then invoked in a runspace with the module loaded, so
# that binding, conversion, the cmdlets and the formatting are the engine's, without a process
# start (about a second) per text.
#
#   pwsh -NoProfile -NonInteractive -File batch.ps1 -Module <Hyper-V.psd1> -Cases <cases.json> -Out <results.jsonl>
#
# cases.json: [{"text": "...", "host": {...}}, ...]. One JSON line per case in the same order:
# parseErrors [{errorId, message}], output (what the text writes, as the console would print it),
# errors [{errorId (FullyQualifiedErrorId), message, category, target}], hadErrors, module (the
# module's log lines, as text), host (the host file afterwards, as text).
param(
    [Parameter(Mandatory)] [string] $Module,
    [Parameter(Mandatory)] [string] $Cases,
    [Parameter(Mandatory)] [string] $Out
)
$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest

$iss = [System.Management.Automation.Runspaces.InitialSessionState]::CreateDefault2()
$iss.ImportPSModule($Module)
$runspace = [runspacefactory]::CreateRunspace($iss)
$runspace.Open()

$work = Join-Path ([System.IO.Path]::GetTempPath()) ("hyperv-batch-" + [guid]::NewGuid())
New-Item -ItemType Directory -Path $work | Out-Null
$hostFile = Join-Path $work 'host.json'
$logFile = Join-Path $work 'module.jsonl'
$env:TESSIVAR_HOST_FILE = $hostFile
$env:TESSIVAR_MODULE_LOG = $logFile

$utf8 = [System.Text.UTF8Encoding]::new($false)
$writer = [System.IO.StreamWriter]::new($Out, $false, $utf8)
try {
    $list = [System.Text.Json.JsonDocument]::Parse([System.IO.File]::ReadAllText($Cases))
    foreach ($case in $list.RootElement.EnumerateArray()) {
        $text = $case.GetProperty('text').GetString()
        [System.IO.File]::WriteAllText($hostFile, $case.GetProperty('host').GetRawText(), $utf8)
        if (Test-Path $logFile) { Remove-Item $logFile }

        $tokens = $null
        $parseErrors = $null
        [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$parseErrors) | Out-Null
        $result = [ordered]@{
            parseErrors = @($parseErrors | ForEach-Object { [ordered]@{ errorId = $_.ErrorId; message = $_.Message } })
            output      = ''
            errors      = @()
            hadErrors   = $false
            module      = @()
            host        = ''
        }
        if ($parseErrors.Count -eq 0) {
            $ps = [powershell]::Create()
            $ps.Runspace = $runspace
            # Out-String gives the text the console would print for the objects that reach it.
            $null = $ps.AddScript($text).AddCommand('Out-String')
            try {
                $output = $ps.Invoke()
                $result.output = -join $output
            } catch {
                $record = $_.Exception.InnerException.ErrorRecord
                if ($null -ne $record) { $ps.Streams.Error.Add($record) }
            }
            $result.errors = @($ps.Streams.Error | ForEach-Object {
                [ordered]@{
                    errorId  = $_.FullyQualifiedErrorId
                    message  = $_.Exception.Message
                    category = $_.CategoryInfo.Category.ToString()
                    target   = if ($null -eq $_.TargetObject) { $null } else { "$($_.TargetObject)" }
                }
            })
            $result.hadErrors = $ps.HadErrors
            $ps.Dispose()
        }
        if (Test-Path $logFile) {
            # As text: the caller parses the lines, so that no UInt64 passes through a conversion.
            $result.module = @([System.IO.File]::ReadAllLines($logFile, $utf8) | Where-Object { $_ })
        }
        $result.host = [System.IO.File]::ReadAllText($hostFile)
        $writer.WriteLine(($result | ConvertTo-Json -Depth 20 -Compress))
    }
} finally {
    $writer.Dispose()
    $runspace.Dispose()
    Remove-Item -Recurse -Force $work
}
