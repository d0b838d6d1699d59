/*
 * Puts a wrapper around each file opened through the Env, which counts calls, fails those that an
 * armed rule hits, and mirrors the file's bytes in memory. The mirror holds two contents for each
 * path: the current one, which writes and truncates change, and the flushed one, which a
 * successful flush copies from it. powerCut ends the open handles and writes the flushed contents
 * back to the target. Counters, rules, mirror and the list of open files are shared under one
 * mutex, which is not recursive.
 */
#include "tests/support/fault_env_test_util.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tvn {
namespace support {

namespace pf = platform;

// Registered in the Env's open_ for as long as it lives. It may outlive the Env: env_ is then null
// and calls go straight to the target.
class FaultEnv::FaultFile : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> target, FaultEnv* env, std::string path, bool counted,
            bool tracked)
      : FileWrapper(std::move(target)), env_(env), path_(std::move(path)), counted_(counted),
        tracked_(tracked) {}
  // Unregisters, so that powerCut and the Env's destructor do not meet a freed pointer. It takes
  // the Env's mutex, so a file must not be destroyed while that is held.
  ~FaultFile() override {
    if (env_ == nullptr) return;
    std::lock_guard<std::mutex> hold(env_->mutex_);
    env_->open_.erase(this);
  }

  OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* d) override {
    // Tested before locking, since the mutex itself belongs to the Env.
    if (env_ == nullptr) return FileWrapper::readAt(p, b, n, d);
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_ || env_->dark_) return ended(d);
    return FileWrapper::readAt(p, b, n, d);
  }

  // Checks in a fixed order: ended or dark, then the dark point, then the rule. Only what the
  // target really wrote goes into the mirror.
  OsError writeAt(uint64_t p, const void* b, uint32_t n, uint32_t* d) override {
    if (env_ == nullptr) return FileWrapper::writeAt(p, b, n, d);
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_ || env_->dark_) return ended(d);
    const Rule& rule = env_->write_;
    // The count goes up inside the condition, so files outside the filter do not use up a number.
    // Failed writes do count.
    const bool hit = counted_ && rule.hits(++env_->writes_);
    // With darkAt_ 3, writes 1 and 2 pass, while the third writes nothing and turns the Env dark.
    // This comes before the rule, so kErrNotReady wins over the rule's own error.
    if (counted_ && env_->darkAt_ != 0 && env_->writes_ >= env_->darkAt_) {
      env_->dark_ = true;
      return ended(d);
    }
    // A plain failure writes nothing; a torn one goes on below with a shortened length.
    if (hit && !rule.torn) {
      *d = 0;
      return rule.error;
    }
    uint32_t keep = rule.keep;
    // Keeps the bytes up to the next page boundary: with pages of 10, four bytes at offset 8 keep
    // 10 - 8 = 2. A write that ends before the boundary is kept whole but still answers the error.
    if (rule.page != 0) keep = static_cast<uint32_t>(rule.page - p % rule.page);
    const uint32_t length = hit ? std::min(n, keep) : n;
    uint32_t done = 0;
    OsError e = FileWrapper::writeAt(p, b, length, &done);
    if (tracked_ && done > 0) {
      auto it = env_->files_.find(path_);
      if (it != env_->files_.end()) {
        std::string& current = it->second.current;
        // A write past the end fills the gap with zeros: after "aaaa", a write at 8 makes bytes 4
        // to 7 zero.
        if (current.size() < p + done) current.resize(p + done, '\0');
        std::memcpy(&current[p], b, done);
      }
    }
    *d = done;
    // An error of the target itself goes before the rule's error. A torn write reports both the
    // bytes kept and an error.
    return hit && e == pf::kOk ? rule.error : e;
  }

  OsError size(uint64_t* out) override {
    if (env_ == nullptr) return FileWrapper::size(out);
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_ || env_->dark_) return pf::kErrNotReady;
    if (counted_ && env_->size_.hits(++env_->sizes_)) return env_->size_.error;
    return FileWrapper::size(out);
  }

  // A flush that fails, by rule or in the target, leaves the flushed content as it was, so a later
  // power cut goes back to the last good one.
  OsError flush() override {
    if (env_ == nullptr) return FileWrapper::flush();
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_ || env_->dark_) return pf::kErrNotReady;
    if (counted_ && env_->flush_.hits(++env_->flushes_)) return env_->flush_.error;
    OsError e = FileWrapper::flush();
    if (e == pf::kOk && tracked_) {
      auto it = env_->files_.find(path_);
      // The mirror belongs to the path, so this also makes durable what other handles of the same
      // file wrote.
      if (it != env_->files_.end()) it->second.flushed = it->second.current;
    }
    return e;
  }

  // Has no counter and no rule. The new length is only in the current content, so a power cut
  // before the next flush undoes it.
  OsError truncate(uint64_t length) override {
    if (env_ == nullptr) return FileWrapper::truncate(length);
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_ || env_->dark_) return pf::kErrNotReady;
    OsError e = FileWrapper::truncate(length);
    if (e == pf::kOk && tracked_) {
      auto it = env_->files_.find(path_);
      if (it != env_->files_.end()) it->second.current.resize(length, '\0');
    }
    return e;
  }

  OsError lock(uint64_t o, uint64_t n, pf::LockKind k, pf::LockWait w) override {
    if (env_ != nullptr) {
      // Not held over the lock itself: a waiting lock would stop every
      // other file of this Env.
      std::lock_guard<std::mutex> hold(env_->mutex_);
      if (dead_ || env_->dark_) return pf::kErrNotReady;
      // Refused before the target is asked, so the range stays free for other handles.
      if (counted_ && env_->lock_.hits(++env_->locks_)) return env_->lock_.error;
    }
    return FileWrapper::lock(o, n, k, w);
  }

  OsError unlock(uint64_t o, uint64_t n) override {
    if (env_ != nullptr) {
      std::lock_guard<std::mutex> hold(env_->mutex_);
      if (dead_ || env_->dark_) return pf::kErrNotReady;
    }
    return FileWrapper::unlock(o, n);
  }

  // Works even when dark, so the target's file is really released. After a power cut the target is
  // closed already, and this just answers kOk.
  OsError close() override {
    if (env_ == nullptr) return FileWrapper::close();
    std::lock_guard<std::mutex> hold(env_->mutex_);
    if (dead_) return pf::kOk;
    return FileWrapper::close();
  }

 private:
  friend class FaultEnv;
  static OsError ended(uint32_t* done) {
    *done = 0;
    return pf::kErrNotReady;
  }

  FaultEnv* env_;     // null once the Env is gone
  std::string path_;  // follows renames through the Env
  // Decided by the filter at open; a later filter or a rename does not change it.
  bool counted_;
  // False when the content could not be read at open; writes through this handle are then not
  // mirrored.
  bool tracked_;
  bool dead_ = false;  // ended by a power cut
};

