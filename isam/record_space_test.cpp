#include "isam/record_space.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/instance.h"
#include "isam/engine_test_util.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "tests/support/counting_env_test_util.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;
using testing::patch32;
using testing::read32;

// The flushes that reached the system, on every file.
uint64_t flushes(const support::CountingEnv& counting, const support::Counts& before) {
  const support::Counts made = counting.counts - before;
  uint64_t n = 0;
  for (const support::FileCounts& f : made.file) n += f.flushes;
  return n;
}

const IsamSegmentDef kSeg[] = {{1, 4, 1}};
const IsamIndexDef kIndex[] = {{4, 0, 0, 0, 0, 1, kSeg, "K", nullptr, nullptr, nullptr}};

class RecordSpaceTest : public EngineTest {
 protected:
  // R.dat: records of 100 bytes, extension 1000 bytes; opened as file 0.
  void open(HeaderForm form = HeaderForm::kStandard, unsigned mode = 3,
            std::function<void()> patch = nullptr) {
    IsamFileDef def{name_, -1, 100, 1000, static_cast<int16_t>(mode), 1, 8192, 3, kIndex,
                    nullptr, nullptr, -1};
    CreateOptions options;
    options.dataForm = form;
    options.indexForm = form;
    ASSERT_EQ(0, createFileSet(def, options));
    if (patch) patch();
    ASSERT_EQ(0, ctisamopen(&def));
    ASSERT_EQ(0, def.assignedFileNumber);
    fcb_ = fcbFor(0);
  }
  std::string dat() const { return path("R.dat"); }
  ErrorNumber put(uint64_t position, uint8_t fill) {
    std::vector<uint8_t> record(100, fill);
    return writeRecord(0, position, record.data());
  }

  char name_[2] = {'R', 0};
  FCB* fcb_ = nullptr;
  // Installed by the tests that count calls; a member, so that it outlives
  // the files opened through it, which the fixture's tear-down closes.
  support::CountingEnv counting_{platform::Env::Default()};
};

TEST_F(RecordSpaceTest, AppendGrowsByExtensionsWithFillerAndAFlush) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  open();
  const support::Counts before = counting.counts;
  EXPECT_EQ(200u, allocateRecord(0));
  EXPECT_EQ(1u, flushes(counting, before));
  EXPECT_EQ(299u, read32(dat(), hdr::kNumrec));
  EXPECT_EQ(999u, read32(dat(), hdr::kPhyrec));  // one extension from the start
  EXPECT_EQ(1u, read32(dat(), hdr::kSernbr));
  EXPECT_EQ(1u, read32(dat(), hdr::kActcnt));
  EXPECT_EQ(1u, currentInstance()->lastSerial);
  EXPECT_TRUE(holdsRecordLock(0, 200));
  EXPECT_EQ(std::vector<uint8_t>(800, 0xFF), testing::readBytes(dat(), 200, 800));
  // Slots up to the physical end need no growth.
  for (uint64_t expected = 300; expected < 1000; expected += 100) {
    EXPECT_EQ(expected, allocateRecord(0));
  }
  EXPECT_EQ(1u, flushes(counting, before));
  EXPECT_EQ(1000u, testing::sizeOf(dat()));
  EXPECT_EQ(1000u, allocateRecord(0));
  EXPECT_EQ(2u, flushes(counting, before));
  EXPECT_EQ(1999u, read32(dat(), hdr::kPhyrec));
  EXPECT_EQ(2000u, testing::sizeOf(dat()));
  EXPECT_EQ(9u, read32(dat(), hdr::kActcnt));
  platform::Env::installDefault(nullptr);
}

