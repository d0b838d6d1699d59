// Record slots of fixed-length data files: allocation from the delete stack
// or by growing the file, record writes, release, and the record lock table
// (see record_space.h).

#include "isam/record_space.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "isam/instance.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_set.h"

namespace tvn {
namespace isam {

namespace {

const uint8_t* fillBuffer() {
  static uint8_t buffer[kExclusiveFillSize];
  static bool ready = false;
  if (!ready) {
    std::memset(buffer, kSlotDeleted, sizeof buffer);
    ready = true;
  }
  return buffer;
}

// The open data FCB of a file number. 22 outside the table, 26 not open.
ErrorNumber dataFcb(int dataNo, FCB** out) {
  *out = nullptr;
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return setUerr(error::kNoInstance);
  if (dataNo < 0 || dataNo >= static_cast<int>(inst->fileTable.size())) {
    return setUerr(error::kBadFileNumber);
  }
  FCB* f = fcbFor(dataNo);
  if (f == nullptr) return setUerr(error::kNotOpen);
  *out = f;
  return 0;
}

uint64_t positionMask(const FCB& f) { return f.isHuge() ? ~0ull : 0xFFFFFFFFull; }

// Checks that `position` is a slot of the file (29, 30), re-reading the
// header once when it lies beyond numrec (another program may have grown
// the file).
ErrorNumber checkPosition(FCB& f, uint64_t position) {
  if (position == 0) return setUerr(error::kZeroRecordPosition);
  const uint64_t first = firstSlotPosition(f);
  const uint64_t reclng = f.reclng();
  // Never a position inside the header or between slots.
  if (position < first || (position - first) % reclng != 0) {
    return setUerr(error::kBadRecordPosition);
  }
  if (position + reclng - 1 > f.numrec()) {
    if (f.isShared()) {
      // A caller that already holds the header lock keeps it.
      const bool held = f.spaceLocked || f.treeLocked;
      ErrorNumber err = held ? readHeader(f, HeaderRead::kReread) : lockAndReread(f);
      if (err != 0) return setUerr(err);
      if (!held) unlockHeader(f);
    }
    if (position + reclng - 1 > f.numrec()) return setUerr(error::kBadRecordPosition);
  }
  return 0;
}

// sernbr + 1 and actcnt + 1 in the image; the new serial is kept. 0 or 44.
ErrorNumber countNewRecord(FCB& f) {
  uint64_t serial = f.sernbr() + 1;
  if (!f.isExtended()) serial &= 0xFFFFFFFFull;
  f.setSernbr(serial);
  f.setActcnt(f.actcnt() + 1);
  if (EngineGlobals* inst = currentInstance()) inst->lastSerial = serial;
  if (serial == 0 && !f.isExtended()) return setUerr(error::kSerialOverflow);
  return 0;
}

// The chain of a record: file number and position mixed so that the slots
// of one file (positions a record length apart) spread over all chains.
// A file's locks are all in one chain, so that releasing them walks that
// chain alone.
size_t chainOf(int fileNo) {
  return static_cast<size_t>(static_cast<unsigned>(fileNo)) % kRecordLockChains;
}

RecordLockKey lockKey(int fileNo, uint64_t position) {
  return RecordLockKey(position, static_cast<int16_t>(fileNo));
}

}  // namespace

uint64_t extendFile(FCB& f, uint64_t length) {
  const uint64_t oldNumrec = f.numrec();
  // Every writer keeps numrec <= phyrec; a header re-read with numrec beyond
  // phyrec is damaged, and growing from it would fill the whole gap.
  if (oldNumrec > f.phyrec()) {
    setUerr(error::kBadHeader);
    return 0;
  }
  const uint64_t position = oldNumrec + 1;
  const uint64_t newNumrec = oldNumrec + length;
  if (!f.isHuge() && newNumrec > 0xFFFFFFFFull) {
    setUerr(error::kFileFull);
    return 0;
  }
  if ((f.xflags2() & kXflags2MaxSize) && newNumrec + 1 > f.maxFileSize()) {
    setUerr(error::kFileSizeLimit);
    return 0;
  }
  f.setNumrec(newNumrec);
  const uint64_t oldPhyrec = f.phyrec();
  if (newNumrec <= oldPhyrec) return position;

  uint64_t extension = f.growby();
  if (f.xflags2() & kXflags2LargeExtension) extension = f.largeExtension();
  if ((f.xflags2() & kXflags2FirstExtension) && position <= firstSlotPosition(f)) {
    extension = f.firstExtension();
  }
  uint64_t phyrec = oldPhyrec;
  if (length >= extension) phyrec = newNumrec;
  if (extension == 0) {
    f.setPhyrec(phyrec);
    return position;
  }
  if (phyrec < extension - 1) {
    phyrec = extension - 1;
    if (phyrec < newNumrec) phyrec = extension * ((newNumrec + extension) / extension) - 1;
  } else {
    phyrec += extension;
  }
  if (phyrec < newNumrec || phyrec > positionMask(f)) {
    f.setPhyrec(newNumrec);
    return position;
  }

  // 0xFF filler from the old physical end through the new one.
  uint64_t at = oldPhyrec + 1;
  const uint32_t fill = f.isShared() ? kFillBufferSize : kExclusiveFillSize;
  while (at <= phyrec) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(fill, phyrec - at + 1));
    uint32_t done = 0;
    ErrorNumber err = writeAt(f, at, fillBuffer(), piece, &done);
    if (err != 0) {
      const uint64_t written = at + done - 1;
      f.setPhyrec(std::max(written, oldPhyrec));
      if (newNumrec > f.phyrec()) {
        f.setNumrec(oldNumrec);
        return 0;
      }
      return position;
    }
    at += piece;
  }
  f.setPhyrec(phyrec);
  // A shared file's extension reaches the disk before any program uses it.
  // An exclusive file is the only handle's until it is closed, and its
  // header carries the mark 0xFF from the first write on (a program
  // stopped before the close leaves a file that only a rebuild opens): its
  // extensions are flushed once, by the close, before the header that
  // clears the mark.
  if (f.isExclusive()) {
    f.extendedUnflushed = true;
  } else if (flushFile(f, true) != 0) {
    return 0;
  }
  return position;
}

