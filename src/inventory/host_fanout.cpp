// The fan-out's command text and the reading of its answer.
#include "inventory/host_fanout.h"

#include <algorithm>

#include "base/unicode.h"
#include "inventory/powershell.h"

namespace tessivar::inventory {
namespace {

// A host-name label is 1 to 63 ASCII letters, digits or hyphens, neither starting nor ending with
// a hyphen: "node-1" passes, while "-node", "node_1" and an empty label fail.
bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Only spaces and tabs are trimmed; any other whitespace stays in the name and then fails
// IsHostName.
std::string_view TrimAsciiBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Builds a PowerShell array literal from PsQuote'd items, for example @('a','b'); an empty vector
// gives "@()", an empty array rather than $null.
std::string List(const std::vector<std::string>& items) {
  std::string text = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    text += PsQuote(items[i]);
  }
  return text + ")";
}

// The node's side, run in its session: where its copy is, and that copy's SHA-256 (empty when
// there is none). The same path on every node, whatever the account's profile.
constexpr std::string_view kWhere =
    "$where = { $d = Join-Path (Join-Path $env:ProgramData 'Tessivar') 'bin'; "
    "$e = Join-Path $d 'tessivar.exe'; $h = ''; "
    "if (Test-Path -LiteralPath $e -PathType Leaf) { "
    "$h = (Get-FileHash -LiteralPath $e -Algorithm SHA256).Hash }; "
    "New-Object PSObject -Property @{ Dir = $d; Exe = $e; Hash = $h } }\n";

// The copy is written beside the old one and renamed into place only when its SHA-256 is this
// tool's, so that a broken transfer never leaves a program that would run.
constexpr std::string_view kPlace =
    "$place = { param($d, $new, $exe, $want) "
    "$h = (Get-FileHash -LiteralPath $new -Algorithm SHA256).Hash; "
    "if ($h -ne $want) { Remove-Item -LiteralPath $new -Force; return \"$h\" }; "
    "Move-Item -LiteralPath $new -Destination $exe -Force; $want }\n";

// The run checks the copy once more right before it starts it. A native program's exit status
// does not come back through remoting, so it travels in the output object.
constexpr std::string_view kRun =
    "$run = { param($want, $toolArgs) "
    "$e = Join-Path (Join-Path (Join-Path $env:ProgramData 'Tessivar') 'bin') 'tessivar.exe'; "
    "$h = (Get-FileHash -LiteralPath $e -Algorithm SHA256).Hash; "
    "if ($h -ne $want) { return New-Object PSObject -Property @{ Kind = 'mismatch'; Code = -1; "
    "Output = \"$h\" } }; "
    "$out = & $e @toolArgs 2>$null; $code = $LASTEXITCODE; "
    "New-Object PSObject -Property @{ Kind = 'ran'; Code = $code; "
    "Output = (@($out) -join \"`n\") } }\n";

// Four steps, each node's failure caught on its own: open sessions, copy the tool where the node's
// hash differs, run all ready sessions as one throttled job, then print one TESSIVAR-NODE line per
// node that has a result. Each result array holds state, exit status, copied flag, detail and
// output, in the order ReadNodeLine expects after the mark and name. The wait is limit times the
// number of throttle rounds: limit 60, 5 ready sessions and throttle 2 give 60 * 3 = 180 seconds.
// A child job still running then is reported as timedOut. "OPEN" is replaced by FanOutCommand.
constexpr std::string_view kBody =
    "$hash = (Get-FileHash -LiteralPath $tool -Algorithm SHA256).Hash\n"
    "$result = @{}; $names = @{}; $copiedOf = @{}; $open = @()\n"
    "foreach ($n in $nodes) {\n"
    "  try {\n"
    "    $s = OPEN -ErrorAction Stop\n"
    "    $open += $s; $names[$s.ComputerName] = $n\n"
    "  } catch {\n"
    "    $state = 'unreachable'\n"
    "    if (\"$($_.FullyQualifiedErrorId)\" -like 'AccessDenied*') { $state = 'accessDenied' }\n"
    "    $result[$n] = @($state, -1, 0, $_.Exception.Message, '')\n"
    "  }\n"
    "}\n"
    "$ready = @()\n"
    "foreach ($s in $open) {\n"
    "  $n = $names[$s.ComputerName]; $copiedOf[$n] = 0\n"
    "  try {\n"
    "    $p = Invoke-Command -Session $s -ScriptBlock $where -ErrorAction Stop\n"
    "    if ($p.Hash -ne $hash) {\n"
    "      Invoke-Command -Session $s -ScriptBlock { param($d) $null = New-Item -ItemType "
    "Directory -Force -Path $d } -ArgumentList $p.Dir -ErrorAction Stop\n"
    "      $new = $p.Exe + '.new'\n"
    "      Copy-Item -ToSession $s -LiteralPath $tool -Destination $new -Force -ErrorAction Stop\n"
    "      $c = Invoke-Command -Session $s -ScriptBlock $place -ArgumentList $p.Dir, $new, "
    "$p.Exe, $hash -ErrorAction Stop\n"
    "      if (\"$c\" -ne $hash) { throw \"SHA-256 of the copy: $c, expected: $hash\" }\n"
    "      $copiedOf[$n] = 1\n"
    "    }\n"
    "    $ready += $s\n"
    "  } catch {\n"
    "    $result[$n] = @('copyFailed', -1, 0, $_.Exception.Message, '')\n"
    "  }\n"
    "}\n"
    "if ($ready.Count -gt 0) {\n"
    "  $job = Invoke-Command -Session $ready -ScriptBlock $run -ArgumentList $hash, $toolArgs "
    "-ThrottleLimit $throttle -AsJob\n"
    "  $null = Wait-Job -Job $job -Timeout ($limit * [Math]::Ceiling($ready.Count / $throttle))\n"
    "  foreach ($c in $job.ChildJobs) {\n"
    "    $n = $names[$c.Location]; if ($null -eq $n) { continue }\n"
    "    $copied = $copiedOf[$n]\n"
    "    if ($c.State -eq 'Completed' -or $c.State -eq 'Failed') {\n"
    "      $errs = $null\n"
    "      $r = @(Receive-Job -Job $c -ErrorAction SilentlyContinue -ErrorVariable errs | "
    "Where-Object { $_.Kind }) | Select-Object -Last 1\n"
    "      if ($null -ne $r -and $r.Kind -eq 'ran') {\n"
    "        $result[$n] = @('ran', [int]$r.Code, $copied, '', [string]$r.Output)\n"
    "      } elseif ($null -ne $r) {\n"
    "        $result[$n] = @('copyFailed', -1, $copied, \"SHA-256 of the copy before the run: "
    "$($r.Output), expected: $hash\", '')\n"
    "      } else {\n"
    "        $why = \"$($c.JobStateInfo.Reason.Message)\"\n"
    "        if ($errs) { $why = ($errs | ForEach-Object { \"$($_.Exception.Message)\" }) -join "
    "\"`n\" }\n"
    "        $result[$n] = @('unreachable', -1, $copied, $why, '')\n"
    "      }\n"
    "    } else {\n"
    "      $result[$n] = @('timedOut', -1, $copied, '', '')\n"
    "    }\n"
    "  }\n"
    "  Stop-Job -Job $job; Remove-Job -Job $job -Force\n"
    "}\n"
    "if ($open.Count -gt 0) { Remove-PSSession -Session $open }\n"
    "foreach ($n in $nodes) {\n"
    "  $r = $result[$n]; if ($null -eq $r) { continue }\n"
    "  'TESSIVAR-NODE ' + $n + ' ' + $r[0] + ' ' + $r[1] + ' ' + $r[2] + ' ' + (B64 $r[3]) + "
    "' ' + (B64 $r[4])\n"
    "}\n";

// Base64 as .NET writes it; "-" stands for the empty text, so that no field is empty.
Result<std::string> FromBase64(std::string_view text) {
  // "-" is the B64 function's mark for an empty text, checked before the length test because it is
  // one character long.
  if (text == "-") return std::string();
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padded Base64 always comes in groups of four characters; "TWE" is refused here, while "TWE="
  // decodes to the two bytes "Ma".
  if (text.size() % 4 != 0) return Error{"fan-out: a Base64 field of the wrong length"};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // '=' counts as padding only in the last group and only in its third or fourth place. "A==="
      // fails because its second '=' is read as a character, and "AB=C" fails on the C after the
      // padding.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Error{"fan-out: a Base64 field with text after its padding"};
      v[k] = value(c);
      if (v[k] < 0) return Error{"fan-out: a Base64 field with a character out of its alphabet"};
    }
    // Packs the four 6-bit values into 24 bits and takes three bytes off the top. One pad drops
    // the last byte and two pads drop the last two, so "TWE=" (pad 1) gives 2 bytes.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Splits on every single space, so two spaces in a row make an empty field and a line without
// spaces is one field. The field count in ReadNodeLine relies on B64 never writing an empty field.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
}

