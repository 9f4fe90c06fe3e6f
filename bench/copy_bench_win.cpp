// Bench program for the copy: times CopyDir or CopyFile on the real file system and reports the
// process's peak working set, one result line per run for bench/bench.py to read.
#include <windows.h>
// After windows.h, which psapi.h needs.
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/copy.h"
#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace {

using tessivar::platform::Narrow;

// User and kernel time of this process so far, in seconds: less disturbed than wall time by
// other programs on a busy machine.
double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

std::uint64_t PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

// A variant of the copy for tuning, outside the product: the same walk as CopyDir (through the
// seam), each file copied by raw calls whose buffer size, open flags and preallocation are chosen
// on the command line, or by the system's CopyFileW (what xcopy uses), to see what each costs.
struct Variant {
  std::size_t buffer = std::size_t{1} << 20;
  DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN;
  enum { kNone, kEndOfFile, kAllocation } prealloc = kNone;
  bool system_copy = false;
};

bool CopyOneVariant(const Variant& v, const std::wstring& src, const std::wstring& dst,
                    std::vector<char>& buffer) {
  if (v.system_copy) return ::CopyFileW(src.c_str(), dst.c_str(), FALSE) != 0;
  HANDLE in = ::CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | v.flags, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  ::GetFileSizeEx(in, &size);
  HANDLE out = ::CreateFileW(dst.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | v.flags, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    ::CloseHandle(in);
    return false;
  }
  bool ok = true;
  if (v.prealloc == Variant::kEndOfFile) {
    FILE_END_OF_FILE_INFO info = {};
    info.EndOfFile = size;
    ok = ::SetFileInformationByHandle(out, FileEndOfFileInfo, &info, sizeof info) != 0;
  } else if (v.prealloc == Variant::kAllocation) {
    FILE_ALLOCATION_INFO info = {};
    info.AllocationSize = size;
    ok = ::SetFileInformationByHandle(out, FileAllocationInfo, &info, sizeof info) != 0;
  }
  while (ok) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    ok = ::WriteFile(out, buffer.data(), got, &written, nullptr) && written == got;
  }
  ::CloseHandle(out);
  ::CloseHandle(in);
  return ok;
}

bool CopyTreeVariant(tessivar::platform::FileSystem& fs, const Variant& v, const std::string& src,
                     const std::string& dst, std::vector<char>& buffer) {
  if (!fs.MakeDirectory(dst, false).ok()) return false;
  auto names = fs.ListDirectory(src);
  if (!names.ok()) return false;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string s = src + "\\" + name;
    const std::string d = dst + "\\" + name;
    auto status = fs.Stat(s);
    if (!status.ok()) return false;
    const bool ok = status->is_directory
                        ? CopyTreeVariant(fs, v, s, d, buffer)
                        : CopyOneVariant(v, tessivar::platform::Widen(s),
                                         tessivar::platform::Widen(d), buffer);
    if (!ok) return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: copy_bench dir SRC DST   (CopyDir)\n"
               "       copy_bench file SRC DST  (CopyFile)\n"
               "       copy_bench variant SRC DST [buffer=KiB] [seq=0|1] [prealloc=none|eof|alloc]"
               " [api=copyfile]\n");
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(wide_argv[i]));
  ::LocalFree(wide_argv);
  if (args.size() < 4) return Usage();
  const std::string& mode = args[1];
  if (mode != "dir" && mode != "file" && mode != "variant") return Usage();
  if (mode != "variant" && args.size() != 4) return Usage();

  const std::unique_ptr<tessivar::platform::FileSystem> fs =
      tessivar::platform::CreateSystemFileSystem();
  Variant variant;
  for (std::size_t i = 4; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("buffer=", 0) == 0) {
      variant.buffer = std::strtoull(a.c_str() + 7, nullptr, 10) << 10;
    } else if (a == "seq=0") {
      variant.flags &= ~static_cast<DWORD>(FILE_FLAG_SEQUENTIAL_SCAN);
    } else if (a == "seq=1") {
      variant.flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    } else if (a == "prealloc=eof") {
      variant.prealloc = Variant::kEndOfFile;
    } else if (a == "prealloc=alloc") {
      variant.prealloc = Variant::kAllocation;
    } else if (a == "prealloc=none") {
      variant.prealloc = Variant::kNone;
    } else if (a == "api=copyfile") {
      variant.system_copy = true;
    } else {
      return Usage();
    }
  }
  const std::uint64_t peak_before = PeakWorkingSet();
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  tessivar::Status copied;
  if (mode == "dir") {
    copied = tessivar::fileutil::CopyDir(*fs, args[2], args[3]);
  } else if (mode == "file") {
    copied = tessivar::fileutil::CopyFile(*fs, args[2], args[3]);
  } else {
    std::vector<char> buffer(variant.buffer);
    if (!CopyTreeVariant(*fs, variant, args[2], args[3], buffer)) {
      copied = tessivar::platform::LastError("variant copy");
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!copied.ok()) {
    std::fprintf(stderr, "copy_bench: %s\n", copied.error().message.c_str());
    return 1;
  }
  // Under Wine the peak working set is the process's VmHWM, read from /proc/self/status.
  std::printf("seconds=%.6f cpu_seconds=%.6f peak_ws_before=%llu peak_ws=%llu\n",
              elapsed.count(), CpuSeconds() - cpu_before,
              static_cast<unsigned long long>(peak_before),
              static_cast<unsigned long long>(PeakWorkingSet()));
  return 0;
}
