// Tests of the delivery disk's name and size: what a machine's name becomes as a file name beside
// its first disk, and the room left for two bundles.
#include "operations/linux_delivery.h"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::operations {
namespace {

TEST(DeliveryDiskPath, BesideTheFirstDiskNamedAfterTheMachine) {
  struct Case {
    const char* first_disk;
    const char* machine;
    const char* want;
  } cases[] = {
      {"D:\\VMs\\Deb12\\Deb12.vhdx", "Deb12", "D:\\VMs\\Deb12\\Deb12-tessivar.vhdx"},
      {"D:\\VMs\\a_0A1B.avhdx", "数据 服务器", "D:\\VMs\\数据 服务器-tessivar.vhdx"},
      // What a file name cannot hold, and a trailing dot, as "_".
      {"C:\\v\\x.vhdx", "a/b\\c:d*e?f\"g<h>i|j", "C:\\v\\a_b_c_d_e_f_g_h_i_j-tessivar.vhdx"},
      {"C:\\v\\x.vhdx", "web.", "C:\\v\\web_-tessivar.vhdx"},
      {"C:\\v\\x.vhdx", "..\\..\\Windows", "C:\\v\\.._.._Windows-tessivar.vhdx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeliveryDiskPath(c.first_disk, c.machine), c.want) << c.machine;
  }
}

TEST(DeliveryDiskSize, RoomForTwoBundlesInWholeMiBAndAtLeast64) {
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(DeliveryDiskSize(0, 0), 64 * kMiB);
  EXPECT_EQ(DeliveryDiskSize(10 * kMiB, 20), 64 * kMiB);
  const std::uint64_t big = 1500 * kMiB;
  const std::uint64_t size = DeliveryDiskSize(big, 400);
  EXPECT_EQ(size % kMiB, 0u);
  EXPECT_GE(size, 2 * big + 2 * 400 * 16 * 1024);
  EXPECT_LT(size, 2 * big + 200 * kMiB);
  EXPECT_GT(DeliveryDiskSize(17 * (std::uint64_t{1} << 30), 10), kDeliveryDiskLimit);
}

}  // namespace
}  // namespace tessivar::operations
