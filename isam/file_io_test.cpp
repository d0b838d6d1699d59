#include "isam/file_io.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "isam/create.h"
#include "isam/instance.h"
#include "isam/engine_test_util.h"
#include "isam/fcb.h"
#include "isam/record_space.h"
#include "tests/support/counting_env_test_util.h"
#include "tests/support/fault_env_test_util.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace isam {
namespace {

using testing::EngineTest;

TEST(LockOffsets, ValuesOfTheProtocol) {
  FCB data;
  data.setU16(hdr::kReclng, 256);  // reclng
  EXPECT_EQ(0x7FFFFFFFFFF7FFFEull, recordLockOffset(data, 256));
  EXPECT_EQ(0x7FFFFFFFFFF7FFFFull, headerLockOffset(data));
  EXPECT_EQ(0x7FFFFFFFFFF7FFFFull - 3, recordLockOffset(data, 1023));
  FCB index;
  index.setU16(hdr::kFiletype, kFileTypeIndex);
  index.nodeSize = 8192;
  EXPECT_EQ(kLockBase - 130, nodeLockOffset(index, 16384));
  EXPECT_EQ(kLockBase, headerLockOffset(index));
  FCB member;
  member.setU16(hdr::kFiletype, kFileTypeIndex);
  member.setU16(hdr::kMbrnum, 3);
  member.host = &index;
  EXPECT_EQ(kLockBase - 3, headerLockOffset(member));
  EXPECT_EQ(kLockBase - 129, nodeLockOffset(member, 8192));
}

// The byte-range locks and releases the engine asked of the system on its
// data and index files (not the status log's).
uint64_t lockCalls(const support::Counts& c) {
  return c.file[support::kDataFile].allLocks() + c.file[support::kIndexFile].allLocks();
}
uint64_t unlockCalls(const support::Counts& c) {
  return c.file[support::kDataFile].allUnlocks() + c.file[support::kIndexFile].allUnlocks();
}

class FileIoTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const IsamSegmentDef seg[] = {{0, 4, 1}};
    const IsamIndexDef index{4, 0, 0, 0, 0, 1, seg, "K", nullptr, nullptr, nullptr};
    char name[] = "F";
    IsamFileDef def{name, -1, 128, 1024, 3, 1, 8192, 3, &index, nullptr, nullptr, -1};
    ASSERT_EQ(0, createFileSet(def, CreateOptions()));
  }
  void TearDown() override {
    platform::Env::installDefault(nullptr);
    EngineTest::TearDown();
  }
  // Installed by the tests that count or fault calls; members, so that they
  // outlive the files opened through them, which the tear-down closes.
  support::CountingEnv counting_{platform::Env::Default()};
  support::FaultEnv faults_{platform::Env::Default()};
};

// Another handle of `path` holding the lock byte at `offset`: it conflicts
// exactly as another process does. Null when it cannot.
std::unique_ptr<platform::File> holdElsewhere(const std::string& path, uint64_t offset) {
  std::unique_ptr<platform::File> other;
  if (testing::env()->openFile(path, platform::kAccessReadWrite, platform::kShareReadWrite,
                               platform::Disposition::kOpenExisting, &other) != 0 ||
      other->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce) != 0) {
    return nullptr;
  }
  return other;
}

TEST_F(FileIoTest, BlockingLockRetriesThenFails) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  ASSERT_EQ(0, openFcb(0, "F.dat", 3));
  FCB& f = *fcbFor(0);
  const uint64_t offset = headerLockOffset(f);
  std::unique_ptr<platform::File> other = holdElsewhere("F.dat", offset);
  ASSERT_NE(other, nullptr);
  // The protocol's seven retries a millisecond apart: seven milliseconds of
  // retries, more of them, the first ones far sooner.
  engineSettings().lockRetries = 7;
  support::Counts before = counting.counts;
  const uint64_t start = testing::env()->monotonicMicros();
  EXPECT_EQ(platform::kErrLockViolation, lockByte(f, offset, ByteLock::kBlocking));
  EXPECT_GE(testing::env()->monotonicMicros() - start, 7000u);
  EXPECT_GE(lockCalls(counting.counts - before), 8u);  // one try and at least the seven retries
  before = counting.counts;
  EXPECT_EQ(error::kDataLockRefused, lockHeader(f));
  EXPECT_GE(lockCalls(counting.counts - before), 8u);
  before = counting.counts;
  EXPECT_EQ(platform::kErrLockViolation, lockByte(f, offset, ByteLock::kNonBlocking));
  EXPECT_EQ(1u, lockCalls(counting.counts - before));
  EXPECT_EQ(0, f.lockCount);
  other->unlock(offset, 1);
  EXPECT_EQ(0, lockHeader(f));
  EXPECT_EQ(1, f.lockCount);
  EXPECT_EQ(0, unlockHeader(f));
  EXPECT_EQ(0, f.lockCount);
}

