# HALVYN update helper (Windows). Started by the app, hidden, with the path of the job's plan:
#
#   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden
#     -File <job>\update-windows.ps1 -PlanPath <job>\plan.json
#
# It tells the app that it is ready ("status.json" {"state":"waiting"} and the "ready" marker),
# waits for the app (the plan's parentPid) to end, gives up when the app leaves a "cancel"
# marker, then copies the installer into the private job folder, checks the copy's SHA-256
# against the plan and its Authenticode signature, runs it, starts the app again with a readiness
# request and waits for the app's receipt. The outcome goes to "status.json": {"state":"complete"}
# or {"state":"failed","detail":...,"recovered":...}.

param(
  [Parameter(Mandatory = $true)][string]$PlanPath
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 2.0

$Job = Split-Path -Parent $PlanPath
$ReceiptWaitSeconds = 60
$Utf8 = New-Object System.Text.UTF8Encoding $false

function Write-JobFile([string]$Name, [string]$Text) {
  $target = Join-Path $Job $Name
  $temporary = "$target.tmp"
  [System.IO.File]::WriteAllText($temporary, $Text, $Utf8)
  if (Test-Path -LiteralPath $target) {
    [System.IO.File]::Replace($temporary, $target, $null)
  } else {
    [System.IO.File]::Move($temporary, $target)
  }
}

# A plan value, or $null when the plan does not carry it.
function Get-PlanValue([string]$Key) {
  $property = $Plan.PSObject.Properties[$Key]
  if ($property) { return $property.Value }
  return $null
}

function Write-Status([hashtable]$Status) {
  $ordered = [ordered]@{}
  foreach ($key in @('state', 'detail', 'recovered')) {
    if ($Status.ContainsKey($key)) { $ordered[$key] = $Status[$key] }
  }
  Write-JobFile 'status.json' ($ordered | ConvertTo-Json -Compress)
}

function Write-Log([string]$Text) {
  $line = "{0:o} {1}`r`n" -f (Get-Date), $Text
  [System.IO.File]::AppendAllText((Join-Path $Job 'update.log'), $line, $Utf8)
}

function Stop-Update([string]$Detail, [bool]$Recovered) {
  Write-Status @{ state = 'failed'; detail = $Detail; recovered = $Recovered }
  Write-Log "update failed: $Detail"
  exit 1
}

function Test-Cancelled {
  return Test-Path -LiteralPath (Join-Path $Job 'cancel')
}

# Starts the app (after a failure, the build that is installed) apart from this script.
function Start-App([string[]]$Arguments) {
  if ($Arguments) {
    Start-Process -FilePath $Plan.executablePath -ArgumentList $Arguments | Out-Null
  } else {
    Start-Process -FilePath $Plan.executablePath | Out-Null
  }
}

try {
  $Plan = [System.IO.File]::ReadAllText($PlanPath, $Utf8) | ConvertFrom-Json
} catch {
  Stop-Update "update plan cannot be read: $($_.Exception.Message)" $true
}
foreach ($key in @('installerPath', 'executablePath', 'identity', 'sha256')) {
  $value = Get-PlanValue $key
  if (-not ($value -is [string]) -or [string]::IsNullOrWhiteSpace($value)) {
    Stop-Update "update plan has no usable $key" $true
  }
}
$ParentId = Get-PlanValue 'parentPid'
if (-not ($ParentId -is [int] -or $ParentId -is [long])) {
  Stop-Update 'update plan has no usable parentPid' $true
}
$Expected = $Plan.sha256.Trim().ToLowerInvariant()
if ($Expected -notmatch '^[a-f0-9]{64}$') { Stop-Update 'update plan has no usable sha256' $true }

# Ready: the status first, so the app finds it as soon as it sees the marker.
Write-Status @{ state = 'waiting' }
[System.IO.File]::WriteAllText((Join-Path $Job 'ready'), '', $Utf8)

$Parent = Get-Process -Id ([int]$ParentId) -ErrorAction SilentlyContinue
while ($Parent -and -not $Parent.HasExited) {
  if (Test-Cancelled) {
    Write-Status @{ state = 'failed'; detail = 'the app cancelled the update'; recovered = $true }
    exit 0
  }
  Start-Sleep -Milliseconds 100
  $Parent.Refresh()
}
if (Test-Cancelled) {
  Write-Status @{ state = 'failed'; detail = 'the app cancelled the update'; recovered = $true }
  exit 0
}

try {
  # Only a copy in the private job folder is checked and run, so an installer replaced after the
  # app verified it is refused.
  $Copy = Join-Path $Job 'installer.exe'
  Copy-Item -LiteralPath $Plan.installerPath -Destination $Copy -Force

  # Checked again immediately before it runs: the plan's SHA-256 ...
  $Actual = (Get-FileHash -Algorithm SHA256 -LiteralPath $Copy).Hash.ToLowerInvariant()
  if ($Actual -ne $Expected) {
    Start-App
    Stop-Update 'update installer SHA-256 checksum does not match' $true
  }
  # ... and a valid Authenticode signature; an unsigned installer is refused. When the running
  # app is signed, the installer must carry the same signer.
  $Signature = Get-AuthenticodeSignature -LiteralPath $Copy
  if ($Signature.Status -ne 'Valid' -or -not $Signature.SignerCertificate) {
    Start-App
    Stop-Update "update installer is not validly signed ($($Signature.Status))" $true
  }
  $Own = Get-AuthenticodeSignature -LiteralPath $Plan.executablePath
  if ($Own.Status -eq 'Valid' -and $Own.SignerCertificate -and
      $Own.SignerCertificate.Thumbprint -ne $Signature.SignerCertificate.Thumbprint) {
    Start-App
    Stop-Update 'update installer is signed by another publisher' $true
  }

  $Installer = Start-Process -FilePath $Copy -Wait -PassThru
  if ($Installer.ExitCode -ne 0) {
    Start-App
    Stop-Update "update installer failed with exit code $($Installer.ExitCode)" $true
  }
  Write-Log ([string](Get-PlanValue 'restartMessage'))

  # The new build confirms that it came up by writing a receipt named by a fresh nonce.
  $Bytes = New-Object byte[] 16
  [System.Security.Cryptography.RandomNumberGenerator]::Create().GetBytes($Bytes)
  $Nonce = -join ($Bytes | ForEach-Object { $_.ToString('x2') })
  $Receipt = Join-Path $Job "application-ready-$Nonce.json"
  $Request = [ordered]@{ identity = $Plan.identity; nonce = $Nonce; path = $Receipt } |
    ConvertTo-Json -Compress
  $Argument = '--halvyn-update-readiness=' +
    [Convert]::ToBase64String($Utf8.GetBytes($Request))
  Start-App @($Argument)

  $Deadline = (Get-Date).AddSeconds($ReceiptWaitSeconds)
  while ((Get-Date) -lt $Deadline) {
    if (Test-Path -LiteralPath $Receipt) {
      try {
        $Answer = [System.IO.File]::ReadAllText($Receipt, $Utf8) | ConvertFrom-Json
        if ($Answer.nonce -eq $Nonce) {
          Write-Status @{ state = 'complete' }
          exit 0
        }
      } catch {
        # Not complete yet; look again.
      }
    }
    Start-Sleep -Milliseconds 200
  }
  Stop-Update 'the updated app did not confirm its start' $false
} catch {
  $Detail = "update failed: $($_.Exception.Message)"
  Write-Log ([string](Get-PlanValue 'failureMessage'))
  # The build that is installed now is started again when it can be.
  $Restarted = $true
  try { Start-App } catch { $Restarted = $false }
  Stop-Update $Detail $Restarted
}
