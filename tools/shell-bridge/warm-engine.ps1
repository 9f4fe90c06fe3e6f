# Starts the warm engine (WarmEngine.cs) in this process: compiled once into the cache folder,
# keyed by the source's hash, then loaded and served until the service closes the request pipe.
#   pwsh -NoProfile -NonInteractive -File warm-engine.ps1 -Cache DIR -RequestFd N -ResponseFd N -WarmHost FILE -WarmLog FILE
param(
    [Parameter(Mandatory)] [string] $Cache,
    [Parameter(Mandatory)] [int] $RequestFd,
    [Parameter(Mandatory)] [int] $ResponseFd,
    [Parameter(Mandatory)] [string] $WarmHost,
    [Parameter(Mandatory)] [string] $WarmLog
)
$ErrorActionPreference = 'Stop'
$source = Join-Path $PSScriptRoot 'WarmEngine.cs'
$hash = (Get-FileHash -LiteralPath $source -Algorithm SHA256).Hash.Substring(0, 16)
$dll = Join-Path $Cache "WarmEngine-$hash.dll"
if (-not (Test-Path -LiteralPath $dll)) {
    $null = New-Item -ItemType Directory -Force -Path $Cache
    $partial = "$dll.$PID"
    Add-Type -TypeDefinition (Get-Content -Raw -LiteralPath $source) -OutputAssembly $partial -OutputType Library
    Move-Item -LiteralPath $partial -Destination $dll -Force
}
Add-Type -LiteralPath $dll

$config = if ($env:XDG_CONFIG_HOME) { $env:XDG_CONFIG_HOME } else { Join-Path $HOME '.config' }
$profiles = @(
    (Join-Path $PSHOME 'profile.ps1'),
    (Join-Path $PSHOME 'Microsoft.PowerShell_profile.ps1'),
    (Join-Path $config 'powershell/profile.ps1'),
    (Join-Path $config 'powershell/Microsoft.PowerShell_profile.ps1'))
# The paths a tool's call takes: the profile's import, a list turned into JSON, a refusal shown.
$warm = "Get-VM | Select-Object -Property Name, State | ConvertTo-Json | Out-String; Get-VM -Name 'warm-up'; Get-VMGpuPartitionAdapter -VMName 'warm-up'"
$version = [version]$PSVersionTable.PSVersion.ToString()
exit [Tessivar.ShellBridge.WarmEngine]::Serve($RequestFd, $ResponseFd, $profiles, $version, $warm,
    @{ TESSIVAR_HOST_FILE = $WarmHost; TESSIVAR_MODULE_LOG = $WarmLog })
