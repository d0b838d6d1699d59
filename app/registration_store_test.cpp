// The registration against the platform's hive model, in which
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes (as on Windows,
// for a machine-wide association): the whole store after the run.

#include "app/registration.h"

#include <gtest/gtest.h>

#include "app/app_test_util.h"
#include "tests/support/fake_registry_test_util.h"

namespace tvn {
namespace app {
namespace {

const char kSetup[] =
    "REGEDIT4\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n"
    "\"MainPath\"=\"C:\\\\KVD\\\\\"\n";

// Blocks F and G write the same keys of the user's hive (G adds
// "Application"); block I the user's classes.
const char kUserHive[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_CURRENT_USER]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\.zlv]\n"
    "@=\"TVNImport.Wendelfarix\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\TVNImport.Wendelfarix]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\TVNImport.Wendelfarix\\DefaultIcon]\n"
    "@=\"C:\\\\KVD\\\\TVNImport.exe,0\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\TVNImport.Wendelfarix\\shell]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\TVNImport.Wendelfarix\\shell\\open]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Classes\\TVNImport.Wendelfarix\\shell\\open\\command]\n"
    "@=\"\\\"C:\\\\KVD\\\\TVNImport.exe\\\" \\\"%1\\\"\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.zlv]\n"
    "@=\"TVNImport.Wendelfarix\"\n"
    "\"Application\"=\"TVNImport.exe\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.zlv\\OpenWithProgids]\n"
    "@=\"TVNImport.Wendelfarix\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.zlv\\UserChoice]\n"
    "\"Progid\"=\"Applications\\\\TVNImport.exe\"\n";

// Blocks A to E (HKEY_CLASSES_ROOT lies in this hive), H and the set-up.
const char kMachineHive[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zlv]\n"
    "@=\"TVNImport.Wendelfarix\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.zlv\\OpenWithProgids]\n"
    "@=\"TVNImport.Wendelfarix\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Applications]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Applications\\TVnImport.exe]\n"
    "\"DefaultIcon\"=\"C:\\\\KVD\\\\TVNImport.exe,0\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Applications\\TVnImport.exe\\shell]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Applications\\TVnImport.exe\\shell\\open]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Applications\\TVnImport.exe\\shell\\open\\command]\n"
    "@=\"\\\"C:\\\\KVD\\\\TVNImport.exe\\\" \\\"%1\\\"\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix]\n"
    "@=\"\\\"C:\\\\KVD\\\\TVNImport.exe\\\" \\\"%1\\\"\"\n"
    "\n"    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\DefaultIcon]\n"
    "@=\"C:\\\\KVD\\\\TVNImport.exe,0\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell\\open]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\TVNImport.Wendelfarix\\shell\\open\\command]\n"
    "@=\"\\\"C:\\\\KVD\\\\TVNImport.exe\\\" \\\"%1\\\"\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n"
    "\"MainPath\"=\"C:\\\\KVD\\\\\"\n";

// Comparing the complete dump, not chosen values, means that a stray key or a value under the
// wrong name fails the test as surely as a missing one.
TEST(RegistrationStoreTest, WholeStoreAfterOneAndTwoRuns) {
  testing::RecordingEnv env;
  support::RecordingDesktop desktop;
  support::MemoryRegistry registry;
  // Stops the test here if the set-up is not accepted: without MainPath the run would use another
  // path and show messages, and the failures further down would hide the cause.
  ASSERT_TRUE(registry.loadHive("HKEY_LOCAL_MACHINE", kSetup));

  registerFileType(&env, &desktop, &registry);
  // The dump gives the user's hive first and then the machine's, each under its own REGEDIT4
  // header, so the two expected texts are simply joined. One of them has to become a std::string,
  // because two char arrays cannot be added.
  EXPECT_EQ(registry.dump(), std::string(kUserHive) + kMachineHive);
  // The second run finds its keys already there. Creating them again must succeed, and writing the
  // same data must leave the same text, so registering repeatedly adds nothing.
  registerFileType(&env, &desktop, &registry);
  EXPECT_EQ(registry.dump(), std::string(kUserHive) + kMachineHive);
  EXPECT_TRUE(desktop.messages.empty());
}

// Each block keeps its own failure state, so the refusals met by A to E and H do not carry over to
// F, G and I, which write to the user's hive.
TEST(RegistrationStoreTest, MachineHiveThatCannotBeWrittenStillGetsTheUserBlocks) {
  testing::RecordingEnv env;
  support::RecordingDesktop desktop;
  support::MemoryRegistry registry;
  ASSERT_TRUE(registry.loadHive("HKEY_LOCAL_MACHINE", kSetup));
  // Taken after the set-up and before the run, this is the machine half of the expected dump:
  // nothing may be added to it or lost from it.
  const std::string machineBefore = registry.dump();
  // Refuses writes only; MainPath must still be readable, since the expected user hive holds paths
  // under C:\KVD\.
  registry.denyWrites("HKEY_LOCAL_MACHINE");

  registerFileType(&env, &desktop, &registry);
  // The "Application" value in kUserHive comes from block G alone and the Software\Classes keys
  // from block I, so a match shows that both ran after the machine blocks had failed.
  EXPECT_EQ(registry.dump(), std::string(kUserHive) + machineBefore);
  EXPECT_TRUE(desktop.messages.empty());
  // The notice to the shell does not depend on how the blocks fared: it is sent once at the end of
  // the run, even when some of them wrote nothing.
  EXPECT_EQ(desktop.events, std::vector<std::string>{"assoc"});
}

}  // namespace
}  // namespace app
}  // namespace tvn
