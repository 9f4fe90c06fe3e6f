// powershell.exe of the simulated Hyper-V host: runs one command text against the host file,
// prints what Windows PowerShell 5.1 prints, and logs the call.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "cmdlets.h"
#include "faults.h"
#include "format.h"
#include "host.h"
#include "parser.h"
#include "platform/command_line.h"
#include "registry.h"
#include "text.h"

namespace hvsim {
namespace {

std::u16string AsU16(const wchar_t* s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s));
}
const wchar_t* AsW(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::optional<std::u16string> Env(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(got);
  return std::u16string(buf.begin(), buf.end());
}

std::string LastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* msg = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = msg != nullptr ? ToUtf8(TrimEnd(AsU16(msg))) : "";
  if (msg != nullptr) LocalFree(msg);
  return text + " (error " + std::to_string(code) + ")";
}

bool ReadFileBytes(const std::u16string& path, std::string* out, std::string* error) {
  HANDLE h = CreateFileW(AsW(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + ToUtf8(path) + ": " + LastErrorText();
    return false;
  }
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
  CloseHandle(h);
  return true;
}

// Written to a temporary file and renamed over the old one, so that a reader never sees half.
bool WriteFileAtomically(const std::u16string& path, const std::string& bytes, std::string* error) {
  const std::u16string tmp = path + u".tmp" + ToUtf16(std::to_string(GetCurrentProcessId()));
  HANDLE h = CreateFileW(AsW(tmp), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "cannot create " + ToUtf8(tmp) + ": " + LastErrorText();
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(h);
  if (!ok ||
      !MoveFileExW(AsW(tmp), AsW(path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = "cannot write " + ToUtf8(path) + ": " + LastErrorText();
    DeleteFileW(AsW(tmp));
    return false;
  }
  return true;
}

void AppendLine(const std::u16string& path, const std::string& line) {
  HANDLE h = CreateFileW(AsW(path), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

void WriteAll(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

// Windows PowerShell writes redirected output in the console's output code page, the OEM code
// page when the process has no console.
UINT OutputCodePage() {
  const UINT cp = GetConsoleOutputCP();
  return cp != 0 ? cp : GetOEMCP();
}

std::string Encode(const std::string& utf8, UINT cp) {
  if (utf8.empty() || cp == CP_UTF8) return utf8;
  const std::u16string w = ToUtf16(utf8);
  const wchar_t* src = reinterpret_cast<const wchar_t*>(w.data());
  const int n =
      WideCharToMultiByte(cp, 0, src, static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return utf8;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(cp, 0, src, static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Json ErrorsJson(const std::vector<ErrorRecord>& errors) {
  Json list = Json::array();
  for (const ErrorRecord& e : errors) {
    Json j = Json::object();
    j["errorId"] = e.error_id;
    j["message"] = e.message;
    list.push_back(std::move(j));
  }
  return list;
}

class Call {
 public:
  int Main() {
    // Split as CommandLineToArgvW splits, without loading shell32 (and user32) into every call.
    const std::vector<std::u16string> argv = tessivar::platform::SplitCommandLine(
        std::u16string_view(AsU16(GetCommandLineW())));
    const int argc = static_cast<int>(argv.size());
    log_["pid"] = GetCurrentProcessId();
    log_["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    Json args = Json::array();
    for (const std::u16string& arg : argv) args.push_back(ToUtf8(arg));
    log_["argv"] = args;
    log_["commandLine"] = ToUtf8(AsU16(GetCommandLineW()));
    cp_ = OutputCodePage();
    log_["codePage"] = cp_;
    log_["commandText"] = nullptr;
    log_["parsed"] = nullptr;
    log_["commands"] = nullptr;
    log_["rejection"] = nullptr;
    log_["errors"] = Json::array();
    log_["fault"] = nullptr;

    if (argc != 4 || !EqualsIgnoreCase(argv[1], u"-NoProfile") ||
        !EqualsIgnoreCase(argv[2], u"-NonInteractive")) {
      return Setup(
          "HyperVSimCommandLine",
          "expected exactly the arguments -NoProfile -NonInteractive <command text>, got " +
              std::to_string(argc - 1) + " argument(s)");
    }
    text_ = argv[3];
    log_["commandText"] = ToUtf8(text_);

    const std::optional<std::u16string> host_path = Env(L"TESSIVAR_SIM_HOST");
    if (!host_path || host_path->empty()) {
      return Setup("HyperVSimSetup", "TESSIVAR_SIM_HOST names no host file");
    }
    host_path_ = *host_path;
    std::string bytes;
    std::string error;
    if (!ReadFileBytes(host_path_, &bytes, &error)) return Setup("HyperVSimSetup", error);
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return Setup("HyperVSimSetup",
                   "the host file " + ToUtf8(host_path_) + " is not a JSON object");
    }
    Host host(std::move(doc));

    if (IsRegistryQuery(text_)) return RegistryCall(host);
    if (IsCheckQuery(text_)) return CheckCall(host);
    if (IsOverviewQuery(text_)) return OverviewCall(host);

    // Several statements (the guest-disk texts): run one after another. A text that is one
    // plain pipeline, or that the script parser refuses, goes the pipeline's way, as before.
    const ScriptResult script = ParseScript(text_);
    if (!script.error && (script.statements.size() > 1 ||
                          (script.statements.size() == 1 &&
                           (script.statements[0].kind != Statement::Kind::kPipeline ||
                            script.statements[0].from_variable)))) {
      return ScriptCall(host, script);
    }

    const ParseResult parsed = ParseCommandText(text_);
    log_["parsed"] = DescribeParsed(parsed.pipeline, text_);
    if (parsed.error) return RejectParse(*parsed.error);
    const BindResult bound = Bind(parsed.pipeline);
    if (bound.error) return Reject(*bound.error);
    log_["commands"] = DescribeBound(bound.commands, text_);

    std::string fault_error;
    const std::optional<Fault> fault = TakeFault(host, bound.commands, ToUtf8(text_), &fault_error);
    if (!fault_error.empty()) return Setup("HyperVSimSetup", fault_error);

    std::string out;
    std::string err;
    std::uint32_t status = 0;
    if (!fault || fault->execute) {
      const RunResult run = Run(bound.commands, host);
      for (const ErrorRecord& e : run.errors) err += FormatErrorRecord(e, text_);
      out = RenderOutput(run.output);
      status = run.errors.empty() ? 0 : 1;
      log_["errors"] = ErrorsJson(run.errors);
    }
    return Answer(host, fault, out, err, status);
  }

 private:
  using Variables = std::vector<std::pair<std::u16string, std::vector<PsItem>>>;

  static std::vector<PsItem>* Find(Variables& vars, std::u16string_view name) {
    for (auto& [n, value] : vars) {
      if (EqualsIgnoreCase(n, name)) return &value;
    }
    return nullptr;
  }

  // The pipeline with each `$x.Member` argument replaced by the member's value, as a literal of
  // its kind: a number, a text, a boolean or $null ($null also for a variable without one object).
  static std::vector<Command> Resolve(const std::vector<Command>& pipeline, Variables& vars) {
    std::vector<Command> out = pipeline;
    for (Command& command : out) {
      for (Element& element : command.elements) {
        for (Literal& l : element.argument.items) {
          if (l.kind != LiteralKind::kVariable || l.member.empty()) continue;
          Json value;
          const std::vector<PsItem>* items = Find(vars, l.value);
          if (items != nullptr && items->size() == 1 && !(*items)[0].is_string) {
            for (const PsProperty& p : (*items)[0].object.properties) {
              if (EqualsIgnoreCase(ToUtf16(p.name), l.member)) value = p.value;
            }
          }
          Literal v;
          v.extent = l.extent;
          if (value.is_number_integer()) {
            v.kind = LiteralKind::kNumber;
            v.value = ToUtf16(value.dump());
            v.number = *ParseNumberLiteral(v.value);
          } else if (value.is_number()) {
            v.kind = LiteralKind::kNumber;
            v.value = ToUtf16(value.dump());
            v.number.type = Number::Type::kDouble;
            v.number.d = value.get<double>();
          } else if (value.is_string()) {
            v.kind = LiteralKind::kSingleQuoted;
            v.value = ToUtf16(value.get<std::string>());
          } else {
            v.kind = LiteralKind::kVariable;
            v.value = value.is_boolean() ? (value.get<bool>() ? u"true" : u"false") : u"null";
          }
          l = std::move(v);
        }
      }
    }
    return out;
  }

  // The statements in order, as Windows PowerShell 5.1 runs a -Command text: each statement's
  // output and errors as it runs, `$?` its success; under $ErrorActionPreference 'Stop' the
  // first error ends the text with exit status 1, else the status is the last statement's. A
  // fault applies to the statement whose first command it names; a non-zero exitStatus or
  // stderr text counts as the statement's failure, and the status becomes the fault's.
  int ScriptCall(Host& host, const ScriptResult& script) {
    Json parsed = Json::array();
    for (const Statement& st : script.statements) {
      for (Json& c : DescribeParsed(st.pipeline, text_)) parsed.push_back(std::move(c));
    }
    log_["parsed"] = parsed;
    Json commands = Json::array();
    Json errors = Json::array();
    Variables vars;
    std::string out;
    std::string err;
    bool stop = false;
    bool ok = true;
    bool halted = false;
    std::optional<std::uint32_t> fault_status;
    std::uint32_t delay = 0;
    for (const Statement& st : script.statements) {
      if (st.kind == Statement::Kind::kPreference) {
        stop = EqualsIgnoreCase(st.value.value, u"Stop");
        ok = true;
        continue;
      }
      if (st.kind == Statement::Kind::kVariable) {
        if (st.variable == u"?") {
          out += RenderOutput({PsItem::String(ok ? "True" : "False")});
        } else if (const std::vector<PsItem>* items = Find(vars, st.variable)) {
          out += RenderOutput(*items);
        }
        ok = true;
        continue;
      }
      const std::vector<Command> pipeline = Resolve(st.pipeline, vars);
      const BindResult bound = Bind(pipeline, st.from_variable);
      if (bound.error) {
        err += FormatErrorRecord(*bound.error, text_);
        errors.push_back(ErrorsJson({*bound.error})[0]);
        ok = false;
        if (stop) {
          halted = true;
          break;
        }
        continue;
      }
      for (Json& c : DescribeBound(bound.commands, text_)) commands.push_back(std::move(c));
      std::string fault_error;
      const std::optional<Fault> fault =
          TakeFault(host, bound.commands, ToUtf8(text_), &fault_error);
      if (!fault_error.empty()) return Setup("HyperVSimSetup", fault_error);
      RunResult run;
      if (!fault || fault->execute) {
        if (st.from_variable) {
          const std::vector<PsItem>* input = Find(vars, st.variable);
          run = Run(bound.commands, host, input != nullptr ? *input : std::vector<PsItem>{});
        } else {
          run = Run(bound.commands, host);
        }
      }
      bool failed = !run.errors.empty();
      for (const ErrorRecord& e : run.errors) {
        err += FormatErrorRecord(e, text_);
        errors.push_back(ErrorsJson({e})[0]);
      }
      if (st.kind == Statement::Kind::kAssign) {
        if (std::vector<PsItem>* v = Find(vars, st.variable)) {
          *v = run.output;
        } else {
          vars.emplace_back(st.variable, run.output);
        }
      } else {
        out += RenderOutput(run.output);
      }
      if (fault) {
        if (log_["fault"].is_null()) log_["fault"] = fault->entry;
        out += fault->stdout_text + fault->stdout_raw + Filler(fault->output_bytes);
        err += fault->stderr_text;
        failed = failed || !fault->stderr_text.empty() ||
                 (fault->exit_status && *fault->exit_status != 0);
        if (fault->exit_status) fault_status = fault->exit_status;
        delay += fault->delay_ms;
        ApplyHostEffects(*fault, host);
      }
      ok = !failed;
      if (failed && stop) {
        halted = true;
        break;
      }
    }
    log_["commands"] = commands;
    log_["errors"] = errors;
    std::uint32_t status = halted || !ok ? 1 : 0;
    if (fault_status) status = *fault_status;
    if (host.changed()) {
      std::string save_error;
      if (!WriteFileAtomically(host_path_, host.doc().dump(2) + "\n", &save_error)) {
        return Setup("HyperVSimSetup", save_error);
      }
    }
    return Finish(Encode(out, cp_), Encode(err, cp_), status, delay);
  }

  int RegistryCall(Host& host) {
    const RegistryMatch match = MatchRegistryQuery(text_);
    if (match.error) return RejectParse(*match.error);
    log_["commands"] = DescribeRegistryQuery(match.query, text_);
    log_["parsed"] = log_["commands"];
    std::string fault_error;
    const std::optional<Fault> fault =
        TakeFault(host, "Get-ItemProperty", {"LiteralPath"}, ToUtf8(text_), &fault_error);
    if (!fault_error.empty()) return Setup("HyperVSimSetup", fault_error);
    std::string out;
    std::string err;
    if (!fault || fault->execute) {
      const RegistryRun run = RunRegistryQuery(match.query, host, text_);
      if (!run.setup_error.empty()) return Setup("HyperVSimSetup", run.setup_error);
      for (const ErrorRecord& e : run.errors) err += FormatErrorRecord(e, text_);
      out = run.output;
      log_["errors"] = ErrorsJson(run.errors);
    }
    // The last statement, ConvertTo-Json, succeeds whatever failed before it: exit status 0.
    return Answer(host, fault, out, err, 0);
  }

  int CheckCall(Host& host) {
    const CheckMatch match = MatchCheckQuery(text_);
    if (match.error) return RejectParse(*match.error);
    log_["parsed"] = DescribeCheckQuery(match.query, text_);
    if (const std::optional<ErrorRecord> refused = BindCheckQuery(match.query, text_)) {
      return Reject(*refused);
    }
    log_["commands"] = log_["parsed"];
    std::string fault_error;
    const std::optional<Fault> fault =
        TakeFault(host, "Get-VM", {"Name", "VMName"}, ToUtf8(text_), &fault_error);
    if (!fault_error.empty()) return Setup("HyperVSimSetup", fault_error);
    std::string out;
    std::string err;
    std::uint32_t status = 0;
    if (!fault || fault->execute) {
      const CheckRun run = RunCheckQuery(match.query, host, text_);
      for (const ErrorRecord& e : run.errors) err += FormatErrorRecord(e, text_);
      out = run.output;
      status = run.errors.empty() ? 0 : 1;
      log_["errors"] = ErrorsJson(run.errors);
    }
    return Answer(host, fault, out, err, status);
  }

  int OverviewCall(Host& host) {
    const OverviewMatch match = MatchOverviewQuery(text_);
    if (match.error) return RejectParse(*match.error);
    log_["parsed"] = DescribeOverviewQuery();
    log_["commands"] = log_["parsed"];
    std::string fault_error;
    const std::optional<Fault> fault = TakeFault(host, "Get-VM", {}, ToUtf8(text_), &fault_error);
    if (!fault_error.empty()) return Setup("HyperVSimSetup", fault_error);
    std::string out;
    if (!fault || fault->execute) out = RunOverviewQuery(match, host);
    return Answer(host, fault, out, "", 0);
  }

  // The fault's effects on the answer, the host written back, and the call finished.
  int Answer(Host& host, const std::optional<Fault>& fault, const std::string& out,
             const std::string& err, std::uint32_t status) {
    std::string out_bytes = Encode(out, cp_);
    std::string err_bytes = Encode(err, cp_);
    if (fault) {
      log_["fault"] = fault->entry;
      if (fault->bom) out_bytes.insert(0, "\xEF\xBB\xBF");
      out_bytes += Encode(fault->stdout_text, cp_);
      out_bytes += fault->stdout_raw;
      out_bytes += Filler(fault->output_bytes);
      err_bytes += Encode(fault->stderr_text, cp_);
      if (fault->exit_status) status = *fault->exit_status;
      ApplyHostEffects(*fault, host);
    }
    if (host.changed()) {
      std::string save_error;
      if (!WriteFileAtomically(host_path_, host.doc().dump(2) + "\n", &save_error)) {
        return Setup("HyperVSimSetup", save_error);
      }
    }
    return Finish(out_bytes, err_bytes, status, fault ? fault->delay_ms : 0);
  }

  // A problem of the test set-up rather than of the command: said plainly, exit status 1.
  int Setup(const char* id, const std::string& message) {
    Json r = Json::object();
    r["errorId"] = id;
    r["message"] = message;
    log_["rejection"] = r;
    return Finish("", Encode("hyperv-sim: " + message + "\r\n", cp_), 1, 0);
  }

  // The engine's record for a text it cannot parse.
  int RejectParse(const ParseError& error) {
    ErrorRecord r;
    r.parse_error = true;
    r.has_position = !error.incomplete;
    r.message = error.message;
    r.extent = error.extent;
    r.category = "ParserError";
    r.reason = "ParentContainsErrorRecordException";
    r.error_id = error.error_id;
    return Reject(r);
  }

  int Reject(const ErrorRecord& record) {
    Json r = Json::object();
    r["errorId"] = record.error_id;
    r["message"] = record.message;
    log_["rejection"] = r;
    return Finish("", Encode(FormatErrorRecord(record, text_), cp_), 1, 0);
  }

  int Finish(const std::string& out, const std::string& err, std::uint32_t status,
             std::uint32_t delay_ms) {
    log_["exitStatus"] = status;
    log_["stdoutBytes"] = out.size();
    log_["stderrBytes"] = err.size();
    if (const std::optional<std::u16string> log_path = Env(L"TESSIVAR_SIM_LOG");
        log_path && !log_path->empty()) {
      AppendLine(*log_path, log_.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (delay_ms > 0) Sleep(delay_ms);
    WriteAll(STD_ERROR_HANDLE, err);
    WriteAll(STD_OUTPUT_HANDLE, out);
    ExitProcess(status);
    return static_cast<int>(status);
  }

  Json log_ = Json::object();
  UINT cp_ = CP_UTF8;
  std::u16string text_;
  std::u16string host_path_;
};

}  // namespace
}  // namespace hvsim

int wmain() { return hvsim::Call().Main(); }