uint64_t allocateRecord(int dataNo) {
  FCB* f = nullptr;
  if (dataFcb(dataNo, &f) != 0) return 0;
  if (f->isReadOnly()) return setUerr(error::kReadOnly), 0;
  if (!f->isFixedData()) return setUerr(error::kWrongFileKind), 0;
  ErrorNumber err = lockAndReread(*f);
  if (err != 0) return 0;

  const uint64_t actcntBefore = f->actcnt();
  const uint64_t phyrecBefore = f->phyrec();
  uint64_t top = f->isHuge() ? f->delstk() : f->u32(hdr::kDelstk);
  if (low32(top) == 0xFFFFFFFFu && (!f->isHuge() || high32(top) == 0xFFFFFFFFu)) {
    logStatus("WARNING: an all 0xff delete stack has been reset to zero for fixed length data "
              "file ...",
              kLogNumberBias);
    logStatus(f->name, kLogNumberBias);
    f->setDelstk(0);
    top = 0;
  }

  if (top != 0 && lockRecord(dataNo, top, ByteLock::kNonBlocking) == 0) {
    err = countNewRecord(*f);
    const uint64_t first = firstSlotPosition(*f);
    if (err == 0 && (top < first || (top - first) % f->reclng() != 0 ||
                     top + f->reclng() - 1 > f->numrec())) {
      err = setUerr(error::kBadDeleteStack);  // the stack points at no slot of this file
    }
    uint8_t mark[kHugeDeletedMarkLength] = {};
    if (err == 0) err = readAt(*f, top, mark, deletedMarkLength(f->isHuge()));
    if (err == 0 && !isDeletedSlot(mark)) err = setUerr(error::kBadDeleteStack);
    if (err == 0) {
      f->setDelstk(deletedMarkNext(mark, f->isHuge()));
      tellSlotTaken(dataNo, top);  // before the header says it is taken
      err = writeHeader(*f);
    }
    if (err == 0) {
      unlockHeader(*f);
      return top;
    }
    unlockRecord(dataNo, top);
    f->setDelstk(top);
  } else {
    if (top != 0) setUerr(error::kNoError);  // the top is locked by another program: append
    err = countNewRecord(*f);
    uint64_t position = 0;
    if (err == 0) {
      position = extendFile(*f, f->reclng());
      if (position == 0) {
        err = currentInstance()->uerr_cod != 0 ? currentInstance()->uerr_cod
                                               : ErrorNumber{error::kWriteFailed};
      }
    }
    if (err == 0) err = lockRecord(dataNo, position, ByteLock::kNonBlocking);
    if (err == 0) {
      tellSlotTaken(dataNo, position);  // before the header says it is taken
      err = writeHeader(*f);
    }
    if (err == 0) {
      unlockHeader(*f);
      return position;
    }
    if (position != 0) {
      unlockRecord(dataNo, position);
      f->setNumrec(position - 1);
    }
  }
  // Failure: actcnt as before; the serial increment stays, and so does an
  // extension that reached the disk (the header is written to say so).
  f->setActcnt(actcntBefore);
  if (f->phyrec() != phyrecBefore) {
    EngineGlobals* inst = currentInstance();
    const int16_t saved = inst->uerr_cod;
    writeHeader(*f);
    inst->uerr_cod = saved;
  }
  unlockHeader(*f);
  setUerr(err);
  return 0;
}