// An exclusive file (mode 0) defers the flush of its extensions to its
// close, which makes it before the header that clears the mark 0xFF.
TEST_F(RecordSpaceTest, ExclusiveFileFlushesItsExtensionsAtItsClose) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  open(HeaderForm::kStandard, 0);
  const support::Counts before = counting.counts;
  EXPECT_EQ(200u, allocateRecord(0));  // the first header write flushes the mark
  const uint64_t afterMark = flushes(counting, before);
  for (uint64_t expected = 300; expected <= 1000; expected += 100) {
    EXPECT_EQ(expected, allocateRecord(0));  // the second extension at 1000
  }
  EXPECT_EQ(afterMark, flushes(counting, before));
  EXPECT_EQ(0, ctisamclose());  // (nobody else can read the file before)
  EXPECT_EQ(afterMark + 1, flushes(counting, before));
  EXPECT_EQ(2000u, testing::sizeOf(dat()));
  EXPECT_EQ(std::vector<uint8_t>(900, 0xFF), testing::readBytes(dat(), 1100, 900));
  EXPECT_EQ(1999u, read32(dat(), hdr::kPhyrec));
  EXPECT_EQ(kUpdMarkClean, testing::readBytes(dat(), hdr::kUpdmark, 1)[0]);
  platform::Env::installDefault(nullptr);
}

TEST_F(RecordSpaceTest, ReleasedSlotsAreReusedLastInFirstOut) {
  open();
  ASSERT_EQ(200u, allocateRecord(0));
  ASSERT_EQ(300u, allocateRecord(0));
  ASSERT_EQ(400u, allocateRecord(0));
  ASSERT_EQ(0, put(200, 'a'));
  ASSERT_EQ(0, put(300, 'b'));
  ASSERT_EQ(0, releaseRecord(0, 200, true));
  ASSERT_EQ(0, releaseRecord(0, 300, true));
  EXPECT_EQ(error::kAlreadyDeleted, releaseRecord(0, 300, true));  // already on top
  EXPECT_EQ(300u, read32(dat(), hdr::kDelstk));
  EXPECT_EQ(1u, read32(dat(), hdr::kActcnt));
  // The deleted mark and link; the rest of the slot keeps its bytes.
  std::vector<uint8_t> slot = testing::readBytes(dat(), 300, 100);
  EXPECT_EQ(0xFF, slot[0]);
  EXPECT_EQ(200u, get32le(slot.data() + 1));
  EXPECT_EQ('b', slot[5]);
  EXPECT_FALSE(holdsRecordLock(0, 300));
  EXPECT_EQ(300u, allocateRecord(0));
  EXPECT_EQ(200u, read32(dat(), hdr::kDelstk));
  EXPECT_EQ(200u, allocateRecord(0));
  EXPECT_EQ(0u, read32(dat(), hdr::kDelstk));
  EXPECT_EQ(500u, allocateRecord(0));
  EXPECT_EQ(4u, read32(dat(), hdr::kActcnt));
  EXPECT_EQ(6u, read32(dat(), hdr::kSernbr));  // every allocation takes a serial number
}

TEST_F(RecordSpaceTest, LockedTopIsPassedOverForAnAppend) {
  open();
  ASSERT_EQ(200u, allocateRecord(0));
  ASSERT_EQ(0, put(200, 'a'));
  ASSERT_EQ(0, releaseRecord(0, 200, true));
  testing::LockHolder other(dat(), recordLockOffset(*fcb_, 200), dir_);
  ASSERT_TRUE(other.holding()) << other.why();
  EXPECT_EQ(300u, allocateRecord(0));
  EXPECT_EQ(200u, read32(dat(), hdr::kDelstk));  // the stack is unchanged
  EXPECT_EQ(0, uerrCod());
  other.release();
  EXPECT_EQ(200u, allocateRecord(0));
}

