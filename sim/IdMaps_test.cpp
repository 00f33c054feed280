/*
 * Checks the choice of a subordinate id range on literal file texts, and the finished maps for an
 * ordinary caller and for root. The range cases need nothing from the host, while the root case
 * reads the host's own id files.
 */
#include "sim/IdMaps.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace sim {
namespace {

TEST(IdMapsTest, RootTakesTheFirstLargeEnoughSubordinateRange) {
  struct Case {
    const char* what;
    std::string file;
    std::uint32_t base;
  };
  // In the "too small" case the range of 1000 ids is passed over and the search goes on to 200000,
  // so one bad line does not force the fallback.
  const Case cases[] = {
      {"no file", "", kFallbackHostBase},
      {"by name", "alice:100000:65536\nroot:165536:65536\n", 165536},
      {"by number", "0:300000:70000\n", 300000},
      {"first of two", "root:400000:65536\nroot:500000:65536\n", 400000},
      {"too small, then large enough", "root:100000:1000\nroot:200000:65536\n",
       200000},
      {"reaches host id 0", "root:0:65536\n", kFallbackHostBase},
      {"past 2^32", "root:4294960000:65536\n", kFallbackHostBase},
      {"not numbers", "root:abc:65536\nroot:1:\nroot\n", kFallbackHostBase},
      {"other users only", "1000:100000:65536\nbob:1:65536\n",
       kFallbackHostBase},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubordinateBase(c.file, "root", 0), c.base) << c.what;
  }
}

TEST(IdMapsTest, DeviceRootIsNeverHostRoot) {
  // An unprivileged caller maps itself alone, as device root.
  IdMaps user = DeviceIdMaps(1000, 1001);
  EXPECT_EQ(user.uidMap, "0 1000 1\n");
  EXPECT_EQ(user.gidMap, "0 1001 1\n");
  EXPECT_EQ(user.hostRootUid, 1000u);
  // Root maps every device id to a range that holds no host id 0.
  IdMaps root = DeviceIdMaps(0, 0);
  // The base depends on the machine running the test, so the root checks compare the map text with
  // the chosen base, not with a fixed number.
  EXPECT_NE(root.hostRootUid, 0u);
  EXPECT_NE(root.hostRootGid, 0u);
  EXPECT_EQ(root.uidMap, "0 " + std::to_string(root.hostRootUid) + " 65536\n");
  EXPECT_EQ(root.gidMap, "0 " + std::to_string(root.hostRootGid) + " 65536\n");
}

}  // namespace
}  // namespace sim
}  // namespace vemo
