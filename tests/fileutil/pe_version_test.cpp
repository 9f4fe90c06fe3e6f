// Tests of the PE version reader over images built here: a section table, a resource tree
// type/name/language, and VS_VERSIONINFO, each of which a broken file may get wrong.
#include "fileutil/pe_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/pe_image.h"

namespace tessivar::fileutil {
namespace {

using testing::PeImage;
using testing::Put;

TEST(PeVersion, ReadsTheFixedFileVersionOfBothHeaderKinds) {
  const FileVersion v{10, 0, 22631, 2861};
  EXPECT_EQ(ReadPeFileVersion(PeImage(v)), v);
  EXPECT_EQ(ReadPeFileVersion(PeImage(v, true)), v);
  EXPECT_EQ(VersionText(v), "10.0.22631.2861");
}

TEST(PeVersion, GivesNothingForBrokenImages) {
  const std::string good = PeImage({10, 0, 19045, 1});
  const struct {
    const char* name;
    std::function<void(std::string*)> spoil;
  } cases[] = {
      {"empty", [](std::string* b) { b->clear(); }},
      {"no MZ", [](std::string* b) { (*b)[0] = 'X'; }},
      {"no PE signature", [](std::string* b) { (*b)[0x41] = 'X'; }},
      {"e_lfanew past the end", [](std::string* b) { Put(b, 0x3C, 0x7FFFFFF0, 4); }},
      {"unknown optional header", [](std::string* b) { Put(b, 0x58, 0x999, 2); }},
      {"no resource directory", [](std::string* b) { Put(b, 0x58 + 112 + 16, 0, 4); }},
      {"resource RVA in no section", [](std::string* b) { Put(b, 0x58 + 112 + 16, 0x9000, 4); }},
      {"no RT_VERSION", [](std::string* b) { Put(b, 0x210, 3, 4); }},
      {"a leaf where a directory belongs", [](std::string* b) { Put(b, 0x214, 0x18, 4); }},
      {"a loop of directories", [](std::string* b) { Put(b, 0x200 + 0x30 + 20, 0x80000000u, 4); }},
      {"data outside the file", [](std::string* b) { Put(b, 0x248, 0x1000 + 0x300, 4); }},
      {"wrong fixed-info signature", [](std::string* b) { Put(b, 0x258 + 40, 0x12345678, 4); }},
      {"cut inside the version info", [](std::string* b) { b->resize(0x258 + 44); }},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.spoil(&bytes);
    EXPECT_EQ(ReadPeFileVersion(bytes), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace tessivar::fileutil
