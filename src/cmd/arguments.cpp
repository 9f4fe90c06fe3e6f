// The command-line parser and the usage text.
#include "cmd/arguments.h"

#include "base/unicode.h"
#include "inventory/host_fanout.h"

namespace tessivar::cmd {
namespace {

struct CommandName {
  std::string_view name;
  Command command;
  bool takes_machine;
  bool takes_gpu;
  bool takes_partition;
  bool takes_all;
  bool takes_hosts;
};

constexpr CommandName kCommands[] = {
    {"enable", Command::kEnable, true, true, false, false, false},
    {"disable", Command::kDisable, true, false, false, false, false},
    {"update", Command::kUpdate, true, true, true, true, true},
    {"status", Command::kStatus, false, false, false, false, true},
};

// "“name”": every message that quotes the user's text quotes it the same way.
std::string Quoted(std::string_view text) { return "“" + std::string(text) + "”"; }

// A positive decimal number of ASCII digits, no sign, within the signed 64-bit range.
std::optional<std::int64_t> PositiveNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  ParsedArguments Run() {
    ParsedArguments out;
    // --json and --help count wherever they stand, before anything else can fail.
    for (const std::string& arg : args_) {
      if (arg == "--") break;
      if (EqualsIgnoringAsciiCase(arg, "--json")) out.invocation.json = true;
      if (IsAscii(arg)) out.invocation.ascii = true;
      if (IsHelp(arg)) {
        out.invocation.command = Command::kHelp;
        return out;
      }
    }
    if (args_.empty()) return out;
    out.error = Parse(&out.invocation);
    return out;
  }

 private:
  static bool IsJson(std::string_view arg) { return EqualsIgnoringAsciiCase(arg, "--json"); }
  static bool IsAscii(std::string_view arg) { return EqualsIgnoringAsciiCase(arg, "--ascii"); }
  static bool IsHelp(std::string_view arg) {
    return EqualsIgnoringAsciiCase(arg, "--help") || arg == "-h" || arg == "-?" || arg == "/?";
  }

  std::optional<std::string> Parse(Invocation* inv) {
    // The command is the first argument that is not --json or --ascii, which may stand anywhere.
    std::size_t at = 0;
    while (at < args_.size() && (IsJson(args_[at]) || IsAscii(args_[at]))) ++at;
    if (at == args_.size()) return "缺少命令";
    if (inv->ascii && !inv->json) return "选项 --ascii 只能与 --json 同用";
    const std::string& first = args_[at];
    if (EqualsIgnoringAsciiCase(first, "--version")) {
      inv->command = Command::kVersion;
      for (std::size_t i = at + 1; i < args_.size(); ++i) {
        if (!IsJson(args_[i]) && !IsAscii(args_[i])) return "多余的参数：" + Quoted(args_[i]);
      }
      return std::nullopt;
    }
    const CommandName* command = nullptr;
    for (const CommandName& c : kCommands) {
      if (EqualsIgnoringAsciiCase(first, c.name)) command = &c;
    }
    if (command == nullptr) {
      if (first.size() > 1 && first[0] == '-') return "未知的选项：" + first;
      return "未知的命令：" + Quoted(first);
    }
    inv->command = command->command;

    bool options_ended = false;
    bool have_machine = false;
    for (std::size_t i = at + 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (!options_ended && arg == "--") {
        options_ended = true;
        continue;
      }
      if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
        if (have_machine || !command->takes_machine) return "多余的参数：" + Quoted(arg);
        if (arg.empty()) return "虚拟机名称为空";
        inv->machine = arg;
        have_machine = true;
        continue;
      }
      const std::size_t equals = arg.find('=');
      const std::string_view name = std::string_view(arg).substr(0, equals);
      std::optional<std::string> inline_value;
      if (equals != std::string::npos) inline_value = arg.substr(equals + 1);

      if (EqualsIgnoringAsciiCase(name, "--json")) {
        if (inline_value) return "选项 --json 不带值";
        continue;
      }
      if (IsAscii(name)) {
        if (inline_value) return "选项 --ascii 不带值";
        continue;
      }
      if (command->takes_all && EqualsIgnoringAsciiCase(name, "--all")) {
        if (inline_value) return "选项 --all 不带值";
        inv->all = true;
        continue;
      }
      if (command->takes_hosts && EqualsIgnoringAsciiCase(name, "--ssh")) {
        if (inline_value) return "选项 --ssh 不带值";
        inv->ssh = true;
        continue;
      }
      if (command->takes_hosts && EqualsIgnoringAsciiCase(name, "--cluster")) {
        if (inv->cluster) return "选项 --cluster 重复";
        inv->cluster = true;
        // The name is optional: a next argument that is no option is it.
        if (inline_value) {
          inv->cluster_name = *inline_value;
          if (inline_value->empty()) return "选项 --cluster 的值为空";
        } else if (i + 1 < args_.size() && !args_[i + 1].starts_with('-')) {
          inv->cluster_name = args_[++i];
        }
        if (!inv->cluster_name.empty() && !inventory::IsHostName(inv->cluster_name)) {
          return "选项 --cluster 的值不是群集名称：" + Quoted(inv->cluster_name);
        }
        continue;
      }
      const bool gpu = command->takes_gpu && EqualsIgnoringAsciiCase(name, "--gpu");
      const bool partition =
          command->takes_partition && EqualsIgnoringAsciiCase(name, "--partition");
      const bool hosts = command->takes_hosts && EqualsIgnoringAsciiCase(name, "--hosts");
      const bool timeout = command->takes_hosts && EqualsIgnoringAsciiCase(name, "--timeout");
      if (!gpu && !partition && !hosts && !timeout) {
        return "命令 " + std::string(command->name) + " 没有选项：" + arg;
      }
      const std::string option =
          gpu ? "--gpu" : partition ? "--partition" : hosts ? "--hosts" : "--timeout";
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args_.size() && !args_[i + 1].starts_with('-')) {
        // No GPU path, number or host name starts with "-": such an argument is the next option.
        value = args_[++i];
      } else {
        return "选项 " + option + " 缺少值";
      }
      if (value.empty()) return "选项 " + option + " 的值为空";
      if (gpu) {
        if (inv->gpu) return "选项 --gpu 重复";
        inv->gpu = value;
      } else if (partition) {
        if (inv->partition) return "选项 --partition 重复";
        inv->partition = PositiveNumber(value);
        if (!inv->partition) return "选项 --partition 的值不是从1起的编号：" + Quoted(value);
      } else if (timeout) {
        if (inv->timeout) return "选项 --timeout 重复";
        inv->timeout = PositiveNumber(value);
        if (!inv->timeout || *inv->timeout > 86400) {
          return "选项 --timeout 的值不是1到86400之间的秒数：" + Quoted(value);
        }
      } else {
        if (!inv->hosts.empty()) return "选项 --hosts 重复";
        Result<std::vector<std::string>> list = inventory::ParseHostList(value);
        if (!list) return "选项 --hosts：" + list.error().message();
        inv->hosts = std::move(*list);
      }
    }
    if (!inv->hosts.empty() && inv->cluster) return "选项 --hosts 不能与 --cluster 同用";
    if (!inv->Remote()) {
      if (inv->ssh) return "选项 --ssh 只能与 --hosts 或 --cluster 同用";
      if (inv->timeout) return "选项 --timeout 只能与 --hosts 或 --cluster 同用";
    } else if (inv->command == Command::kUpdate && !inv->all) {
      return "命令 update 只有与 --all 同用时才能与 --hosts 或 --cluster 同用";
    }
    if (inv->all) {
      // Every machine takes its own GPU and partition: neither can be given for all.
      if (have_machine) return "选项 --all 不能与虚拟机名称同用";
      if (inv->gpu) return "选项 --all 不能与 --gpu 同用";
      if (inv->partition) return "选项 --all 不能与 --partition 同用";
      return std::nullopt;
    }
    if (command->takes_machine && !have_machine) {
      return "命令 " + std::string(command->name) + " 缺少虚拟机名称";
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
};

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& args) { return Parser(args).Run(); }

