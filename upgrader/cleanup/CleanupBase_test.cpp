#include "upgrader/cleanup/CleanupBase.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "upgrader/utils/FileUtils.h"

namespace vemo {
namespace upgrader {
namespace cleanup {
namespace {

// Only measures: its plan deletes nothing, so it is safe on the host.
class MeasureOnly : public CleanupBase {
 public:
  explicit MeasureOnly(unsigned int required) : CleanupBase(required) {}
  bool PerformCleanup(bool& done) override {
    done = true;
    return true;
  }
};

TEST(CleanupBaseTest, NothingIsMeasuredAtConstruction) {
  const MeasureOnly zero(0);
  EXPECT_EQ(zero.FreeSpace(), 0u);
  EXPECT_EQ(zero.FreeSpaceRequired(), 0u);
  EXPECT_TRUE(zero.EnoughFreeSpace());

  const MeasureOnly run(26214400);
  EXPECT_EQ(run.FreeSpace(), 0u);
  EXPECT_EQ(run.FreeSpaceRequired(), 26214400u);
  EXPECT_FALSE(run.EnoughFreeSpace());
}

// Requirements placed around what "/" has free right now. Other programs
// (and parallel tests) change the free space of a host's "/", so rows near the
// measured value are only steady when the measurement saturates at 4 GiB; on a
// smaller "/" only the zero row runs here and the simulator's fixed-size root
// covers the rest.
TEST(CleanupBaseTest, RequirementsAroundTheMeasuredFreeSpace) {
  unsigned int measured = 0;
  ASSERT_TRUE(upgrader::utils::MountFreeSpace("/", measured));
  ASSERT_GT(measured, 0u);
  const bool saturated = measured == std::numeric_limits<unsigned int>::max();

  struct Row {
    std::string name;
    unsigned int required;
    bool need;
  };
  std::vector<Row> rows = {{"zero", 0, false}};
  if (saturated) {
    rows.push_back({"equal", measured, false});
    rows.push_back({"one below free", measured - 1, false});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MeasureOnly plan(row.required);
    bool need = !row.need;  // the opposite, so that a write is visible
    ASSERT_TRUE(plan.RequireCleanup(need));
    EXPECT_EQ(need, row.need);
    EXPECT_EQ(plan.EnoughFreeSpace(), !row.need);
    if (saturated) {
      EXPECT_EQ(plan.FreeSpace(), measured);
    }
    EXPECT_EQ(plan.FreeSpaceRequired(), row.required);

    // A second measurement replaces the first and answers alike.
    ASSERT_TRUE(plan.CalculateFreespace());
    if (saturated) {
      EXPECT_EQ(plan.FreeSpace(), measured);
    }
    EXPECT_EQ(plan.EnoughFreeSpace(), !row.need);
  }
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace vemo
