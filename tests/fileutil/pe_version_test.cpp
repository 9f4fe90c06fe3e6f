// Tests of the PE version reader over images built here: a section table, a resource tree
// type/name/language, and VS_VERSIONINFO, each of which a broken file may get wrong.
#include "fileutil/pe_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessivar::fileutil {
namespace {

void Put(std::string* b, std::size_t at, std::uint32_t v, int n) {
  if (b->size() < at + n) b->resize(at + n, '\0');
  for (int i = 0; i < n; ++i) (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A minimal image whose one section .rsrc holds RT_VERSION/1/0x409. `pe32` for the 32-bit
// optional header.
std::string Image(FileVersion v, bool pe32 = false) {
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put(&b, 0x3C, 0x40, 4);
  Put(&b, 0x40, 0x00004550, 4);
  Put(&b, 0x44, pe32 ? 0x14C : 0x8664, 2);
  Put(&b, 0x46, 1, 2);  // one section
  const std::uint32_t dirs_at = pe32 ? 96 : 112;
  const std::uint32_t optional_size = dirs_at + 16 * 8;
  Put(&b, 0x54, optional_size, 2);
  const std::size_t opt = 0x58;
  Put(&b, opt, pe32 ? 0x10B : 0x20B, 2);
  Put(&b, opt + dirs_at - 4, 16, 4);
  Put(&b, opt + dirs_at + 16, 0x1000, 4);  // the resource directory's RVA
  Put(&b, opt + dirs_at + 20, 0x100, 4);
  const std::size_t sec = opt + optional_size;
  b.replace(sec, 5, ".rsrc");
  Put(&b, sec + 8, 0x100, 4);
  Put(&b, sec + 12, 0x1000, 4);
  Put(&b, sec + 16, 0x200, 4);
  Put(&b, sec + 20, 0x200, 4);
  const std::size_t r = 0x200;
  Put(&b, r + 14, 1, 2);
  Put(&b, r + 16, 16, 4);
  Put(&b, r + 20, 0x80000000u | 0x18, 4);
  Put(&b, r + 0x18 + 14, 1, 2);
  Put(&b, r + 0x18 + 16, 1, 4);
  Put(&b, r + 0x18 + 20, 0x80000000u | 0x30, 4);
  Put(&b, r + 0x30 + 14, 1, 2);
  Put(&b, r + 0x30 + 16, 0x409, 4);
  Put(&b, r + 0x30 + 20, 0x48, 4);
  Put(&b, r + 0x48, 0x1000 + 0x58, 4);
  Put(&b, r + 0x48 + 4, 40 + 52, 4);
  const std::size_t vi = r + 0x58;
  Put(&b, vi, 40 + 52, 2);
  Put(&b, vi + 2, 52, 2);
  const std::u16string key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) Put(&b, vi + 6 + 2 * i, key[i], 2);
  Put(&b, vi + 40, 0xFEEF04BD, 4);
  Put(&b, vi + 44, 0x10000, 4);
  Put(&b, vi + 48, (std::uint32_t{v.major} << 16) | v.minor, 4);
  Put(&b, vi + 52, (std::uint32_t{v.build} << 16) | v.revision, 4);
  b.resize(0x400, '\0');
  return b;
}

TEST(PeVersion, ReadsTheFixedFileVersionOfBothHeaderKinds) {
  const FileVersion v{10, 0, 22631, 2861};
  EXPECT_EQ(ReadPeFileVersion(Image(v)), v);
  EXPECT_EQ(ReadPeFileVersion(Image(v, true)), v);
  EXPECT_EQ(VersionText(v), "10.0.22631.2861");
}

TEST(PeVersion, GivesNothingForBrokenImages) {
  const std::string good = Image({10, 0, 19045, 1});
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
