/*
 * Counts and times the file and path calls made through an environment and forwards each one to
 * the wrapped target. Opening a file chooses its kind from the name and hands back a CountingFile,
 * which books its later calls straight into the Counts of the CountingEnv that opened it, so that
 * environment has to outlive the file. Calls on paths go to the counters beside the per-file ones.
 * A counter goes up before the call is forwarded, so calls that fail are counted too. To measure
 * one stretch of work, copy the Counts before it and subtract the copy afterwards.
 */
#include "tests/support/counting_env_test_util.h"

#include <cctype>
#include <utility>

namespace tvn {
namespace support {
namespace {

// The engine's lock base (isam/file_io.h), repeated here so that the
// test-support library needs nothing of the engine.
constexpr uint64_t kLockBase = 0x7FFFFFFFFFF7FFFFull;
// The lowest offset still taken for a one-byte lock, and itself included: it stands for the value
// 2^40.
constexpr uint64_t kByteLockFloor = kLockBase - (uint64_t{1} << 40);

// The steady clock never runs backwards, so the unsigned difference taken in Timed cannot wrap.
uint64_t nowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Adds the time of one call to *sum when it goes out of scope.
class Timed {
 public:
  explicit Timed(uint64_t* sum) : sum_(sum), start_(nowNanos()) {}
  // Runs after the return expression of the enclosing method has been evaluated, so a forwarded
  // call in a return statement lies inside the measured span.
  ~Timed() { *sum_ += nowNanos() - start_; }

 private:
  uint64_t* sum_;
  uint64_t start_;
};

// The kind is fixed at opening and selects the one FileCounts that this file adds to; files of the
// same kind share it.
class CountingFile : public FileWrapper {
 public:
  CountingFile(std::unique_ptr<platform::File> inner, FileKind kind, Counts* counts)
      : FileWrapper(std::move(inner)), kind_(kind), c_(&counts->file[kind]) {}
  // Destroying a file without calling close() adds nothing to closes.
  ~CountingFile() override = default;

  platform::OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* d) override {
    ++c_->reads;
    Timed timed(&c_->nanos);
    return FileWrapper::readAt(p, b, n, d);
  }
  platform::OsError writeAt(uint64_t p, const void* b, uint32_t n, uint32_t* d) override {
    ++c_->writes;
    Timed timed(&c_->nanos);
    return FileWrapper::writeAt(p, b, n, d);
  }
  platform::OsError size(uint64_t* out) override {
    ++c_->sizes;
    Timed timed(&c_->nanos);
    return FileWrapper::size(out);
  }
  platform::OsError flush() override {
    ++c_->flushes;
    Timed timed(&c_->nanos);
    return FileWrapper::flush();
  }
  platform::OsError truncate(uint64_t length) override {
    ++c_->truncates;
    Timed timed(&c_->nanos);
    return FileWrapper::truncate(length);
  }
  platform::OsError lock(uint64_t o, uint64_t n, platform::LockKind k,
                         platform::LockWait w) override {
    // Locking and unlocking classify by the same offset and length, so a matched pair lands in the
    // same class of locks and unlocks.
    ++c_->locks[lockClassOf(kind_, o, n)];
    Timed timed(&c_->nanos);
    return FileWrapper::lock(o, n, k, w);
  }
  platform::OsError unlock(uint64_t o, uint64_t n) override {
    ++c_->unlocks[lockClassOf(kind_, o, n)];
    Timed timed(&c_->nanos);
    return FileWrapper::unlock(o, n);
  }
  platform::OsError close() override {
    ++c_->closes;
    Timed timed(&c_->nanos);
    return FileWrapper::close();
  }

