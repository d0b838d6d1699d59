// File I/O and the one-byte lock protocol (see file_io.h).

#include "isam/file_io.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "isam/instance.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

namespace {

platform::Env* env() { return platform::Env::Default(); }

// Source of the use stamps: openFile and ensureOpen each take the next value, and virtualCloseOne
// picks the file with the lowest.
uint64_t g_useClock = 0;

// Two status-log entries: the message, then the file name.
void logWithName(const std::string& message, const FCB& fcb) {
  logStatus(message, kLogNumberBias);
  logStatus(fcb.host->name.empty() ? std::string("????") : fcb.host->name, kLogNumberBias);
}

// The shared flag is tested first, so a mode with both shared and read-only set opens for reading
// and writing. With neither flag the file is opened for this handle alone.
void accessFor(unsigned mode, unsigned* access, unsigned* share) {
  if (mode & kModeShared) {
    *access = platform::kAccessReadWrite;
    *share = platform::kShareReadWrite;
  } else if (mode & kModeReadOnly) {
    *access = platform::kAccessRead;
    *share = platform::kShareRead;
  } else {
    *access = platform::kAccessReadWrite;
    *share = platform::kShareNone;
  }
}

// The host FCB with an open handle, reopening a virtually closed file.
// 0 or 38.
ErrorNumber ensureOpen(FCB& fcb, platform::File** out) {
  FCB& host = *fcb.host;
  host.useStamp = ++g_useClock;
  if (host.state == FcbState::kVirtuallyClosed || host.file == nullptr) {
    // Reopening relies on the name and mode that openFile stored; without a name there is nothing
    // to open. kOpenExisting makes a file deleted in the meantime an error instead of creating an
    // empty one.
    if (host.name.empty()) return setUerr(error::kReopenFailed);
    unsigned access = 0, share = 0;
    accessFor(host.mode, &access, &share);
    platform::OsError err = env()->openFile(host.name, access, share,
                                            platform::Disposition::kOpenExisting, &host.file);
    if (err != 0) {
      setSysio(err);
      host.file.reset();
      return setUerr(error::kReopenFailed);
    }
    host.state = FcbState::kOpen;
  }
  *out = host.file.get();
  return 0;
}

void countTransfer(bool write, uint32_t bytes) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return;
  if (write) {
    ++inst->writes;
    inst->bytesWritten += bytes;
  } else {
    ++inst->reads;
    inst->bytesRead += bytes;
  }
}

// The shared transfer path of readAt and writeAt.
ErrorNumber transfer(FCB& fcb, bool write, uint64_t position, void* buffer,
                     uint32_t length, uint32_t* transferred) {
  // Cleared first, so that the early error returns report 0 bytes.
  if (transferred != nullptr) *transferred = 0;
  platform::File* file = nullptr;
  ErrorNumber err = ensureOpen(fcb, &file);
  if (err != 0) return err;
  // File offsets are signed 64-bit values for the system; a larger position would turn negative.
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    logWithName("SEEK_ERR...", fcb);
    return setUerr(error::kSeekFailed);
  }
  if (write && length > 0x80000000u) logWithName("Warning: write size request > 2GB", fcb);

  const FCB& host = *fcb.host;
  const platform::LockKind kind = write ? platform::LockKind::kExclusive
                                        : platform::LockKind::kShared;
  bool rangeLocked = false;
  // The lock spans just this transfer: shared for a read, exclusive for a write. If it is refused
  // the transfer is still tried, and the lock violation case below may then take over.
  if (host.rangeLocked && length > 0) {
    if (file->lock(position, length, kind, platform::LockWait::kWait) == 0) rangeLocked = true;
  }
  uint32_t done = 0;
  platform::OsError os = write ? file->writeAt(position, buffer, length, &done)
                               : file->readAt(position, buffer, length, &done);
  if (rangeLocked) file->unlock(position, length);
  // Another holder's lock blocked the transfer. Wait for the range and repeat the transfer once,
  // from the start, with done reset; if the lock had already been held here, a repeat would change
  // nothing.
  if (os == platform::kErrLockViolation && !rangeLocked && length > 0) {
    if (file->lock(position, length, kind, platform::LockWait::kWait) == 0) {
      done = 0;
      os = write ? file->writeAt(position, buffer, length, &done)
                 : file->readAt(position, buffer, length, &done);
      file->unlock(position, length);
    }
  }
  countTransfer(write, done);
  if (transferred != nullptr) *transferred = done;
  if (os == platform::kErrSeek) {
    setSysio(os);
    logWithName("SEEK_ERR...", fcb);
    return setUerr(error::kSeekFailed);
  }
  // A short transfer is an error even when the system reports none: a read of 512 bytes that gets
  // 100 returns kReadFailed, with 100 in transferred. The system code is left alone in that case,
  // as there is none to record.
  if (os != 0 || done != length) {
    if (os != 0) setSysio(os);
    if (!write) return setUerr(error::kReadFailed);
    if (!engineSettings().silenceWriteErrLog) {
      EngineGlobals* inst = currentInstance();
      char line[400];
      std::snprintf(line, sizeof line,
                    "WRITE_ERR: %.256s at %x:%xx  sysiocod=%d bufsiz=%u bytes written=%u[%u]  "
                    "ioLoc=%d",
                    host.name.empty() ? "????" : host.name.c_str(), high32(position),
                    low32(position), inst != nullptr ? inst->sysiocod : 0, length, done, done, 0);
      logStatus(line, kLogNumberBias);
    }
    return setUerr(error::kWriteFailed);
  }
  return 0;
}

}  // namespace

