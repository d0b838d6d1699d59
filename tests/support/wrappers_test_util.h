// Forwarding wrappers of the platform interfaces, for tests and benchmarks:
// derive from one and override only what is to be counted, changed or
// failed.
//   EnvWrapper   forwards every Env call to another Env (not owned);
//   FileWrapper  forwards every File call to another File, which it owns
//                (destroying the wrapper closes the file).
// The product never wraps its Env: these live here, in the test-support
// library, and nothing shipped links them.

#ifndef TVN_TESTS_SUPPORT_WRAPPERS_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_WRAPPERS_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace support {

using platform::Disposition;
using platform::Env;
using platform::File;
using platform::LocalTime;
using platform::OsError;
using platform::Process;

// Forwards every call to another Env; derive from it to count calls or to
// inject faults.
class EnvWrapper : public Env {
 public:
  // The pointer is stored unchecked and dereferenced by each forwarder, so it must be non-null and
  // stay valid until the last call through the wrapper.
  explicit EnvWrapper(Env* target) : target_(target) {}
  // The member is private, so a subclass reaches the real Env through here, for instance to do the
  // real work after counting a call.
  Env* target() const { return target_; }

  // The File left in *out is the target's own, not wrapped. To count or fail reads and writes as
  // well, an override opens through the target and, on success, replaces *out with a FileWrapper
  // subclass built from std::move(*out).
  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   Disposition disposition,
                   std::unique_ptr<File>* out) override {
    return target_->openFile(path, access, share, disposition, out);
  }
  OsError deleteFile(const std::string& p) override { return target_->deleteFile(p); }
  // The call runs on the target object, so whatever Env methods the target calls on itself
  // meanwhile do not come back through a subclass: an override of openFile does not see an open
  // made inside the target's copyFile.
  OsError copyFile(const std::string& f, const std::string& t, bool e) override {
    return target_->copyFile(f, t, e);
  }
  OsError renameFile(const std::string& f, const std::string& t) override {
    return target_->renameFile(f, t);
  }
  OsError replaceFile(const std::string& f, const std::string& t) override {
    return target_->replaceFile(f, t);
  }
  OsError linkFile(const std::string& e, const std::string& n) override {
    return target_->linkFile(e, n);
  }
  bool pathExists(const std::string& p) override { return target_->pathExists(p); }
  bool isDirectory(const std::string& p) override { return target_->isDirectory(p); }
  OsError createDirectory(const std::string& p) override { return target_->createDirectory(p); }
  OsError removeDirectory(const std::string& p) override { return target_->removeDirectory(p); }
  OsError listDirectory(const std::string& p, std::vector<std::string>* n) override {
    return target_->listDirectory(p, n);
  }
  OsError getCurrentDirectory(std::string* o) override { return target_->getCurrentDirectory(o); }
  OsError setCurrentDirectory(const std::string& p) override { return target_->setCurrentDirectory(p); }
  OsError tempPath(std::string* o) override { return target_->tempPath(o); }
  OsError tempFileName(const std::string& f, const std::string& p, uint32_t u,
                       std::string* o) override {
    return target_->tempFileName(f, p, u, o);
  }
  bool isLocalPath(const std::string& p) override { return target_->isLocalPath(p); }
  std::string fullPath(const std::string& p) override { return target_->fullPath(p); }
  bool getEnv(const std::string& n, std::string* v) override { return target_->getEnv(n, v); }
  OsError setEnv(const std::string& n, const std::string& v) override { return target_->setEnv(n, v); }
  std::string commandLine() override { return target_->commandLine(); }
  std::string executablePath() override { return target_->executablePath(); }
  uint32_t tickCount() override { return target_->tickCount(); }
  int64_t unixTime() override { return target_->unixTime(); }
  LocalTime localTime() override { return target_->localTime(); }
  // Sleeps and clocks are forwarded independently. A subclass that skips the real wait must also
  // override the clocks its callers read (tickCount, monotonicMicros), or a loop that sleeps until
  // a deadline spins until real time has passed.
  void sleepMs(uint32_t ms) override { target_->sleepMs(ms); }
  uint64_t monotonicMicros() override { return target_->monotonicMicros(); }
  void sleepMicros(uint32_t us) override { target_->sleepMicros(us); }
  uint32_t threadId() override { return target_->threadId(); }
  uint32_t processId() override { return target_->processId(); }
  std::string computerName() override { return target_->computerName(); }
  std::string userName() override { return target_->userName(); }
  // Returning from a [[noreturn]] function is undefined behaviour, so the abort ends the process
  // should a target's version return. An exception thrown by the target still passes through, as
  // the function is not noexcept.
  [[noreturn]] void exitProcess(uint32_t code) override {
    target_->exitProcess(code);
    std::abort();  // not reached: a virtual call's [[noreturn]] is not seen
  }
  OsError startProcess(const std::vector<std::string>& a,
                       const std::vector<std::string>& e,
                       std::unique_ptr<Process>* o) override {
    return target_->startProcess(a, e, o);
  }
  // An injected error code is also described by the target, so its text is whatever the target
  // gives for that number.
  std::string errorText(OsError c) override { return target_->errorText(c); }
  unsigned ansiCodePage() override { return target_->ansiCodePage(); }
  bool toUtf16(unsigned cp, const char* b, size_t n, std::u16string* o) override {
    return target_->toUtf16(cp, b, n, o);
  }
  bool fromUtf16(unsigned cp, const char16_t* u, size_t n, std::string* o,
                 bool* d) override {
    return target_->fromUtf16(cp, u, n, o, d);
  }
  // No code page is passed here, so the target answers by its own rule. A subclass that changes
  // ansiCodePage has to override this too if the two are to agree.
  bool isLeadByte(uint8_t b) override { return target_->isLeadByte(b); }

 private:
  Env* target_;
};

// Forwards every call to another File.
class FileWrapper : public File {
 public:
  // The target must be non-null, since no forwarder checks it; the caller's pointer is empty
  // afterwards.
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  // Borrowed: the pointer is valid only while the wrapper lives.
  File* target() const { return target_.get(); }

  OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* d) override {
    return target_->readAt(p, b, n, d);
  }
  // An override can imitate a torn write by forwarding a smaller n: passing on 4096 of 8192 bytes
  // leaves the second half of the range as it was.
  OsError writeAt(uint64_t p, const void* b, uint32_t n, uint32_t* d) override {
    return target_->writeAt(p, b, n, d);
  }
  OsError size(uint64_t* out) override { return target_->size(out); }
  OsError flush() override { return target_->flush(); }
  OsError truncate(uint64_t length) override { return target_->truncate(length); }
  // The lock is held by the target. An override that reports failure should do so without
  // forwarding, or the range stays locked although the caller believes it was refused.
  OsError lock(uint64_t o, uint64_t n, platform::LockKind k, platform::LockWait w) override {
    return target_->lock(o, n, k, w);
  }
  OsError unlock(uint64_t o, uint64_t n) override { return target_->unlock(o, n); }
  // Keeps the target object, which is destroyed only with the wrapper. That destruction does not
  // pass through this method, so an override counting closes sees explicit calls only.
  OsError close() override { return target_->close(); }
  int64_t handleNumber() const override { return target_->handleNumber(); }

 private:
  std::unique_ptr<File> target_;
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_WRAPPERS_TEST_UTIL_H_
