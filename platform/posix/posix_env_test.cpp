// posix-only behaviour of the Env: the errno mapping, the ANSI code page
// from TVN_ACP, stderr message boxes, child processes, and the POSIX lock
// state that a handle's recorded byte-range locks leave in the kernel.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "platform/posix/posix_error.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

TEST(PosixErrorTest, ErrnoBecomesWindowsNumbers) {
  struct Case {
    int err;
    OsError expected;
  } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5}, {EPERM, 5},
      {EROFS, 5},  {EEXIST, 80}, {ENOSPC, 112}, {EDQUOT, 112}, {EAGAIN, 33},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, fromErrno(c.err)) << c.err;
  EXPECT_EQ(kErrFileNotFound, errorForPath(ENOENT, "/tmp/surely-absent-file"));
  EXPECT_EQ(kErrPathNotFound, errorForPath(ENOENT, "/surely-absent-dir/file"));
}

TEST(PosixEnvTest, AnsiCodePageFromTvnAcp) {
  Env* env = Env::Default();
  ASSERT_EQ(kOk, env->setEnv("TVN_ACP", "932"));
  EXPECT_EQ(932u, env->ansiCodePage());
  EXPECT_TRUE(env->isLeadByte(0x93));
  EXPECT_FALSE(env->isLeadByte('A'));
  EXPECT_EQ("\xe6\x97\xa5", ansiToUtf8(env, "\x93\xfa"));
  ASSERT_EQ(kOk, env->setEnv("TVN_ACP", "99999"));
  EXPECT_EQ(1252u, env->ansiCodePage()) << "an unknown number falls back";
  unsetenv("TVN_ACP");
  EXPECT_EQ(1252u, env->ansiCodePage());
}

TEST(PosixEnvTest, MessageBoxWithoutLogWritesProgramCaptionAndText) {
  Env* env = Env::Default();
  std::string saved;
  bool had = env->getEnv("TVN_MESSAGE_LOG", &saved);
  unsetenv("TVN_MESSAGE_LOG");
  // Each line names the program (this test's executable), then the
  // caption unless it is the program's name.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(1, Desktop::Default()->messageBox("Unable to open TALVORN database", "File I/O Error",
                                              kMbIconError));
  EXPECT_EQ(1, Desktop::Default()->messageBox("Unable to load X.ZLV\nline 2", "platform_test",
                                              kMbIconExclamation));
  EXPECT_EQ(
      "platform_test: File I/O Error: Unable to open TALVORN database\n"
      "platform_test: Unable to load X.ZLV\n"
      "platform_test: line 2\n",
      ::testing::internal::GetCapturedStderr());
  if (had) env->setEnv("TVN_MESSAGE_LOG", saved);
}

TEST(PosixEnvTest, ChildProcessesGetExtraEnvironmentAndExitCodes) {
  Env* env = Env::Default();
  std::unique_ptr<Process> child;
  ASSERT_EQ(kOk, env->startProcess({"/bin/sh", "-c", "exit $TVN_CHILD_CODE"},
                                   {"TVN_CHILD_CODE=33"}, &child));
  uint32_t code = 0;
  ASSERT_EQ(kOk, child->wait(&code));
  EXPECT_EQ(33u, code);
  EXPECT_EQ(kErrFileNotFound, env->startProcess({"/tmp/surely-absent-program"}, {}, &child));
  EXPECT_EQ(kErrPathNotFound, env->startProcess({"/surely-absent-dir/program"}, {}, &child));
}

