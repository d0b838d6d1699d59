// Header reading, checking and writing; header locks; opening and closing a
// file number (see fcb.h for the layout).

#include "isam/fcb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "isam/instance.h"
#include "isam/file_io.h"
#include "isam/record_space.h"
#include "isam/slot_layout.h"

namespace tvn {
namespace isam {

namespace {

platform::Env* env() { return platform::Env::Default(); }

void logNamed(const std::string& message, const FCB& fcb) {
  logStatus(message, kLogNumberBias);
  logStatus(fcb.name.empty() ? std::string("????") : fcb.name, kLogNumberBias);
}

// How many slots (records, or nodes of an index) may lie between the end
// of the file and numrec. An add takes its slot (numrec advances, the header
// is written) before it writes the slot, and a file grown without filler
// (extension size 0) has no bytes there until then, so a program stopped in
// between leaves its slot beyond the end; one per program at most, and far
// fewer programs than this share a file.
constexpr uint64_t kUnwrittenTailSlots = 64;

// Whether another program holds the record lock of the slot at `position`:
// an add in progress, which writes the slot once it has taken it.
bool slotBeingAdded(FCB& fcb, uint64_t position) {
  const uint64_t offset = recordLockOffset(fcb, position);
  if (lockByte(fcb, offset, ByteLock::kNonBlocking) != 0) return true;
  lockByte(fcb, offset, ByteLock::kRelease);
  return false;
}

// The end-of-file words of a data file or an index host (members use their
// host's): every writer keeps numrec <= phyrec, and numrec lies near the end
// of the file. A header that breaks either is damaged: trusted, the next add
// would fill the gap up to numrec with 0xFF (or write far beyond the end).
//
// A fixed-length data file may end short of numrec by the slot of one add
// that was stopped between taking its slot and writing it; every other
// missing slot must belong to an add still in progress, whose program holds
// the slot's record lock. A data file cut short (its records lost) fails
// here, before anything is written to it.
ErrorNumber checkEndOfFile(FCB& fcb) {
  if (fcb.isMember()) return 0;
  if (fcb.numrec() > fcb.phyrec()) return error::kBadHeader;
  const uint64_t size = fileSize(fcb);
  if (size == ~0ull) return 0;  // the size is unknown: the words stand
  const uint64_t unit = fcb.isIndex() ? fcb.nodeSize : fcb.reclng();
  const uint64_t end = std::max(size, firstSlotPosition(fcb));
  if (fcb.numrec() >= end + kUnwrittenTailSlots * unit) return error::kBadHeader;
  if (!fcb.isFixedData() || fcb.numrec() < end) return 0;
  // Slots start at numrec + 1 - k * unit, k = 1, 2, ...; those that start
  // at or beyond the end of the file are missing.
  int unfinished = 0;
  for (uint64_t start = fcb.numrec() + 1 - unit; start >= end && start > 0; start -= unit) {
    if (!slotBeingAdded(fcb, start) && ++unfinished > 1) return error::kBadHeader;
    if (start < unit) break;
  }
  return 0;
}

// The words that give a file its shape: the record length (what callers'
// record buffers hold), node size, file type, key length, member count and
// header form. No program changes them while the file is open, so a re-read
// that finds others is damage and is not taken (the open's checks would not
// have passed it either).
bool sameShape(const uint8_t* a, const uint8_t* b) {
  for (int off : {hdr::kNodsiz, hdr::kReclng, hdr::kFiletype, hdr::kKeylng, hdr::kMbrcnt}) {
    if (get16le(a + off) != get16le(b + off)) return false;
  }
  auto huge = [](const uint8_t* h) { return (headerXflags(h) & kXflagsHuge) != 0; };
  return headerSizeOf(a) == headerSizeOf(b) && huge(a) == huge(b);
}

// The checks made on every header at open, in order; the first failure is
// the result. `isHost` is false for index members.
ErrorNumber checkHeader(FCB& fcb, bool isHost) {
  EngineGlobals* inst = currentInstance();
  const unsigned mode = fcb.mode;
  const bool openDamaged = (mode & kModeOpenDamaged) != 0;
  if (fcb.filetype() > kFileTypeVariableData || fcb.superkind() > 6) return error::kBadHeader;
  if (!fcb.isIndex() && fcb.mbrcnt() > 0) return error::kBadHeader;
  if (fcb.nodsiz() >= kNodsizBytes && fcb.nodsiz() % kNodsizBytes != 0) return error::kBadHeader;
  // A file whose lock offsets or node positions would divide by zero.
  if (fcb.isIndex() && fcb.nodeSize == 0) return error::kBadHeader;
  if (fcb.isFixedData() && fcb.reclng() == 0) return error::kBadHeader;

  const uint16_t expectedVersion =
      !fcb.isExtended() ? kHdrVerStandard
                        : ((fcb.xflags2() & kXflags2SixByteMarks) ? kHdrVerExtended6
                                                                  : kHdrVerExtended);
  if (fcb.hdrver() != expectedVersion) return error::kBadHeaderVersion;

  const uint32_t supported = inst != nullptr ? inst->supportedDefMask : kSupportedDefMask;
  const uint32_t unsupported = fcb.defmask() & ~supported;
  if (unsupported != 0) {
    char line[128];
    std::snprintf(line, sizeof line, "FREL_ERR(%d) unsupported DEF_MASK bits: %08xx for file...",
                  static_cast<int>(error::kUnsupportedDefMask), unsupported);
    logNamed(line, fcb);
    return error::kUnsupportedDefMask;
  }
  if ((fcb.xflags() & kXflagsMirrored) && !(mode & kModeReadOnly)) return error::kMirroredFile;
  if (fcb.isExtended()) {
    if (fcb.magic() != kHeaderMagic) return error::kBadHeaderMagic;
    if (fcb.wrtcnt() != fcb.wrtcntCopy() && !(openDamaged && fcb.updmark() != 0)) {
      return error::kHeaderInconsistent;
    }
  }
  if (!fcb.isHuge() && (fcb.u32(hdr::kPhyrecHigh) != 0 || fcb.u32(hdr::kNumrecHigh) != 0)) {
    const uint64_t size = fileSize(fcb);
    const bool repairable = (fcb.xflags2() & (0x40 | 0x200000)) == 0 &&
                            fcb.u32(hdr::kWord160) == 0 && fcb.u32(hdr::kWord164) == 0 &&
                            size != ~0ull && size >= 1 && size - 1 == fcb.u32(hdr::kPhyrec);
    if (repairable) {
      fcb.setU32(hdr::kPhyrecHigh, 0);
      fcb.setU32(hdr::kNumrecHigh, 0);
      if (!fcb.numrecMessageDone) {
        logNamed("Resetting unexpected numrec2/phyrec2 values. Corrected on disk only if file "
                 "update occurs: nonHUGE file...",
                 fcb);
        fcb.numrecMessageDone = true;
      }
    } else {
      if (!fcb.numrecMessageDone) {
        logNamed("Unexpected values for numrec2 / phyrec2 for nonHUGE file...", fcb);
        fcb.numrecMessageDone = true;
      }
      return error::kHeaderInconsistent;
    }
  }
  if (fcb.xflags2() & kXflags2Unusable) return error::kUnsupportedFeature;
  const uint32_t limit = inst != nullptr ? inst->nodeSizeLimit : 0;
  if (fcb.nodeSize > limit) return error::kNodeTooLarge;
  if (fcb.filetype() != kFileTypeVariableData && (mode & kModeVariable)) return error::kWrongFileKind;
  if (fcb.keylng() >= 1025) return error::kKeyTooLong;
  if (fcb.updmark() == kUpdMarkCompacted && !openDamaged) return error::kFileCompacting;
  if (fcb.mbrcnt() > 127 || (isHost && fcb.mbrnum() > 0)) return error::kBadMembers;
  if ((fcb.permode() & 0x30) && !(mode & kModeReadOnly) && !(fcb.xflags() & 0x600)) return error::kTransactionFile;
  if (fcb.u32(hdr::kWord116) != 0) return error::kUnsupportedHeaderWord;
  if (fcb.u32(hdr::kWord228) & kWord228Unusable) return error::kUnsupportedFlag;
  if (fcb.updmark() != 0) {
    fcb.setUpdmark(kUpdMarkDamaged);
    if (!openDamaged) return error::kFileDamaged;
  }
  return checkEndOfFile(fcb);
}

// Frees the FCB of a file number (no I/O).
void freeSlot(int fileNo) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr || fileNo < 0 || fileNo >= static_cast<int>(inst->fileTable.size())) return;
  inst->fileTable[static_cast<size_t>(fileNo)].reset();
}

ErrorNumber writeRange(FCB& fcb, uint64_t position, int from, int length) {
  return writeAt(fcb, position, fcb.image + from, static_cast<uint32_t>(length));
}

void bumpWrtcnt(FCB& fcb) {
  const uint32_t next = fcb.wrtcnt() + 1;
  fcb.setU32(hdr::kWrtcnt, next);
  if (fcb.isExtended()) fcb.setU32(hdr::kWrtcntCopy, next);
}

// The first header write of an exclusive file: updmark 0xFF, then a flush.
ErrorNumber writeExclusiveMark(FCB& fcb, bool whole) {
  fcb.setUpdmark(kUpdMarkExclusive);
  fcb.updmarkSet = true;
  bumpWrtcnt(fcb);
  ErrorNumber err = whole ? writeRange(fcb, fcb.headerPos, 0, fcb.headerSize())
                          : writeRange(fcb, fcb.headerPos + hdr::kWord12, hdr::kWord12,
                                       hdr::kTreePartLength);
  if (err == 0 && !whole && fcb.isExtended()) {
    err = writeRange(fcb, fcb.headerPos + hdr::kWord12High, hdr::kWord12High,
                     hdr::kTreePartLength);
  }
  if (err != 0) return err;
  return flushFile(fcb, true);
}

}  // namespace

