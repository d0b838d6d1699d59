// Registry semantics, run against the in-memory registry and against the
// process's real registry (win32: the system registry; posix: the file store
// in a scratch TVN_REGISTRY_DIR), so that both answer alike.

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace platform {
namespace {

// Every test body runs once per Which value and reaches the chosen registry only through reg_,
// which SetUp points at memory_ or at the process's default registry before the body starts.
// Expected results are plain Windows error numbers, with 0 for success. Handles that a test
// collects in open_ are closed in TearDown, which gtest also runs after a failed ASSERT. In the
// system registry the tests of one run share base_, so each works in subkeys of its own.
enum class Which { kMemory, kDefault };

class RegistryTest : public ::testing::TestWithParam<Which> {
 protected:
  void SetUp() override {
    Env* env = Env::Default();
    if (GetParam() == Which::kMemory) {
      reg_ = &memory_;
    } else {
      // posix keeps its hives in this folder; win32 ignores it.
      std::string dir = testing::freshFolder("registry-default");
      env->setEnv("TVN_REGISTRY_DIR", env->fullPath(dir));
      reg_ = Registry::Default();
    }
    // A key of its own per process, below the current user.
    base_ = "Software\\TVNImportPlatformTest\\P" + std::to_string(env->processId());
  }
  void TearDown() override {
    for (RegKey k : open_) reg_->closeKey(k);
  }
  // gtest's ASSERT macros need a void function, so a failure here is only recorded and the test
  // goes on with whatever key holds.
  RegKey create(RegKey parent, const std::string& sub) {
    RegKey key = 0;
    EXPECT_EQ(0, reg_->createKey(parent, sub, &key)) << sub;
    open_.push_back(key);
    return key;
  }

  // gtest builds a new fixture for each test, so nothing written here carries over to the next
  // one.
  support::MemoryRegistry memory_;
  Registry* reg_ = nullptr;
  std::string base_;
  std::vector<RegKey> open_;
};

TEST_P(RegistryTest, StringValuesRoundTrip) {
  RegKey key = create(kHKeyCurrentUser, base_ + "\\Settings");
  ASSERT_EQ(0, reg_->setString(key, "MainPath", "C:\\KVD\\Data \"quoted\""));
  ASSERT_EQ(0, reg_->setString(key, "", "unnamed"));
  ASSERT_EQ(0, reg_->setString(key, "Empty", ""));

  RegKey read = 0;
  // The path differs in case from the one created, and this second handle must see what was
  // written through the first.
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, base_ + "\\SETTINGS", false, &read));
  open_.push_back(read);
  std::string value;
  EXPECT_EQ(0, reg_->queryString(read, "mainpath", 260, &value));
  EXPECT_EQ("C:\\KVD\\Data \"quoted\"", value);
  EXPECT_EQ(0, reg_->queryString(read, "", 260, &value));
  EXPECT_EQ("unnamed", value);
  // An empty string needs one byte, for its zero.
  EXPECT_EQ(0, reg_->queryString(read, "Empty", 1, &value));
  EXPECT_EQ("", value);

  // The buffer must hold the text and its zero.
  EXPECT_EQ(234, reg_->queryString(read, "", 7, &value));
  // "unnamed" has 7 characters: a size of 7 leaves no room for the zero and gives 234, while 8
  // fits exactly.
  EXPECT_EQ(0, reg_->queryString(read, "", 8, &value));

  // Replacing a value.
  ASSERT_EQ(0, reg_->setString(key, "MAINPATH", "D:\\Other"));
  // The handle opened before the change must give the new text, so a handle is no snapshot.
  EXPECT_EQ(0, reg_->queryString(read, "MainPath", 260, &value));
  EXPECT_EQ("D:\\Other", value);
}

TEST_P(RegistryTest, MissingKeysValuesAndBadHandles) {
  RegKey key = 0;
  EXPECT_EQ(2, reg_->openKey(kHKeyCurrentUser, base_ + "\\Absent", false, &key));
  RegKey made = create(kHKeyCurrentUser, base_ + "\\Present");
  std::string value;
  EXPECT_EQ(2, reg_->queryString(made, "Nothing", 100, &value));
  EXPECT_EQ(6, reg_->closeKey(0x7654321));
  RegKey other = 0;
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, base_ + "\\Present", false, &other));
  // Closed here and therefore kept out of open_, or TearDown would close it a second time.
  EXPECT_EQ(0, reg_->closeKey(other));
}

TEST_P(RegistryTest, ReadOnlyHandleRefusesWrites) {
  create(kHKeyCurrentUser, base_ + "\\ReadOnly");
  RegKey read = 0;
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, base_ + "\\ReadOnly", false, &read));
  open_.push_back(read);
  EXPECT_EQ(5, reg_->setString(read, "x", "y"));
  RegKey write = 0;
  // Write access belongs to the handle: the same key refuses the read-only one with 5 and accepts
  // this one.
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, base_ + "\\ReadOnly", true, &write));
  open_.push_back(write);
  EXPECT_EQ(0, reg_->setString(write, "x", "y"));
}

TEST_P(RegistryTest, CurrentUserHiveIsHkeyCurrentUser) {
  RegKey user = 0;
  ASSERT_EQ(0, reg_->openCurrentUser(&user));
  open_.push_back(user);
  RegKey key = create(user, base_ + "\\Own");
  ASSERT_EQ(0, reg_->setString(key, "v", "through the user's hive"));
  RegKey viaRoot = 0;
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, base_ + "\\Own", false, &viaRoot));
  open_.push_back(viaRoot);
  std::string value;
  EXPECT_EQ(0, reg_->queryString(viaRoot, "v", 100, &value));
  EXPECT_EQ("through the user's hive", value);
}

INSTANTIATE_TEST_SUITE_P(Stores, RegistryTest, ::testing::Values(Which::kMemory, Which::kDefault),
                         [](const ::testing::TestParamInfo<Which>& info) {
                           return info.param == Which::kMemory ? "Memory" : "Default";
                         });

}  // namespace
}  // namespace platform
}  // namespace tvn