TEST(PosixEnvTest, SystemSideIsUtf8) {
  Env* env = Env::Default();
  std::string dir = env->fullPath(testing::freshFolder("utf8-names"));
  ASSERT_EQ(kOk, writeWholeFile(env, dir + "/M\xfcller.txt", "x"));
  struct stat st;
  EXPECT_EQ(0, ::stat((dir + "/M\xc3\xbcller.txt").c_str(), &st)) << "stored as UTF-8";
  // A name the ANSI code page cannot hold is listed with '?'.
  ASSERT_EQ(kOk, writeWholeFile(env, dir + "/\xe4\xb8\xad.txt", "y"));  // as 1252 bytes
  ::close(::open((dir + "/z\xe4\xb8\xad").c_str(), O_CREAT | O_WRONLY, 0666));  // native U+4E2D
  std::vector<std::string> names;
  ASSERT_EQ(kOk, env->listDirectory(dir, &names));
  EXPECT_EQ((std::vector<std::string>{"M\xfcller.txt", "z?", "\xe4\xb8\xad.txt"}), names);

  ::setenv("TVN_UTF8_VALUE", "Gr\xc3\xbc\xc3\x9f", 1);
  std::string value;
  ASSERT_TRUE(env->getEnv("TVN_UTF8_VALUE", &value));
  EXPECT_EQ("Gr\xfc\xdf", value);
  ASSERT_EQ(kOk, env->setEnv("TVN_UTF8_VALUE", "\xe9"));
  EXPECT_STREQ("\xc3\xa9", std::getenv("TVN_UTF8_VALUE"));
  ::unsetenv("TVN_UTF8_VALUE");
}

// Only regular files open, at once: a FIFO would otherwise wait for a
// writer (or, written, for a reader) for good.
TEST(PosixEnvTest, WhatIsNotARegularFileIsAccessDeniedAtOnce) {
  Env* env = Env::Default();
  std::string dir = env->fullPath(testing::freshFolder("not-regular"));
  ASSERT_EQ(0, ::mkfifo((dir + "/fifo.zlv").c_str(), 0666));
  ASSERT_EQ(0, ::mkdir((dir + "/folder.zlv").c_str(), 0777));
  ASSERT_EQ(0, ::symlink((dir + "/fifo.zlv").c_str(), (dir + "/link.zlv").c_str()));
  ASSERT_EQ(kOk, writeWholeFile(env, dir + "/file.zlv", "x"));
  ASSERT_EQ(0, ::symlink((dir + "/file.zlv").c_str(), (dir + "/filelink.zlv").c_str()));
  const struct {
    std::string path;
    unsigned access;
    Disposition disposition;
    OsError expected;
  } cases[] = {
      {dir + "/fifo.zlv", kAccessRead, Disposition::kOpenExisting, kErrAccessDenied},
      {dir + "/fifo.zlv", kAccessWrite, Disposition::kOpenExisting, kErrAccessDenied},
      {dir + "/fifo.zlv", kAccessReadWrite, Disposition::kOpenAlways, kErrAccessDenied},
      {dir + "/link.zlv", kAccessRead, Disposition::kOpenExisting, kErrAccessDenied},
      {dir + "/folder.zlv", kAccessRead, Disposition::kOpenExisting, kErrAccessDenied},
      {"/dev/null", kAccessRead, Disposition::kOpenExisting, kErrAccessDenied},
      {"/dev/zero", kAccessRead, Disposition::kOpenExisting, kErrAccessDenied},
      {dir + "/file.zlv", kAccessRead, Disposition::kOpenExisting, kOk},
      {dir + "/filelink.zlv", kAccessRead, Disposition::kOpenExisting, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<File> file;
    EXPECT_EQ(c.expected, env->openFile(c.path, c.access, kShareReadWrite, c.disposition, &file));
    EXPECT_EQ(c.expected == kOk, file != nullptr);
  }
  // A file opened is read in blocking mode as before.
  std::unique_ptr<File> file;
  ASSERT_EQ(kOk, env->openFile(dir + "/file.zlv", kAccessRead, kShareReadWrite,
                               Disposition::kOpenExisting, &file));
  char byte = 0;
  uint32_t done = 0;
  EXPECT_EQ(kOk, file->readAt(0, &byte, 1, &done));
  EXPECT_EQ('x', byte);
  std::string content;
  EXPECT_FALSE(readWholeFile(env, dir + "/fifo.zlv", &content));
}

TEST(PosixEnvTest, FullDiskIsError112) {
  // A small file system of its own (needs the right to mount, as root).
  Env* env = Env::Default();
  std::string dir = env->fullPath(testing::freshFolder("full-disk"));
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  std::string big(256 * 1024, 'x');
  std::unique_ptr<File> file;
  ASSERT_EQ(kOk, env->openFile(dir + "/f", kAccessReadWrite, kShareNone, Disposition::kCreateNew, &file));
  uint32_t done = 0;
  EXPECT_EQ(kErrDiskFull, file->writeAt(0, big.data(), static_cast<uint32_t>(big.size()), &done));
  EXPECT_LT(done, big.size());
  file.reset();
  EXPECT_EQ(kErrDiskFull, writeWholeFile(env, dir + "/g", big));
  ::umount2(dir.c_str(), MNT_DETACH);
}


// The kernel's view of one byte, as another open file description sees it:
// F_UNLCK, F_RDLCK or F_WRLCK (the strongest lock some other description
// holds there).
class KernelLockProbe {
 public:
  explicit KernelLockProbe(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~KernelLockProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  short at(uint64_t offset) const {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type;
  }

 private:
  int fd_;
};

class PosixLockStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Default();
    path_ = env_->fullPath(testing::freshFolder("posix-lock-state")) + "/f.dat";
    ASSERT_EQ(kOk, writeWholeFile(env_, path_, "data"));
    a_ = open();
    b_ = open();
    ASSERT_TRUE(a_ && b_);
  }
  std::unique_ptr<File> open() {
    std::unique_ptr<File> file;
    EXPECT_EQ(kOk, env_->openFile(path_, kAccessReadWrite, kShareReadWrite,
                                  Disposition::kOpenExisting, &file));
    return file;
  }

  Env* env_ = nullptr;
  std::string path_;
  std::unique_ptr<File> a_, b_;
};