bool HeldByteSet::insert(uint64_t offset) {
  if (2 * (count_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(offset);; i = (i + 1) & mask) {
    if (slots_[i] == offset) return false;
    if (slots_[i] == kFree) {
      slots_[i] = offset;
      ++count_;
      return true;
    }
  }
}

bool HeldByteSet::contains(uint64_t offset) const {
  if (count_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(offset); slots_[i] != kFree; i = (i + 1) & mask) {
    if (slots_[i] == offset) return true;
  }
  return false;
}

bool HeldByteSet::erase(uint64_t offset) {
  if (count_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  size_t i = home(offset);
  while (slots_[i] != offset) {
    if (slots_[i] == kFree) return false;
    i = (i + 1) & mask;
  }
  // Backward shift: every later entry of the run whose home does not lie
  // cyclically in (i, j] moves into the hole, so no probe run is broken.
  for (size_t j = (i + 1) & mask; slots_[j] != kFree; j = (j + 1) & mask) {
    const size_t h = home(slots_[j]);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = kFree;
  --count_;
  return true;
}

void HeldByteSet::clear() {
  slots_.clear();
  count_ = 0;
  shift_ = 64;
}

void HeldByteSet::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  const size_t size = old.empty() ? 16 : 2 * old.size();
  slots_.assign(size, kFree);
  shift_ = 64;
  for (size_t n = size; n > 1; n >>= 1) --shift_;
  count_ = 0;
  for (uint64_t offset : old) {
    if (offset != kFree) insert(offset);
  }
}

FCB* fcbFor(int fileNo) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr || fileNo < 0 || fileNo >= static_cast<int>(inst->fileTable.size())) {
    return nullptr;
  }
  FCB* f = inst->fileTable[static_cast<size_t>(fileNo)].get();
  if (f == nullptr || f->state == FcbState::kFree) return nullptr;
  return f;
}