// Lock bytes count down from kLockBase, one per record. With reclng 128, position 1280 gives
// kLockBase - 10, and so does any position up to 1407. A record length of 0 maps every position to
// kLockBase.
uint64_t recordLockOffset(const FCB& fcb, uint64_t position) {
  const uint16_t reclng = fcb.reclng();
  return kLockBase - (reclng == 0 ? 0 : position / reclng);
}

// The host's node size comes first here, so that all members of a host divide positions alike.
// With 512-byte nodes, position 5120 gives kLockBase - (10 + kNodeLockBias).
uint64_t nodeLockOffset(const FCB& index, uint64_t position) {
  const uint32_t nodeSize = index.host->nodeSize != 0 ? index.host->nodeSize : index.nodeSize;
  return kLockBase - ((nodeSize == 0 ? 0 : position / nodeSize) + kNodeLockBias);
}

// An index header locks the byte of its member number, which stays apart from the node bytes as
// long as that number is below kNodeLockBias. A data file's header uses the same formula as a
// record lock at headerPos.
uint64_t headerLockOffset(const FCB& fcb) {
  if (fcb.isIndex()) return kLockBase - fcb.mbrnum();
  const uint16_t reclng = fcb.reclng();
  return kLockBase - (reclng == 0 ? 0 : fcb.headerPos / reclng);
}

ErrorNumber openFile(FCB& fcb, const std::string& name, unsigned mode) {
  unsigned access = 0, share = 0;
  accessFor(mode, &access, &share);
  platform::Env* e = env();
  std::unique_ptr<platform::File> file;
  platform::OsError err =
      e->openFile(name, access, share, platform::Disposition::kOpenExisting, &file);
  // Out of handles: one idle file gives up its handle and the open is tried once more. The FCB is
  // not touched until an open has succeeded.
  if (err == platform::kErrTooManyOpenFiles && virtualCloseOne()) {
    err = e->openFile(name, access, share, platform::Disposition::kOpenExisting, &file);
  }
  if (err != 0) {
    setSysio(err);
    // Besides the two not-found codes, a code that is negative as a signed 32-bit number also
    // counts as a missing file.
    const bool missing = err == platform::kErrFileNotFound ||
                         err == platform::kErrPathNotFound ||
                         static_cast<int32_t>(err) <= 0;
    return setUerr(missing ? error::kFileNotFound : error::kOpenFailed);
  }
  fcb.file = std::move(file);
  fcb.name = name;
  fcb.mode = mode;
  fcb.lockCount = 0;
  fcb.useStamp = ++g_useClock;
  // Range locks around transfers are for shared or read-only files on a local path; a file opened
  // exclusively has no other opener to guard against.
  fcb.rangeLocked = (mode & (kModeShared | kModeReadOnly)) != 0 && e->isLocalPath(name);
  fcb.heldBytes.clear();
  // With an exclusive file no other process can compete for byte locks, so lockByte records them
  // in heldBytes instead of asking the system.
  fcb.locksInProcess = fcb.isExclusive();
  return 0;
}