// A blocking lock held elsewhere is told to the observer as its wait starts
// and as it ends: given up after the retries, or granted once the holder
// lets go (here the observer itself makes the holder let go at the start).
TEST_F(FileIoTest, LockWaitObserverHearsTheStartAndTheEndOfAWait) {
  ASSERT_EQ(0, openFcb(0, "F.dat", 3));
  FCB& f = *fcbFor(0);
  const uint64_t offset = headerLockOffset(f);
  std::unique_ptr<platform::File> other = holdElsewhere("F.dat", offset);
  ASSERT_NE(other, nullptr);
  struct Seen {
    std::vector<std::string> events;
    platform::File* holder = nullptr;  // unlocked at the start when set
    uint64_t offset = 0;
  } seen;
  seen.offset = offset;
  setLockWaitObserver(
      [](const LockWaitEvent& e, void* context) {
        Seen* s = static_cast<Seen*>(context);
        std::string name = e.fileName;
        name = name.substr(name.find_last_of("/\\") + 1);
        s->events.push_back(name + (e.ended ? (e.granted ? " granted" : " given up") : " waits"));
        EXPECT_EQ(e.offset, s->offset);
        if (!e.ended) {
          EXPECT_EQ(e.waitedMs, 0u);
        }
        if (!e.ended && s->holder != nullptr) s->holder->unlock(s->offset, 1);
      },
      &seen);
  engineSettings().lockRetries = 5;
  EXPECT_EQ(platform::kErrLockViolation, lockByte(f, offset, ByteLock::kBlocking));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"F.dat waits", "F.dat given up"}));

  seen.events.clear();
  seen.holder = other.get();
  EXPECT_EQ(0u, lockByte(f, offset, ByteLock::kBlocking));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"F.dat waits", "F.dat granted"}));
  EXPECT_EQ(0u, lockByte(f, offset, ByteLock::kRelease));

  // A lock granted at once is no wait.
  seen.events.clear();
  EXPECT_EQ(0u, lockByte(f, offset, ByteLock::kBlocking));
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(0u, lockByte(f, offset, ByteLock::kRelease));
  setLockWaitObserver(nullptr, nullptr);
}

// The waits between retries: microseconds at first, doubling up to the
// millisecond of the protocol, never beyond it.
TEST(LockBackoff, StartsShortAndDoublesUpToAMillisecond) {
  EXPECT_EQ(16u, lockBackoffMicros(0));
  EXPECT_EQ(32u, lockBackoffMicros(1));
  EXPECT_EQ(512u, lockBackoffMicros(5));
  for (int attempt = 6; attempt < 200000; attempt += 997) EXPECT_EQ(1000u, lockBackoffMicros(attempt));
  uint64_t firstMillisecond = 0;
  int retries = 0;
  while (firstMillisecond < 1000) firstMillisecond += lockBackoffMicros(retries++);
  EXPECT_EQ(6, retries) << "six retries within the first millisecond, where there was one";
}

