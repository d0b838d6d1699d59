// An EnvWrapper for the benchmarks that counts every call that reaches the
// operating system, by kind and by the kind of file.
//
// Each counted call is one system call of the backend (a positioned read or
// write, a byte-range lock or its release, a flush, a size query, an open,
// a close, a delete, a copy, a directory look-up).
//
// Locks are told apart by their offset, with the engine's lock offsets
// (isam/file_io.h: one byte at kLockBase - value):
//   data file:  value 0 is the header lock, any other value a record lock;
//   index file: value < 128 is a header lock (member number), else a node
//               lock (position / node size + 128);
//   anything below kLockBase - 2^40 is a range lock, taken around a read
//   or a write of a file on a local drive.

#ifndef TVN_TESTS_SUPPORT_COUNTING_ENV_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_COUNTING_ENV_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace support {

enum FileKind : int { kDataFile = 0, kIndexFile = 1, kOtherFile = 2, kFileKinds = 3 };

enum LockClass : int {
  kRangeLock = 0,
  kHeaderLock = 1,
  kRecordLock = 2,  // data files
  kNodeLock = 3,    // index files
  kLockClasses = 4,
};

struct FileCounts {
  uint64_t opens = 0, closes = 0, reads = 0, writes = 0, flushes = 0, sizes = 0, truncates = 0;
  uint64_t locks[kLockClasses] = {0, 0, 0, 0};
  uint64_t unlocks[kLockClasses] = {0, 0, 0, 0};
  // Time spent inside the wrapped calls (nanoseconds, steady clock).
  uint64_t nanos = 0;
  uint64_t allLocks() const;
  uint64_t allUnlocks() const;
  uint64_t total() const;
};

struct Counts {
  FileCounts file[kFileKinds];
  // Calls on paths rather than on open files (the document's path);
  // replacing counts as renaming.
  uint64_t deletes = 0, copies = 0, renames = 0, tempNames = 0, lookups = 0, makeDirs = 0,
           listings = 0;
  uint64_t pathNanos = 0;
  uint64_t pathCalls() const;
  // Time inside every counted call.
  uint64_t nanos() const;
  uint64_t total() const;
  Counts operator-(const Counts& earlier) const;
};

FileKind fileKindOf(const std::string& path);
LockClass lockClassOf(FileKind kind, uint64_t offset, uint64_t length);

class CountingEnv : public EnvWrapper {
 public:
  explicit CountingEnv(platform::Env* target) : EnvWrapper(target) {}

  platform::OsError openFile(const std::string& path, unsigned access, unsigned share,
                             platform::Disposition disposition,
                             std::unique_ptr<platform::File>* out) override;
  platform::OsError deleteFile(const std::string& p) override;
  platform::OsError copyFile(const std::string& f, const std::string& t, bool e) override;
  platform::OsError renameFile(const std::string& f, const std::string& t) override;
  platform::OsError replaceFile(const std::string& f, const std::string& t) override;
  bool pathExists(const std::string& p) override;
  bool isDirectory(const std::string& p) override;
  platform::OsError createDirectory(const std::string& p) override;
  platform::OsError listDirectory(const std::string& p, std::vector<std::string>* n) override;
  platform::OsError tempFileName(const std::string& f, const std::string& p, uint32_t u,
                                 std::string* o) override;

  Counts counts;
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_COUNTING_ENV_TEST_UTIL_H_
