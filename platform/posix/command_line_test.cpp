// The command line rebuilt from argv as the Windows shell passes it.

#include "platform/posix/command_line.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

TEST(CommandLineTest, QuotesEachArgumentAndMakesPathsAbsolute) {
  struct Case {
    std::vector<std::string> args;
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
  EXPECT_EQ(argv.size() - 1, static_cast<size_t>(std::count(line.begin(), line.end(), '"') / 2 - 1));
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
