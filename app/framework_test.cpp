/*
 * Checks that a run calls both overrides in order, whatever the first returned, and that the
 * current object is gone once it is destroyed.
 */
#include "app/framework.h"

#include <string>

#include <gtest/gtest.h>

namespace tvn {
namespace app {
namespace {

class RecordingApp : public CWinAppEx {
 public:
  explicit RecordingApp(bool initResult) : CWinAppEx(true), initResult_(initResult) {}
  bool InitInstance() override {
    calls += "init;";
    return initResult_;
  }
  int ExitInstance() override {
    calls += "exit;";
    // The base gives 0, so the sum is the 33 expected below.
    return CWinAppEx::ExitInstance() + 33;
  }
  std::string calls;

 private:
  bool initResult_;
};

TEST(FrameworkTest, ExitInstanceRunsAfterInitInstanceWhateverItReturned) {
  for (bool initResult : {false, true}) {
    // Destroyed at the end of each pass, which makes current() null after the loop.
    RecordingApp app(initResult);
    EXPECT_TRUE(app.resourceSmartUpdate());
    EXPECT_EQ(CWinAppEx::current(), &app);
    EXPECT_EQ(runCurrentApplication(), 33);
    EXPECT_EQ(app.calls, "init;exit;");
  }
  EXPECT_EQ(CWinAppEx::current(), nullptr);
  EXPECT_EQ(runCurrentApplication(), -1);
}

}  // namespace
}  // namespace app
}  // namespace tvn
