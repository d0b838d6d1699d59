// The built tvntool as a script sees it: a full device as standard output
// is a failure (exit 1 and the reason on stderr), for a short output found
// at the final flush and a long one found while writing.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_test_util.h"

namespace tvn {
namespace e2e {
namespace {

#ifndef _WIN32
class ToolOutputTest : public ToolDatabaseTest {
 protected:
  ToolOutputTest() : ToolDatabaseTest("tool-output") {}
};

TEST_F(ToolOutputTest, AFullDeviceAsStandardOutputIsAFailure) {
  ASSERT_EQ(tool({"seed", db_, "--patients", "200", "--no-verify"}), 0u);
  const std::string err = join(folder_, "err.txt");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump", db_, "Patient", "--json"},
        std::vector<std::string>{"dump", db_, "Alert", "--csv"},
        std::vector<std::string>{"find", db_, "Patient", "PatientIDKey", "1", "--csv"},
        std::vector<std::string>{"patient", db_, "1", "--json"},
        std::vector<std::string>{"headers", db_}, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full 2>\"$ERR\"",
                                     Programs::path(kToolProgram)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<platform::Process> child;
    ASSERT_EQ(Env::Default()->startProcess(argv, {"ERR=" + err}, &child), platform::kOk);
    uint32_t code = 0;
    ASSERT_EQ(child->wait(&code), platform::kOk);
    EXPECT_EQ(code, 1u);
    const std::vector<std::string> lines = fileLines(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "tvntool: cannot write the output: No space left on device");
  }
}
#endif

}  // namespace
}  // namespace e2e
}  // namespace tvn
