// SHA-256 through the system's CNG functions (BCrypt*), streamed in blocks.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <memory>
#include <vector>

#include "platform/win_error.h"
#include "platform/windows_services.h"

namespace tessivar::platform {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// CNG reports NTSTATUS values, not system error codes: kept as they are in the code.
Error CngError(std::string_view what, NTSTATUS status) {
  constexpr char kDigits[] = "0123456789abcdef";
  auto value = static_cast<std::uint32_t>(status);
  std::string hex(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) hex[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return Error{std::string(what) + ": NTSTATUS 0x" + hex, static_cast<std::uint32_t>(status)};
}

struct AlgorithmCloser {
  void operator()(void* h) const { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashCloser {
  void operator()(void* h) const { ::BCryptDestroyHash(h); }
};

class CngHasher final : public Hasher {
 public:
  Result<Sha256Digest> Sha256(File& file) override {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status =
        ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return CngError("BCryptOpenAlgorithmProvider", status);
    const std::unique_ptr<void, AlgorithmCloser> algorithm_owner(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no object buffer given, CNG allocates the hash object itself (Windows 7 and later).
    status = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) return CngError("BCryptCreateHash", status);
    const std::unique_ptr<void, HashCloser> hash_owner(hash);
    std::vector<char> buffer(kBlock);
    for (;;) {
      Result<std::size_t> got = file.Read(buffer.data(), buffer.size());
      if (!got.ok()) return got.error();
      if (*got == 0) break;
      status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer.data()),
                                static_cast<ULONG>(*got), 0);
      if (!BCRYPT_SUCCESS(status)) return CngError("BCryptHashData", status);
    }
    Sha256Digest digest{};
    status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) return CngError("BCryptFinishHash", status);
    return digest;
  }
};

}  // namespace

std::unique_ptr<Hasher> CreateSystemHasher() { return std::make_unique<CngHasher>(); }

}  // namespace tessivar::platform