// The five state words the script writes; any other word makes the line unreadable.
std::optional<NodeRun::State> StateOf(std::string_view text) {
  if (text == "ran") return NodeRun::kRan;
  if (text == "unreachable") return NodeRun::kUnreachable;
  if (text == "accessDenied") return NodeRun::kAccessDenied;
  if (text == "timedOut") return NodeRun::kTimedOut;
  if (text == "copyFailed") return NodeRun::kCopyFailed;
  return std::nullopt;
}

// A node line's fields: mark, name, state, exit status, copied, detail, output. A line that
// does not read so is taken for someone else's output and skipped.
std::optional<NodeRun> ReadNodeLine(std::string_view line) {
  // Exactly seven fields: a name or detail holding a space shifts the count and the whole line is
  // skipped.
  const std::vector<std::string_view> f = Fields(line);
  if (f.size() != 7 || f[0] != kNodeMark || f[1].empty()) return std::nullopt;
  NodeRun run;
  run.name = std::string(f[1]);
  const std::optional<NodeRun::State> state = StateOf(f[2]);
  if (!state) return std::nullopt;
  run.state = *state;
  std::string_view code = f[3];
  // The status is an optional '-' and then 1 to 10 digits, so std::stoll cannot overflow; "-1"
  // reads as 1 and is then negated to -1.
  const bool negative = !code.empty() && code.front() == '-';
  if (negative) code.remove_prefix(1);
  if (code.empty() || code.size() > 10 ||
      code.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  run.exit_code = std::stoll(std::string(code)) * (negative ? -1 : 1);
  if (f[4] != "0" && f[4] != "1") return std::nullopt;
  run.copied = f[4] == "1";
  Result<std::string> detail = FromBase64(f[5]);
  Result<std::string> output = FromBase64(f[6]);
  if (!detail || !output) return std::nullopt;
  run.detail = std::move(*detail);
  run.output = std::move(*output);
  // Only a run that happened has a meaningful status; every other state reports -1 whatever the
  // line carried.
  if (run.state != NodeRun::kRan) run.exit_code = -1;
  return run;
}

// Splits on '\n' and drops one trailing '\r' per line. A text ending in '\n' yields a last empty
// line, and an empty text yields one empty line; neither matches a mark.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

bool IsHostName(std::string_view name) {
  // One trailing dot, as in "node1.example.com.", is allowed and not counted toward the
  // 253-character limit.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!IsLabel(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Splits on commas into trimmed, validated host names and keeps the first spelling of names equal
// apart from ASCII letter case: "A, b ,a" gives A and b.
Result<std::vector<std::string>> ParseHostList(std::string_view text) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view name = TrimAsciiBlanks(
        text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // An empty entry is an error, except a last one after at least one name: "a,b," gives a and b,
    // while "", ",a" and "a,,b" fail.
    if (name.empty()) {
      if (comma == std::string_view::npos && !hosts.empty()) break;
      return Error{"主机列表中有空的主机名"};
    }
    if (!IsHostName(name)) return Error{"不是主机名：“" + std::string(name) + "”"};
    const bool seen = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
      return EqualsIgnoringAsciiCase(h, name);
    });
    if (!seen) hosts.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

std::string FanOutCommand(const FanOutRequest& request) {
  // 'Continue' keeps a failing command from ending the whole script. Each per-node step uses
  // -ErrorAction Stop inside its own try, so its failure lands in that node's catch.
  std::string text =
      "$ErrorActionPreference = 'Continue'; $ProgressPreference = 'SilentlyContinue'\n";
  text += "$tool = " + PsQuote(request.tool) + "\n";
  text += "$toolArgs = " + List(request.node_args) + "\n";
  // Both are raised to at least 1: throttle divides the job's wait, and the wait must be positive.
  text += "$limit = " + std::to_string(std::max<std::int64_t>(request.time_limit, 1)) + "\n";
  text += "$throttle = " + std::to_string(std::max<std::int64_t>(request.throttle, 1)) + "\n";
  // A session may take longer to open than a short run takes (a loaded node, a first logon).
  text += "$connect = " +
          std::to_string(std::max<std::int64_t>(request.time_limit, kMinConnectSeconds)) + "\n";
  // UTF-8 without a byte-order mark, Base64-encoded so that messages and output holding spaces or
  // line breaks stay one field.
  text +=
      "$utf8 = New-Object System.Text.UTF8Encoding $false\n"
      "function B64([string]$t) { if ($t.Length -eq 0) { return '-' }; "
      "[Convert]::ToBase64String($utf8.GetBytes($t)) }\n";
  // A cluster's nodes are listed on the node where the script runs. On failure the script prints
  // the failure mark with its message and exits 0 before any session opens. The literal marks
  // written here must match kClusterFailedMark, kNodesMark and kNodeMark.
  if (request.cluster) {
    std::string get = "Get-ClusterNode";
    if (!request.cluster_name.empty()) get += " -Cluster " + PsQuote(request.cluster_name);
    text += "try { $nodes = @(" + get +
            " -ErrorAction Stop | ForEach-Object { [string]$_.Name }) } catch { "
            "'TESSIVAR-CLUSTER-FAILED ' + (B64 $_.Exception.Message); exit 0 }\n"
            "'TESSIVAR-NODES ' + ($nodes -join ',')\n";
  } else {
    text += "$nodes = " + List(request.hosts) + "\n";
  }
  text += kWhere;
  text += kPlace;
  text += kRun;
  // WinRM's session opens within the limit (OpenTimeout, 3 minutes by default); the SSH
  // transport has its own parameter for it.
  const std::string open =
      request.ssh ? "New-PSSession -HostName $n -ConnectingTimeout ($connect * 1000)"
                  : "New-PSSession -ComputerName $n -SessionOption (New-PSSessionOption "
                    "-OpenTimeout ($connect * 1000))";
  std::string body(kBody);
  // kBody holds "OPEN" once. Without it, find returns npos and replace throws std::out_of_range.
  body.replace(body.find("OPEN"), 4, open);
  text += body;
  return text;
}

// With `requested`, the hosts are the names; without it, the names come from the script's cluster
// listing. Either way, the answer lists them in that order.
Result<FanOutAnswer> ParseFanOut(std::string_view output,
                                 const std::optional<std::vector<std::string>>& requested) {
  std::optional<std::vector<std::string>> names = requested;
  std::vector<NodeRun> lines;
  for (const std::string_view line : Lines(output)) {
    // The two marks of a cluster's listing are read for a cluster alone: a --hosts fan-out
    // prints neither, so such a line is someone else's.
    if (!requested && line.starts_with(std::string(kClusterFailedMark) + " ")) {
      // The message is decoded when it can be, else the raw line is the error.
      Result<std::string> message = FromBase64(line.substr(kClusterFailedMark.size() + 1));
      return Error{message ? *message : std::string(line)};
    }
    // Only the first node listing counts; a later one fails ReadNodeLine's mark check and is
    // dropped.
    if (!requested && !names && line.starts_with(std::string(kNodesMark) + " ")) {
      std::vector<std::string> cluster;
      const std::string_view list = line.substr(kNodesMark.size() + 1);
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view name = list.substr(start, comma - start);
        const bool seen = std::any_of(cluster.begin(), cluster.end(), [&](const std::string& h) {
          return EqualsIgnoringAsciiCase(h, name);
        });
        // Empty names are skipped, as are repeats that differ only in ASCII letter case: "A,b,a,"
        // gives A and b.
        if (!name.empty() && !seen) cluster.emplace_back(name);
        start = comma + 1;
      }
      names = std::move(cluster);
      continue;
    }
    // A line that reads as no node line is shell or tool noise and is ignored.
    if (std::optional<NodeRun> run = ReadNodeLine(line)) lines.push_back(std::move(*run));
  }
  // A cluster fan-out whose output holds neither mark, for instance when the shell printed only
  // errors, has no names to report on.
  if (!names) return Error{"fan-out: the answer names no cluster nodes"};
  FanOutAnswer answer;
  // The first line whose name matches, ignoring ASCII letter case, wins, and it takes the listed
  // spelling.
  for (const std::string& name : *names) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const NodeRun& run) {
      return EqualsIgnoringAsciiCase(run.name, name);
    });
    if (found != lines.end()) {
      answer.nodes.push_back(*found);
      answer.nodes.back().name = name;
    } else {
      // A node with no line at all gets a NodeRun holding only its name, so every listed node
      // appears once.
      NodeRun none;
      none.name = name;
      answer.nodes.push_back(std::move(none));
    }
  }
  return answer;
}

}  // namespace tessivar::inventory
