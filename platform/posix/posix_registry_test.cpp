// The posix registry's file store: the hive files it writes, refusal of a
// damaged hive, access denied, and writers in several processes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "platform/reg_hive.h"

namespace tvn {
namespace platform {
namespace {

class PosixRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Default();
    dir_ = env_->fullPath(testing::freshFolder(
        std::string("reg-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_EQ(kOk, env_->setEnv("TVN_REGISTRY_DIR", dir_));
    reg_ = Registry::Default();
  }
  std::string hive(const std::string& name) {
    std::string text;
    readWholeFile(env_, dir_ + "/" + name + ".reg", &text);
    return text;
  }

  Env* env_ = nullptr;
  Registry* reg_ = nullptr;
  std::string dir_;
};

TEST_F(PosixRegistryTest, WritesRegedit4HiveFiles) {
  RegKey key = 0;
  ASSERT_EQ(0, reg_->createKey(kHKeyClassesRoot, "TVNImport.Wendelfarix\\shell\\open\\command", &key));
  ASSERT_EQ(0, reg_->setString(key, "", "\"C:\\KVD\\TVNImport.exe\" \"%1\""));
  reg_->closeKey(key);
  ASSERT_EQ(0, reg_->createKey(kHKeyCurrentUser, "Software\\KVD", &key));
  ASSERT_EQ(0, reg_->setString(key, "Name", "a\nb"));
  reg_->closeKey(key);
  // Another case of an existing key keeps the first one.
  ASSERT_EQ(0, reg_->createKey(kHKeyLocalMachine, "software\\CLASSES\\.zlv", &key));
  reg_->closeKey(key);

  EXPECT_EQ(
      "REGEDIT4\n"
      "\n[HKEY_LOCAL_MACHINE]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zlv]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell\\open]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell\\open\\command]\n"
      "@=\"\\\"C:\\\\KVD\\\\TVNImport.exe\\\" \\\"%1\\\"\"\n",
      hive("HKEY_LOCAL_MACHINE"));
  EXPECT_EQ(
      "REGEDIT4\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\Software]\n"
      "\n[HKEY_CURRENT_USER\\Software\\KVD]\n\"Name\"=\"a\\nb\"\n",
      hive("HKEY_CURRENT_USER"));

  // A hand-written hive is read back.
  ASSERT_EQ(kOk, writeWholeFile(env_, dir_ + "/HKEY_CURRENT_USER.reg",
                                "REGEDIT4\r\n\r\n; comment\r\n[HKEY_CURRENT_USER\\Software\\KVD Software Systems\\TALVORN]\r\n"
                                "\"MainPath\"=\"\\\\\\\\server\\\\talvorn\"\r\n"));
  ASSERT_EQ(0, reg_->openKey(kHKeyCurrentUser, "SOFTWARE\\kvd software systems\\Talvorn", false, &key));
  std::string value;
  EXPECT_EQ(0, reg_->queryString(key, "MAINPATH", 260, &value));
  EXPECT_EQ("\\\\server\\talvorn", value);
  reg_->closeKey(key);
}

TEST_F(PosixRegistryTest, DamagedHiveIsAnErrorAndKept) {
  const std::string damaged = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=\"open\n";
  ASSERT_EQ(kOk, writeWholeFile(env_, dir_ + "/HKEY_LOCAL_MACHINE.reg", damaged));
  RegKey key = 0;
  EXPECT_EQ(kErrRegistryCorrupt, reg_->openKey(kHKeyLocalMachine, "SOFTWARE", false, &key));
  EXPECT_EQ(kErrRegistryCorrupt, reg_->createKey(kHKeyClassesRoot, ".zlv", &key));
  EXPECT_EQ(damaged, hive("HKEY_LOCAL_MACHINE")) << "never rewritten or emptied";
  EXPECT_EQ(0, reg_->createKey(kHKeyCurrentUser, "Software", &key)) << "the other hive works";
}

TEST_F(PosixRegistryTest, UnwritableHiveIsAccessDenied) {
  // A folder standing where the hive file should be: the hive can be
  // neither read nor replaced (this holds even for root, unlike file modes).
  ASSERT_EQ(0, mkdir((dir_ + "/HKEY_LOCAL_MACHINE.reg").c_str(), 0777));
  ASSERT_EQ(kOk, writeWholeFile(env_, dir_ + "/HKEY_LOCAL_MACHINE.reg/x", "keeps rename away"));
  RegKey key = 0;
  EXPECT_EQ(5, reg_->createKey(kHKeyClassesRoot, ".zlv", &key));
  EXPECT_EQ(5, reg_->createKey(kHKeyLocalMachine, "SOFTWARE", &key));
  EXPECT_EQ(5, reg_->openKey(kHKeyLocalMachine, "SOFTWARE", false, &key));
  EXPECT_EQ(0, reg_->createKey(kHKeyCurrentUser, "Software\\Classes\\.zlv", &key));

  // The registry folder itself cannot be made (a file has its name).
  ASSERT_EQ(kOk, writeWholeFile(env_, dir_ + "/file", "x"));
  ASSERT_EQ(kOk, env_->setEnv("TVN_REGISTRY_DIR", dir_ + "/file/registry"));
  EXPECT_EQ(5, reg_->createKey(kHKeyCurrentUser, "Software", &key));
}

TEST_F(PosixRegistryTest, WritersInSeveralProcessesLoseNothing) {
  const int kWriters = 4, kValues = 25;
  std::vector<std::unique_ptr<Process>> children(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(kOk, testing::startChild("reg-writer|" + std::to_string(i) + "|" +
                                           std::to_string(kValues) + "|Software\\Concurrent",
                                       &children[i]));
  }
  // This process writes at the same time.
  RegKey key = 0;
  ASSERT_EQ(0, reg_->createKey(kHKeyCurrentUser, "Software\\Concurrent", &key));
  for (int v = 0; v < kValues; ++v) {
    ASSERT_EQ(0, reg_->setString(key, "parent-" + std::to_string(v), "p"));
  }
  for (auto& child : children) {
    uint32_t code = 1;
    ASSERT_EQ(kOk, child->wait(&code));
    EXPECT_EQ(0u, code);
  }
  std::string value;
  for (int i = 0; i < kWriters; ++i) {
    for (int v = 0; v < kValues; ++v) {
      std::string name = "w" + std::to_string(i) + "-" + std::to_string(v);
      EXPECT_EQ(0, reg_->queryString(key, name, 100, &value)) << name;
      EXPECT_EQ(std::to_string(i) + ":" + std::to_string(v), value);
    }
  }
  for (int v = 0; v < kValues; ++v) {
    EXPECT_EQ(0, reg_->queryString(key, "parent-" + std::to_string(v), 100, &value));
  }
  reg_->closeKey(key);
}

}  // namespace
}  // namespace platform
}  // namespace tvn
