// A minimal PE image with a version resource, for the readers of file versions.
#pragma once

#include <cstdint>
#include <string>

#include "fileutil/pe_version.h"

namespace tessivar::testing {

inline void Put(std::string* b, std::size_t at, std::uint32_t v, int n) {
  if (b->size() < at + n) b->resize(at + n, '\0');
  for (int i = 0; i < n; ++i) (*b)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A minimal image whose one section .rsrc holds RT_VERSION/1/0x409. `pe32` for the 32-bit
// optional header.
inline std::string PeImage(fileutil::FileVersion v, bool pe32 = false) {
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

}  // namespace tessivar::testing