std::string UsageText() {
  return "用法：\n"
         "  tessivar.exe                       显示菜单（交互运行）\n"
         "  tessivar.exe enable <虚拟机> [--gpu <编号|实例路径>] [--json]\n"
         "                                     为虚拟机启用GPU-PV显卡虚拟化，并创建驱动程序包\n"
         "  tessivar.exe disable <虚拟机> [--json]\n"
         "                                     禁用虚拟机上的GPU-PV显卡虚拟化\n"
         "  tessivar.exe update <虚拟机> [--gpu <编号|实例路径>] [--partition <编号>] [--json]\n"
         "                                     更新虚拟机中的GPU-PV显卡驱动程序\n"
         "  tessivar.exe status [--json]       检查所有虚拟机中的GPU-PV显卡驱动程序（只读）\n"
         "  tessivar.exe update --all [--json] "
         "更新所有已关机、驱动程序过旧或没有驱动程序包的虚拟机\n"
         "  tessivar.exe status (--hosts <主机1,主机2,...> | --cluster [<群集>]) [--ssh]\n"
         "               [--timeout <秒>] [--json]\n"
         "                                     通过PowerShell远程检查多台主机，并列出各节点之间的差异\n"
         "  tessivar.exe update --all (--hosts <主机,...> | --cluster [<群集>]) [--ssh]\n"
         "               [--timeout <秒>] [--json]\n"
         "                                     每个节点更新它自己的已关机、驱动程序过旧的虚拟机\n"
         "  tessivar.exe --help | --version\n"
         "\n"
         "<虚拟机>：虚拟机的完整名称（不区分大小写，不是通配符）；以 - 开头的名称写在 -- 之后。\n"
         "--gpu：主机上有多个可分区的显卡时必须给出：编号（与菜单中的相同）或设备实例路径；\n"
         "       update 使用虚拟机的GPU-PV显卡，只在虚拟机没有或有多个GPU-PV显卡时需要。\n"
         "--partition：虚拟机的磁盘上有多个Windows分区时必须给出，编号见出错时列出的分区。\n"
         "--json：在标准输出写一个UTF-8 JSON文档，其余各行写到标准错误。\n"
         "--ascii：与 --json 同用：文档中ASCII以外的字符都写成 \\u 转义，\n"
         "       使按其他代码页读取输出的程序（如Windows PowerShell 5.1）也能完整读取。\n"
         "命令行运行从不读取标准输入，也不会请求提升权限：请在以管理员身份运行的命令提示符中，\n"
         "或在勾选了“使用最高权限运行”的计划任务中运行。\n"
         "\n"
         "退出状态：0 完成；1 失败；2 用法错误；3 update --all 部分虚拟机或节点失败；\n"
         "4 没有管理员权限；5 status：部分节点无法连接或没有给出状态。\n"
         "详见随附的 README.txt。\n";
}

}  // namespace tessivar::cmd
