// Byte-range locks on both backends: locks belong to the handle (two handles
// of one process conflict; closing one drops only its locks), offsets up to
// just below 2^63 work, and two processes contend for one lock byte.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace tvn {
namespace platform {
namespace {

using testing::joinPath;

// The engine's lock bytes lie just below this offset.
constexpr uint64_t kHighLockByte = 0x7FFFFFFFFFF7FFFFull;

// Checks which byte-range locks are granted or refused between handles of one process and between
// two processes. Each test gets a fresh small file, opens it several times with openShared and
// plays the handles against each other, mostly with locks that fail at once instead of waiting.
// Locks add up on a handle until they are released, so tests unlock between steps wherever a
// leftover lock would spoil the next expectation. The process tests start a child that holds a
// lock and talk to it through files in the test's folder.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Default();
    dir_ = testing::freshFolder(std::string("lock-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    path_ = joinPath(dir_, "locked.dat");
    ASSERT_EQ(kOk, writeWholeFile(env_, path_, "some data"));
  }
  // Every call is an open of its own, so two results are separate lock owners. A failed open is
  // recorded but does not stop the test, hence the callers' check for null.
  std::unique_ptr<File> openShared() {
    std::unique_ptr<File> file;
    EXPECT_EQ(kOk, env_->openFile(path_, kAccessReadWrite, kShareReadWrite,
                                  Disposition::kOpenExisting, &file));
    return file;
  }

  Env* env_ = nullptr;
  std::string dir_, path_;
};

TEST_F(LockTest, TwoHandlesOfOneProcessConflict) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  struct Case {
    LockKind first, second;
    OsError expected;
  } cases[] = {
      {LockKind::kExclusive, LockKind::kExclusive, kErrLockViolation},
      {LockKind::kExclusive, LockKind::kShared, kErrLockViolation},
      {LockKind::kShared, LockKind::kExclusive, kErrLockViolation},
      {LockKind::kShared, LockKind::kShared, kOk},
  };
  // A low offset and two near the top must behave alike; an offset cut to 32 bits would land on a
  // different byte.
  for (uint64_t offset : {uint64_t{100}, kHighLockByte, kHighLockByte - 3}) {
    for (const Case& c : cases) {
      ASSERT_EQ(kOk, a->lock(offset, 1, c.first, LockWait::kFailAtOnce));
      EXPECT_EQ(c.expected, b->lock(offset, 1, c.second, LockWait::kFailAtOnce)) << offset;
      if (c.expected == kOk) {
        // The granted shared lock has to go again, or it would refuse the exclusive lock that b
        // takes at the end of the round.
        EXPECT_EQ(kOk, b->unlock(offset, 1));
      }
      // Neighbouring bytes are free.
      EXPECT_EQ(kOk, b->lock(offset + 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
      EXPECT_EQ(kOk, b->unlock(offset + 1, 1));
      EXPECT_EQ(kOk, a->unlock(offset, 1));
      // Once a has let go, b gets the byte exclusively, so the refused attempt above left nothing
      // behind. The unlock after it clears the byte for the next row.
      EXPECT_EQ(kOk, b->lock(offset, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
      EXPECT_EQ(kOk, b->unlock(offset, 1));
    }
  }
}

TEST_F(LockTest, RangesOverlapAndEndBelowTwoToThe63) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  // The range of a covers 0x1000 bytes and stops just before kHighLockByte. Its last byte, start +
  // 0xFFF, is therefore refused to b, while kHighLockByte itself is free.
  const uint64_t start = kHighLockByte - 0x1000;
  ASSERT_EQ(kOk, a->lock(start, 0x1000, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b->lock(start + 0xFFF, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->lock(start + 0x10, 0x20, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // The last bytes below 2^63.
  EXPECT_EQ(kOk, b->lock(0x7FFFFFFFFFFFFF00ull, 0xFF, LockKind::kExclusive, LockWait::kFailAtOnce));
  // 0xFF bytes from ...FF00 run up to ...FFFE, so the byte at ...FFF0 lies inside b's exclusive
  // range.
  EXPECT_EQ(kErrLockViolation,
            a->lock(0x7FFFFFFFFFFFFFF0ull, 1, LockKind::kShared, LockWait::kFailAtOnce));
  // Each unlock repeats the offset and length of its lock exactly; neighbouring ranges are not
  // merged.
  EXPECT_EQ(kOk, b->unlock(0x7FFFFFFFFFFFFF00ull, 0xFF));
  EXPECT_EQ(kOk, a->unlock(start, 0x1000));
  EXPECT_EQ(kOk, b->unlock(start + 0x10, 0x20));
  EXPECT_EQ(kOk, b->unlock(kHighLockByte, 1));
}

TEST_F(LockTest, WholeFileRangeOfMaximalLength) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  // The largest 64-bit length. Taken from offset 0, it includes every lock position used here,
  // though the file itself has just a few bytes.
  const uint64_t all = ~uint64_t{0};
  ASSERT_EQ(kOk, a->lock(0, all, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b->lock(100, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->unlock(kHighLockByte, 1));
  ASSERT_EQ(kOk, a->unlock(0, all));
  // Offset plus length again comes to the maximum, so the sum does not overflow. The range leaves
  // out the first 0x1000 bytes, which a can then lock right beside it.
  EXPECT_EQ(kOk, b->lock(0x1000, all - 0x1000, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, a->lock(0, 0x1000, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, a->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->unlock(0x1000, all - 0x1000));
  // The byte refused two lines earlier is granted as soon as b's long range is gone.
  EXPECT_EQ(kOk, a->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
}

TEST_F(LockTest, UnlockNeedsTheRangeThatWasLocked) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kErrNotLocked, a->unlock(10, 1));
  ASSERT_EQ(kOk, a->lock(10, 4, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrNotLocked, b->unlock(10, 4)) << "another handle's lock";
  // A lock is released whole or not at all: 2 of the 4 bytes match no lock that was taken.
  EXPECT_EQ(kErrNotLocked, a->unlock(10, 2)) << "part of a locked range";
  // Byte 12 lies in [10, 14), so this also shows that the two failed unlocks released nothing.
  EXPECT_EQ(kErrLockViolation, b->lock(12, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, a->unlock(10, 4));
  EXPECT_EQ(kErrNotLocked, a->unlock(10, 4)) << "already unlocked";
}

TEST_F(LockTest, AHandlesOwnLocksRefuseAnExclusiveOverlap) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(kOk, a->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // Exclusive locks do not nest, not even on the handle that already holds the byte.
  EXPECT_EQ(kErrLockViolation, a->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // A shared lock over the handle's own exclusive one is granted; releasing
  // the exclusive one then leaves the byte shared.
  ASSERT_EQ(kOk, a->lock(kHighLockByte - 1, 2, LockKind::kShared, LockWait::kFailAtOnce));
  // The exclusive lock of a still counts beside its shared one, so b cannot share the byte yet.
  EXPECT_EQ(kErrLockViolation, b->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a->unlock(kHighLockByte, 1));
  EXPECT_EQ(kOk, b->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
  // The shared range of a starts one byte lower, and that byte is still held after the exclusive
  // lock has gone.
  EXPECT_EQ(kErrLockViolation, b->lock(kHighLockByte - 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // Refused twice over: a holds the byte shared itself, and so does b since the line before last.
  EXPECT_EQ(kErrLockViolation, a->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->unlock(kHighLockByte, 1));
  EXPECT_EQ(kOk, a->unlock(kHighLockByte - 1, 2));
  EXPECT_EQ(kOk, b->lock(kHighLockByte - 1, 2, LockKind::kExclusive, LockWait::kFailAtOnce));
}

TEST_F(LockTest, OneHandleHoldsOverlappingSharedLocks) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(kOk, a->lock(0, 10, LockKind::kShared, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a->lock(5, 10, LockKind::kShared, LockWait::kFailAtOnce));
  // Releases the first range alone. Bytes 5 to 9 were covered by both and must stay locked through
  // the second.
  ASSERT_EQ(kOk, a->unlock(0, 10));
  // [5, 15) is still held shared by a.
  EXPECT_EQ(kOk, b->lock(0, 5, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b->lock(5, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // Byte 14 is the last one of the range that starts at 5 and has length 10.
  EXPECT_EQ(kErrLockViolation, b->lock(14, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a->unlock(5, 10));
  EXPECT_EQ(kOk, b->lock(5, 10, LockKind::kExclusive, LockWait::kFailAtOnce));
}

TEST_F(LockTest, ClosingAHandleDropsOnlyItsLocks) {
  std::unique_ptr<File> a = openShared(), b = openShared(), c = openShared();
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(kOk, a->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, b->lock(kHighLockByte - 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // Closes without unlocking first: the close itself has to release the byte.
  ASSERT_EQ(kOk, a->close());
  EXPECT_EQ(kOk, c->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // The lock of b must outlive a's close. Plain POSIX record locks would not do here, since
  // closing any descriptor of a file drops all of the process's locks on it.
  EXPECT_EQ(kErrLockViolation, c->lock(kHighLockByte - 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  b.reset();  // destroying the object closes it too
  EXPECT_EQ(kOk, c->lock(kHighLockByte - 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
}

TEST_F(LockTest, WaitingLockIsGrantedOnRelease) {
  std::unique_ptr<File> a = openShared(), b = openShared();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(kOk, a->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  std::atomic<bool> granted{false};
  // Starts as a failure, so a result that was never stored cannot pass for success.
  std::atomic<OsError> result{kErrGenFailure};
  std::thread waiter([&] {
    // Blocks in the thread until the main thread unlocks. The result is stored before granted is
    // set, so whoever sees granted also finds the result.
    result = b->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kWait);
    granted = true;
  });
  // Gives the thread time to reach its wait. On a slow machine the check below may come too early
  // to prove anything, but it does not fail for that reason.
  env_->sleepMs(50);
  EXPECT_FALSE(granted.load()) << "granted while another handle held the byte";
  ASSERT_EQ(kOk, a->unlock(kHighLockByte, 1));
  waiter.join();
  EXPECT_EQ(kOk, result.load());
  // The waiter now owns the byte, so even a shared lock is refused to its former holder.
  EXPECT_EQ(kErrLockViolation, a->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
}

TEST_F(LockTest, TwoProcessesContendForTheHighLockByte) {
  char action[64];
  // The offset travels as hexadecimal text without a prefix, here "7ffffffffff7ffff".
  std::snprintf(action, sizeof action, "%llx", static_cast<unsigned long long>(kHighLockByte));
  std::unique_ptr<Process> child;
  ASSERT_EQ(kOk, testing::startChild("lock-hold|" + path_ + "|" + action + "|" + dir_, &child));
  // The file "locked" is the child's signal. Its content must be "0" before the contention below
  // means anything.
  ASSERT_TRUE(testing::waitForPath(joinPath(dir_, "locked")));
  std::string childResult;
  ASSERT_TRUE(readWholeFile(env_, joinPath(dir_, "locked"), &childResult));
  ASSERT_EQ("0", childResult);

  std::unique_ptr<File> file = openShared();
  ASSERT_TRUE(file);
  // Repeated attempts with pauses show that being refused does not wear down the child's lock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(kErrLockViolation,
              file->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
    EXPECT_EQ(kErrLockViolation,
              file->lock(kHighLockByte, 1, LockKind::kShared, LockWait::kFailAtOnce));
    env_->sleepMs(20);
  }
  EXPECT_EQ(kOk, file->lock(kHighLockByte - 1, 1, LockKind::kExclusive, LockWait::kFailAtOnce));

  // The order is release, released, finish: the parent takes the byte before it lets the child
  // finish, so the grant does not rest on waiting for the child's exit.
  testing::touch(joinPath(dir_, "release"));
  ASSERT_TRUE(testing::waitForPath(joinPath(dir_, "released")));
  EXPECT_EQ(kOk, file->lock(kHighLockByte, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  testing::touch(joinPath(dir_, "finish"));
  // Preset to a value other than the expected one, so an exit code that was never filled in is
  // noticed.
  uint32_t code = 1;
  ASSERT_EQ(kOk, child->wait(&code));
  EXPECT_EQ(0u, code);
}

TEST_F(LockTest, ChildProcessLockEndsWithTheProcess) {
  std::unique_ptr<Process> child;
  ASSERT_EQ(kOk, testing::startChild("lock-hold|" + path_ + "|7fffffffffff0000|" + dir_, &child));
  ASSERT_TRUE(testing::waitForPath(joinPath(dir_, "locked")));
  std::unique_ptr<File> file = openShared();
  ASSERT_TRUE(file);
  EXPECT_EQ(kErrLockViolation,
            file->lock(0x7fffffffffff0000ull, 1, LockKind::kShared, LockWait::kFailAtOnce));
  // The child is ended while it holds the lock, without a chance to unlock. The 7 passed here must
  // come back as its exit code.
  ASSERT_EQ(kOk, child->kill(7));
  uint32_t code = 0;
  ASSERT_EQ(kOk, child->wait(&code));
  EXPECT_EQ(7u, code);
  // Waits instead of failing at once, so the test still passes if the system releases the lock a
  // little after the process has ended.
  EXPECT_EQ(kOk, file->lock(0x7fffffffffff0000ull, 1, LockKind::kShared, LockWait::kWait));
}

}  // namespace
}  // namespace platform
}  // namespace tvn