// An engine keeps one lock byte per added record until it closes the file,
// while range locks around reads and writes come and go at low offsets.
// Taking, releasing and overlapping them must leave each byte exactly as
// the handle's remaining locks ask.
TEST_F(PosixLockStateTest, ManyHeldBytesBesidePassingRanges) {
  constexpr uint64_t kTop = 0x7FFFFFFFFFF7FFFFull;
  constexpr uint64_t kCount = 2000;
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(kOk, a_->lock(kTop - i, 1, LockKind::kExclusive, LockWait::kFailAtOnce)) << i;
    LockKind io = i % 2 ? LockKind::kShared : LockKind::kExclusive;
    ASSERT_EQ(kOk, a_->lock(i * 256, 256, io, LockWait::kFailAtOnce)) << i;
    ASSERT_EQ(kOk, a_->unlock(i * 256, 256)) << i;
  }
  for (uint64_t i = 0; i < kCount; i += 2) ASSERT_EQ(kOk, a_->unlock(kTop - i, 1)) << i;
  KernelLockProbe probe(path_);
  ASSERT_TRUE(probe.ok());
  for (uint64_t i : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{999}, uint64_t{1000},
                     kCount - 2, kCount - 1}) {
    EXPECT_EQ(i % 2 ? F_WRLCK : F_UNLCK, probe.at(kTop - i)) << i;
  }
  EXPECT_EQ(F_UNLCK, probe.at(0)) << "range locks released";
  EXPECT_EQ(F_UNLCK, probe.at(kCount * 256 - 1));
  EXPECT_EQ(kOk, b_->lock(kTop - 10, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b_->lock(kTop - 11, 1, LockKind::kShared, LockWait::kFailAtOnce));

  // A shared range over held and released bytes of the handle: granted,
  // held bytes stay exclusive, and its release frees only the others.
  const uint64_t from = kTop - 29;  // bytes kTop-29 .. kTop-20
  ASSERT_EQ(kOk, a_->lock(from, 10, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(F_WRLCK, probe.at(from));  // kTop-29: odd, held
  EXPECT_EQ(F_RDLCK, probe.at(from + 1));
  ASSERT_EQ(kOk, a_->unlock(from, 10));
  EXPECT_EQ(F_WRLCK, probe.at(from));
  EXPECT_EQ(F_UNLCK, probe.at(from + 1));
  ASSERT_EQ(kOk, a_->close());
  EXPECT_EQ(F_UNLCK, probe.at(kTop - 1));
  EXPECT_EQ(F_WRLCK, probe.at(kTop - 10)) << "b's own lock stays";
}

TEST_F(PosixLockStateTest, LongRangesOverlapWhatStartsLater) {
  KernelLockProbe probe(path_);
  ASSERT_TRUE(probe.ok());
  // A long shared range, then a short one inside it and a byte lock.
  ASSERT_EQ(kOk, a_->lock(0, 1000, LockKind::kShared, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->lock(900, 10, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, a_->lock(500, 1, LockKind::kExclusive, LockWait::kFailAtOnce))
      << "inside the long range that starts far before";
  EXPECT_EQ(kErrLockViolation, a_->lock(999, 5, LockKind::kExclusive, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->lock(1000, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->lock(500, 1, LockKind::kShared, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->unlock(0, 1000));
  EXPECT_EQ(F_UNLCK, probe.at(0));
  EXPECT_EQ(F_RDLCK, probe.at(500));
  EXPECT_EQ(F_UNLCK, probe.at(899));
  EXPECT_EQ(F_RDLCK, probe.at(905));
  EXPECT_EQ(F_WRLCK, probe.at(1000));
  EXPECT_EQ(kErrLockViolation, a_->lock(905, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, a_->lock(899, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
}

// A byte locked exclusively, then shared twice more by the same handle:
// each unlock releases the oldest, so the byte is shared until the last.
TEST_F(PosixLockStateTest, OneByteLockedSeveralTimes) {
  KernelLockProbe probe(path_);
  ASSERT_TRUE(probe.ok());
  const uint64_t at = 0x7FFFFFFFFFF7FFF0ull;
  ASSERT_EQ(kOk, a_->lock(at, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->lock(at, 1, LockKind::kShared, LockWait::kFailAtOnce));
  ASSERT_EQ(kOk, a_->lock(at, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(F_WRLCK, probe.at(at));
  const short after[] = {F_RDLCK, F_RDLCK, F_UNLCK};
  for (short expected : after) {
    ASSERT_EQ(kOk, a_->unlock(at, 1));
    EXPECT_EQ(expected, probe.at(at));
    EXPECT_EQ(F_UNLCK, probe.at(at - 1));
    EXPECT_EQ(F_UNLCK, probe.at(at + 1));
  }
  EXPECT_EQ(kErrNotLocked, a_->unlock(at, 1));
}

// A refused lock leaves neither a record (its unlock is 158) nor a change in
// the kernel, also when it overlapped the handle's own locks.
TEST_F(PosixLockStateTest, RefusedLockChangesNothing) {
  KernelLockProbe probe(path_);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(kOk, b_->lock(3005, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  struct Case {
    uint64_t offset, length;
    LockKind kind;
  } cases[] = {
      {3005, 1, LockKind::kExclusive},
      {3005, 1, LockKind::kShared},
      {3000, 10, LockKind::kShared},
      {3000, 10, LockKind::kExclusive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kErrLockViolation, a_->lock(c.offset, c.length, c.kind, LockWait::kFailAtOnce));
    EXPECT_EQ(kErrNotLocked, a_->unlock(c.offset, c.length));
    EXPECT_EQ(F_UNLCK, probe.at(3000));
  }
  // Overlapping a's own shared byte: the bytes it gained are given back.
  ASSERT_EQ(kOk, a_->lock(3001, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, a_->lock(3000, 10, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(F_UNLCK, probe.at(3000));
  EXPECT_EQ(F_RDLCK, probe.at(3001));
  EXPECT_EQ(F_UNLCK, probe.at(3002));
  EXPECT_EQ(F_WRLCK, probe.at(3005));
  EXPECT_EQ(kErrNotLocked, a_->unlock(3000, 10));
  ASSERT_EQ(kOk, b_->unlock(3005, 1));
  EXPECT_EQ(kOk, a_->lock(3000, 10, LockKind::kShared, LockWait::kFailAtOnce));
}

// The names the run log records: the host name and the effective user's.
TEST(PosixEnvNamesTest, ComputerAndUserAsTheSystemSaysThem) {
  Env* env = Env::Default();
  char host[256] = {0};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  EXPECT_EQ(env->computerName(), host);
  EXPECT_FALSE(env->userName().empty());
  if (geteuid() == 0) {
    EXPECT_EQ(env->userName(), "root");
  }
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
