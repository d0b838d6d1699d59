// posix-only behaviour of the Env: the errno mapping, the ANSI code page
// from TVN_ACP, stderr message boxes, and child processes.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

TEST(PosixEnvTest, MessageBoxWithoutLogWritesCaptionAndText) {
  Env* env = Env::Default();
  std::string saved;
  bool had = env->getEnv("TVN_MESSAGE_LOG", &saved);
  unsetenv("TVN_MESSAGE_LOG");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(1, env->messageBox("Unable to open TALVORN database", "File I/O Error", kMbIconError));
  EXPECT_EQ("File I/O Error: Unable to open TALVORN database\n",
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

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