// The same sequence of byte locks on a file opened shared (mode 3, every
// lock from the system) and exclusively (mode 2, granted in-process) gets
// the same answers, lock counts and sysiocod; only the shared file makes
// system calls for them.
TEST_F(FileIoTest, ExclusiveLocksAnswerAsTheHandleDoesWithoutSystemCalls) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  engineSettings().lockRetries = 2;
  struct Step {
    int what;  // 0 header byte, 1 record byte at 128, 2 record byte at 256
    ByteLock kind;
    platform::OsError result;
    int lockCount;
  };
  const Step steps[] = {
      {0, ByteLock::kNonBlocking, 0, 1},
      {0, ByteLock::kBlocking, platform::kErrLockViolation, 1},  // held by this handle
      {0, ByteLock::kNonBlocking, platform::kErrLockViolation, 1},
      {1, ByteLock::kBlocking, 0, 2},
      {2, ByteLock::kNonBlocking, 0, 3},
      {0, ByteLock::kRelease, 0, 2},
      {0, ByteLock::kRelease, platform::kErrNotLocked, 2},  // no longer held
      {2, ByteLock::kRelease, 0, 1},
      {0, ByteLock::kBlocking, 0, 2},  // free again
  };
  for (unsigned mode : {3u, 2u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, openFcb(0, "F.dat", mode));
    FCB& f = *fcbFor(0);
    EXPECT_EQ(mode == 2, f.locksInProcess);
    const uint64_t offsets[] = {headerLockOffset(f), recordLockOffset(f, 128),
                                recordLockOffset(f, 256)};
    const support::Counts before = counting.counts;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
      SCOPED_TRACE(i);
      currentInstance()->sysiocod = 0;
      EXPECT_EQ(steps[i].result, lockByte(f, offsets[steps[i].what], steps[i].kind));
      EXPECT_EQ(steps[i].lockCount, f.lockCount);
      EXPECT_EQ(static_cast<int16_t>(steps[i].result), currentInstance()->sysiocod);
    }
    // The offset rule is checked before any lock, in-process or not.
    const uint64_t numrec = f.numrec();
    f.setNumrec(0xFFFFFFFFu);
    f.setU16(hdr::kXflags, kXflagsExtended | kXflagsHuge);
    f.setNumrec(kLockBase);
    EXPECT_EQ(error::kLockInsideFile, lockRecordByte(f, 512, ByteLock::kNonBlocking));
    EXPECT_EQ(error::kLockInsideFile, lockHeader(f));
    f.setU16(hdr::kXflags, 0);
    f.setNumrec(numrec);
    EXPECT_EQ(2, f.lockCount);
    const support::Counts made = counting.counts - before;
    if (mode == 2) {
      EXPECT_EQ(0u, lockCalls(made) + unlockCalls(made));
    } else {
      EXPECT_GE(lockCalls(made), 6u);
      EXPECT_GE(unlockCalls(made), 3u);
    }
    // Nobody else can take a byte this program holds: through the system
    // on the shared file, and on the exclusive one because no other handle
    // can open the file at all.
    if (mode == 3) {
      testing::LockHolder other(path("F.dat"), offsets[1], dir_);
      EXPECT_FALSE(other.holding());
    } else {
      std::unique_ptr<platform::File> other;
      EXPECT_EQ(platform::kErrSharingViolation,
                testing::env()->openFile(path("F.dat"), platform::kAccessRead,
                                         platform::kShareReadWrite,
                                         platform::Disposition::kOpenExisting, &other));
    }
    // Closing drops every lock: the bytes are free for others and, the file
    // reopened, for this program.
    EXPECT_EQ(0, closeFcb(0));
    {
      testing::LockHolder other(path("F.dat"), offsets[1], dir_);
      EXPECT_TRUE(other.holding()) << other.why();
    }
    ASSERT_EQ(0, openFcb(0, "F.dat", mode));
    EXPECT_EQ(0, lockByte(*fcbFor(0), offsets[1], ByteLock::kNonBlocking));
    EXPECT_EQ(0, closeFcb(0));
  }
}