// Frees a system handle by closing the least recently used open host file and marking it
// kVirtuallyClosed, from which ensureOpen brings it back on next use. Members are passed over
// because the handle belongs to their host. Returns false, after logging the counts, if no file
// qualifies.
bool virtualCloseOne() {
  EngineGlobals* inst = currentInstance();
  FCB* victim = nullptr;
  int total = 0, candidates = 0, locked = 0;
  if (inst != nullptr) {
    for (auto& slot : inst->fileTable) {
      FCB* f = slot.get();
      if (f == nullptr || f->state != FcbState::kOpen || f->isMember() || f->file == nullptr) {
        continue;
      }
      ++total;
      if (f->mode & kModePermanent) continue;
      ++candidates;
      // Closing the handle would lose the byte locks held through it, so a file with locks keeps
      // its handle. It still counts as a candidate in the log line.
      if (f->lockCount != 0) {
        ++locked;
        continue;
      }
      if (victim == nullptr || f->useStamp < victim->useStamp) victim = f;
    }
  }
  if (victim == nullptr) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "vtclose failure:  LOC %d:  TOT %d:  CHN %d  NOV %d  LOK %d  NFD %d  IOS %d", 1,
                  total, candidates, total - candidates, locked, 0, 0);
    logStatus(line, kLogNumberBias);
    return false;
  }
  victim->file->close();
  victim->file.reset();
  victim->state = FcbState::kVirtuallyClosed;
  return true;
}

// Closing a file that has no handle succeeds, so a second call does no harm. The handle and the
// lock records are dropped even when the system's close fails; only the return value tells of it.
ErrorNumber closeFile(FCB& fcb) {
  if (fcb.file == nullptr) return 0;
  platform::OsError err = fcb.file->close();
  fcb.file.reset();
  fcb.lockCount = 0;
  fcb.heldBytes.clear();
  if (err != 0) {
    setSysio(err);
    return setUerr(error::kCloseFailed);
  }
  return 0;
}

ErrorNumber readAt(FCB& fcb, uint64_t position, void* buffer, uint32_t length,
                   uint32_t* transferred) {
  return transfer(fcb, false, position, buffer, length, transferred);
}

ErrorNumber writeAt(FCB& fcb, uint64_t position, const void* buffer, uint32_t length,
                    uint32_t* transferred) {
  return transfer(fcb, true, position, const_cast<void*>(buffer), length, transferred);
}

ErrorNumber flushFile(FCB& fcb, bool force) {
  // The observer hears of the flush before anything else, even if the file then cannot be
  // reopened.
  tellBeforeFlush();
  // The files are never opened with the system's write-through attribute,
  // so every flush reaches the system (`force` matters only with it).
  (void)force;
  platform::File* file = nullptr;
  ErrorNumber err = ensureOpen(fcb, &file);
  if (err != 0) return err;
  platform::OsError os = file->flush();
  if (os != 0) {
    setSysio(os);
    char line[160];
    std::snprintf(line, sizeof line, "ctsave failed: system code = %d  lc = %d  fd = %" PRId64,
                  static_cast<int>(os), 31, file->handleNumber());
    logWithName(line, fcb);
    return setUerr(error::kFlushFailed);
  }
  // Cleared only after the system flush succeeded; a failed flush leaves the mark for a later one.
  fcb.host->extendedUnflushed = false;
  return 0;
}

