#include "app/export_claim.h"

#include <gtest/gtest.h>

#include "isam/engine_test_util.h"

namespace tvn {
namespace app {
namespace {

using Result = ExportClaim::Result;

class ExportClaimTest : public isam::testing::EngineTest {
 protected:
  ExportClaimTest() { initEngine_ = false; }
  platform::Env* env() { return isam::testing::env(); }
};

// One run holds the file; another (a second handle, as a second process
// would) is told so until the first lets go. The holder reads the file as
// always and deletes it while holding it.
TEST_F(ExportClaimTest, OneRunHoldsTheFileUntilItLetsGo) {
  const std::string file = path("batch.zlv");
  ASSERT_EQ(platform::writeWholeFile(env(), file, "<Export/>"), platform::kOk);
  ExportClaim first, second;
  ASSERT_EQ(first.take(env(), file), Result::kClaimed);
  EXPECT_EQ(second.take(env(), file), Result::kClaimedElsewhere);
  std::string content;
  EXPECT_TRUE(platform::readWholeFile(env(), file, &content));
  EXPECT_EQ(content, "<Export/>");
  first.release();
  EXPECT_EQ(second.take(env(), file), Result::kClaimed);
  EXPECT_EQ(env()->deleteFile(file), platform::kOk);
  second.release();
  EXPECT_FALSE(env()->pathExists(file));
  EXPECT_EQ(first.take(env(), file), Result::kNotPossible);
}

}  // namespace
}  // namespace app
}  // namespace tvn