// Adding records to a set opened exclusively takes the record, header and
// node locks of the protocol in-process: no lock reaches the system, and
// the engine's record-lock table still holds every added record until the
// close. The same adds on the shared set lock through the system.
TEST_F(FileIoTest, ExclusiveAddsMakeNoLockCalls) {
  support::CountingEnv& counting = counting_;
  platform::Env::installDefault(&counting);
  const IsamSegmentDef seg[] = {{0, 4, 1}};
  const IsamIndexDef index{4, 0, 0, 0, 0, 1, seg, "K", nullptr, nullptr, nullptr};
  char name[] = "F";
  int added = 0;
  for (int16_t mode : {int16_t{2}, int16_t{3}}) {
    SCOPED_TRACE(mode);
    IsamFileDef def{name, -1, 128, 1024, mode, 1, 8192, mode, &index, nullptr, nullptr, -1};
    ASSERT_EQ(0, ctisamopen(&def));
    const int16_t dataNo = def.assignedFileNumber;
    const support::Counts before = counting.counts;
    std::vector<uint64_t> positions;
    for (int i = 0; i < 300; ++i, ++added) {
      std::vector<uint8_t> record(128, 'r');
      // Keys spread over the tree; a record's first byte is never 0xFF.
      put32le(record.data(), (static_cast<uint32_t>(1 + added) * 7919u % 100003u) << 8 | 1u);
      ASSERT_EQ(0, ctaddrec(dataNo, record.data()));
      positions.push_back(currentInstance()->currentRecord);
    }
    const support::Counts made = counting.counts - before;
    if (mode == 2) {
      EXPECT_EQ(0u, lockCalls(made) + unlockCalls(made));
    } else {
      // At least the header and record locks of every add and the node
      // lock of its leaf.
      EXPECT_GE(lockCalls(made), 3u * 300u);
    }
    for (uint64_t p : positions) EXPECT_TRUE(holdsRecordLock(dataNo, p)) << p;
    EXPECT_EQ(300, fcbFor(dataNo)->lockCount);
    EXPECT_EQ(0, fcbFor(dataNo + 1)->lockCount);
    ASSERT_EQ(0, ctisamclose());
    for (uint64_t p : positions) EXPECT_FALSE(holdsRecordLock(dataNo, p));
    ASSERT_EQ(0, ctisaminit(50, 500, 64));
  }
  // Both runs' records are there, each key once.
  IsamFileDef def{name, -1, 128, 1024, 8, 1, 8192, 8, &index, nullptr, nullptr, -1};
  ASSERT_EQ(0, ctisamopen(&def));
  EXPECT_EQ(600u, fcbFor(def.assignedFileNumber)->actcnt());
  EXPECT_EQ(600u, fcbFor(def.assignedFileNumber + 1)->actcnt());
}

TEST_F(FileIoTest, IndexHeaderPartsShareOneLock) {
  ASSERT_EQ(0, openFcb(1, "F.idx", 3));
  FCB& index = *fcbFor(1);
  EXPECT_EQ(0, lockHeader(index, HeaderPart::kSpace));
  EXPECT_EQ(0, lockHeader(index, HeaderPart::kTree));
  EXPECT_EQ(1, index.lockCount);
  EXPECT_EQ(0, unlockHeader(index, HeaderPart::kSpace));
  EXPECT_EQ(1, index.lockCount);
  EXPECT_EQ(0, unlockHeader(index, HeaderPart::kTree));
  EXPECT_EQ(0, index.lockCount);
}

TEST_F(FileIoTest, LockOffsetMustLieBeyondTheData) {
  ASSERT_EQ(0, openFcb(0, "F.dat", 3));
  FCB& f = *fcbFor(0);
  EXPECT_EQ(0, lockRecordByte(f, 128, ByteLock::kNonBlocking));
  EXPECT_EQ(0, lockRecordByte(f, 128, ByteLock::kRelease));
  f.setNumrec(0xFFFFFFFFu);  // a standard header cannot reach the lock area
  EXPECT_EQ(0, lockRecordByte(f, 128, ByteLock::kNonBlocking));
  EXPECT_EQ(0, lockRecordByte(f, 128, ByteLock::kRelease));
  FCB index;
  index.setU16(hdr::kFiletype, kFileTypeIndex);
  index.setU32(hdr::kPhyrec, 0);
  index.nodeSize = 8192;
  index.host = &f;
  f.setU16(hdr::kXflags, kXflagsExtended | kXflagsHuge);
  f.setNumrec(kLockBase);
  EXPECT_EQ(error::kLockInsideFile, lockRecordByte(f, 128, ByteLock::kNonBlocking));
  EXPECT_EQ(error::kLockInsideFile, lockNodeByte(index, 8192, ByteLock::kNonBlocking));
  EXPECT_EQ(error::kLockInsideFile, lockHeader(f));
  EXPECT_EQ(0, f.lockCount);
  f.setU16(hdr::kXflags, 0);
  f.setNumrec(127);
}