uint64_t firstSlotPosition(const FCB& fcb) {
  if (fcb.isIndex()) {
    const FCB& host = *fcb.host;
    const uint64_t unit = host.nodeSize;
    if (unit == 0) return 0;
    const uint64_t area = (static_cast<uint64_t>(host.mbrcnt()) + 1) * host.headerSize();
    return (area + unit - 1) / unit * unit;
  }
  if (fcb.reclng() == 0) return 0;
  return firstSlotOffset(static_cast<uint64_t>(fcb.headerSize()), fcb.reclng());
}

uint32_t decodeNodeSize(uint16_t nodsiz) {
  if (nodsiz >= 1 && nodsiz <= kNodsizMaxUnits) return static_cast<uint32_t>(nodsiz) * kNodsizUnit;
  return nodsiz;
}

uint32_t decodeNodeSize(const FCB& fcb) { return decodeNodeSize(fcb.nodsiz()); }

ErrorNumber readHeader(FCB& fcb, HeaderRead reason) {
  uint8_t image[kHeaderImageSize] = {};
  uint32_t done = 0;
  ErrorNumber err = readAt(fcb, fcb.headerPos, image, kStandardHeaderSize, &done);
  if (err != 0) return err;
  if (get32le(image + hdr::kSelfpos) != low32(fcb.headerPos)) {
    return setUerr(std::memcmp(image, kSegmentMark, kSegmentMarkLength) == 0 ? error::kSegmentedFile : error::kBadHeader);
  }
  const int size = headerSizeOf(image);
  if (size > kStandardHeaderSize) {
    err = readAt(fcb, fcb.headerPos + kStandardHeaderSize, image + kStandardHeaderSize,
                 static_cast<uint32_t>(size - kStandardHeaderSize), &done);
    if (err != 0) return err;
    if (get32le(image + hdr::kSelfposHigh) != high32(fcb.headerPos)) return setUerr(error::kBadHeader);
    // Torn-write check: another program may be writing the header now.
    const int retries = engineSettings().headerRetries;
    int attempt = 0;
    while (get32le(image + hdr::kWrtcnt) != get32le(image + hdr::kWrtcntCopy)) {
      if (attempt == retries) {
        logStatus(fcb.name.empty() ? std::string("????") : fcb.name, kLogNumberBias);
        logStatus("Retried HDR I/O failed", kLogNumberBias);
        break;
      }
      ++attempt;
      env()->sleepMs(0);
      uint8_t again[kHeaderImageSize] = {};
      err = readAt(fcb, fcb.headerPos, again, static_cast<uint32_t>(size), &done);
      if (err != 0) return err;
      // A re-read that no longer describes this header is not used.
      if (get32le(again + hdr::kSelfpos) != low32(fcb.headerPos) || headerSizeOf(again) != size) {
        return setUerr(error::kBadHeader);
      }
      std::memcpy(image, again, static_cast<size_t>(size));
    }
  }
  if (reason == HeaderRead::kReread && !sameShape(fcb.image, image)) {
    return setUerr(error::kBadHeader);
  }
  std::memcpy(fcb.image, image, sizeof image);
  fcb.nodeSize = decodeNodeSize(fcb);
  if (fcb.isMember()) fcb.nodeSize = fcb.host->nodeSize;
  return 0;
}

