#include "app/registration.h"

#include <gtest/gtest.h>

#include "app/testing_fakes.h"

namespace tvn {
namespace app {
namespace {

using testing::MapRegistry;
using testing::RecordingEnv;

const char kTalvorn[] = "HKLM\\SOFTWARE\\KVD Software Systems\\TALVORN";

// Everything the registration writes, with MainPath C:\KVD\, in the form of
// MapRegistry::dump(), not counting the keys the test set up.
std::vector<std::string> machineEntries() {
  return {
      "HKCR\\.zlv",
      "HKCR\\.zlv\\OpenWithProgids",
      "HKCR\\.zlv\\OpenWithProgids|(default)=TVNImport.Wendelfarix",
      "HKCR\\.zlv|(default)=TVNImport.Wendelfarix",
      "HKCR\\Applications",
      "HKCR\\Applications\\TVnImport.exe",
      "HKCR\\Applications\\TVnImport.exe\\shell",
      "HKCR\\Applications\\TVnImport.exe\\shell\\open",
      "HKCR\\Applications\\TVnImport.exe\\shell\\open\\command",
      "HKCR\\Applications\\TVnImport.exe\\shell\\open\\command|(default)="
      "\"C:\\KVD\\TVNImport.exe\" \"%1\"",
      "HKCR\\Applications\\TVnImport.exe|DefaultIcon=C:\\KVD\\TVNImport.exe,0",
      "HKLM\\SOFTWARE\\Classes",
      "HKLM\\SOFTWARE\\Classes\\.zlv",
      "HKLM\\SOFTWARE\\Classes\\.zlv\\OpenWithProgids",
      "HKLM\\SOFTWARE\\Classes\\.zlv\\OpenWithProgids|(default)=TVNImport.Wendelfarix",
      "HKLM\\SOFTWARE\\Classes\\.zlv|(default)=TVNImport.Wendelfarix",
      "HKLM\\SOFTWARE\\Classes\\TVNImport.Wendelfarix",
      "HKLM\\SOFTWARE\\Classes\\TVNImport.Wendelfarix|(default)="
      "\"C:\\KVD\\TVNImport.exe\" \"%1\"",
  };
}

// Blocks F and G write the same keys of the user's hive; G adds
// "Application".
std::vector<std::string> userEntries(bool withApplication) {
  const std::string exts =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts";
  std::vector<std::string> out = {
      "HKCU\\Software",
      "HKCU\\Software\\Microsoft",
      "HKCU\\Software\\Microsoft\\Windows",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer",
      exts,
      exts + "\\.zlv",
      exts + "\\.zlv\\OpenWithProgids",
      exts + "\\.zlv\\OpenWithProgids|(default)=TVNImport.Wendelfarix",
      exts + "\\.zlv\\UserChoice",
      exts + "\\.zlv\\UserChoice|Progid=Applications\\TVNImport.exe",
      exts + "\\.zlv|(default)=TVNImport.Wendelfarix",
  };
  if (withApplication) out.push_back(exts + "\\.zlv|Application=TVNImport.exe");
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> setupEntries() {
  return {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\KVD Software Systems", kTalvorn,
          std::string(kTalvorn) + "|MainPath=C:\\KVD\\"};
}

TEST(RegistrationTest, WritesExactlyTheTableAndTwiceIsTheSameAsOnce) {
  RecordingEnv env;
  MapRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");

  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(true)) expected.push_back(e);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  // "HKLM\SOFTWARE" is both set up and written to: count it once.
  expected = sorted(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  registerFileType(&env, &registry);
  EXPECT_EQ(registry.dump(), expected);
  registerFileType(&env, &registry);
  EXPECT_EQ(registry.dump(), expected);

  EXPECT_TRUE(env.messages.empty());
  EXPECT_EQ(env.events, (std::vector<std::string>{"assoc", "assoc"}));
  EXPECT_EQ(registry.openHandles(), 0u);
}

TEST(RegistrationTest, UserBlocksRunWhenMachineAndClassesCannotBeWritten) {
  RecordingEnv env;
  MapRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registry.readOnlyRoots = {"HKLM", "HKCR"};

  registerFileType(&env, &registry);
  std::vector<std::string> expected = userEntries(true);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  EXPECT_EQ(registry.dump(), sorted(expected));
  EXPECT_TRUE(env.messages.empty());
  EXPECT_EQ(env.events, std::vector<std::string>{"assoc"});
  EXPECT_EQ(registry.openHandles(), 0u);
}

TEST(RegistrationTest, BlockGIsSkippedWhenTheUsersHiveCannotBeOpened) {
  RecordingEnv env;
  MapRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registry.currentUserFails = true;

  registerFileType(&env, &registry);
  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(false)) expected.push_back(e);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  expected = sorted(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(registry.dump(), expected);
}

TEST(RegistrationTest, MissingSettingShowsItsMessagesTwiceAndUsesTheDefault) {
  RecordingEnv env;
  MapRegistry registry;
  registerFileType(&env, &registry);
  EXPECT_EQ(env.texts(), (std::vector<std::string>{
                             "Failed to set Company registry key",
                             "Registry key retrieval for 'MainPath' failed",
                             "Failed to set Company registry key",
                             "Registry key retrieval for 'MainPath' failed"}));
  std::vector<std::string> dump = registry.dump();
  EXPECT_NE(std::find(dump.begin(), dump.end(),
                      "HKLM\\SOFTWARE\\Classes\\TVNImport.Wendelfarix|(default)="
                      "\"c:\\kvd\\TVNImport.exe\" \"%1\""),
            dump.end());
  EXPECT_NE(std::find(dump.begin(), dump.end(),
                      "HKCR\\Applications\\TVnImport.exe|DefaultIcon="
                      "c:\\kvd\\TVNImport.exe,0"),
            dump.end());
}

// A value whose creation fails in the middle of block F ends that block:
// the values written before it stay, the later ones of F are missing, and
// block G still runs.
class FailingUserChoice : public MapRegistry {
 public:
  int userChoiceCreates = 0;
  long createKey(platform::RegKey parent, const std::string& subKey,
                 platform::RegKey* out) override {
    if (subKey == "UserChoice") {
      ++userChoiceCreates;
      return 5;
    }
    return MapRegistry::createKey(parent, subKey, out);
  }
};

TEST(RegistrationTest, ProtectedUserChoiceEndsBlocksFAndGAtThatStep) {
  RecordingEnv env;
  FailingUserChoice registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registerFileType(&env, &registry);
  EXPECT_EQ(registry.userChoiceCreates, 2);
  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(true)) {
    if (e.find("UserChoice") == std::string::npos) expected.push_back(e);
  }
  for (const std::string& e : setupEntries()) expected.push_back(e);
  expected = sorted(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(registry.dump(), expected);
  EXPECT_EQ(registry.openHandles(), 0u);
}

}  // namespace
}  // namespace app
}  // namespace tvn