// Returns null for a file that is not exclusive, a zero length, or a failed open or mapping, so
// callers need another way to read. In a shared file other processes could change the bytes under
// the mapping.
std::unique_ptr<platform::MappedBytes> mapForReading(FCB& fcb, uint64_t position, uint64_t length) {
  std::unique_ptr<platform::MappedBytes> view;
  platform::File* file = nullptr;
  if (!fcb.host->isExclusive() || length == 0 || ensureOpen(fcb, &file) != 0) return view;
  if (file->mapForReading(position, length, &view) != 0) view.reset();
  return view;
}

// Returns all ones on failure, since 0 is a valid size; appendNode tests for that value.
uint64_t fileSize(FCB& fcb) {
  platform::File* file = nullptr;
  if (ensureOpen(fcb, &file) != 0) return ~0ull;
  uint64_t size = 0;
  platform::OsError os = file->size(&size);
  if (os != 0) {
    setSysio(os);
    char line[160];
    std::snprintf(line, sizeof line, "ctfsize failed: system code = %d  lc = %d  fd = %" PRId64,
                  static_cast<int>(os), 3, file->handleNumber());
    logWithName(line, fcb);
    return ~0ull;
  }
  return size;
}

namespace {

std::atomic<LockWaitObserver> g_lockWaitObserver{nullptr};
std::atomic<void*> g_lockWaitContext{nullptr};

void tellLockWait(const FCB& fcb, uint64_t offset, bool ended, bool granted,
                  uint32_t waitedMs) {
  // Loaded once into a local, so that the null test and the call see the same pointer even if the
  // observer is removed in between. The name in the event points into the FCB and is not copied
  // here.
  LockWaitObserver observer = g_lockWaitObserver.load();
  if (observer == nullptr) return;
  LockWaitEvent event{fcb.name.c_str(), offset, ended, granted, waitedMs};
  observer(event, g_lockWaitContext.load());
}

}  // namespace

namespace {
std::atomic<const WriteObserver*> g_writeObserver{nullptr};
}  // namespace

void setWriteObserver(const WriteObserver* observer) { g_writeObserver.store(observer); }

void tellSlotTaken(int dataNo, uint64_t position) {
  const WriteObserver* o = g_writeObserver.load();
  if (o != nullptr && o->slotTaken != nullptr) {
    o->slotTaken(static_cast<int16_t>(dataNo), position, o->context);
  }
}

void tellBeforeFlush() {
  const WriteObserver* o = g_writeObserver.load();
  if (o != nullptr && o->beforeFlush != nullptr) o->beforeFlush(o->context);
}

void setLockWaitObserver(LockWaitObserver observer, void* context) {
  // The context goes first: a thread that already sees the new observer then also finds its
  // context.
  g_lockWaitContext.store(context);
  g_lockWaitObserver.store(observer);
}

