// Message boxes with TVN_MESSAGE_LOG, on both backends: one JSON line per
// box, texts in UTF-8, the answer OK at once; and the framework box's
// caption and icon rule.

#include <gtest/gtest.h>

#include <string>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "tests/support/fake_desktop_test_util.h"
#include "tests/support/fake_env_test_util.h"

namespace tvn {
namespace platform {
namespace {

// Shows message boxes without a user and checks what reaches the log or the desktop. The first
// test sends two boxes through the real desktop into a log file named by an environment variable;
// the second uses fakes to check the caption and flags that frameworkMessageBox picks.
TEST(MessageBoxTest, LogGetsOneJsonLinePerBox) {
  Env* env = Env::Default();
  Desktop* desktop = Desktop::Default();
  std::string dir = testing::freshFolder("messages");
  std::string log = testing::joinPath(dir, "log.jsonl");
  std::string saved;
  bool hadLog = env->getEnv("TVN_MESSAGE_LOG", &saved);
  ASSERT_EQ(kOk, env->setEnv("TVN_MESSAGE_LOG", log));

  EXPECT_EQ(1, desktop->messageBox("Unable to open patient database", "File I/O Error",
                                   kMbIconError));
  // The text is in the ANSI code page: 0xFC must be logged as the UTF-8 pair C3 BC, the line break
  // and quotes escaped, and 0x1040 written in decimal as 4160.
  EXPECT_EQ(1, desktop->messageBox("line one\nM\xfcller \"x\"", "TVNImport", 0x1040));
  std::string content;
  ASSERT_TRUE(readWholeFile(env, log, &content));
  if (env->ansiCodePage() == 1252) {
    EXPECT_EQ(
        "{\"caption\":\"File I/O Error\",\"text\":\"Unable to open patient database\",\"flags\":16}\n"
        "{\"caption\":\"TVNImport\",\"text\":\"line one\\nM\xc3\xbcller \\\"x\\\"\",\"flags\":4160}\n",
        content);
  }
  // The variable belongs to the whole process, so later tests must not go on logging here.
  env->setEnv("TVN_MESSAGE_LOG", hadLog ? saved : std::string());
}

TEST(MessageBoxTest, FrameworkBoxUsesProgramNameAndExclamation) {
  support::FakeEnv env;
  support::RecordingDesktop desktop;
  env.setExecutablePath("C:\\KVD\\TVNImport.exe");
  EXPECT_EQ("TVNImport", programName(&env));
  frameworkMessageBox(&desktop, &env, "plain");
  frameworkMessageBox(&desktop, &env, "done", kMbIconInformation | kMbSystemModal);
  // A path with forward slashes and no extension: the whole last part is the name.
  env.setExecutablePath("/opt/tvn/tvnimport");
  frameworkMessageBox(&desktop, &env, "posix name");
  auto messages = desktop.messages;
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("TVNImport", messages[0].caption);
  EXPECT_EQ(unsigned{kMbIconExclamation}, messages[0].flags);
  // Flags passed by the caller replace the exclamation icon instead of being added to it.
  EXPECT_EQ(unsigned{kMbIconInformation | kMbSystemModal}, messages[1].flags);
  EXPECT_EQ("tvnimport", messages[2].caption);
}

}  // namespace
}  // namespace platform
}  // namespace tvn