ErrorNumber writeHeader(FCB& fcb) {
  if (fcb.deferHeaderWrite) {
    if (fcb.updmarkSet) return 0;
    return writeExclusiveMark(fcb, true);
  }
  bumpWrtcnt(fcb);
  return writeRange(fcb, fcb.headerPos, 0, fcb.headerSize());
}

ErrorNumber writeSpacePart(FCB& fcb) {
  if (fcb.isHuge()) return writeHeader(fcb);
  if (fcb.deferHeaderWrite && fcb.updmarkSet) return 0;
  ErrorNumber err = writeRange(fcb, fcb.headerPos + hdr::kPhyrec, hdr::kPhyrec,
                               hdr::kSpacePartLength);
  if (err == 0 && fcb.isExtended()) {
    err = writeRange(fcb, fcb.headerPos + hdr::kPhyrecHigh, hdr::kPhyrecHigh,
                     hdr::kSpacePartLength);
  }
  return err;
}

ErrorNumber writeTreePart(FCB& fcb) {
  if (fcb.isHuge()) return writeHeader(fcb);
  if (fcb.deferHeaderWrite) {
    if (fcb.updmarkSet) return 0;
    return writeExclusiveMark(fcb, false);
  }
  bumpWrtcnt(fcb);
  ErrorNumber err = writeRange(fcb, fcb.headerPos + hdr::kWord12, hdr::kWord12,
                               hdr::kTreePartLength);
  if (err == 0 && fcb.isExtended()) {
    err = writeRange(fcb, fcb.headerPos + hdr::kWord12High, hdr::kWord12High,
                     hdr::kTreePartLength);
  }
  return err;
}

