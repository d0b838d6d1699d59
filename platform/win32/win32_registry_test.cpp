// The real registry through the win32 backend: round trips under a test key
// of HKEY_CURRENT_USER (deleted again), Windows' results, and the predefined
// roots reaching the same keys as the system's own HKEY values.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace {

class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = "Software\\TVNImport-test-" + std::to_string(GetCurrentProcessId());
    RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str());
  }
  void TearDown() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, base_.c_str());
  }
  Registry* reg() { return Registry::Default(); }
  std::string base_;
};

TEST_F(Win32RegistryTest, CreateSetQueryRoundTrip) {
  RegKey key = 0;
  // Every missing key of the path is created.
  ASSERT_EQ(0, reg()->createKey(kHKeyCurrentUser, base_ + "\\a\\b", &key));
  EXPECT_EQ(0, reg()->setString(key, "MainPath", "C:\\TALVORN\\"));
  EXPECT_EQ(0, reg()->setString(key, "", "unnamed"));
  EXPECT_EQ(0, reg()->setString(key, "Empty", ""));
  EXPECT_EQ(0, reg()->closeKey(key));

  ASSERT_EQ(0, reg()->openKey(kHKeyCurrentUser, base_ + "\\a\\b", false, &key));
  std::string value;
  EXPECT_EQ(0, reg()->queryString(key, "MainPath", 260, &value));
  EXPECT_EQ("C:\\TALVORN\\", value);
  EXPECT_EQ(0, reg()->queryString(key, "mainpath", 260, &value));  // names ignore case
  EXPECT_EQ("C:\\TALVORN\\", value);
  EXPECT_EQ(0, reg()->queryString(key, "", 260, &value));
  EXPECT_EQ("unnamed", value);
  EXPECT_EQ(0, reg()->queryString(key, "Empty", 260, &value));
  EXPECT_EQ("", value);
  // The buffer counts the terminating zero: 11 characters need 12 bytes.
  EXPECT_EQ(ERROR_MORE_DATA, reg()->queryString(key, "MainPath", 11, &value));
  EXPECT_EQ(0, reg()->queryString(key, "MainPath", 12, &value));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg()->queryString(key, "Absent", 260, &value));
  // A key opened for reading refuses writes.
  EXPECT_EQ(ERROR_ACCESS_DENIED, reg()->setString(key, "MainPath", "x"));
  EXPECT_EQ(0, reg()->closeKey(key));

  // What was written is stored as REG_SZ with its terminating zero.
  HKEY raw = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, (base_ + "\\a\\b").c_str(), 0,
                                         KEY_READ, &raw));
  DWORD type = 0, size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(raw, "MainPath", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(12u, size);
  RegCloseKey(raw);
}

TEST_F(Win32RegistryTest, MissingKeysGiveNotFound) {
  RegKey key = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg()->openKey(kHKeyCurrentUser, base_ + "\\none", false, &key));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg()->openKey(kHKeyLocalMachine,
                                                 "SOFTWARE\\TVNImport-no-such-key", true, &key));
}

TEST_F(Win32RegistryTest, StringStoredWithoutTerminatorReadsWhole) {
  HKEY raw = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, base_.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &raw, nullptr));
  const char text[] = "abcdef";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(raw, "Bare", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(text), 6));
  RegCloseKey(raw);
  RegKey key = 0;
  ASSERT_EQ(0, reg()->openKey(kHKeyCurrentUser, base_, false, &key));
  std::string value;
  EXPECT_EQ(0, reg()->queryString(key, "Bare", 260, &value));
  EXPECT_EQ("abcdef", value);
  reg()->closeKey(key);
}

// The interface's 32-bit root values reach the same keys as the system's
// (sign-extended) HKEY roots, and RegOpenCurrentUser sees HKEY_CURRENT_USER.
TEST_F(Win32RegistryTest, RootsAreTheSystemsRoots) {
  RegKey key = 0;
  ASSERT_EQ(0, reg()->createKey(kHKeyCurrentUser, base_, &key));
  EXPECT_EQ(0, reg()->setString(key, "Marker", "hkcu"));
  reg()->closeKey(key);

  RegKey user = 0;
  ASSERT_EQ(0, reg()->openCurrentUser(&user));
  ASSERT_EQ(0, reg()->openKey(user, base_, false, &key));
  std::string value;
  EXPECT_EQ(0, reg()->queryString(key, "Marker", 260, &value));
  EXPECT_EQ("hkcu", value);
  reg()->closeKey(key);
  reg()->closeKey(user);

  std::string ext = ".tvntest" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(0, reg()->createKey(kHKeyClassesRoot, ext, &key));
  EXPECT_EQ(0, reg()->setString(key, "", "TVNImport.Test"));
  reg()->closeKey(key);
  char buffer[64] = {};
  LONG size = sizeof buffer;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT, ext.c_str(), buffer, &size));
  EXPECT_STREQ("TVNImport.Test", buffer);
  RegDeleteTreeA(HKEY_CLASSES_ROOT, ext.c_str());
  RegDeleteKeyA(HKEY_CLASSES_ROOT, ext.c_str());

  ASSERT_EQ(0, reg()->openKey(kHKeyLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              false, &key));
  reg()->closeKey(key);
}

}  // namespace
}  // namespace platform
}  // namespace tvn
