// Helpers for the platform layer's tests (header only; both backends).

#ifndef TVN_PLATFORM_PLATFORM_TEST_UTIL_H_
#define TVN_PLATFORM_PLATFORM_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace platform {
namespace testing {

// The environment variable that turns the test binary into a helper child
// process (see child_mode_test.cpp); its value is the action.
constexpr const char* kChildVariable = "TVN_PLATFORM_TEST_CHILD";

// The separator of the test folder's path form ('\' under Windows).
inline char separatorOf(const std::string& path) {
  return path.find('\\') != std::string::npos ? '\\' : '/';
}

inline std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char sep = separatorOf(dir);
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + sep + name;
}

// Deletes everything inside `dir` (files and folders).
inline void emptyFolder(const std::string& dir) {
  Env* env = Env::Default();
  std::vector<std::string> names;
  if (env->listDirectory(dir, &names) != kOk) return;
  for (const std::string& n : names) {
    std::string p = joinPath(dir, n);
    // Deleting first: a symbolic link goes away itself, its target is never
    // entered.
    if (env->deleteFile(p) != kOk && env->isDirectory(p)) {
      emptyFolder(p);
      env->removeDirectory(p);
    }
  }
}

// The scratch folder of this test binary, with a fresh sub-folder `name`
// (emptied of files when it exists).
inline std::string freshFolder(const std::string& name) {
  Env* env = Env::Default();
  std::string base;
  if (!env->getEnv("TVN_TEST_TMP", &base)) {
    env->tempPath(&base);
    base = joinPath(base, "tvn_platform_test");
    env->createDirectory(base);
  }
  std::string dir = joinPath(base, name);
  env->createDirectory(dir);
  emptyFolder(dir);
  return dir;
}

// Waits (polling) until `path` exists; false after `limitMs` (a guard
// against a hang, not a timing assertion).
inline bool waitForPath(const std::string& path, uint32_t limitMs = 60000) {
  Env* env = Env::Default();
  for (uint32_t waited = 0; waited < limitMs; waited += 10) {
    if (env->pathExists(path)) return true;
    env->sleepMs(10);
  }
  return env->pathExists(path);
}

// Creates `path` with `content` in one step (written aside, then renamed),
// so that another process that sees the name also sees the content.
inline void touch(const std::string& path, const std::string& content = std::string()) {
  Env* env = Env::Default();
  std::string part = path + ".part";
  writeWholeFile(env, part, content);
  env->renameFile(part, path);
}

}  // namespace testing
}  // namespace platform
}  // namespace tvn


namespace tvn {
namespace platform {
namespace testing {

// Starts this test binary again as a helper child running `action`.
inline OsError startChild(const std::string& action, std::unique_ptr<Process>* out,
                          const std::vector<std::string>& extraEnv = {}) {
  Env* env = Env::Default();
  std::vector<std::string> vars = extraEnv;
  vars.push_back(std::string(kChildVariable) + "=" + action);
  return env->startProcess({env->executablePath()}, vars, out);
}

}  // namespace testing
}  // namespace platform
}  // namespace tvn

#endif  // TVN_PLATFORM_PLATFORM_TEST_UTIL_H_