 private:
  FileKind kind_;
  FileCounts* c_;
};

// Only s is lowered, so the suffix must be given in lower case. The cast keeps bytes above 127
// from reaching tolower as negative values, which it does not accept.
bool endsWithIgnoringCase(const std::string& s, const char* suffix) {
  size_t n = 0;
  while (suffix[n]) ++n;
  // Without this check s.size() - n would wrap for a name shorter than the suffix.
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

uint64_t FileCounts::allLocks() const {
  uint64_t n = 0;
  for (uint64_t v : locks) n += v;
  return n;
}

uint64_t FileCounts::allUnlocks() const {
  uint64_t n = 0;
  for (uint64_t v : unlocks) n += v;
  return n;
}

// Adds up calls only; nanos is a time and stays out.
uint64_t FileCounts::total() const {
  return opens + closes + reads + writes + flushes + sizes + truncates + allLocks() +
         allUnlocks();
}

uint64_t Counts::pathCalls() const {
  return deletes + copies + renames + tempNames + lookups + makeDirs + listings;
}

uint64_t Counts::nanos() const {
  uint64_t n = pathNanos;
  for (const FileCounts& f : file) n += f.nanos;
  return n;
}

uint64_t Counts::total() const {
  uint64_t n = pathCalls();
  for (const FileCounts& f : file) n += f.total();
  return n;
}

// Expects e to be the earlier snapshot: the counters are unsigned, so the reverse order would
// wrap. d starts at zero, so a counter added to the structs but not subtracted here would read 0
// in every difference.
Counts Counts::operator-(const Counts& e) const {
  Counts d;
  for (int k = 0; k < kFileKinds; ++k) {
    const FileCounts& a = file[k];
    const FileCounts& b = e.file[k];
    FileCounts& r = d.file[k];
    r.opens = a.opens - b.opens;
    r.closes = a.closes - b.closes;
    r.reads = a.reads - b.reads;
    r.writes = a.writes - b.writes;
    r.flushes = a.flushes - b.flushes;
    r.sizes = a.sizes - b.sizes;
    r.truncates = a.truncates - b.truncates;
    r.nanos = a.nanos - b.nanos;
    for (int l = 0; l < kLockClasses; ++l) {
      r.locks[l] = a.locks[l] - b.locks[l];
      r.unlocks[l] = a.unlocks[l] - b.unlocks[l];
    }
  }
  d.deletes = deletes - e.deletes;
  d.copies = copies - e.copies;
  d.renames = renames - e.renames;
  d.tempNames = tempNames - e.tempNames;
  d.lookups = lookups - e.lookups;
  d.makeDirs = makeDirs - e.makeDirs;
  d.listings = listings - e.listings;
  d.pathNanos = pathNanos - e.pathNanos;
  return d;
}

// Looks at the last four characters only: "P.dat.tmp" is another file, not a data file.
FileKind fileKindOf(const std::string& path) {
  if (endsWithIgnoringCase(path, ".dat")) return kDataFile;
  if (endsWithIgnoringCase(path, ".idx")) return kIndexFile;
  return kOtherFile;
}

LockClass lockClassOf(FileKind kind, uint64_t offset, uint64_t length) {
  // Has to come before the subtraction below: once offset is known to be at most kLockBase, value
  // cannot wrap.
  if (length != 1 || offset < kByteLockFloor || offset > kLockBase) return kRangeLock;
  const uint64_t value = kLockBase - offset;
  if (kind == kDataFile) return value == 0 ? kHeaderLock : kRecordLock;
  // For an index file kLockBase - 127 gives value 127, a header lock, and kLockBase - 128 gives
  // 128, the first node lock.
  if (kind == kIndexFile) return value < 128 ? kHeaderLock : kNodeLock;
  return kRangeLock;
}

platform::OsError CountingEnv::openFile(const std::string& path, unsigned access,
                                        unsigned share, platform::Disposition disposition,
                                        std::unique_ptr<platform::File>* out) {
  const FileKind kind = fileKindOf(path);
  ++counts.file[kind].opens;
  std::unique_ptr<platform::File> f;
  Timed timed(&counts.file[kind].nanos);
  platform::OsError e = target()->openFile(path, access, share, disposition, &f);
  // On failure *out is left as it was. On success the wrapper takes ownership of the opened file
  // and keeps a pointer into counts.
  if (e == 0) out->reset(new CountingFile(std::move(f), kind, &counts));
  return e;
}

platform::OsError CountingEnv::deleteFile(const std::string& p) {
  ++counts.deletes;
  Timed timed(&counts.pathNanos);
  return target()->deleteFile(p);
}

platform::OsError CountingEnv::copyFile(const std::string& f, const std::string& t, bool e) {
  ++counts.copies;
  Timed timed(&counts.pathNanos);
  return target()->copyFile(f, t, e);
}

platform::OsError CountingEnv::renameFile(const std::string& f, const std::string& t) {
  ++counts.renames;
  Timed timed(&counts.pathNanos);
  return target()->renameFile(f, t);
}

platform::OsError CountingEnv::replaceFile(const std::string& f, const std::string& t) {
  ++counts.renames;
  Timed timed(&counts.pathNanos);
  return target()->replaceFile(f, t);
}

// Shares the lookups counter with isDirectory, so the two cannot be told apart in the results.
bool CountingEnv::pathExists(const std::string& p) {
  ++counts.lookups;
  Timed timed(&counts.pathNanos);
  return target()->pathExists(p);
}

bool CountingEnv::isDirectory(const std::string& p) {
  ++counts.lookups;
  Timed timed(&counts.pathNanos);
  return target()->isDirectory(p);
}

platform::OsError CountingEnv::createDirectory(const std::string& p) {
  ++counts.makeDirs;
  Timed timed(&counts.pathNanos);
  return target()->createDirectory(p);
}

platform::OsError CountingEnv::listDirectory(const std::string& p, std::vector<std::string>* n) {
  ++counts.listings;
  Timed timed(&counts.pathNanos);
  return target()->listDirectory(p, n);
}

platform::OsError CountingEnv::tempFileName(const std::string& f, const std::string& p,
                                            uint32_t u, std::string* o) {
  ++counts.tempNames;
  Timed timed(&counts.pathNanos);
  return target()->tempFileName(f, p, u, o);
}

}  // namespace support
}  // namespace tvn
