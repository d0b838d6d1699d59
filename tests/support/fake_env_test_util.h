// An Env for tests of the code above the platform layer, on both backends:
// it forwards to a real Env (files, locks, code pages...) but keeps in
// itself what a test wants to control or look at:
//  - environment variables: setEnv and overrideEnv change only this Env's
//    view; clearEnv hides a real variable; others come from the target;
//  - the command line, the executable path, the tick count and the local
//    time, once set; sleepMs advances a set tick count instead of sleeping;
//  - exitProcess: recorded, then thrown as FakeEnv::Exit so that a test can
//    catch it (the code under test must not swallow exceptions).
// Message boxes belong to the Desktop: see RecordingDesktop.

#ifndef TVN_TESTS_SUPPORT_FAKE_ENV_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_FAKE_ENV_TEST_UTIL_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace support {

class FakeEnv : public EnvWrapper {
 public:
  struct Exit {
    uint32_t code;
  };

  explicit FakeEnv(Env* target = Env::Default()) : EnvWrapper(target) {}

  void overrideEnv(const std::string& name, const std::string& value);
  void clearEnv(const std::string& name);
  void setCommandLine(const std::string& line);
  void setExecutablePath(const std::string& path);
  void setTickCount(uint32_t ms);
  void setLocalTime(const LocalTime& time);

  // The codes given to exitProcess, in order.
  const std::vector<uint32_t>& exits() const { return exits_; }

  bool getEnv(const std::string& name, std::string* value) override;
  OsError setEnv(const std::string& name, const std::string& value) override;
  std::string commandLine() override;
  std::string executablePath() override;
  uint32_t tickCount() override;
  LocalTime localTime() override;
  void sleepMs(uint32_t ms) override;
  [[noreturn]] void exitProcess(uint32_t code) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> env_;  // "" = hidden
  bool hasCommandLine_ = false;
  std::string commandLine_;
  bool hasExecutablePath_ = false;
  std::string executablePath_;
  bool hasTick_ = false;
  uint32_t tick_ = 0;
  bool hasTime_ = false;
  LocalTime time_{};
  std::vector<uint32_t> exits_;
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_FAKE_ENV_TEST_UTIL_H_