// The record-lock table keeps thousands of locks of several files apart:
// by file number and position, each entered once, removed alone, and a
// file's close forgets its own locks only.
TEST_F(RecordSpaceTest, RecordLockTableKeepsFilesAndPositionsApart) {
  open(HeaderForm::kStandard, 2);
  char other[] = "S";
  IsamFileDef def{other, -1, 100, 1000, 2, 1, 8192, 2, kIndex, nullptr, nullptr, -1};
  ASSERT_EQ(0, createFileSet(def, CreateOptions()));
  ASSERT_EQ(0, ctisamopen(&def));
  const int s = def.assignedFileNumber;
  ASSERT_EQ(2, s);
  constexpr int kCount = 3000;
  auto at = [](int i) { return 200 + 100 * static_cast<uint64_t>(i); };
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(0, lockRecord(0, at(i), ByteLock::kNonBlocking));
    ASSERT_EQ(0, lockRecord(s, at(i), ByteLock::kNonBlocking));
  }
  EXPECT_EQ(0, lockRecord(0, at(7), ByteLock::kNonBlocking));  // held: entered once
  EXPECT_EQ(kCount, fcb_->lockCount);
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(0, unlockRecord(0, at(i)));
  EXPECT_EQ(0, unlockRecord(0, at(0)));  // not held any more: nothing to do
  EXPECT_EQ(kCount / 2, fcb_->lockCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(i % 2 == 1, holdsRecordLock(0, at(i))) << i;
    ASSERT_TRUE(holdsRecordLock(s, at(i))) << i;
  }
  EXPECT_FALSE(holdsRecordLock(0, at(kCount)));
  EXPECT_FALSE(holdsRecordLock(1, at(1)));  // the index's number holds none
  releaseRecordLocks(0);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(holdsRecordLock(0, at(i))) << i;
    ASSERT_TRUE(holdsRecordLock(s, at(i))) << i;
  }
}

// A new slot stays locked by this program until its file is closed.
TEST_F(RecordSpaceTest, AllocatedSlotStaysLockedUntilClose) {
  open();
  ASSERT_EQ(200u, allocateRecord(0));
  const uint64_t offset = recordLockOffset(*fcb_, 200);
  {
    testing::LockHolder other(dat(), offset, dir_);
    EXPECT_FALSE(other.holding());
  }
  EXPECT_EQ(0, ctisamclose());
  testing::LockHolder other(dat(), offset, dir_);
  EXPECT_TRUE(other.holding()) << other.why();
}

TEST_F(RecordSpaceTest, HeaderLockHeldElsewhereFailsWithDataLockRefused) {
  open();
  testing::LockHolder other(dat(), headerLockOffset(*fcb_), dir_);
  ASSERT_TRUE(other.holding()) << other.why();
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kDataLockRefused, currentInstance()->uerr_cod);
  EXPECT_EQ(platform::kErrLockViolation, static_cast<uint32_t>(currentInstance()->sysiocod));
  other.release();
  EXPECT_EQ(200u, allocateRecord(0));
}

TEST_F(RecordSpaceTest, AllOnesDeleteStackIsReset) {
  open(HeaderForm::kStandard, 3, [this] { patch32(dat(), hdr::kDelstk, 0xFFFFFFFFu); });
  EXPECT_EQ(200u, allocateRecord(0));
  EXPECT_EQ(0u, read32(dat(), hdr::kDelstk));
  EXPECT_NE(std::string::npos,
            statusLog().find("\tWARNING: an all 0xff delete stack has been reset to zero for "
                             "fixed length data file ...\n"));
}

TEST_F(RecordSpaceTest, TopSlotNotMarkedDeletedIsBadDeleteStack) {
  open();
  ASSERT_EQ(200u, allocateRecord(0));
  ASSERT_EQ(0, put(200, 'a'));
  patch32(dat(), hdr::kDelstk, 200);  // the stack points at an active record
  const uint32_t serial = read32(dat(), hdr::kSernbr);
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kBadDeleteStack, currentInstance()->uerr_cod);
  EXPECT_EQ(1u, read32(dat(), hdr::kActcnt));  // actcnt unchanged
  EXPECT_EQ(200u, read32(dat(), hdr::kDelstk));
  EXPECT_EQ(serial, read32(dat(), hdr::kSernbr));
  // Both locks were released: a position between slots is refused too.
  patch32(dat(), hdr::kDelstk, 250);
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kBadDeleteStack, currentInstance()->uerr_cod);
  testing::LockHolder other(dat(), headerLockOffset(*fcb_), dir_);
  EXPECT_TRUE(other.holding()) << other.why();
}

