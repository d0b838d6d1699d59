// The test binary doubles as the helper process of the cross-process tests:
// started with TVN_PLATFORM_TEST_CHILD=<action>, it runs the action from a
// global constructor, before GoogleTest's main, and ends with its result as
// exit code. Actions ('|' separates fields, since paths may hold ':'):
//
//   lock-hold|FILE|OFFSET|DIR
//       opens FILE shared, locks the byte at OFFSET (hexadecimal)
//       exclusively, creates DIR/locked (holding the lock result), waits for
//       DIR/release, unlocks, creates DIR/released, waits for DIR/finish.
//   reg-writer|ID|COUNT|KEY
//       sets COUNT string values "wID-i" = "ID:i" in HKEY_CURRENT_USER\KEY,
//       each through its own createKey, setString and closeKey.
//   command-line|FILE
//       writes Env::commandLine() to FILE.

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace tvn {
namespace platform {
namespace testing {
namespace {

std::vector<std::string> splitFields(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

int lockHold(const std::vector<std::string>& f) {
  if (f.size() != 4) return 90;
  Env* env = Env::Default();
  uint64_t offset = std::strtoull(f[2].c_str(), nullptr, 16);
  std::unique_ptr<File> file;
  OsError e = env->openFile(f[1], kAccessReadWrite, kShareReadWrite, Disposition::kOpenAlways, &file);
  if (e != kOk) return 91;
  e = file->lock(offset, 1, LockKind::kExclusive, LockWait::kFailAtOnce);
  touch(joinPath(f[3], "locked"), std::to_string(e));
  if (e != kOk) return 92;
  if (!waitForPath(joinPath(f[3], "release"))) return 93;
  e = file->unlock(offset, 1);
  touch(joinPath(f[3], "released"), std::to_string(e));
  if (!waitForPath(joinPath(f[3], "finish"))) return 94;
  return e == kOk ? 0 : 95;
}

int regWriter(const std::vector<std::string>& f) {
  if (f.size() != 4) return 90;
  Registry* reg = Registry::Default();
  int count = std::atoi(f[2].c_str());
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    RegKey key = 0;
    if (reg->createKey(kHKeyCurrentUser, f[3], &key) != 0) {
      ++failures;
      continue;
    }
    std::string name = "w" + f[1] + "-" + std::to_string(i);
    if (reg->setString(key, name, f[1] + ":" + std::to_string(i)) != 0) ++failures;
    reg->closeKey(key);
  }
  return failures > 0 ? 100 + (failures > 100 ? 100 : failures) : 0;
}

struct ChildMode {
  ChildMode() {
    Env* env = Env::Default();
    std::string action;
    if (!env->getEnv(kChildVariable, &action)) return;
    std::vector<std::string> fields = splitFields(action);
    int code = 99;
    if (fields[0] == "lock-hold") code = lockHold(fields);
    if (fields[0] == "reg-writer") code = regWriter(fields);
    if (fields[0] == "command-line" && fields.size() == 2) {
      touch(fields[1], env->commandLine());
      code = 0;
    }
    env->exitProcess(static_cast<uint32_t>(code));
  }
};

const ChildMode g_childMode;

}  // namespace
}  // namespace testing
}  // namespace platform
}  // namespace tvn
