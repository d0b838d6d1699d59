// The test fakes: FakeEnv's overrides and records, RecordingDesktop's
// answers, and MemoryRegistry's denial, loading and dump.

#include <gtest/gtest.h>

#include "tests/support/fake_desktop_test_util.h"
#include "tests/support/fake_env_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace support {
namespace {

using platform::kHKeyClassesRoot;
using platform::kHKeyCurrentUser;
using platform::kHKeyLocalMachine;
using platform::kOk;
using platform::RegKey;

// The checks against Env::Default() need TALVORNPATH and TVN_FAKE_ONLY to be unset in the
// environment the tests run in.
TEST(FakeEnvTest, OverridesStayInsideTheFake) {
  FakeEnv env;
  std::string value;
  env.overrideEnv("TALVORNPATH", "server1");
  EXPECT_TRUE(env.getEnv("TALVORNPATH", &value));
  EXPECT_EQ("server1", value);
  EXPECT_FALSE(Env::Default()->getEnv("TALVORNPATH", &value));
  env.overrideEnv("TALVORNPATH", "");
  EXPECT_FALSE(env.getEnv("TALVORNPATH", &value)) << "empty counts as absent";
  // setEnv, the call that the code under test uses, must stay inside the fake just as overrideEnv
  // does.
  ASSERT_EQ(kOk, env.setEnv("TVN_FAKE_ONLY", "1"));
  EXPECT_TRUE(env.getEnv("TVN_FAKE_ONLY", &value));
  EXPECT_FALSE(Env::Default()->getEnv("TVN_FAKE_ONLY", &value));

  env.setCommandLine("\"C:\\KVD\\TVNImport.exe\" \"D:\\In\\form 1.zlv\"");
  EXPECT_EQ("\"C:\\KVD\\TVNImport.exe\" \"D:\\In\\form 1.zlv\"", env.commandLine());
  env.setTickCount(0xFFFFFFF0u);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, of which 32 bits keep 0x10.
  env.sleepMs(0x20);
  EXPECT_EQ(0x10u, env.tickCount()) << "sleep advances a set tick count, wrapping";
  // 18 December is the 352nd day of 2026, so 351 counted from 0. The fake hands the fields back as
  // they were set.
  LocalTime t{2026, 12, 18, 9, 30, 0, 5, 351};
  env.setLocalTime(t);
  EXPECT_EQ(351, env.localTime().yearDay);

  RecordingDesktop desktop;
  desktop.messageBoxResult = 2;
  EXPECT_EQ(2, desktop.messageBox("text", "caption", 0x10));
  ASSERT_EQ(1u, desktop.messages.size());
  EXPECT_EQ("caption", desktop.messages[0].caption);
  try {
    env.exitProcess(33);
    // Reached only if exitProcess returns; without it a missing throw would pass the try block
    // unnoticed.
    ADD_FAILURE() << "exitProcess returned";
  } catch (const FakeEnv::Exit& e) {
    EXPECT_EQ(33u, e.code);
  }
  // The code is recorded as well as thrown. The braces make a vector of one element, 33, and not
  // one of 33 elements.
  EXPECT_EQ(std::vector<uint32_t>{33}, env.exits());
}

// Writes through one root and reads through the other, to show that both reach the same key and
// not two copies.
TEST(MemoryRegistryTest, ClassesRootIsMachineSoftwareClasses) {
  MemoryRegistry reg;
  RegKey key = 0;
  ASSERT_EQ(0, reg.createKey(kHKeyClassesRoot, ".zlv", &key));
  ASSERT_EQ(0, reg.setString(key, "", "TVNImport.Wendelfarix"));
  RegKey viaMachine = 0;
  // The other letter case checks that lookup ignores it; the dump below still shows the spelling
  // the key was created with.
  ASSERT_EQ(0, reg.openKey(kHKeyLocalMachine, "software\\classes\\.ZLV", false, &viaMachine));
  std::string value;
  EXPECT_EQ(0, reg.queryString(viaMachine, "", 100, &value));
  EXPECT_EQ("TVNImport.Wendelfarix", value);
  // Creating .zlv also made its ancestors, each with a section of its own, and the unnamed value
  // is written as @.
  EXPECT_EQ(
      "REGEDIT4\n"
      "\n[HKEY_LOCAL_MACHINE]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n"
      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zlv]\n"
      "@=\"TVNImport.Wendelfarix\"\n",
      reg.dump());
}

