// PE headers, section table and resource tree, walked with every offset checked against the
// bytes: the file comes from a guest's disk and may be anything.
#include "fileutil/pe_version.h"

#include <algorithm>
#include <cstddef>

namespace tessivar::fileutil {
namespace {

constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kSubdirectory = 0x80000000;
constexpr std::size_t kSectionHeader = 40;

class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> U32(std::size_t at) const { return Le(at, 4); }
  std::optional<std::uint32_t> U16(std::size_t at) const { return Le(at, 2); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::optional<std::uint32_t> Le(std::size_t at, std::size_t n) const {
    if (at > bytes_.size() || bytes_.size() - at < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes_[at + i]);
    return v;
  }

  std::string_view bytes_;
};

struct Section {
  std::uint32_t address;
  std::uint32_t extent;
  std::uint32_t raw;
  std::uint32_t raw_size;
};

class Image {
 public:
  explicit Image(std::string_view bytes) : b_(bytes) {}

  std::optional<FileVersion> Version() {
    if (!Headers()) return std::nullopt;
    const std::optional<std::size_t> root = Offset(resource_rva_);
    if (!root) return std::nullopt;
    root_ = *root;
    // Type, name, language: the first entry of each level below RT_VERSION.
    std::optional<std::uint32_t> entry = Child(0, kRtVersion);
    for (int level = 0; level < 2 && entry; ++level) {
      if ((*entry & kSubdirectory) == 0) return std::nullopt;
      entry = Child(*entry & ~kSubdirectory, std::nullopt);
    }
    if (!entry || (*entry & kSubdirectory) != 0) return std::nullopt;
    const std::optional<std::uint32_t> data_rva = b_.U32(root_ + *entry);
    const std::optional<std::uint32_t> data_size = b_.U32(root_ + *entry + 4);
    if (!data_rva || !data_size) return std::nullopt;
    const std::optional<std::size_t> data = Offset(*data_rva);
    if (!data) return std::nullopt;
    return Fixed(*data, *data_size);
  }

 private:
  bool Headers() {
    if (b_.U16(0) != 0x5A4D) return false;  // "MZ"
    const std::optional<std::uint32_t> pe = b_.U32(0x3C);
    if (!pe || b_.U32(*pe) != 0x00004550) return false;  // "PE\0\0"
    const std::optional<std::uint32_t> sections = b_.U16(*pe + 6);
    const std::optional<std::uint32_t> optional_size = b_.U16(*pe + 20);
    const std::size_t optional = std::size_t{*pe} + 24;
    const std::optional<std::uint32_t> magic = b_.U16(optional);
    if (!sections || !optional_size || !magic) return false;
    // The data directories follow the fields that differ between PE32 and PE32+.
    std::size_t count_at = 0;
    if (*magic == 0x10B) {
      count_at = optional + 92;
    } else if (*magic == 0x20B) {
      count_at = optional + 108;
    } else {
      return false;
    }
    const std::optional<std::uint32_t> directories = b_.U32(count_at);
    if (!directories || *directories < 3) return false;
    const std::optional<std::uint32_t> rva = b_.U32(count_at + 4 + 2 * 8);
    if (!rva || *rva == 0) return false;
    resource_rva_ = *rva;
    const std::size_t table = optional + *optional_size;
    for (std::uint32_t i = 0; i < *sections; ++i) {
      const std::size_t at = table + i * kSectionHeader;
      const std::optional<std::uint32_t> virtual_size = b_.U32(at + 8);
      const std::optional<std::uint32_t> address = b_.U32(at + 12);
      const std::optional<std::uint32_t> raw_size = b_.U32(at + 16);
      const std::optional<std::uint32_t> raw = b_.U32(at + 20);
      if (!virtual_size || !address || !raw_size || !raw) return false;
      sections_[count_ % kMaxSections] = {*address, std::max(*virtual_size, *raw_size), *raw,
                                          *raw_size};
      if (++count_ == kMaxSections) break;
    }
    return true;
  }

  // The file offset of `rva`, inside the section's bytes in the file.
  std::optional<std::size_t> Offset(std::uint32_t rva) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Section& s = sections_[i];
      if (rva >= s.address && rva - s.address < s.extent && rva - s.address < s.raw_size) {
        const std::size_t at = std::size_t{s.raw} + (rva - s.address);
        if (at < b_.size()) return at;
      }
    }
    return std::nullopt;
  }

  // The OffsetToData of the directory's entry with the integer `id`, or of its first entry.
  std::optional<std::uint32_t> Child(std::uint32_t directory, std::optional<std::uint32_t> id) {
    const std::size_t at = root_ + directory;
    const std::optional<std::uint32_t> named = b_.U16(at + 12);
    const std::optional<std::uint32_t> ids = b_.U16(at + 14);
    if (!named || !ids) return std::nullopt;
    const std::uint32_t total = *named + *ids;
    for (std::uint32_t i = id ? *named : 0; i < total; ++i) {
      const std::size_t entry = at + 16 + std::size_t{i} * 8;
      const std::optional<std::uint32_t> name = b_.U32(entry);
      const std::optional<std::uint32_t> offset = b_.U32(entry + 4);
      if (!name || !offset) return std::nullopt;
      if (!id || *name == *id) return offset;
    }
    return std::nullopt;
  }

  // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in UTF-16 up to its
  // NUL, padding to a multiple of four, then VS_FIXEDFILEINFO.
  std::optional<FileVersion> Fixed(std::size_t at, std::uint32_t size) const {
    const std::size_t end = at + size;
    std::size_t key = at + 6;
    while (key + 2 <= end) {
      const std::optional<std::uint32_t> c = b_.U16(key);
      if (!c) return std::nullopt;
      key += 2;
      if (*c == 0) break;
    }
    const std::size_t fixed = at + ((key - at + 3) & ~std::size_t{3});
    if (fixed + 16 > end || b_.U32(fixed) != kFixedInfoSignature) return std::nullopt;
    const std::optional<std::uint32_t> ms = b_.U32(fixed + 8);
    const std::optional<std::uint32_t> ls = b_.U32(fixed + 12);
    if (!ms || !ls) return std::nullopt;
    return FileVersion{static_cast<std::uint16_t>(*ms >> 16), static_cast<std::uint16_t>(*ms),
                       static_cast<std::uint16_t>(*ls >> 16), static_cast<std::uint16_t>(*ls)};
  }

  // Real images have a few sections; more are not looked at.
  static constexpr std::size_t kMaxSections = 96;

  Bytes b_;
  std::uint32_t resource_rva_ = 0;
  std::size_t root_ = 0;
  Section sections_[kMaxSections] = {};
  std::size_t count_ = 0;
};

}  // namespace

std::string VersionText(const FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
         "." + std::to_string(v.revision);
}

std::optional<FileVersion> ReadPeFileVersion(std::string_view bytes) {
  return Image(bytes).Version();
}

}  // namespace tessivar::fileutil
