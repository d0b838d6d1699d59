// The posix registry's file store: the hive files it writes, refusal of a
// damaged hive, access denied, and writers in several processes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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

std::vector<std::string> g_notes;
void keepNote(const std::string& note) { g_notes.push_back(note); }

// One bad line anywhere in a hive file: reading passes over it (and what it
// spoils: a bad key line takes the values below it along), keeps the rest,
// and says the file and line once; a change of that hive is refused and the
// file is never rewritten.
TEST_F(PosixRegistryTest, HiveWithOneBadLineKeepsTheRestAndIsNeverRewritten) {
  const std::string head = "REGEDIT4\n\n";
  const std::string talvorn =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n\"MainPath\"=\"/data/KVD/\"\n";
  const struct {
    const char* name;
    std::string text;
    int badLine;
  } cases[] = {
      {"a value without its closing quote below the key",
       head + talvorn + "\"Other\"=\"open\n\"Last\"=\"x\"\n", 5},
      {"the same above MainPath",
       head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n\"Other\"=\"open\n"
              "\"MainPath\"=\"/data/KVD/\"\n", 4},
      {"a file cut short", head + talvorn + "\"Cut\"=\"/da", 5},
      {"a raw value cut short", head + talvorn + "\"Bin\"=hex:00,01,\\\n", 5},
      {"a key line cut short",
       head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Broken\n\"x\"=\"y\"\n" + talvorn, 3},
      {"a key of another hive", head + "[HKEY_CURRENT_USER\\X]\n\"x\"=\"y\"\n" + talvorn, 3},
      {"a value before the first key", head + "\"x\"=\"y\"\n" + talvorn, 3},
      {"text after the closing quote", head + talvorn + "\"T\"=\"a\" b\n", 5},
  };
  const std::string path = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  setNoteSink(&keepNote);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_notes.clear();
    ASSERT_EQ(kOk, writeWholeFile(env_, path, c.text));
    RegKey key = 0;
    ASSERT_EQ(0, reg_->openKey(kHKeyLocalMachine, "SOFTWARE\\KVD Software Systems\\TALVORN", false,
                               &key));
    std::string value;
    EXPECT_EQ(0, reg_->queryString(key, "MainPath", 260, &value));
    EXPECT_EQ("/data/KVD/", value);
    reg_->closeKey(key);
    ASSERT_EQ(1u, g_notes.size()) << "said once, however often the hive is read";
    EXPECT_EQ("Registry file " + path + ": line " + std::to_string(c.badLine) +
                  " cannot be read and was skipped",
              g_notes[0]);
    EXPECT_EQ(kErrRegistryCorrupt, reg_->createKey(kHKeyClassesRoot, ".zlv", &key));
    EXPECT_EQ(c.text, hive("HKEY_LOCAL_MACHINE")) << "never rewritten or emptied";
    EXPECT_EQ(0, reg_->createKey(kHKeyCurrentUser, "Software", &key)) << "the other hive works";
    reg_->closeKey(key);
    ::unlink(path.c_str());  // a fresh text next: its notes are new
  }
  setNoteSink(nullptr);
  // Not a hive at all: refused whole.
  ASSERT_EQ(kOk, writeWholeFile(env_, path, "REGEDIT5\n" + talvorn));
  RegKey key = 0;
  EXPECT_EQ(kErrRegistryCorrupt, reg_->openKey(kHKeyLocalMachine, "SOFTWARE", false, &key));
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
