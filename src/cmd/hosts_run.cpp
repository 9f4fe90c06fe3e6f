// status and update --all across several hosts.
#include "cmd/hosts_run.h"

#include "base/version.h"
#include "cmd/command_run.h"
#include "json/documents.h"
#include "json/json_writer.h"

namespace tessivar::cmd {

using json::JsonWriter;
namespace {

constexpr std::int64_t kStatusTimeLimit = 300;   // seconds: an overview reads every disk
constexpr std::int64_t kUpdateTimeLimit = 3600;  // an update-all writes them
constexpr std::int64_t kThrottle = 32;           // Invoke-Command's own default

std::string_view KindName(NodeOutcome::Kind kind) {
  switch (kind) {
    case NodeOutcome::kOk:
      return "ok";
    case NodeOutcome::kUnreachable:
      return "unreachable";
    case NodeOutcome::kAccessDenied:
      return "accessDenied";
    case NodeOutcome::kTimedOut:
      return "timedOut";
    case NodeOutcome::kNoElevation:
      return "noElevation";
    case NodeOutcome::kFailed:
      return "failed";
    case NodeOutcome::kNotJson:
      return "notJson";
    case NodeOutcome::kCopyFailed:
      break;
  }
  return "copyFailed";
}

std::string_view DriftKindName(operations::Drift::Kind kind) {
  switch (kind) {
    case operations::Drift::kGpuModels:
      return "gpuModels";
    case operations::Drift::kDriverPackages:
      return "driverPackages";
    case operations::Drift::kPartitionCount:
      return "partitionCount";
    case operations::Drift::kGuestPackage:
      break;
  }
  return "guestPackage";
}

// Each line of `text` with `indent` in front, LF-ended; CR LF as the shell writes it read as LF.
std::string Indented(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.append(indent).append(line).push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string Headline(const NodeOutcome& n, std::int64_t time_limit) {
  const std::string head = "节点 " + n.run.name + "：";
  const std::string code = std::to_string(n.run.exit_code);
  switch (n.kind) {
    case NodeOutcome::kOk:
      return head + (n.run.copied ? "已连接（tessivar.exe 已复制到节点并核对）" : "已连接");
    case NodeOutcome::kUnreachable:
      return head + "无法连接";
    case NodeOutcome::kAccessDenied:
      return head + "拒绝访问（需要节点上的管理员帐户）";
    case NodeOutcome::kTimedOut:
      return head + "超时：" + std::to_string(time_limit) + "秒内没有完成";
    case NodeOutcome::kNoElevation:
      return head + "节点上的 Tessivar 没有管理员权限（退出状态 4）";
    case NodeOutcome::kFailed:
      return head + "节点上的 Tessivar 失败，退出状态 " + code;
    case NodeOutcome::kNotJson:
      return head + "节点上的 Tessivar 的输出不是它的JSON文档（退出状态 " + code + "）";
    case NodeOutcome::kCopyFailed:
      break;
  }
  return head + "无法把 tessivar.exe 复制到节点并核对";
}

std::string GpuLines(const inventory::NodeStatus& status) {
  std::string text;
  for (const inventory::NodeGpu& gpu : status.gpus) {
    text += "  显卡 " + std::to_string(gpu.number) + "：" + gpu.name + "，分区数 " +
            (gpu.partitionCount ? std::to_string(*gpu.partitionCount) : std::string("未知")) +
            "，驱动程序包 ";
    std::string packages;
    for (const std::string& p : gpu.driverPackages) {
      if (!packages.empty()) packages += "、";
      packages += p;
    }
    text += (packages.empty() ? std::string("（无）") : packages) + "\n";
    text += "      " + gpu.instancePath + "\n";
  }
  if (status.overview && status.gpus.empty()) text += "  没有可分区的显卡\n";
  return text;
}

std::string UpdateLine(const NodeOutcome& n) {
  return "节点 " + n.run.name + "：已经更新" + std::to_string(n.status.updated) + "台虚拟机，" +
         std::to_string(n.status.failed) + "台失败，" + std::to_string(n.status.skipped) +
         "台没有关机\n";
}

void WriteValue(JsonWriter& json, const inventory::JsonValue& value) {
  using inventory::JsonKind;
  switch (value.kind) {
    case JsonKind::kNull:
      json.Null();
      return;
    case JsonKind::kFalse:
      json.Bool(false);
      return;
    case JsonKind::kTrue:
      json.Bool(true);
      return;
    case JsonKind::kNumber:
      json.NumberText(value.text);
      return;
    case JsonKind::kString:
      json.String(value.text);
      return;
    case JsonKind::kArray:
      json.BeginArray();
      for (const inventory::JsonValue& item : value.items) WriteValue(json, item);
      json.EndArray();
      return;
    case JsonKind::kObject:
      json.BeginObject();
      for (const inventory::JsonMember& m : value.members) {
        json.Key(m.key);
        WriteValue(json, m.value);
      }
      json.EndObject();
      return;
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

NodeOutcome ClassifyNode(inventory::NodeRun run, bool update) {
  NodeOutcome n;
  n.run = std::move(run);
  switch (n.run.state) {
    case inventory::NodeRun::kUnreachable:
    case inventory::NodeRun::kNoAnswer:
      n.kind = NodeOutcome::kUnreachable;
      return n;
    case inventory::NodeRun::kAccessDenied:
      n.kind = NodeOutcome::kAccessDenied;
      return n;
    case inventory::NodeRun::kTimedOut:
      n.kind = NodeOutcome::kTimedOut;
      return n;
    case inventory::NodeRun::kCopyFailed:
      n.kind = NodeOutcome::kCopyFailed;
      return n;
    case inventory::NodeRun::kRan:
      break;
  }
  if (n.run.exit_code == kExitNotElevated) {
    n.kind = NodeOutcome::kNoElevation;
    return n;
  }
  Result<inventory::NodeStatus> status = inventory::ParseNodeStatus(n.run.output);
  if (!status) {
    n.kind = NodeOutcome::kNotJson;
    n.why = status.error().message();
    return n;
  }
  n.status = std::move(*status);
  n.has_status = true;
  if ((n.status.command == "update") != update) {
    n.kind = NodeOutcome::kNotJson;
    n.why = "node json: the document of another command";
    n.has_status = false;
    return n;
  }
  n.kind = n.run.exit_code == kExitDone ? NodeOutcome::kOk : NodeOutcome::kFailed;
  return n;
}

std::string DriftLine(const operations::Drift& d) {
  switch (d.kind) {
    case operations::Drift::kGpuModels:
      return "节点 " + d.node + " 的可分区显卡：" + d.value + "（多数节点：" + d.others + "）";
    case operations::Drift::kDriverPackages:
      return "节点 " + d.node + " 的 " + d.gpu + " 驱动程序包：" + d.value + "（多数节点：" +
             d.others + "）";
    case operations::Drift::kPartitionCount:
      return "节点 " + d.node + " 的 " + d.gpu + " 分区数：" + d.value + "（多数节点：" +
             d.others + "）";
    case operations::Drift::kGuestPackage:
      break;
  }
  return "节点 " + d.node + " 上的虚拟机 " + d.machine + " 的驱动程序包与节点 " + d.against +
         " 不符：" + d.value + "（" + d.against + "：" + d.others + "）";
}

std::string HostsReport(const std::vector<NodeOutcome>& nodes,
                        const std::vector<operations::Drift>& drift, bool update,
                        std::int64_t time_limit) {
  std::string text;
  std::size_t missing = 0;
  for (const NodeOutcome& n : nodes) {
    text += kSeparator;
    text += Headline(n, time_limit) + "\n";
    if (!n.run.detail.empty()) text += Indented(n.run.detail, "  ");
    if (n.kind == NodeOutcome::kNotJson) {
      text += "  " + n.why + "\n";
      text += Indented(n.run.output.substr(0, 2000), "  > ");
    }
    if (!n.has_status) {
      ++missing;
      continue;
    }
    text += GpuLines(n.status);
    for (const std::string& line : n.status.messages) {
      if (line != kSeparator.substr(0, kSeparator.size() - 1)) text += "  " + line + "\n";
    }
  }
  text += kSeparator;
  if (update) {
    std::int64_t updated = 0, failed = 0;
    for (const NodeOutcome& n : nodes) {
      if (!n.has_status) continue;
      text += UpdateLine(n);
      updated += n.status.updated;
      failed += n.status.failed;
    }
    text += std::to_string(nodes.size()) + "个节点：已经更新" + std::to_string(updated) +
            "台虚拟机，" + std::to_string(failed) + "台失败，" + std::to_string(missing) +
            "个节点无法连接或没有给出结果\n";
    return text;
  }
  if (drift.empty()) {
    text += "各节点的可分区显卡、驱动程序包和分区数一致，虚拟机的驱动程序包与各节点相符\n";
  } else {
    text += "节点之间的差异：\n";
    for (const operations::Drift& d : drift) text += "  " + DriftLine(d) + "\n";
  }
  if (missing > 0) {
    text += std::to_string(missing) + "个节点无法连接或没有给出状态，差异只比较了其余的节点\n";
  }
  return text;
}

namespace {

// The run across hosts, as RunCommandLine's own run is: lines to the console (to standard
// error with --json), kept for the document's messages.
class HostsRun {
 public:
  HostsRun(Services& s, const Invocation& inv) : s_(s), inv_(inv) {}

  int Run() {
    const bool update = inv_.command == Command::kUpdate;
    time_limit_ = inv_.timeout.value_or(update ? kUpdateTimeLimit : kStatusTimeLimit);
    inventory::FanOutRequest request;
    request.hosts = inv_.hosts;
    request.cluster = inv_.cluster;
    request.cluster_name = inv_.cluster_name;
    request.ssh = inv_.ssh;
    request.tool = s_.elevation.ExecutablePath();
    // The node's PowerShell decodes a native program's output with [Console]::OutputEncoding
    // (Microsoft's about_Character_Encoding); a WinRM session has no console, so that is the
    // node's ANSI code page (PowerShell issue 15128), and the setter fails there with an
    // IOException (Console.OutputEncoding's reference; "The handle is invalid" as posted from
    // WinRM sessions). A document in ASCII alone reads the same in every code page
    // (docs/several-hosts.md).
    request.node_args = update ? std::vector<std::string>{"update", "--all", "--json", "--ascii"}
                               : std::vector<std::string>{"status", "--json", "--ascii"};
    request.throttle = kThrottle;
    request.time_limit = time_limit_;
    // Windows PowerShell 5.1 has no SSH transport: that one needs PowerShell 7's pwsh.exe.
    inventory::Shell& shell =
        inv_.ssh && s_.ssh_shell != nullptr ? *s_.ssh_shell : s_.shell;
    s_.console.UseUtf8OutputCodePage();
    const inventory::ShellResult ran = shell.Run(inventory::FanOutCommand(request), -1);
    s_.console.RestoreOutputCodePage();
    int status = kExitFailed;
    if (ran.error) {
      Print("通过PowerShell远程连接各节点失败：" + ran.error->message() + "\n" + kSeparator.data() +
            ran.output);
      if (!ran.output.empty() && ran.output.back() != '\n') Print("\n");
    } else {
      std::optional<std::vector<std::string>> requested;
      if (!inv_.cluster) requested = inv_.hosts;
      Result<inventory::FanOutAnswer> answer = inventory::ParseFanOut(ran.output, requested);
      if (!answer) {
        Print((inv_.cluster ? "读取群集节点错误：" : "读取各节点的结果错误：") +
              answer.error().message() + "\n");
      } else if (answer->nodes.empty()) {
        Print("群集中没有节点\n");
      } else {
        for (inventory::NodeRun& run : answer->nodes) {
          nodes_.push_back(ClassifyNode(std::move(run), update));
        }
        std::vector<operations::NodeOverview> overviews;
        for (const NodeOutcome& n : nodes_) {
          if (n.has_status && n.status.overview) overviews.push_back({n.run.name, &n.status});
        }
        if (!update) drift_ = operations::FindDrift(overviews);
        Print(HostsReport(nodes_, drift_, update, time_limit_));
        status = HostsStatus(nodes_, update);
      }
    }
    if (inv_.json) WriteJson(status);
    return status;
  }

 private:
  void Print(const std::string& text) {
    platform::Console& target =
        inv_.json && s_.error_console != nullptr ? *s_.error_console : s_.console;
    target.Write(text);
    text_ += text;
  }

  void WriteJson(int status) {
    const bool update = inv_.command == Command::kUpdate;
    JsonWriter json;
    json.BeginObject();
    json.Key("version").Number(json::kJsonVersion).Key("tessivar").String(kVersion);
    json.Key("command").String(update ? "update" : "status");
    json.Key("exitCode").Number(status).Key("ok").Bool(status == kExitDone);
    if (update) json.Key("all").Bool(true);
    json.Key("hosts");
    if (inv_.cluster) {
      json.Null();
    } else {
      json.BeginArray();
      for (const std::string& h : inv_.hosts) json.String(h);
      json.EndArray();
    }
    json.Key("cluster");
    if (inv_.cluster) {
      json.String(inv_.cluster_name);
    } else {
      json.Null();
    }
    json.Key("transport").String(inv_.ssh ? "ssh" : "wsman");
    json.Key("timeLimit").Number(time_limit_);
    bool partial = nodes_.empty();
    for (const NodeOutcome& n : nodes_) partial = partial || !n.has_status;
    json.Key("partial").Bool(partial);
    json.Key("nodes").BeginArray();
    for (const NodeOutcome& n : nodes_) {
      json.BeginObject().Key("name").String(n.run.name);
      json.Key("reachable").Bool(n.run.state == inventory::NodeRun::kRan);
      json.Key("state").String(KindName(n.kind));
      json.Key("exitCode");
      if (n.run.state == inventory::NodeRun::kRan) {
        json.Number(n.run.exit_code);
      } else {
        json.Null();
      }
      json.Key("copied").Bool(n.run.copied);
      json.Key("detail");
      if (!n.run.detail.empty()) {
        json.String(n.run.detail);
      } else if (!n.why.empty()) {
        json.String(n.why);
      } else {
        json.Null();
      }
      json.Key("document");
      if (n.has_status) {
        WriteValue(json, n.status.document);
      } else {
        json.Null();
      }
      json.EndObject();
    }
    json.EndArray();
    json.Key("drift").BeginArray();
    for (const operations::Drift& d : drift_) {
      json.BeginObject().Key("kind").String(DriftKindName(d.kind)).Key("node").String(d.node);
      json.Key("gpu").String(d.gpu).Key("machine").String(d.machine);
      json.Key("against").String(d.against).Key("value").String(d.value);
      json.Key("others").String(d.others).Key("text").String(DriftLine(d)).EndObject();
    }
    json.EndArray();
    json.Key("messages").BeginArray();
    for (const std::string& line : SplitLines(text_)) json.String(line);
    json.EndArray();
    json.EndObject();
    s_.console.Write(inv_.ascii ? json::EscapeNonAscii(json.Take()) : json.Take());
  }

  Services& s_;
  const Invocation& inv_;
  std::int64_t time_limit_ = 0;
  std::vector<NodeOutcome> nodes_;
  std::vector<operations::Drift> drift_;
  std::string text_;
};

}  // namespace

int RunOnHosts(Services& services, const Invocation& inv) { return HostsRun(services, inv).Run(); }

int HostsStatus(const std::vector<NodeOutcome>& nodes, bool update) {
  std::size_t ok = 0;
  std::int64_t updated = 0;
  for (const NodeOutcome& n : nodes) {
    if (n.kind == NodeOutcome::kOk) ++ok;
    if (n.has_status) updated += n.status.updated;
  }
  if (ok == nodes.size()) return kExitDone;
  if (!update) return kExitNodesMissing;
  return ok == 0 && updated == 0 ? kExitFailed : kExitPartial;
}

}  // namespace tessivar::cmd
