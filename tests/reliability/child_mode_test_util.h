// The helper processes of the scenarios: this test binary re-run with
// TVN_REL_CHILD=<action> (the actions are listed in child_mode_test.cpp),
// and the marker files through which they and the test take turns.

#ifndef TVN_TESTS_RELIABILITY_CHILD_MODE_TEST_UTIL_H_
#define TVN_TESTS_RELIABILITY_CHILD_MODE_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e_test_util.h"

namespace tvn {
namespace rel {

using e2e::join;
using platform::Env;

constexpr const char* kChildVariable = "TVN_REL_CHILD";

inline bool touchFile(const std::string& path) {
  return platform::writeWholeFile(Env::Default(), path, "x") == platform::kOk;
}

// Waits until `path` exists, at most `timeoutMs` milliseconds.
inline bool waitForFile(const std::string& path, uint32_t timeoutMs) {
  Env* env = Env::Default();
  for (uint32_t waited = 0; waited < timeoutMs; waited += 20) {
    if (env->pathExists(path)) return true;
    env->sleepMs(20);
  }
  return env->pathExists(path);
}

// Starts this binary as a helper running `action`, with `extra`
// environment settings (NAME=value).
inline std::unique_ptr<platform::Process> startHelper(const std::string& action,
                                                      std::vector<std::string> extra = {}) {
  Env* env = Env::Default();
  extra.push_back(std::string(kChildVariable) + "=" + action);
  std::unique_ptr<platform::Process> process;
  if (env->startProcess({env->executablePath()}, extra, &process) != platform::kOk) return nullptr;
  return process;
}

}  // namespace rel
}  // namespace tvn

#endif  // TVN_TESTS_RELIABILITY_CHILD_MODE_TEST_UTIL_H_
