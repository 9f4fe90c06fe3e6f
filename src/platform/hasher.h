// The hashing seam: SHA-256 of a file's bytes, so that a guest's copy is compared with the
// host's by content without the system in the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/file_system.h"

namespace tessivar::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  virtual ~Hasher() = default;
  // The SHA-256 of everything `file` yields from its current position to its end.
  virtual Result<Sha256Digest> Sha256(File& file) = 0;
};

// Lower-case hexadecimal, 64 digits.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace tessivar::platform
