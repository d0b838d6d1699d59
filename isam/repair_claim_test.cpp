#include "isam/repair_claim.h"

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"

namespace tvn {
namespace isam {
namespace {

class RepairClaimTest : public testing::EngineTest {
 protected:
  RepairClaimTest() { initEngine_ = false; }
};

// One holder at a time (a second handle stands for a second program): the
// other waits its bounded time and is refused, then gets the claim once the
// first lets go; the claim file stays in the folder.
TEST_F(RepairClaimTest, OneHolderAtATimeAndABoundedWait) {
  RepairClaim first, second;
  bool waited = true;
  ASSERT_EQ(first.take("", 1000, &waited), platform::kOk);
  EXPECT_FALSE(waited);
  const uint32_t start = testing::env()->tickCount();
  EXPECT_EQ(second.take("", 100, &waited), platform::kErrLockViolation);
  EXPECT_TRUE(waited);
  EXPECT_GE(testing::env()->tickCount() - start, 100u);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_EQ(second.take("", 100, &waited), platform::kOk);
  EXPECT_FALSE(waited);
  second.release();
  EXPECT_TRUE(testing::env()->pathExists(kRepairClaimName));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
