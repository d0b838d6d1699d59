/*
 * Runs registerFileType against an in-memory registry and compares the complete list of keys and
 * values it leaves with a list built by hand. The helpers each give one part of that list
 * (machine, user, set-up); a test joins the parts it expects, sorts them, and drops repeats where
 * parts overlap. An entry is either a key's path alone or path|name=data. The failure tests make
 * one thing go wrong, such as a refused hive or a missing MainPath, and check that the other
 * blocks still do their work. Recorded messages, shell notices and open handles are checked where
 * they matter.
 */
#include "app/registration.h"

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace app {
namespace {

using support::MemoryRegistry;
using support::RecordingDesktop;
using testing::RecordingEnv;

// Serves both as the key given to put() and as the start of the entries expected back, so it uses
// the short hive name found in entries(); denyWrites() takes the long one.
const char kTalvorn[] = "HKLM\\SOFTWARE\\KVD Software Systems\\TALVORN";

// Everything the registration writes, with MainPath C:\KVD\, in the form of
// MemoryRegistry::entries(), not counting the keys the test set up. Blocks C
// to E write below HKCR, which the store keeps as HKLM\SOFTWARE\Classes.
std::vector<std::string> classesRootInMachine(std::vector<std::string> entries) {
  for (std::string& e : entries) {
    // The prefix is five characters with its backslash, so HKCR\.zlv becomes
    // HKLM\SOFTWARE\Classes\.zlv. Entries that start otherwise pass unchanged, which lets one list
    // mix both forms.
    if (e.compare(0, 5, "HKCR\\") == 0) e = "HKLM\\SOFTWARE\\Classes\\" + e.substr(5);
  }
  return entries;
}

// Blocks H and I: the program identifier's class below `classes`, with the
// command and the icon.
std::vector<std::string> progIdClass(const std::string& classes) {
  const std::string progId = classes + "\\TVNImport.Wendelfarix";
  // A key is an entry of its own even when it holds no value, as with shell and open. The quotes
  // around the program path and %1 are part of the stored command.
  return {
      classes,
      progId,
      progId + "\\DefaultIcon",
      progId + "\\DefaultIcon|(default)=C:\\KVD\\TVNImport.exe,0",
      progId + "\\shell",
      progId + "\\shell\\open",
      progId + "\\shell\\open\\command",
      progId + "\\shell\\open\\command|(default)=\"C:\\KVD\\TVNImport.exe\" \"%1\"",
  };
}

// The list is unsorted and holds repeats once HKCR is rewritten, so a caller must sort it and
// remove them before comparing. HKLM\SOFTWARE itself is not in it and comes from setupEntries().
std::vector<std::string> machineEntries() {
  std::vector<std::string> out = classesRootInMachine({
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
  });
  // Block H. Its first two entries, the Classes key and the identifier's key, are already in the
  // list above from A and B.
  for (const std::string& e : progIdClass("HKLM\\SOFTWARE\\Classes")) out.push_back(e);
  return out;
}

// Blocks F and G write the same keys of the user's hive; G adds
// "Application". Block I writes the user's classes.
std::vector<std::string> userEntries(bool withApplication) {
  const std::string exts =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts";
  // FileExts is created with one call on a long path, yet the store lists each key along that
  // path, so the parents are spelled out. HKCU\Software also serves as the parent of block I's
  // Classes key.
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
  // F never writes this value, so it is the one trace that tells a run with block G from a run
  // without it.
  if (withApplication) out.push_back(exts + "\\.zlv|Application=TVNImport.exe");
  // Block I.
  for (const std::string& e : progIdClass("HKCU\\Software\\Classes")) out.push_back(e);
  out.push_back("HKCU\\Software\\Classes\\.zlv");
  out.push_back("HKCU\\Software\\Classes\\.zlv|(default)=TVNImport.Wendelfarix");
  return out;
}

// Plain byte order, the order in which entries() must return its list for the comparisons to hold.
// A backslash sorts before "|", so .zlv\OpenWithProgids comes before .zlv|(default).
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The tests put a single value, but the store also lists the keys leading to it, which makes four
// entries.
std::vector<std::string> setupEntries() {
  return {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\KVD Software Systems", kTalvorn,
          std::string(kTalvorn) + "|MainPath=C:\\KVD\\"};
}

TEST(RegistrationTest, WritesExactlyTheTableAndTwiceIsTheSameAsOnce) {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");

  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(true)) expected.push_back(e);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  // "HKLM\SOFTWARE" is both set up and written to, blocks A and C write the
  // same keys: count each once.
  expected = sorted(expected);
  // std::unique removes only neighbours that are equal, so the sort has to come first; erase then
  // cuts off the leftover tail.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  registerFileType(&env, &desktop, &registry);
  EXPECT_EQ(registry.entries(), expected);
  registerFileType(&env, &desktop, &registry);
  EXPECT_EQ(registry.entries(), expected);

  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(desktop.events, (std::vector<std::string>{"assoc", "assoc"}));
  // Covers both owners of handles: a Block closes the keys it created but not its root, and
  // registerFileType itself closes the user key that it opened for block G.
  EXPECT_EQ(registry.openHandles(), 0u);
}

TEST(RegistrationTest, UserBlocksRunWhenMachineAndClassesCannotBeWritten) {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registry.denyWrites("HKEY_LOCAL_MACHINE");  // HKCR lies in it too

  registerFileType(&env, &desktop, &registry);
  // No repeats need removing here: without the machine blocks, the user and set-up lists have no
  // entry in common.
  std::vector<std::string> expected = userEntries(true);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  EXPECT_EQ(registry.entries(), sorted(expected));
  EXPECT_TRUE(desktop.messages.empty());
  EXPECT_EQ(desktop.events, std::vector<std::string>{"assoc"});
  // Blocks that stopped early must also have closed whatever they had opened by then.
  EXPECT_EQ(registry.openHandles(), 0u);
}

// F reaches the same FileExts keys through HKCU, so skipping G costs only the "Application" value,
// hence userEntries(false) below.
TEST(RegistrationTest, BlockGIsSkippedWhenTheUsersHiveCannotBeOpened) {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registry.failOpenCurrentUser();

  registerFileType(&env, &desktop, &registry);
  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(false)) expected.push_back(e);
  for (const std::string& e : setupEntries()) expected.push_back(e);
  expected = sorted(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(registry.entries(), expected);
}

TEST(RegistrationTest, MissingSettingShowsItsMessagesTwiceAndUsesTheDefault) {
  RecordingEnv env;
  RecordingDesktop desktop;
  MemoryRegistry registry;
  registerFileType(&env, &desktop, &registry);
  // One pair of messages comes from the mainPath() call for the command, the other from the call
  // for the icon. The second pair shows that the first call leaves behind no setting that the
  // second could find.
  EXPECT_EQ(desktop.texts(), (std::vector<std::string>{
                                 "Failed to set Company registry key",
                                 "Registry key retrieval for 'MainPath' failed",
                                 "Failed to set Company registry key",
                                 "Registry key retrieval for 'MainPath' failed"}));
  // One entry is looked up for the command and one for the icon, since each takes its path from
  // its own mainPath() call; both must have fallen back to c:\kvd\.
  std::vector<std::string> dump = registry.entries();
  EXPECT_NE(std::find(dump.begin(), dump.end(),
                      "HKLM\\SOFTWARE\\Classes\\TVNImport.Wendelfarix|(default)="
                      "\"c:\\kvd\\TVNImport.exe\" \"%1\""),
            dump.end());
  EXPECT_NE(std::find(dump.begin(), dump.end(),
                      "HKLM\\SOFTWARE\\Classes\\Applications\\TVnImport.exe|DefaultIcon="
                      "c:\\kvd\\TVNImport.exe,0"),
            dump.end());
}

// A value whose creation fails in the middle of block F ends that block:
// the values written before it stay, the later ones of F are missing, and
// block G still runs.
class FailingUserChoice : public MemoryRegistry {
 public:
  int userChoiceCreates = 0;
  long createKey(platform::RegKey parent, const std::string& subKey,
                 platform::RegKey* out) override {
    // Any result but 0 counts as a failure for Block::create, which then keeps no key, so leaving
    // *out unset is harmless. The index -1 it returns makes the following set() for Progid do
    // nothing.
    if (subKey == "UserChoice") {
      ++userChoiceCreates;
      return 5;
    }
    return MemoryRegistry::createKey(parent, subKey, out);
  }
};

// UserChoice is the last key writeUserFileExts creates, so the program identifier, OpenWithProgids
// and G's "Application" are already written when the block ends.
TEST(RegistrationTest, ProtectedUserChoiceEndsBlocksFAndGAtThatStep) {
  RecordingEnv env;
  RecordingDesktop desktop;
  FailingUserChoice registry;
  registry.put(kTalvorn, "MainPath", "C:\\KVD\\");
  registerFileType(&env, &desktop, &registry);
  // One attempt each from F and G: the failure in F does not keep G from starting.
  EXPECT_EQ(registry.userChoiceCreates, 2);
  std::vector<std::string> expected = machineEntries();
  for (const std::string& e : userEntries(true)) {
    // Drops two entries, the UserChoice key and its Progid value, as both contain the name.
    if (e.find("UserChoice") == std::string::npos) expected.push_back(e);
  }
  for (const std::string& e : setupEntries()) expected.push_back(e);
  expected = sorted(expected);
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(registry.entries(), expected);
  EXPECT_EQ(registry.openHandles(), 0u);
}

}  // namespace
}  // namespace app
}  // namespace tvn