ErrorNumber lockHeader(FCB& fcb, HeaderPart part) {
  const bool index = fcb.isIndex();
  const bool held = fcb.spaceLocked || fcb.treeLocked;
  if (!held) {
    if (headerLockOffset(fcb) <= fcb.host->numrec()) return setUerr(error::kLockInsideFile);
    if (lockByte(fcb, headerLockOffset(fcb), ByteLock::kBlocking) != 0) {
      return setUerr(index ? error::kIndexLockRefused : error::kDataLockRefused);
    }
  }
  if (!index || part == HeaderPart::kSpace) {
    fcb.spaceLocked = true;
  } else {
    fcb.treeLocked = true;
  }
  return 0;
}

ErrorNumber unlockHeader(FCB& fcb, HeaderPart part) {
  const bool index = fcb.isIndex();
  if (!fcb.spaceLocked && !fcb.treeLocked) return 0;
  if (!index || part == HeaderPart::kSpace) {
    fcb.spaceLocked = false;
  } else {
    fcb.treeLocked = false;
  }
  if (fcb.spaceLocked || fcb.treeLocked) return 0;
  if (lockByte(fcb, headerLockOffset(fcb), ByteLock::kRelease) != 0) {
    return setUerr(index ? error::kIndexUnlockFailed : error::kDataUnlockFailed);
  }
  return 0;
}

ErrorNumber lockAndReread(FCB& fcb, HeaderPart part) {
  ErrorNumber err = lockHeader(fcb, part);
  if (err != 0) return err;
  // An exclusive file's header on disk lags behind the image (its writes
  // are deferred), and nobody else can change it: no re-read.
  if (!fcb.isShared()) return 0;
  err = readHeader(fcb, HeaderRead::kReread);
  if (err != 0) {
    unlockHeader(fcb, part);
    return setUerr(err);
  }
  return 0;
}

namespace {

// The first read of a header with, for a shared writable file, the locked
// re-read, followed by the checks. The header lock is released again.
ErrorNumber readAndCheck(FCB& fcb, bool isHost) {
  ErrorNumber err = readHeader(fcb, HeaderRead::kFirst);
  if (err != 0) return err;
  const bool lockIt = fcb.isShared() && !fcb.isReadOnly();
  if (lockIt) {
    if ((fcb.isIndex() && fcb.nodeSize == 0) || (!fcb.isIndex() && fcb.reclng() == 0)) {
      return error::kBadHeader;
    }
    err = lockHeader(fcb, HeaderPart::kTree);
    if (err != 0) return err;
    err = readHeader(fcb, HeaderRead::kReread);
  }
  if (err == 0) err = checkHeader(fcb, isHost);
  if (lockIt) {
    ErrorNumber unlockErr = unlockHeader(fcb, HeaderPart::kTree);
    if (err == 0) err = unlockErr;
  }
  return err;
}

}  // namespace

ErrorNumber openMember(FCB& host, int memberNo) {
  EngineGlobals* inst = currentInstance();
  const int fileNo = host.fileNo + memberNo;
  auto member = std::make_unique<FCB>();
  FCB& m = *member;
  m.fileNo = static_cast<int16_t>(fileNo);
  m.host = &host;
  m.name = host.name;
  m.mode = host.mode;
  m.headerPos = static_cast<uint64_t>(memberNo) *
                static_cast<uint64_t>(memberHeaderSpacing(host.isExtended()));
  m.state = FcbState::kOpen;
  m.nodeSize = host.nodeSize;
  m.deferHeaderWrite = host.deferHeaderWrite;
  ErrorNumber err = readAndCheck(m, false);
  // A member is an index of the host's file with the host's node size, and
  // carries its own member number.
  if (err == 0 && (!m.isIndex() || decodeNodeSize(m) != host.nodeSize)) err = error::kBadHeader;
  if (err == 0 && (m.mbrnum() != memberNo || m.mbrcnt() != 0)) err = error::kBadMembers;
  if (err != 0) return setUerr(err);
  // Link at the end of the host's member chain.
  FCB** link = &host.nextMember;
  while (*link != nullptr) link = &(*link)->nextMember;
  *link = &m;
  inst->fileTable[static_cast<size_t>(fileNo)] = std::move(member);
  return 0;
}

