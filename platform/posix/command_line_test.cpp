// The command line rebuilt from argv as the Windows shell passes it.

#include "platform/posix/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

// Checks the rebuilt command line at three levels: a table of argument lists against a fixed start
// directory, the running process's own line, and the line a started child leaves in a file. The
// first case needs no process state, while the last changes the current directory and has to put
// it back.
TEST(CommandLineTest, QuotesEachArgumentAndMakesPathsAbsolute) {
  struct Case {
    std::vector<std::string> args;
    // The first "--" is dropped and ends the options, so "-f.zlv" after it becomes a path under
    // /home/u/in, as does a second "--".
    std::string expected;
  } cases[] = {
      {{}, "\"/opt/tvn/tvnimport\""},
      {{"form 1.zlv"}, "\"/opt/tvn/tvnimport\" \"/home/u/in/form 1.zlv\""},
      {{"../x/./f.zlv"}, "\"/opt/tvn/tvnimport\" \"/home/u/x/f.zlv\""},
      {{"/abs/f.zlv"}, "\"/opt/tvn/tvnimport\" \"/abs/f.zlv\""},
      {{"D:\\In\\form.zlv"}, "\"/opt/tvn/tvnimport\" \"D:\\In\\form.zlv\""},
      {{"\\\\srv\\s\\f.zlv"}, "\"/opt/tvn/tvnimport\" \"\\\\srv\\s\\f.zlv\""},
      {{"--verbose", ""}, "\"/opt/tvn/tvnimport\" \"--verbose\" \"\""},
      {{"a", "b"}, "\"/opt/tvn/tvnimport\" \"/home/u/in/a\" \"/home/u/in/b\""},
      {{"--"}, "\"/opt/tvn/tvnimport\""},
      {{"--", "-f.zlv"}, "\"/opt/tvn/tvnimport\" \"/home/u/in/-f.zlv\""},
      {{"--", "--"}, "\"/opt/tvn/tvnimport\" \"/home/u/in/--\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, buildCommandLine("/opt/tvn/tvnimport", c.args, "/home/u/in"));
  }
}

TEST(CommandLineTest, ProcessCommandLineStartsWithTheQuotedExecutable) {
  Env* env = Env::Default();
  std::string line = env->commandLine();
  std::string exe = "\"" + env->executablePath() + "\"";
  EXPECT_EQ(exe, line.substr(0, exe.size()));
  std::vector<std::string> argv;
  ASSERT_TRUE(readProcessArguments(&argv));
  // Each argument adds two quotes, and both sides leave out the executable: three entries give 6 /
  // 2 - 1 = 2. This holds only while no argument contains a quote or is a dropped "--".
  EXPECT_EQ(argv.size() - 1, static_cast<size_t>(std::count(line.begin(), line.end(), '"') / 2 - 1));
}

TEST(CommandLineTest, ChildSeesItsArgumentsAbsoluteAgainstItsStartDirectory) {
  Env* env = Env::Default();
  // Absolute, because the path is used both inside and outside the changed directory.
  std::string dir = env->fullPath(testing::freshFolder("command-line"));
  std::string out = dir + "/line.txt";
  std::string before;
  ASSERT_EQ(kOk, env->getCurrentDirectory(&before));
  ASSERT_EQ(kOk, env->setCurrentDirectory(dir));
  std::unique_ptr<Process> child;
  OsError e = env->startProcess({env->executablePath(), "in dir/form 1.zlv", "/abs/x.zlv", "-o"},
                                {std::string(testing::kChildVariable) + "=command-line|" + out},
                                &child);
  // Restored before the result is asserted, since a failing ASSERT returns at once and would leave
  // later tests in this folder.
  env->setCurrentDirectory(before);
  ASSERT_EQ(kOk, e);
  uint32_t code = 1;
  ASSERT_EQ(kOk, child->wait(&code));
  ASSERT_EQ(0u, code);
  std::string line;
  ASSERT_TRUE(readWholeFile(env, out, &line));
  EXPECT_EQ("\"" + env->executablePath() + "\" \"" + dir + "/in dir/form 1.zlv\" \"/abs/x.zlv\" \"-o\"",
            line);
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
