// Test helpers of the engine's unit tests: a scratch folder per test that
// is also the current directory (the status log lands there), an engine
// instance set up as the application does, file patching, and a child
// process that holds a one-byte lock.

#ifndef TVN_ISAM_ENGINE_TEST_UTIL_H_
#define TVN_ISAM_ENGINE_TEST_UTIL_H_

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/dispatch.h"
#include "isam/isam.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace testing {

inline platform::Env* env() { return platform::Env::Default(); }

inline void removeTree(const std::string& dir) {
  std::vector<std::string> names;
  env()->listDirectory(dir, &names);
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    if (env()->isDirectory(p)) {
      removeTree(p);
    } else {
      env()->deleteFile(p);
    }
  }
  env()->removeDirectory(dir);
}

// A fresh folder below TVN_TEST_TMP named after the running test.
inline std::string scratchFolder() {
  std::string root;
  if (!env()->getEnv("TVN_TEST_TMP", &root)) {
    env()->tempPath(&root);
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("isam_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string dir = root;
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  dir += name;
  removeTree(dir);
  env()->createDirectory(dir);
  return dir;
}

inline std::string readFile(const std::string& path) {
  std::string content;
  platform::readWholeFile(env(), path, &content);
  return content;
}

inline std::vector<uint8_t> readBytes(const std::string& path, uint64_t at, uint32_t length) {
  std::unique_ptr<platform::File> f;
  std::vector<uint8_t> bytes(length, 0);
  if (env()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                      platform::Disposition::kOpenExisting, &f) != 0) {
    return {};
  }
  uint32_t done = 0;
  f->readAt(at, bytes.data(), length, &done);
  bytes.resize(done);
  return bytes;
}

inline void patchBytes(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<platform::File> f;
  ASSERT_EQ(0u, env()->openFile(path, platform::kAccessReadWrite, platform::kShareReadWrite,
                                platform::Disposition::kOpenExisting, &f));
  uint32_t done = 0;
  ASSERT_EQ(0u, f->writeAt(at, bytes.data(), static_cast<uint32_t>(bytes.size()), &done));
}
inline void patch16(const std::string& path, uint64_t at, uint16_t v) {
  std::vector<uint8_t> b(2);
  put16le(b.data(), v);
  patchBytes(path, at, b);
}
inline void patch32(const std::string& path, uint64_t at, uint32_t v) {
  std::vector<uint8_t> b(4);
  put32le(b.data(), v);
  patchBytes(path, at, b);
}
inline uint32_t read32(const std::string& path, uint64_t at) {
  std::vector<uint8_t> b = readBytes(path, at, 4);
  return b.size() == 4 ? get32le(b.data()) : 0xDEADBEEFu;
}
inline uint64_t sizeOf(const std::string& path) {
  std::unique_ptr<platform::File> f;
  if (env()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                      platform::Disposition::kOpenExisting, &f) != 0) {
    return ~0ull;
  }
  uint64_t size = 0;
  f->size(&size);
  return size;
}

// A test with its own scratch folder as the current directory and an
// engine instance made as the application makes it.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env()->getCurrentDirectory(&savedDir_);
    dir_ = scratchFolder();
    ASSERT_EQ(0u, env()->setCurrentDirectory(dir_));
    engineSettings() = EngineSettings();
    engineSettings().lockRetries = 20;
    if (initEngine_) {
      ASSERT_EQ(0, ctinstreg(0, 3));
      ASSERT_EQ(0, ctisaminit(50, 500, 64));
    }
  }
  void TearDown() override {
    ctisamclose();
    ctinstunreg();
    engineSettings() = EngineSettings();
    env()->setCurrentDirectory(savedDir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string statusLog() const { return readFile(path(kStatusLogName)); }

  bool initEngine_ = true;
  std::string dir_;
  std::string savedDir_;
};

// A second process that holds the one-byte exclusive lock at `offset` of
// `file` until released (see engine_test_util_test.cpp for the child side).
class LockHolder {
 public:
  // Each holder has files of its own: holders alive at once must not see
  // (or delete) each other's "ready".
  LockHolder(const std::string& file, uint64_t offset, const std::string& dir)
      : ready_(dir + "/child" + std::to_string(nextNumber()) + ".ready"),
        release_(ready_.substr(0, ready_.size() - 6) + ".release") {
    env()->deleteFile(ready_);
    env()->deleteFile(ready_ + ".failed");
    env()->deleteFile(release_);
    const std::string job = file + "|" + std::to_string(offset) + "|" + ready_ + "|" + release_;
    startError_ = env()->startProcess({env()->executablePath()}, {"TVN_ISAM_LOCK_CHILD=" + job},
                                      &child_);
    started_ = startError_ == 0;
    // Wait until the child holds the lock, or has ended without it.
    for (int i = 0; started_ && i < 60000 && !env()->pathExists(ready_); ++i) {
      if (i % 50 == 49 && exited()) break;
      env()->sleepMs(1);
    }
  }
  ~LockHolder() { release(); }
  bool holding() const { return started_ && child_ != nullptr && env()->pathExists(ready_); }
  // Why the child does not hold the lock, for a failure message.
  std::string why() const {
    if (!started_) return "the child did not start (system error " + std::to_string(startError_) + ")";
    if (exited()) return "the child's lock was refused";
    return holding() ? "held" : "the child did not say it holds the lock";
  }
  void release() {
    if (child_ == nullptr) return;
    platform::writeWholeFile(env(), release_, "x");
    uint32_t code = 0;
    child_->wait(&code);
    child_.reset();
  }

 private:
  // The child leaves "<ready>.failed" when it could not take the lock.
  bool exited() const { return env()->pathExists(ready_ + ".failed"); }
  static int nextNumber() {
    static int number = 0;
    return ++number;
  }

  std::string ready_, release_;
  platform::OsError startError_ = 0;
  bool started_ = false;
  std::unique_ptr<platform::Process> child_;
};

}  // namespace testing
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_ENGINE_TEST_UTIL_H_
