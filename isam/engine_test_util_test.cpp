// The child side of testing::LockHolder: when the test binary is started
// with TVN_ISAM_LOCK_CHILD=file|offset|readyFile|releaseFile it takes the
// lock, says so, waits for the release file and ends, before any test runs.

#include <cstdlib>
#include <memory>
#include <string>

#include "isam/instance.h"
#include "isam/engine_test_util.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {
namespace testing {
namespace {

struct LockChild {
  LockChild() {
    const char* job = std::getenv("TVN_ISAM_LOCK_CHILD");
    if (job == nullptr || *job == '\0') return;
    std::string s = job;
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = s.find('|', start)) != std::string::npos; start = bar + 1) {
      parts.push_back(s.substr(start, bar - start));
    }
    parts.push_back(s.substr(start));
    platform::Env* e = platform::Env::Default();
    if (parts.size() != 4) e->exitProcess(2);
    std::unique_ptr<platform::File> file;
    if (e->openFile(parts[0], platform::kAccessReadWrite, platform::kShareReadWrite,
                    platform::Disposition::kOpenExisting, &file) != 0) {
      e->exitProcess(3);
    }
    const uint64_t offset = std::strtoull(parts[1].c_str(), nullptr, 10);
    if (file->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce) !=
        0) {
      platform::writeWholeFile(e, parts[2] + ".failed", "refused");
      e->exitProcess(4);
    }
    platform::writeWholeFile(e, parts[2], "ready");
    for (int i = 0; i < 120000 && !e->pathExists(parts[3]); ++i) e->sleepMs(1);
    e->exitProcess(0);
  }
};

const LockChild g_lockChild;

// TVN_ISAM_RECURSE_CHILD=dir: an engine call made from inside an engine
// call, in folder dir; the process must end with internal error 1101.
ErrorNumber callsClose() { return ctisamclose(); }

struct RecursionChild {
  RecursionChild() {
    const char* dir = std::getenv("TVN_ISAM_RECURSE_CHILD");
    if (dir == nullptr || *dir == '\0') return;
    platform::Env* e = platform::Env::Default();
    e->setCurrentDirectory(dir);
    if (ctinstreg(0, 3) != 0 || ctisaminit(50, 500, 64) != 0) e->exitProcess(2);
    dispatchCall(kFnIsamOpen, true, callsClose);
    e->exitProcess(3);  // not reached
  }
};

const RecursionChild g_recursionChild;

}  // namespace
}  // namespace testing
}  // namespace isam
}  // namespace tvn