// Denial concerns changes, not handles: opening for write still works and the refusal comes with
// the change itself.
TEST(MemoryRegistryTest, DeniedHiveRefusesChangesButReads) {
  MemoryRegistry reg;
  // The text doubles the backslash of C:\KVD as REGEDIT4 does, and the C++ literal doubles it
  // again; the query below expects a single one.
  ASSERT_TRUE(reg.loadHive("HKEY_LOCAL_MACHINE",
                           "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n"
                           "\"MainPath\"=\"C:\\\\KVD\"\n"));
  reg.denyWrites("HKEY_LOCAL_MACHINE");
  RegKey key = 0;
  EXPECT_EQ(5, reg.createKey(kHKeyLocalMachine, "SOFTWARE\\New", &key));
  // Refused as well, because a key under HKEY_CLASSES_ROOT is stored in the machine hive.
  EXPECT_EQ(5, reg.createKey(kHKeyClassesRoot, ".zlv", &key));
  // The key exists, so opening it changes nothing and succeeds even with write access asked for.
  ASSERT_EQ(0, reg.openKey(kHKeyLocalMachine, "SOFTWARE\\KVD Software Systems\\TALVORN", true, &key));
  EXPECT_EQ(5, reg.setString(key, "MainPath", "x"));
  std::string value;
  // Shows both that reading works and that the refused setString left the old value.
  EXPECT_EQ(0, reg.queryString(key, "MainPath", 100, &value));
  EXPECT_EQ("C:\\KVD", value);
  // The user's hive is unaffected.
  EXPECT_EQ(0, reg.createKey(kHKeyCurrentUser, "Software\\Classes\\.zlv", &key));
  // Lifting the denial makes the very call that failed above succeed.
  reg.denyWrites("HKEY_LOCAL_MACHINE", false);
  EXPECT_EQ(0, reg.createKey(kHKeyLocalMachine, "SOFTWARE\\New", &key));
}

TEST(MemoryRegistryTest, DamagedTextIsRefusedWhole) {
  MemoryRegistry reg;
  // Starts from a hive with content, so that a load which cleared it or kept half of the new text
  // would show in the dump.
  ASSERT_TRUE(reg.loadHive("HKEY_CURRENT_USER", "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n"));
  std::string before = reg.dump();
  // Each text breaks one rule. The last three have an unknown escape, text after the closing
  // quote, and a key line without its bracket.
  const char* damaged[] = {
      "[HKEY_CURRENT_USER\\A]\n",                                  // no header
      "REGEDIT4\n\"v\"=\"1\"\n",                                   // value before any key
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n",                       // another hive
      "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"unterminated\n",  // open quote
      "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"bad \\q escape\"\n",
      "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\" trailing\n",
      "REGEDIT4\n[HKEY_CURRENT_USER\\A\n",
  };
  for (const char* text : damaged) {
    EXPECT_FALSE(reg.loadHive("HKEY_CURRENT_USER", text)) << text;
    EXPECT_EQ(before, reg.dump()) << text;
  }
  // Other value kinds survive a round trip unchanged.
  ASSERT_TRUE(reg.loadHive("HKEY_CURRENT_USER",
                           "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"n\"=dword:00000021\r\n"
                           "\"h\"=hex:01,02,\\\r\n  03\r\n"));
  // The values survive, but the text is put in a standard form: CRLF becomes LF, the root gets its
  // own section, and "h" now comes before "n". The line break inside the hex data is kept.
  EXPECT_EQ("REGEDIT4\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\A]\n"
            "\"h\"=hex:01,02,\\\n  03\n\"n\"=dword:00000021\n",
            reg.dump());
  RegKey key = 0;
  ASSERT_EQ(0, reg.openKey(kHKeyCurrentUser, "A", false, &key));
  std::string value;
  // 13 tells a value of another kind from a missing one, which answers 2.
  EXPECT_EQ(13, reg.queryString(key, "n", 100, &value)) << "not a string";
}

}  // namespace
}  // namespace support
}  // namespace tvn
