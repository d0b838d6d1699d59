// An Env that adds to the files opened through it what a failing disk and a
// power cut do, for tests of the engine and the import on real files or on a
// MemEnv.
//
// Faults, each counted over every file of this Env, 1-based, one rule per
// kind (setting a rule replaces the earlier one of its kind):
//   failWrite(n)        the nth write writes nothing and fails (112, disk
//                       full, unless told otherwise);
//   tearWrite(n, k)     the nth write writes only its first k bytes, gives
//                       *done = k and fails (29, write fault);
//   tearWriteAtPage(n, p)  the same, keeping the bytes up to the first file
//                       offset after the write's start that is a multiple
//                       of p (what a process killed in the middle of a
//                       write leaves: the system copies it page by page);
//   failFlush(n)        the nth flush fails (29) and flushes nothing;
//   failLock(n)         the nth byte-range lock is refused (33);
//   failSize(n)         the nth size query fails (6, invalid handle, unless
//                       told otherwise);
//   failPathChange(n)   the nth delete, rename, replace or copy of a file
//                       changes nothing and fails (21, not ready): with
//                       fromThenOn, what the disk holds when a program is
//                       stopped just before that step;
//   darkAt(n)           the machine stops at the nth write: that write and
//                       every later call of every file (reads, writes,
//                       flushes, locks, sizes) and every open, delete,
//                       rename, replace or copy answer 21 (not ready), so
//                       that nothing after that moment is flushed; a
//                       powerCut() then leaves what a power cut at that
//                       moment leaves (clearFaults lights it again);
// with fromThenOn, the nth and every later one. setFileFilter limits the
// counting and the faults to the files whose path it accepts.
//
// Power cut. For every file it opens, this Env keeps the content the file
// had when it was last flushed: at first the content it had when this Env
// first opened it (empty for a file this Env created). powerCut() ends every
// handle opened through this Env (each then answers 21, not ready, and its
// close 0) and writes every such file back to that content through the
// target: on disk for real files, in memory for a MemEnv's. Deleting and
// renaming through this Env take effect at once and for good; the content
// kept follows a rename. A file this Env could not read when it first opened
// it (held by another handle without sharing) is left alone.
//
// Paths are compared as given. The Env must outlive the files it opened.
// Threads: any; writes through it are serialised.

#ifndef TVN_TESTS_SUPPORT_FAULT_ENV_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_FAULT_ENV_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace support {

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env* target);
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  void failWrite(uint64_t nth, bool fromThenOn = false, OsError error = platform::kErrDiskFull);
  void tearWrite(uint64_t nth, uint32_t keepBytes, OsError error = platform::kErrWriteFault);
  void tearWriteAtPage(uint64_t nth, uint32_t pageSize, OsError error = platform::kErrWriteFault);
  void failFlush(uint64_t nth, bool fromThenOn = false, OsError error = platform::kErrWriteFault);
  void failLock(uint64_t nth, bool fromThenOn = false,
                OsError error = platform::kErrLockViolation);
  void failSize(uint64_t nth, bool fromThenOn = false, OsError error = platform::kErrInvalidHandle);
  void failPathChange(uint64_t nth, bool fromThenOn = false,
                      OsError error = platform::kErrNotReady);
  void darkAt(uint64_t nth);
  bool dark() const;
  // Drops every rule; the counts go on.
  void clearFaults();
  void setFileFilter(std::function<bool(const std::string& path)> filter);

  // The calls counted so far (faulted ones included).
  uint64_t writes() const;
  uint64_t flushes() const;
  uint64_t locks() const;
  uint64_t sizes() const;
  uint64_t pathChanges() const;

  // Puts every file back to its last flushed content (see above). The result
  // is the first error of the target while doing so.
  OsError powerCut();

  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   Disposition disposition, std::unique_ptr<File>* out) override;
  OsError deleteFile(const std::string& path) override;
  OsError renameFile(const std::string& from, const std::string& to) override;
  OsError replaceFile(const std::string& from, const std::string& to) override;
  OsError copyFile(const std::string& from, const std::string& to, bool failIfExists) override;

 private:
  class FaultFile;
  friend class FaultFile;

  struct Rule {
    uint64_t at = 0;  // 0: none
    bool fromThenOn = false;
    bool torn = false;
    uint32_t keep = 0;
    uint32_t page = 0;  // torn at a page boundary instead of after `keep`
    OsError error = 0;
    bool hits(uint64_t n) const { return at != 0 && (n == at || (fromThenOn && n > at)); }
    static Rule failing(uint64_t nth, bool fromThenOn, OsError error) {
      Rule r;
      r.at = nth;
      r.fromThenOn = fromThenOn;
      r.error = error;
      return r;
    }
    static Rule tearing(uint64_t nth, uint32_t keep, uint32_t page, OsError error) {
      Rule r = failing(nth, false, error);
      r.torn = true;
      r.keep = keep;
      r.page = page;
      return r;
    }
  };
  struct Content {
    std::string current;  // as written so far
    std::string flushed;  // as it comes back after a power cut
  };

  mutable std::mutex mutex_;
  std::map<std::string, Content> files_;
  std::set<FaultFile*> open_;
  std::function<bool(const std::string&)> filter_;
  // 0 when the path change on `path` may go ahead, else the fault's error.
  OsError pathChangeFault(const std::string& path);
  // The kept content follows a file moved from `from` to `to`.
  void moved(const std::string& from, const std::string& to);

  Rule write_, flush_, lock_, size_, pathChange_;
  uint64_t darkAt_ = 0;
  bool dark_ = false;
  uint64_t writes_ = 0, flushes_ = 0, locks_ = 0, sizes_ = 0, pathChanges_ = 0;
};

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_FAULT_ENV_TEST_UTIL_H_