FaultEnv::FaultEnv(Env* target) : EnvWrapper(target) {}

// Files still open are cut loose rather than closed, and from then on forward without faults.
FaultEnv::~FaultEnv() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (FaultFile* f : open_) f->env_ = nullptr;
}

// nth counts from the creation of the Env, as nothing resets the counters: after three writes,
// failWrite(5) hits the second one from now. Failing and tearing share one rule, so the later call
// replaces the earlier.
void FaultEnv::failWrite(uint64_t nth, bool fromThenOn, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  write_ = Rule::failing(nth, fromThenOn, error);
}

void FaultEnv::tearWrite(uint64_t nth, uint32_t keepBytes, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  write_ = Rule::tearing(nth, keepBytes, 0, error);
}

void FaultEnv::tearWriteAtPage(uint64_t nth, uint32_t pageSize, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The page size takes precedence over the fixed number of bytes, which is therefore 0 here.
  write_ = Rule::tearing(nth, 0, pageSize, error);
}

void FaultEnv::failFlush(uint64_t nth, bool fromThenOn, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  flush_ = Rule::failing(nth, fromThenOn, error);
}

void FaultEnv::failLock(uint64_t nth, bool fromThenOn, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  lock_ = Rule::failing(nth, fromThenOn, error);
}

void FaultEnv::failSize(uint64_t nth, bool fromThenOn, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  size_ = Rule::failing(nth, fromThenOn, error);
}

void FaultEnv::failPathChange(uint64_t nth, bool fromThenOn, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  pathChange_ = Rule::failing(nth, fromThenOn, error);
}

// Counters, filter and mirror stay, and files ended by a power cut stay ended. After a dark point
// this is what lets files be opened again, because powerCut leaves dark_ set.
void FaultEnv::clearFaults() {
  std::lock_guard<std::mutex> hold(mutex_);
  write_ = flush_ = lock_ = size_ = pathChange_ = Rule();
  darkAt_ = 0;
  dark_ = false;
}

// Asked once at open for a file, but at every path change for its path. It runs under the mutex
// and so must not call back into this Env.
void FaultEnv::setFileFilter(std::function<bool(const std::string& path)> filter) {
  std::lock_guard<std::mutex> hold(mutex_);
  filter_ = std::move(filter);
}

uint64_t FaultEnv::writes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return writes_;
}

uint64_t FaultEnv::flushes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return flushes_;
}

uint64_t FaultEnv::locks() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return locks_;
}

uint64_t FaultEnv::sizes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return sizes_;
}

uint64_t FaultEnv::pathChanges() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pathChanges_;
}

void FaultEnv::darkAt(uint64_t nth) {
  std::lock_guard<std::mutex> hold(mutex_);
  darkAt_ = nth;
}

bool FaultEnv::dark() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dark_;
}

// Being dark refuses every path, whatever the filter says. For two-path operations the callers
// pass the source, so only that one is matched.
OsError FaultEnv::pathChangeFault(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (dark_) return pf::kErrNotReady;
  if (filter_ && !filter_(path)) return pf::kOk;
  return pathChange_.hits(++pathChanges_) ? pathChange_.error : pf::kOk;
}