ErrorNumber openFcb(int fileNo, const std::string& name, unsigned mode, int expectedMembers) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return setUerr(error::kNoInstance);
  if (fileNo < 0 || fileNo >= static_cast<int>(inst->fileTable.size())) {
    return setUerr(error::kBadFileNumber);
  }
  if (inst->fileTable[static_cast<size_t>(fileNo)] != nullptr) {
    return setUerr(error::kFileNumberInUse);
  }

  auto owned = std::make_unique<FCB>();
  FCB& fcb = *owned;
  fcb.fileNo = static_cast<int16_t>(fileNo);
  ErrorNumber err = openFile(fcb, name, mode);
  if (err != 0) return err;
  fcb.state = FcbState::kOpen;
  fcb.deferHeaderWrite = fcb.isExclusive();
  inst->fileTable[static_cast<size_t>(fileNo)] = std::move(owned);

  err = readAndCheck(fcb, true);
  if (err == 0 && expectedMembers >= 0 && (!fcb.isIndex() || fcb.mbrcnt() != expectedMembers)) {
    err = fcb.isIndex() ? error::kMemberCountMismatch : error::kDefinitionMismatch;
  }
  if (err == 0 && fcb.isIndex() && fcb.mbrcnt() > 0) {
    const int count = fcb.mbrcnt();
    if (!growFileTable(fileNo + count + 1)) err = error::kFileNumberInUse;
    for (int k = 1; err == 0 && k <= count; ++k) {
      if (inst->fileTable[static_cast<size_t>(fileNo + k)] != nullptr) {
        err = error::kFileNumberInUse;
      }
    }
    for (int k = 1; err == 0 && k <= count; ++k) err = openMember(fcb, k);
  }
  if (err != 0) {
    // Nothing is written to a file that failed its checks.
    for (FCB* m = fcb.nextMember; m != nullptr;) {
      FCB* next = m->nextMember;
      freeSlot(m->fileNo);
      m = next;
    }
    fcb.nextMember = nullptr;
    closeFile(fcb);
    freeSlot(fileNo);
    return setUerr(err);
  }
  return 0;
}

ErrorNumber closeFcb(int fileNo) {
  FCB* f = fcbFor(fileNo);
  if (f == nullptr) return 0;
  if (f->isMember()) {
    // A member alone: unlink it from its host and free it.
    FCB** link = &f->host->nextMember;
    while (*link != nullptr && *link != f) link = &(*link)->nextMember;
    if (*link == f) *link = f->nextMember;
    freeSlot(fileNo);
    return 0;
  }
  ErrorNumber first = 0;
  const bool readOnly = f->isReadOnly();
  f->deferHeaderWrite = false;
  if (f->extendedUnflushed) {
    // The extensions an exclusive file deferred, before its clean header.
    f->extendedUnflushed = false;
    first = flushFile(*f, true);
  }
  for (FCB* h = f; h != nullptr; h = h->nextMember) {
    h->deferHeaderWrite = false;
    const uint8_t mark = h->updmark();
    if (mark == kUpdMarkExclusive) {
      h->setU32(hdr::kClstime, static_cast<uint32_t>(env()->unixTime()));
      h->setUpdmark(kUpdMarkClean);
    }
    if ((mark != 0 || h->updmarkSet) && !readOnly) {
      ErrorNumber err = writeHeader(*h);
      if (err != 0 && first == 0) first = err;
    }
  }
  if (f->mode & kModeWriteThrough) {
    ErrorNumber err = flushFile(*f, true);
    if (err != 0 && first == 0) first = err;
  }
  releaseRecordLocks(fileNo);
  ErrorNumber err = closeFile(*f);
  if (err != 0 && first == 0) first = err;
  for (FCB* m = f->nextMember; m != nullptr;) {
    FCB* next = m->nextMember;
    freeSlot(m->fileNo);
    m = next;
  }
  freeSlot(fileNo);
  return first;
}

}  // namespace isam
}  // namespace tvn
