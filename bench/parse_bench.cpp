// Bench program for the shell-output parsers: DecodeVmList and DecodeGpuList on ConvertTo-Json
// text and ParsePGpuList on the list view, generated here in the shell's own layout, at the
// sizes a real host reaches ("host") and at growing sizes ("growth"). Prints one key=value line
// per size for bench/bench.py; builds natively and for Windows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/pgpu_query.h"
#include "inventory/vm_gpu_query.h"

namespace {

using tessivar::inventory::DecodeGpuList;
using tessivar::inventory::DecodeVmList;
using tessivar::inventory::ParsePGpuList;

// Windows PowerShell 5.1's ConvertTo-Json of several machines, as the shell writes it (CR LF,
// four-blank indents, two blanks after each colon) and Out-String ends it. Names vary the way
// real ones do: plain, with an escaped quote, and Chinese.
std::string VmJson(int records) {
  static constexpr int kStates[] = {3, 2, 3, 6, 3, 9, 3};
  std::string out = "[\r\n";
  char line[160];
  for (int i = 0; i < records; ++i) {
    out += "    {\r\n";
    const char* name_format = i % 10 == 7   ? "        \"Name\":  \"QA\\u0027s Sandbox %06d\",\r\n"
                              : i % 10 == 3 ? "        \"Name\":  \"测试虚拟机%06d\",\r\n"
                                            : "        \"Name\":  \"Win11-Dev-%06d\",\r\n";
    std::snprintf(line, sizeof line, name_format, i);
    out += line;
    std::snprintf(line, sizeof line, "        \"State\":  %d\r\n", kStates[i % 7]);
    out += line;
    out += i + 1 < records ? "    },\r\n" : "    }\r\n";
  }
  out += "]\r\n\r\n";
  return out;
}

// Get-WmiObject -Class Win32_VideoController in ConvertTo-Json, laid out like VmJson: the shell
// escapes "&" as \u0026; a driver list of four paths, or null as a remote display adapter has.
std::string GpuJson(int adapters) {
  static constexpr const char* kDriverDir =
      R"(C:\\WINDOWS\\System32\\DriverStore\\FileRepository\\)"
      R"(nv_dispi.inf_amd64_7e5fd280efaa5445\\)";
  std::string out = "[\r\n";
  char line[768];
  for (int i = 0; i < adapters; ++i) {
    out += "    {\r\n";
    std::snprintf(line, sizeof line, "        \"Name\":  \"NVIDIA GeForce RTX 4070 #%04d\",\r\n",
                  i);
    out += line;
    std::snprintf(line, sizeof line,
                  "        \"PNPDeviceID\":  \"PCI\\\\VEN_10DE\\u0026DEV_2860\\u0026SUBSYS_252D1043"
                  "\\u0026REV_A1\\\\4\\u0026296B7397\\u00260\\u0026%04X\",\r\n",
                  i & 0xFFFF);
    out += line;
    if (i % 8 == 7) {
      out += "        \"InstalledDisplayDrivers\":  null\r\n";
    } else {
      out += "        \"InstalledDisplayDrivers\":  \"";
      for (int file = 0; file < 4; ++file) {
        if (file > 0) out += ",";
        out += kDriverDir;
        out += "nvldumdx.dll";
      }
      out += "\"\r\n";
    }
    out += i + 1 < adapters ? "    },\r\n" : "    }\r\n";
  }
  out += "]\r\n\r\n";
  return out;
}

// Get-VMHostPartitionableGpu | Out-String -Width 102400: one block of 27 properties per GPU,
// keys padded to the longest, a blank line before each block and two after the last.
std::string PGpuListText(int blocks) {
  static constexpr const char* kRest[][2] = {
      {"ValidPartitionCounts", "{32}"},
      {"PartitionCount", "32"},
      {"TotalVRAM", "1000000000"},
      {"AvailableVRAM", "1000000000"},
      {"SupportsIncomingLiveMigration", "False"},
      {"MinPartitionVRAM", "0"},
      {"MaxPartitionVRAM", "1000000000"},
      {"OptimalPartitionVRAM", "1000000000"},
      {"TotalEncode", "18446744073709551615"},
      {"AvailableEncode", "18446744073709551615"},
      {"MinPartitionEncode", "0"},
      {"MaxPartitionEncode", "18446744073709551615"},
      {"OptimalPartitionEncode", "18446744073709551615"},
      {"TotalDecode", "1000000000"},
      {"AvailableDecode", "1000000000"},
      {"MinPartitionDecode", "0"},
      {"MaxPartitionDecode", "1000000000"},
      {"OptimalPartitionDecode", "1000000000"},
      {"TotalCompute", "1000000000"},
      {"AvailableCompute", "1000000000"},
      {"MinPartitionCompute", "0"},
      {"MaxPartitionCompute", "1000000000"},
      {"OptimalPartitionCompute", "1000000000"},
      {"CimSession", "CimSession: ."},
      {"ComputerName", "SINGL-LAPTOP"},
      {"IsDeleted", "False"},
  };
  std::string out;
  char line[512];
  for (int i = 0; i < blocks; ++i) {
    out += "\r\n";
    std::snprintf(line, sizeof line,
                  "%-29s : \\\\?\\PCI#VEN_10DE&DEV_2860&SUBSYS_252D1043&REV_A1#4&296b7397&0&%04X#"
                  "{064092b3-625e-43bf-9eb5-dc845897dd59}\\GPUPARAV\r\n",
                  "Name", i & 0xFFFF);
    out += line;
    for (const auto& [key, value] : kRest) {
      std::snprintf(line, sizeof line, "%-29s : %s\r\n", key, value);
      out += line;
    }
  }
  out += "\r\n\r\n";
  return out;
}

struct Timing {
  double median = 0;
  double min = 0;
  double max = 0;
  int reps = 0;
};

// Runs `parse` until at least `budget` seconds and 5 runs have passed (after one warm-up run),
// returning the spread of the single-run times. `parse` returns the number of records it made,
// which must be `expected`: a parser that gives the wrong answer fast proves nothing.
template <typename Parse>
Timing Measure(Parse parse, std::size_t expected, double budget) {
  using Clock = std::chrono::steady_clock;
  if (parse() != expected) {
    std::fprintf(stderr, "parse_bench: wrong number of records\n");
    std::exit(1);
  }
  std::vector<double> times;
  double total = 0;
  while (times.size() < 5 || total < budget) {
    const auto start = Clock::now();
    const std::size_t got = parse();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (got != expected) std::exit(1);
    times.push_back(took.count());
    total += took.count();
    if (times.size() >= 1000) break;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back(), static_cast<int>(times.size())};
}

void Report(const char* set, const char* parser, int records, std::size_t bytes,
            const Timing& t) {
  std::printf("set=%s parser=%s records=%d bytes=%zu median_s=%.9f min_s=%.9f max_s=%.9f "
              "reps=%d\n",
              set, parser, records, bytes, t.median, t.min, t.max, t.reps);
  std::fflush(stdout);
}

enum class Parser { kVmList, kGpuList, kPGpuList };

struct Case {
  const char* set;
  Parser parser;
  int records;
};

// "host": the most a real host gives each query (1,024 machines, the Hyper-V limit per host;
// 16 partitionable GPUs; 64 display adapters). "growth": tenfold steps, to see the time grow.
constexpr Case kCases[] = {
    {"host", Parser::kVmList, 1024},       {"host", Parser::kPGpuList, 16},
    {"host", Parser::kGpuList, 64},        {"growth", Parser::kVmList, 1000},
    {"growth", Parser::kVmList, 10000},    {"growth", Parser::kVmList, 100000},
    {"growth", Parser::kPGpuList, 100},    {"growth", Parser::kPGpuList, 1000},
    {"growth", Parser::kPGpuList, 10000},
};

}  // namespace