TEST_F(RecordSpaceTest, SerialWrapOfAStandardHeader) {
  open(HeaderForm::kStandard, 3, [this] { patch32(dat(), hdr::kSernbr, 0xFFFFFFFFu); });
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kSerialOverflow, currentInstance()->uerr_cod);
  EXPECT_EQ(0u, read32(dat(), hdr::kActcnt));
}

TEST_F(RecordSpaceTest, HugeFileLinksAreEightBytes) {
  open(HeaderForm::kHuge);
  ASSERT_EQ(600u, allocateRecord(0));
  ASSERT_EQ(700u, allocateRecord(0));
  ASSERT_EQ(0, put(600, 'a'));
  ASSERT_EQ(0, put(700, 'b'));
  fcb_->setDelstk(0x100000000ull + 600);  // pretend: a high half from another program
  ASSERT_EQ(0, writeHeader(*fcb_));
  fcb_->setDelstk(0);
  ASSERT_EQ(0, writeHeader(*fcb_));
  ASSERT_EQ(0, releaseRecord(0, 600, true));
  ASSERT_EQ(0, releaseRecord(0, 700, true));
  std::vector<uint8_t> mark = testing::readBytes(dat(), 700, 9);
  EXPECT_EQ(0xFF, mark[0]);
  EXPECT_EQ(600u, get32le(mark.data() + 1));
  EXPECT_EQ(0u, get32le(mark.data() + 5));
  EXPECT_EQ(700u, allocateRecord(0));
  EXPECT_EQ(600u, allocateRecord(0));
  EXPECT_EQ(0u, fcb_->delstk());
}

TEST_F(RecordSpaceTest, WriteAndReadChecks) {
  open();
  std::vector<uint8_t> record(100, 'x');
  ASSERT_EQ(200u, allocateRecord(0));
  EXPECT_EQ(error::kZeroRecordPosition, writeRecord(0, 0, record.data()));
  EXPECT_EQ(error::kBadRecordPosition, writeRecord(0, 300, record.data()));  // beyond numrec
  EXPECT_EQ(error::kBadRecordPosition, writeRecord(0, 100, record.data()));  // in the header
  EXPECT_EQ(error::kBadRecordPosition, writeRecord(0, 250, record.data()));  // between slots
  EXPECT_EQ(error::kNoBuffer, writeRecord(0, 200, nullptr));
  EXPECT_EQ(error::kWrongFileKind, writeRecord(1, 200, record.data()));  // the index
  EXPECT_EQ(error::kNotOpen, writeRecord(7, 200, record.data()));
  EXPECT_EQ(error::kBadFileNumber, writeRecord(5000, 200, record.data()));
  ASSERT_EQ(0, writeRecord(0, 200, record.data()));
  std::vector<uint8_t> back(100, 0);
  ASSERT_EQ(0, readRecord(0, 200, back.data()));
  EXPECT_EQ(record, back);
  // Another program grew the file: the position is found after a re-read.
  patch32(dat(), hdr::kNumrec, 399);
  EXPECT_EQ(0, writeRecord(0, 300, record.data()));
}

TEST_F(RecordSpaceTest, ReadOnlyFileCannotAllocate) {
  open(HeaderForm::kStandard, 8);
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kReadOnly, currentInstance()->uerr_cod);
  std::vector<uint8_t> record(100, 'x');
  EXPECT_EQ(error::kReadOnly, writeRecord(0, 200, record.data()));
}

