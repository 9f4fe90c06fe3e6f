// The partitionable GPU query.
#include "inventory/pgpu_query.h"

#include <span>
#include <utility>

#include "base/unicode.h"
#include "inventory/vm_gpu_query.h"

namespace tessivar::inventory {
namespace {

// Name, the first entry, makes records instead of filling them.
std::string PGpuInfo::*FindField(std::string_view key) {
  for (const PGpuTextField& f : std::span(kPGpuTextFields).subspan(1)) {
    if (f.key == key) return f.member;
  }
  return nullptr;
}

}  // namespace

std::vector<PGpuInfo> ParsePGpuList(std::string_view output) {
  std::vector<PGpuInfo> gpus;
  std::string key;
  std::string value;
  bool current_named = false;  // the current record exists and was made with a non-empty Name

  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);

    line = TrimBlanks(line);
    if (line.empty()) continue;  // neither ends a record nor breaks a continuation

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      value.append(line);
      if (key == "Name") {
        // A wrapped name: it goes on in the record just made.
        if (!gpus.empty()) {
          gpus.back().Name = value;
          current_named = !value.empty();
        }
        continue;
      }
    } else {
      key.assign(TrimBlanks(line.substr(0, colon)));
      value.assign(TrimBlanks(line.substr(colon + 1)));
      if (key == "Name") {
        PGpuInfo gpu;
        gpu.Name = value;
        gpus.push_back(std::move(gpu));
        current_named = !value.empty();
        continue;
      }
    }
    if (!current_named) continue;
    if (std::string PGpuInfo::* const field = FindField(key)) gpus.back().*field = value;
  }
  return gpus;
}

void LinkPGpus(std::vector<PGpuInfo>& gpus, const std::vector<GpuInfo>& adapters,
               LowerCaseFunction lower) {
  std::vector<std::string> ids;
  ids.reserve(adapters.size());
  for (const GpuInfo& adapter : adapters) {
    std::string id = adapter.PNPDeviceID;
    for (char& c : id) {
      if (c == '\\') c = '#';
    }
    ids.push_back(lower(id));
  }
  for (PGpuInfo& gpu : gpus) {
    const std::string name = lower(gpu.Name);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (ids[i].empty()) continue;
      if (name.find(ids[i]) != std::string::npos) gpu.GpuInfo = &adapters[i];
    }
  }
}

const PGpuInfo* GpuOfAdapter(const PGpuList& gpus, std::string_view path) {
  for (const PGpuInfo& gpu : gpus.items) {
    if (EqualsIgnoringAsciiCase(gpu.Name, path)) return &gpu;
  }
  return nullptr;
}

AdapterGpu GpuOfAdapters(const PGpuList& gpus, const std::vector<std::string>& instance_paths) {
  AdapterGpu found;
  found.adapters = instance_paths.size();
  if (instance_paths.empty()) return found;
  found.first_path = instance_paths.front();
  found.first = GpuOfAdapter(gpus, found.first_path);
  return found;
}

PGpuList GetVMHostPGpu(Shell& shell, LowerCaseFunction lower) {
  PGpuList result;
  ShellResult run = shell.Run(kPGpuListCommand, 0);
  if (run.error) {
    result.error = std::move(run.error);
    return result;
  }
  result.items = ParsePGpuList(run.output);
  GpuList adapters = GetGpuList(shell);
  if (adapters.error) {
    result.error = std::move(adapters.error);
    return result;
  }
  result.adapters = std::move(adapters.items);
  LinkPGpus(result.items, result.adapters, lower);
  return result;
}

}  // namespace tessivar::inventory