TEST_F(FileIoTest, OpenErrors) {
  FCB f;
  EXPECT_EQ(error::kFileNotFound, openFile(f, "absent.dat", 3));
  EXPECT_EQ(2, currentInstance()->sysiocod);
  EXPECT_EQ(error::kFileNotFound, openFile(f, "no/such/folder.dat", 3));
  EXPECT_EQ(3, currentInstance()->sysiocod);
  // An exclusive open of a file someone has open is refused (sharing).
  std::unique_ptr<platform::File> other;
  ASSERT_EQ(0u, testing::env()->openFile("F.dat", platform::kAccessRead, platform::kShareReadWrite,
                                         platform::Disposition::kOpenExisting, &other));
  EXPECT_EQ(error::kOpenFailed, openFile(f, "F.dat", 0));
  EXPECT_EQ(32, currentInstance()->sysiocod);
  // Shared opens of a local file read and write under range locks.
  ASSERT_EQ(0, openFile(f, "F.dat", 3));
  EXPECT_TRUE(f.rangeLocked);
  EXPECT_EQ(0, closeFile(f));
}

TEST_F(FileIoTest, ShortTransfersAndTheirLogLines) {
  ASSERT_EQ(0, openFcb(0, "F.dat", 8));  // read-only
  FCB& f = *fcbFor(0);
  uint8_t buffer[64] = {};
  uint32_t done = 99;
  // Past the end of a 128-byte file.
  EXPECT_EQ(error::kReadFailed, readAt(f, 100, buffer, 64, &done));
  EXPECT_EQ(28u, done);
  EXPECT_EQ(error::kWriteFailed, writeAt(f, 0, buffer, 16, &done));
  const std::string log = statusLog();
  EXPECT_NE(std::string::npos, log.find("\tWRITE_ERR: F.dat at 0:0x  sysiocod="));
  EXPECT_NE(std::string::npos, log.find(" bufsiz=16 bytes written=0[0]  ioLoc=0\n"));
  engineSettings().silenceWriteErrLog = true;
  const size_t before = statusLog().size();
  EXPECT_EQ(error::kWriteFailed, writeAt(f, 0, buffer, 16, &done));
  EXPECT_EQ(before, statusLog().size());
  EXPECT_GE(currentInstance()->reads, 1u);
}

TEST_F(FileIoTest, FlushAndSizeFailures) {
  support::FaultEnv& faults = faults_;
  faults.setFileFilter([](const std::string& p) { return p.find("F.dat") != std::string::npos; });
  platform::Env::installDefault(&faults);
  ASSERT_EQ(0, openFcb(0, "F.dat", 3));
  FCB& f = *fcbFor(0);
  EXPECT_EQ(128u, fileSize(f));
  faults.failFlush(faults.flushes() + 1, true, platform::kErrWriteFault);
  EXPECT_EQ(error::kFlushFailed, flushFile(f));
  EXPECT_EQ(29, currentInstance()->sysiocod);
  EXPECT_NE(std::string::npos, statusLog().find("\tctsave failed: system code = 29  lc = 31  fd = "));
  EXPECT_NE(std::string::npos, statusLog().find("\tF.dat\n"));
  faults.failSize(faults.sizes() + 1, true, platform::kErrInvalidHandle);
  EXPECT_EQ(~0ull, fileSize(f));
  EXPECT_NE(std::string::npos, statusLog().find("\tctfsize failed: system code = 6  lc = 3  fd = "));
}

TEST_F(FileIoTest, VirtualCloseOfNonPermanentFiles) {
  ASSERT_EQ(0, openFcb(1, "F.idx", 1));  // shared, not permanent
  ASSERT_EQ(0, openFcb(0, "F.dat", 3));  // permanent
  FCB& index = *fcbFor(1);
  EXPECT_TRUE(virtualCloseOne());
  EXPECT_EQ(FcbState::kVirtuallyClosed, index.state);
  EXPECT_EQ(nullptr, index.file);
  // The next read reopens it.
  uint8_t header[128];
  EXPECT_EQ(0, readAt(index, 0, header, 128));
  EXPECT_EQ(FcbState::kOpen, index.state);
  EXPECT_EQ(1u, get16le(header + 64));
  // A file holding a lock is not closed, nor a permanent one.
  ASSERT_EQ(0, lockHeader(index));
  EXPECT_FALSE(virtualCloseOne());
  EXPECT_NE(std::string::npos, statusLog().find("\tvtclose failure:  LOC 1:  TOT 2:  CHN 1"));
  EXPECT_EQ(0, unlockHeader(index));
}

}  // namespace
}  // namespace isam
}  // namespace tvn