TEST_F(RecordSpaceTest, MaximumFileSize) {
  open(HeaderForm::kExtended, 3, [this] {
    patch32(dat(), hdr::kXflags2, kXflags2MaxSize);
    patch32(dat(), hdr::kMaxSizeLow, 800);
  });
  EXPECT_EQ(600u, allocateRecord(0));
  EXPECT_EQ(700u, allocateRecord(0));
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kFileSizeLimit, currentInstance()->uerr_cod);
  EXPECT_EQ(799u, read32(dat(), hdr::kNumrec));
}

TEST_F(RecordSpaceTest, FlushFileSetFlushesDataAndIndexFiles) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  open();
  const support::Counts before = counting.counts;
  EXPECT_EQ(0, flushFileSet(0));
  EXPECT_EQ(2u, flushes(counting, before));
  platform::Env::installDefault(nullptr);
}

// Every writer keeps numrec <= phyrec. A header that another program left
// with numrec beyond phyrec after the open is refused at the next add
// instead of grown from: nothing is filled, the counters stay.
TEST_F(RecordSpaceTest, NumrecBeyondPhyrecIsNeverGrownFrom) {
  open();
  ASSERT_NE(0u, allocateRecord(0));
  const uint64_t size = testing::sizeOf(dat());
  testing::patch32(dat(), hdr::kNumrec, 16u << 20);
  EXPECT_EQ(0u, allocateRecord(0));
  EXPECT_EQ(error::kBadHeader, currentInstance()->uerr_cod);
  EXPECT_EQ(size, testing::sizeOf(dat()));
  EXPECT_EQ(1u, testing::read32(dat(), hdr::kActcnt));  // actcnt: the first record only
  EXPECT_FALSE(fcb_->spaceLocked);
  // extendFile itself, on an image in that state.
  fcb_->setNumrec(fcb_->phyrec() + 1);
  const uint64_t numrec = fcb_->numrec();
  EXPECT_EQ(0u, extendFile(*fcb_, 100));
  EXPECT_EQ(error::kBadHeader, currentInstance()->uerr_cod);
  EXPECT_EQ(numrec, fcb_->numrec());
  EXPECT_EQ(size, testing::sizeOf(dat()));
}

TEST_F(RecordSpaceTest, ExtendFileSizeRulesOnDisk) {
  open();
  struct Case {
    uint32_t numrec, phyrec;
    uint16_t growby;
    uint32_t length;
    uint32_t newPhyrec;
  };
  const Case cases[] = {
      {199, 999, 1000, 100, 999},    // fits: no growth
      {999, 999, 1000, 100, 1999},   // one extension
      {99, 99, 4000, 2500, 3999},    // smaller than one extension: up to E - 1
      {99, 99, 1000, 950, 1999},     // past the first E - 1: whole extensions
      {1999, 1999, 1000, 2500, 5499},  // length not below E: the new end, then E more
      {2999, 2999, 0, 100, 3099},    // no extension size: exactly the new end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.numrec) + "+" + std::to_string(c.length));
    fcb_->setNumrec(c.numrec);
    fcb_->setPhyrec(c.phyrec);
    fcb_->setU16(hdr::kGrowby, c.growby);
    EXPECT_EQ(c.numrec + 1u, extendFile(*fcb_, c.length));
    EXPECT_EQ(c.newPhyrec, fcb_->phyrec());
    if (c.growby != 0) {
      EXPECT_EQ(std::vector<uint8_t>(c.newPhyrec - c.phyrec, 0xFF),
                testing::readBytes(dat(), c.phyrec + 1, c.newPhyrec - c.phyrec));
    }
  }
  // A non-huge file never passes 2^32 - 1 bytes.
  fcb_->setNumrec(0xFFFFFF00u);
  fcb_->setPhyrec(0xFFFFFF00u);
  EXPECT_EQ(0u, extendFile(*fcb_, 0x100));
  EXPECT_EQ(error::kFileFull, currentInstance()->uerr_cod);
  EXPECT_EQ(0xFFFFFF00u, fcb_->numrec());
}

}  // namespace
}  // namespace isam
}  // namespace tvn
