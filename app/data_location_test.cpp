#include "app/data_location.h"

#include <gtest/gtest.h>

#include "app/testing_fakes.h"

namespace tvn {
namespace app {
namespace {

using testing::MapRegistry;
using testing::Message;
using testing::RecordingEnv;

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
    RecordingEnv env;
    MapRegistry registry;  // empty: would show messages if it were read
    if (c.server != nullptr) env.variables["TALVORNPATH"] = c.server;
    if (c.drive != nullptr) env.variables["TALVORNREMOTEDRIVE"] = c.drive;
    EXPECT_EQ(dataFolder(&env, &registry), c.folder);
    EXPECT_TRUE(env.messages.empty());
  }
}

TEST(DataLocationTest, LongServerNameIsCutTo258Characters) {
  RecordingEnv env;
  MapRegistry registry;
  env.variables["TALVORNPATH"] = std::string(300, 's');
  std::string folder = dataFolder(&env, &registry);
  ASSERT_EQ(folder.size(), 258u);
  EXPECT_EQ(folder, "\\\\" + std::string(256, 'S'));

  env.variables["TALVORNPATH"] = std::string(252, 'a');
  folder = dataFolder(&env, &registry);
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
    RecordingEnv env;
    MapRegistry registry;
    std::string lm = std::string("HKLM\\") + kCompany;
    std::string cu = std::string("HKCU\\") + kCompany;
    if (c.lmValue != nullptr) registry.put(lm + "\\TALVORN", "MainPath", c.lmValue);
    if (c.cuValue != nullptr) registry.put(cu + "\\TALVORN", "MainPath", c.cuValue);
    if (c.lmWithoutTalvorn) registry.put(lm, "Other", "x");
    if (c.talvornWithoutValue) registry.put(lm + "\\TALVORN", "Other", "x");
    EXPECT_EQ(mainPath(&env, &registry), c.expected);
    EXPECT_EQ(dataFolder(&env, &registry), c.expected);
    std::vector<std::string> twice = c.messages;
    twice.insert(twice.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(env.texts(), twice);
    for (const Message& m : env.messages) {
      // The framework's box: program name, OK with the exclamation icon.
      EXPECT_EQ(m.caption, "TVNImport");
      EXPECT_EQ(m.flags, 0x30u);
    }
    EXPECT_EQ(registry.openHandles(), 0u);
  }
}

TEST(DataLocationTest, MainPathLimitIs259Characters) {
  for (size_t length : {259u, 260u}) {
    RecordingEnv env;
    MapRegistry registry;
    std::string value(length, 'p');
    registry.put(std::string("HKLM\\") + kCompany + "\\TALVORN", "MainPath", value);
    std::string got = mainPath(&env, &registry);
    if (length == 259) {
      EXPECT_EQ(got, value);
      EXPECT_TRUE(env.messages.empty());
    } else {
      EXPECT_EQ(got, "c:\\kvd\\");
      EXPECT_EQ(env.texts(), std::vector<std::string>{kRetrieval});
    }
  }
}

TEST(DataLocationTest, EnterDataFolderReportsAFolderItCannotEnter) {
  RecordingEnv env;
  MapRegistry registry;
  env.variables["TALVORNREMOTEDRIVE"] = "m";
  EXPECT_FALSE(enterDataFolder(&env, &registry));
  EXPECT_EQ(env.currentDirectory, "C:\\START");
  ASSERT_EQ(env.messages.size(), 1u);
  EXPECT_EQ(env.messages[0],
            (Message{" Unable to change path to open files: M:\\KVD\\",
                     "File I/O Error", 0x10}));

  env.messages.clear();
  env.enterableFolders.insert("M:\\KVD\\");
  EXPECT_TRUE(enterDataFolder(&env, &registry));
  EXPECT_EQ(env.currentDirectory, "M:\\KVD\\");
  EXPECT_TRUE(env.messages.empty());
}

}  // namespace
}  // namespace app
}  // namespace tvn