// parse_bench [budget seconds per size] [all|host|growth]
int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  const std::string_view only = argc > 2 ? argv[2] : "all";
  if (budget <= 0 || (only != "all" && only != "host" && only != "growth")) {
    std::fprintf(stderr, "usage: parse_bench [budget seconds] [all|host|growth]\n");
    return 2;
  }
  for (const Case& c : kCases) {
    if (only != "all" && only != c.set) continue;
    const auto expected = static_cast<std::size_t>(c.records);
    switch (c.parser) {
      case Parser::kVmList: {
        const std::string text = VmJson(c.records);
        const Timing t = Measure(
            [&] {
              const tessivar::inventory::VmList list = DecodeVmList(text);
              return list.error ? std::size_t{0} : list.items.size();
            },
            expected, budget);
        Report(c.set, "DecodeVmList", c.records, text.size(), t);
        break;
      }
      case Parser::kGpuList: {
        const std::string text = GpuJson(c.records);
        const Timing t = Measure(
            [&] {
              const tessivar::inventory::GpuList list = DecodeGpuList(text);
              return list.error ? std::size_t{0} : list.items.size();
            },
            expected, budget);
        Report(c.set, "DecodeGpuList", c.records, text.size(), t);
        break;
      }
      case Parser::kPGpuList: {
        const std::string text = PGpuListText(c.records);
        const Timing t = Measure([&] { return ParsePGpuList(text).size(); }, expected, budget);
        Report(c.set, "ParsePGpuList", c.records, text.size(), t);
        break;
      }
    }
  }
  return 0;
}
