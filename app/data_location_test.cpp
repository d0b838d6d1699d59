/*
 * Checks how the data folder is chosen, which messages the registry lookup shows, and that
 * registry keys are closed again. The tests run against a MemoryRegistry and a RecordingDesktop,
 * built afresh for each case, so that stored values and recorded messages do not carry over.
 * QuietEnv serves the tests that only read settings; RecordingEnv serves the directory change and
 * the handle count. Where one test makes two calls on the same desktop, the messages add up unless
 * the test clears them.
 */
#include "app/data_location.h"

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "tests/support/fake_env_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace app {
namespace {

using support::FakeEnv;
using support::MemoryRegistry;
using support::RecordingDesktop;
using testing::Message;
using testing::RecordingEnv;

// An environment with neither variable, whatever the machine has, and the
// program's name "TVNImport".
struct QuietEnv : FakeEnv {
  QuietEnv() {
    clearEnv("TALVORNPATH");
    clearEnv("TALVORNREMOTEDRIVE");
    setExecutablePath("C:\\KVD\\TVNImport.exe");
  }
};

// Writes a string value, creating its key ("HKLM\\..." or "HKCU\\...").
void put(MemoryRegistry* registry, const std::string& path,
         const std::string& name, const std::string& value) {
  // The first four characters choose the root and substr(5) drops them with the backslash:
  // "HKCU\SOFTWARE" becomes "SOFTWARE". A prefix other than HKLM lands under HKEY_CURRENT_USER.
  platform::RegKey root = path.compare(0, 4, "HKLM") == 0
                              ? platform::kHKeyLocalMachine
                              : platform::kHKeyCurrentUser;
  platform::RegKey key = 0;
  // ASSERT_EQ needs a function that returns void, and on failure it leaves only put, not the test
  // that called it.
  ASSERT_EQ(registry->createKey(root, path.substr(5), &key), 0);
  ASSERT_EQ(registry->setString(key, name, value), 0);
  registry->closeKey(key);
}

// Spelled out again because the key names in data_location.cpp are local to that file; a change to
// a key or a text there has to be made here too.
const char kCompany[] = "SOFTWARE\\KVD Software Systems";
const char kNoCompany[] = "Failed to set Company registry key";
const char kNoTalvorn[] = "Failed to set TALVORN registry key";
const char kRetrieval[] = "Registry key retrieval for 'MainPath' failed";

TEST(DataLocationTest, EnvironmentVariablesComeFirst) {
  struct Case {
    const char* server;  // null: not set
    const char* drive;
    const char* folder;
  };
  const Case cases[] = {
      {"server1", nullptr, "\\\\SERVER1\\KVD\\"},
      {"server1", "m", "\\\\SERVER1\\KVD\\"},  // TALVORNPATH wins
      {"", "m", "M:\\KVD\\"},                  // empty counts as not set
      {nullptr, "x", "X:\\KVD\\"},
      {nullptr, "Q", "Q:\\KVD\\"},
      {"srv.example", nullptr, "\\\\SRV.EXAMPLE\\KVD\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    QuietEnv env;
    RecordingDesktop desktop;
    MemoryRegistry registry;  // empty: would show messages if it were read
    if (c.server != nullptr) env.overrideEnv("TALVORNPATH", c.server);
    if (c.drive != nullptr) env.overrideEnv("TALVORNREMOTEDRIVE", c.drive);
    EXPECT_EQ(dataFolder(&env, &desktop, &registry), c.folder);
    EXPECT_TRUE(desktop.messages.empty());
  }
}

TEST(DataLocationTest, LongServerNameIsCutTo258Characters) {
  QuietEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  // Two cuts apply: the variable's 300 characters shrink to 258, then 2 + 258 + 5 = 265 shrink to
  // 258 again, which leaves the two backslashes and 256 letters, with no share name.
  env.overrideEnv("TALVORNPATH", std::string(300, 's'));
  std::string folder = dataFolder(&env, &desktop, &registry);
  ASSERT_EQ(folder.size(), 258u);
  EXPECT_EQ(folder, "\\\\" + std::string(256, 'S'));

  // This length loses just one character: the full name would have 259, so only the closing
  // backslash is missing.
  env.overrideEnv("TALVORNPATH", std::string(252, 'a'));
  folder = dataFolder(&env, &desktop, &registry);
  EXPECT_EQ(folder, "\\\\" + std::string(252, 'A') + "\\KVD");
}

TEST(DataLocationTest, RegistryCasesAndTheirMessages) {
  struct Case {
    const char* name;
    const char* lmValue;   // MainPath below HKLM, null: company key absent
    const char* cuValue;   // MainPath below HKCU
    bool lmWithoutTalvorn;  // HKLM company key without TALVORN subkey
    bool talvornWithoutValue;
    const char* expected;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"nothing", nullptr, nullptr, false, false, "c:\\kvd\\",
       {kNoCompany, kRetrieval}},
      {"machine", "D:\\TALVORN\\", "E:\\USER\\", false, false, "D:\\TALVORN\\", {}},
      {"user", nullptr, "E:\\USER\\", false, false, "E:\\USER\\", {}},
      // The subkey is looked for only under the root whose company key
      // opened: HKLM's company key hides HKCU's setting.
      {"machine company, no subkey", nullptr, "E:\\USER\\", true, false,
       "c:\\kvd\\", {kNoTalvorn, kRetrieval}},
      {"subkey without value", nullptr, nullptr, false, true, "c:\\kvd\\",
       {kRetrieval}},
      // Used unchanged, even without a trailing backslash.
      {"no backslash", "C:\\KVD", nullptr, false, false, "C:\\KVD", {}},
      {"posix path", "/srv/kvd/", nullptr, false, false, "/srv/kvd/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietEnv env;
    RecordingDesktop desktop;
    MemoryRegistry registry;
    std::string lm = std::string("HKLM\\") + kCompany;
    std::string cu = std::string("HKCU\\") + kCompany;
    if (c.lmValue != nullptr) put(&registry, lm + "\\TALVORN", "MainPath", c.lmValue);
    if (c.cuValue != nullptr) put(&registry, cu + "\\TALVORN", "MainPath", c.cuValue);
    // Writing a value creates its key, so a value of another name is enough to make HKLM's company
    // key exist with no TALVORN below it.
    if (c.lmWithoutTalvorn) put(&registry, lm, "Other", "x");
    // Both keys open here and only the query for MainPath fails, so the retrieval message comes
    // without a message about a key.
    if (c.talvornWithoutValue) put(&registry, lm + "\\TALVORN", "Other", "x");
    EXPECT_EQ(mainPath(&env, &desktop, &registry), c.expected);
    // With neither variable set, dataFolder ends in mainPath, so this second call gives the same
    // path and repeats the messages; the expected list is therefore doubled.
    EXPECT_EQ(dataFolder(&env, &desktop, &registry), c.expected);
    std::vector<std::string> twice = c.messages;
    twice.insert(twice.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(desktop.texts(), twice);
    for (const RecordingDesktop::Message& m : desktop.messages) {
      // The framework's box: program name, OK with the exclamation icon.
      EXPECT_EQ(m.caption, "TVNImport");
      EXPECT_EQ(m.flags, 0x30u);
    }
  }
}

TEST(DataLocationTest, MainPathLimitIs259Characters) {
  // 259 characters and the zero byte fill the 260-byte buffer exactly; 260 characters would need
  // 261 bytes, so the query fails and the default is used.
  for (size_t length : {259u, 260u}) {
    QuietEnv env;
    RecordingDesktop desktop;
    MemoryRegistry registry;
    std::string value(length, 'p');
    put(&registry, std::string("HKLM\\") + kCompany + "\\TALVORN", "MainPath", value);
    std::string got = mainPath(&env, &desktop, &registry);
    if (length == 259) {
      EXPECT_EQ(got, value);
      EXPECT_TRUE(desktop.messages.empty());
    } else {
      EXPECT_EQ(got, "c:\\kvd\\");
      EXPECT_EQ(desktop.texts(), std::vector<std::string>{kRetrieval});
    }
  }
}

// Every key mainPath opened is closed again, on every path.
TEST(DataLocationTest, MainPathClosesTheKeysItOpened) {
  const std::string talvorn = std::string("HKCU\\") + kCompany + "\\TALVORN";
  // The setups take the three ways out of mainPath once a company key is open: 0 has no TALVORN
  // subkey, 1 has the subkey without MainPath, and 2 finds the value and returns early, past the
  // shared clean-up.
  for (int setup = 0; setup < 3; ++setup) {
    SCOPED_TRACE(setup);
    RecordingEnv env;
    RecordingDesktop desktop;
    support::MemoryRegistry registry;
    if (setup == 0) registry.put(std::string("HKCU\\") + kCompany, "x", "y");
    if (setup == 1) registry.put(talvorn, "x", "y");
    if (setup == 2) registry.put(talvorn, "MainPath", "E:\\");
    mainPath(&env, &desktop, &registry);
    EXPECT_EQ(registry.openHandles(), 0u);
  }
}

// The current directory stays this process's own: a recording environment.
TEST(DataLocationTest, EnterDataFolderReportsAFolderItCannotEnter) {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  // The folder becomes M:\KVD\, which is not yet in enterableFolders, so setCurrentDirectory
  // answers with path not found.
  env.variables["TALVORNREMOTEDRIVE"] = "m";
  EXPECT_FALSE(enterDataFolder(&env, &desktop, &registry));
  EXPECT_EQ(env.currentDirectory, "C:\\START");
  ASSERT_EQ(desktop.messages.size(), 1u);
  EXPECT_EQ(desktop.messages[0],
            (Message{" Unable to change path to open files: M:\\KVD\\",
                     "File I/O Error", 0x10}));

  // Clears the first call's message so that the last check speaks for the second call alone.
  desktop.messages.clear();
  // The match is exact, so the name must be in the form dataFolder builds: upper case, with the
  // closing backslash.
  env.enterableFolders.insert("M:\\KVD\\");
  EXPECT_TRUE(enterDataFolder(&env, &desktop, &registry));
  EXPECT_EQ(env.currentDirectory, "M:\\KVD\\");
  EXPECT_TRUE(desktop.messages.empty());
}

}  // namespace
}  // namespace app
}  // namespace tvn