// Learns the file's content, opens the target, then registers the handle. Reading must come first,
// as opening with kCreateAlways would lose the content that a power cut has to bring back.
OsError FaultEnv::openFile(const std::string& path, unsigned access, unsigned share,
                           Disposition disposition, std::unique_ptr<File>* out) {
  bool known;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (dark_) return pf::kErrNotReady;
    known = files_.count(path) != 0;
  }
  // The content before this Env first wrote to the file counts as flushed.
  Content before;
  bool readable = known;
  if (!known) {
    OsError e = pf::kOk;
    if (pf::readWholeFile(target(), path, &before.current, &e)) {
      before.flushed = before.current;
      readable = true;
    } else {
      // A missing file counts as known and empty. Another read error leaves the file untracked.
      readable = e == pf::kErrFileNotFound;
    }
  }
  std::unique_ptr<File> file;
  OsError e = target()->openFile(path, access, share, disposition, &file);
  if (e != pf::kOk) return e;
  FaultFile* f;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (readable) {
      // An entry that is there already is kept, so a second handle shares the unflushed bytes of
      // the first.
      auto it = files_.emplace(path, before).first;
      // Emptying is a change like a write: the flushed content stays, and a power cut before a
      // flush restores it.
      if (disposition == Disposition::kCreateAlways) it->second.current.clear();
    }
    const bool counted = !filter_ || filter_(path);
    f = new FaultFile(std::move(file), this, path, counted, readable);
    open_.insert(f);
  }
  out->reset(f);  // outside the lock: a file it replaces unregisters itself
  return pf::kOk;
}

OsError FaultEnv::deleteFile(const std::string& path) {
  if (OsError fault = pathChangeFault(path)) return fault;
  OsError e = target()->deleteFile(path);
  if (e == pf::kOk) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A delete counts as durable at once; a power cut does not bring the file back.
    files_.erase(path);
  }
  return e;
}

// Called once the target has made the change. Both contents move to the new path, replacing what
// was known of it, and open handles follow so that later writes find their entry.
void FaultEnv::moved(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  files_.erase(to);
  auto it = files_.find(from);
  if (it != files_.end()) {
    Content content = std::move(it->second);
    files_.erase(it);
    files_.emplace(to, std::move(content));
  }
  for (FaultFile* f : open_) {
    if (f->path_ == from) f->path_ = to;
  }
}

OsError FaultEnv::renameFile(const std::string& from, const std::string& to) {
  if (OsError fault = pathChangeFault(from)) return fault;
  OsError e = target()->renameFile(from, to);
  if (e == pf::kOk) moved(from, to);
  return e;
}

OsError FaultEnv::replaceFile(const std::string& from, const std::string& to) {
  if (OsError fault = pathChangeFault(from)) return fault;
  OsError e = target()->replaceFile(from, to);
  if (e == pf::kOk) moved(from, to);
  return e;
}

OsError FaultEnv::copyFile(const std::string& from, const std::string& to, bool failIfExists) {
  if (OsError fault = pathChangeFault(from)) return fault;
  OsError e = target()->copyFile(from, to, failIfExists);
  if (e == pf::kOk) {
    // The copy is on the disk for good; a later open reads it afresh.
    std::lock_guard<std::mutex> hold(mutex_);
    files_.erase(to);
  }
  return e;
}

// Works on the target directly, so being dark does not stop it and its writes are not counted. It
// goes on after an error, to restore as many files as it can, and returns the first one.
OsError FaultEnv::powerCut() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (FaultFile* f : open_) {
    if (f->dead_) continue;
    f->dead_ = true;
    // Closed before anything is restored, as a handle still open might refuse the open for writing
    // below through its share mode.
    f->target()->close();
  }
  OsError first = pf::kOk;
  for (auto& entry : files_) {
    Content& c = entry.second;
    std::unique_ptr<File> file;
    OsError e = target()->openFile(entry.first, pf::kAccessWrite, pf::kShareReadWrite,
                                   Disposition::kOpenExisting, &file);
    if (e == pf::kErrFileNotFound || e == pf::kErrPathNotFound) continue;  // gone meanwhile
    if (e == pf::kOk && !c.flushed.empty()) {
      uint32_t done = 0;
      e = file->writeAt(0, c.flushed.data(), static_cast<uint32_t>(c.flushed.size()), &done);
      // A short write without an error would leave the file half restored, so it is reported as a
      // full disk.
      if (e == pf::kOk && done != c.flushed.size()) e = pf::kErrDiskFull;
    }
    // Cuts off unflushed bytes past the flushed end. For a file that was never flushed this alone
    // empties it.
    if (e == pf::kOk) e = file->truncate(c.flushed.size());
    if (file) {
      OsError closed = file->close();
      // The close happens even after a failure, but its error counts only if there was none
      // before.
      if (e == pf::kOk) e = closed;
    }
    c.current = c.flushed;
    if (first == pf::kOk) first = e;
  }
  return first;
}

}  // namespace support
}  // namespace tvn