ErrorNumber writeRecord(int dataNo, uint64_t position, const void* buffer) {
  FCB* f = nullptr;
  ErrorNumber err = dataFcb(dataNo, &f);
  if (err != 0) return err;
  if (f->isReadOnly()) return setUerr(error::kReadOnly);
  if (!f->isFixedData()) return setUerr(error::kWrongFileKind);
  err = checkPosition(*f, position);
  if (err != 0) return err;
  if (buffer == nullptr) return setUerr(error::kNoBuffer);
  return writeAt(*f, position, buffer, f->reclng());
}

ErrorNumber readRecord(int dataNo, uint64_t position, void* buffer) {
  FCB* f = nullptr;
  ErrorNumber err = dataFcb(dataNo, &f);
  if (err != 0) return err;
  if (!f->isFixedData()) return setUerr(error::kWrongFileKind);
  err = checkPosition(*f, position);
  if (err != 0) return err;
  if (buffer == nullptr) return setUerr(error::kNoBuffer);
  return readAt(*f, position, buffer, f->reclng());
}

ErrorNumber releaseRecord(int dataNo, uint64_t position, bool countIt) {
  FCB* f = nullptr;
  ErrorNumber err = dataFcb(dataNo, &f);
  if (err != 0) return err;
  if (!f->isFixedData()) return setUerr(error::kWrongFileKind);
  if (f->isReadOnly()) return setUerr(error::kReadOnly);
  err = checkPosition(*f, position);
  if (err != 0) return err;
  err = lockAndReread(*f);
  if (err != 0) return err;
  const uint64_t actcnt = f->actcnt();
  if (countIt && actcnt > 0) f->setActcnt(actcnt - 1);
  const uint64_t oldTop = f->delstk();
  if (position == oldTop) {
    err = setUerr(error::kAlreadyDeleted);
  } else {
    uint8_t mark[kHugeDeletedMarkLength];
    buildDeletedMark(mark, oldTop);
    f->setDelstk(position);
    err = writeAt(*f, position, mark, deletedMarkLength(f->isHuge()));
  }
  if (err != 0) {
    f->setActcnt(actcnt);
    f->setDelstk(oldTop);
    unlockHeader(*f);
    return setUerr(err);
  }
  unlockRecord(dataNo, position);
  err = writeHeader(*f);
  ErrorNumber unlockErr = unlockHeader(*f);
  return err != 0 ? err : unlockErr;
}

ErrorNumber flushFileSet(int dataNo) {
  FCB* f = nullptr;
  ErrorNumber err = dataFcb(dataNo, &f);
  if (err != 0) return err;
  err = flushFile(*f);
  if (err != 0) return err;
  IsamEntry* entry = isamEntry(dataNo);
  if (entry == nullptr) return 0;
  for (uint16_t keyNo : entry->indexList) {
    FCB* index = fcbFor(keyNo);
    if (index == nullptr || index->isMember()) continue;
    err = writeWaitingNodes(keyNo, false);
    if (err != 0) return err;
    err = flushFile(*index);
    if (err != 0) return err;
  }
  return 0;
}

ErrorNumber lockRecord(int dataNo, uint64_t position, ByteLock kind) {
  EngineGlobals* inst = currentInstance();
  FCB* f = nullptr;
  ErrorNumber err = dataFcb(dataNo, &f);
  if (err != 0) return err;
  if (kind == ByteLock::kRelease) return unlockRecord(dataNo, position);
  if (holdsRecordLock(dataNo, position)) return 0;
  err = lockRecordByte(*f, position, kind);
  if (err != 0) return err;
  RecordLock lock;
  lock.fileNo = static_cast<int16_t>(dataNo);
  lock.position = position;
  lock.kind = kind;
  inst->recordLocks[chainOf(dataNo)].emplace(lockKey(dataNo, position), lock);
  return 0;
}

bool holdsRecordLock(int dataNo, uint64_t position) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return false;
  return inst->recordLocks[chainOf(dataNo)].count(lockKey(dataNo, position)) != 0;
}

ErrorNumber unlockRecord(int dataNo, uint64_t position) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return 0;
  auto& chain = inst->recordLocks[chainOf(dataNo)];
  auto it = chain.find(lockKey(dataNo, position));
  if (it == chain.end()) return 0;
  chain.erase(it);
  FCB* f = fcbFor(dataNo);
  if (f == nullptr) return 0;
  return lockRecordByte(*f, position, ByteLock::kRelease);
}

void releaseRecordLocks(int dataNo) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return;
  auto& chain = inst->recordLocks[chainOf(dataNo)];
  for (auto it = chain.begin(); it != chain.end();) {
    it = it->second.fileNo == dataNo ? chain.erase(it) : std::next(it);
  }
}

}  // namespace isam
}  // namespace tvn
