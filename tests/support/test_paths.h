// Paths of test data as the Windows test programs see them under Wine.
#pragma once

#include <string>

namespace tessivar::testing {

// A Unix absolute path becomes its drive-Z form under Wine, which maps the Linux root to Z:.
inline std::string HostPath(const std::string& path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') {
    std::string out = "Z:" + path;
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
#endif
  return path;
}

inline std::string TestData(const std::string& name) {
  return HostPath(std::string(TESSIVAR_TEST_DATA) + "/" + name);
}

}  // namespace tessivar::testing