// Takes or releases one lock byte and returns the system code, 0 on success. lockCount follows
// each success, which is what keeps virtualCloseOne away from files with locks. Exclusive files
// take the in-process branch; for others the system decides.
platform::OsError lockByte(FCB& fcb, uint64_t offset, ByteLock kind) {
  FCB& host = *fcb.host;
  platform::File* file = nullptr;
  if (ensureOpen(fcb, &file) != 0) return platform::kErrInvalidHandle;
  platform::OsError os = 0;
  if (host.locksInProcess) {
    if (kind == ByteLock::kRelease) {
      if (!host.heldBytes.erase(offset)) os = platform::kErrNotLocked;
      if (os == 0 && host.lockCount > 0) --host.lockCount;
    } else if (kind == ByteLock::kNonBlocking || kind == ByteLock::kBlocking) {
      // A byte already held is refused at once, for kBlocking too: the holder is this same
      // process, and waiting here could not make it let go.
      if (!host.heldBytes.insert(offset)) os = platform::kErrLockViolation;
      if (os == 0) ++host.lockCount;
    } else {
      internalError(error::kBadLockKind);
    }
    if (os != 0) setSysio(os);
    return os;
  }
  switch (kind) {
    case ByteLock::kRelease:
      os = file->unlock(offset, 1);
      if (os == 0 && host.lockCount > 0) --host.lockCount;
      break;
    case ByteLock::kNonBlocking:
      os = file->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce);
      if (os == 0) ++host.lockCount;
      break;
    case ByteLock::kBlocking: {
      os = file->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce);
      if (os == 0) {
        ++host.lockCount;
        break;
      }
      // The protocol's wait: lockRetries retries a millisecond apart, so
      // lockRetries milliseconds in all. The waits start far shorter and
      // double up to the millisecond, so that a lock held for a moment (an
      // importer beside this one) is taken moments after its release. On a
      // busy machine a sleep can last far longer than asked: the wait never
      // gives up before it has made the protocol's number of retries.
      platform::Env* e = env();
      const int retries = engineSettings().lockRetries;
      const uint64_t start = e->monotonicMicros();
      // With lockRetries 10 the deadline is 10000 microseconds away. If sleeps are exact and the
      // lock calls take no time, the first six add up to 1008, eight of 1000 follow, and the last
      // is cut to 992: 15 retries. With 0 retries the loop ends before its first sleep, and no
      // observer is told.
      const uint64_t deadline = start + static_cast<uint64_t>(retries > 0 ? retries : 0) * 1000u;
      if (retries > 0) tellLockWait(fcb, offset, false, false, 0);
      for (int attempt = 0; os != 0; ++attempt) {
        const uint64_t now = e->monotonicMicros();
        // Both limits must be reached. If long sleeps used up the time after 3 of 10 retries, the
        // remaining 7 still happen, each after a sleep of at most 1000 microseconds.
        if (now >= deadline && attempt >= retries) break;
        const uint64_t left = now < deadline ? deadline - now : 1000u;
        e->sleepMicros(static_cast<uint32_t>(std::min<uint64_t>(lockBackoffMicros(attempt), left)));
        os = file->lock(offset, 1, platform::LockKind::kExclusive,
                        platform::LockWait::kFailAtOnce);
      }
      if (retries > 0) {
        tellLockWait(fcb, offset, true, os == 0,
                     static_cast<uint32_t>((e->monotonicMicros() - start) / 1000u));
      }
      if (os == 0) ++host.lockCount;
      break;
    }
    default:
      internalError(error::kBadLockKind);
  }
  if (os != 0) setSysio(os);
  return os;
}

// The cap also bounds the shift: attempt 6 would give 1024, and a large attempt number would shift
// out of range.
uint32_t lockBackoffMicros(int attempt) {
  return attempt >= 6 ? 1000u : 16u << attempt;  // 16, 32, ... 512, then 1000
}

namespace {

ErrorNumber lockWithErrors(FCB& fcb, uint64_t offset, ByteLock kind, ErrorNumber refused,
                           ErrorNumber releaseFailed) {
  // A lock byte must lie beyond the last used offset, or it would cover file data and collide with
  // the locks around transfers. Releases skip the test, so a byte locked before the file grew can
  // still be freed.
  if (kind != ByteLock::kRelease && offset <= fcb.host->numrec()) {
    return setUerr(error::kLockInsideFile);
  }
  if (lockByte(fcb, offset, kind) != 0) {
    return setUerr(kind == ByteLock::kRelease ? releaseFailed : refused);
  }
  return 0;
}

}  // namespace

// Any position inside a record leads to the same byte. A refusal, including a kBlocking wait that
// ran out, returns kDataLockRefused, and a failed release kDataUnlockFailed.
ErrorNumber lockRecordByte(FCB& data, uint64_t position, ByteLock kind) {
  return lockWithErrors(data, recordLockOffset(data, position), kind, error::kDataLockRefused,
                        error::kDataUnlockFailed);
}

// The index counterpart, behind lockNode, tryLockNode and unlockNode of FcbTreeFile; its own error
// codes let callers tell a busy node from a busy record.
ErrorNumber lockNodeByte(FCB& index, uint64_t position, ByteLock kind) {
  return lockWithErrors(index, nodeLockOffset(index, position), kind, error::kIndexLockRefused,
                        error::kIndexUnlockFailed);
}

}  // namespace isam
}  // namespace tvn
