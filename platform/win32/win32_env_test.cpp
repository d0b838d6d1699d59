// Tests of the win32 backend where Windows behaves differently from the
// posix backend, or where this backend does work of its own: mandatory
// byte-range locks, GetTempFileNameA's rules, Unix paths under Wine, the
// drive-type test, UTF-16 conversion and the child process's command line and
// environment.

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tvn {
namespace platform {
namespace {

std::string scratch(const std::string& name) {
  const char* dir = std::getenv("TVN_TEST_TMP");
  std::string base = dir != nullptr && *dir != '\0' ? dir : ".";
  return base + "\\" + name;
}

std::unique_ptr<File> openShared(const std::string& path) {
  std::unique_ptr<File> file;
  EXPECT_EQ(kOk, Env::Default()->openFile(path, kAccessReadWrite, kShareReadWrite,
                                          Disposition::kOpenAlways, &file));
  return file;
}

// Locks belong to the handle: a second handle of this process is refused
// with 33. On Windows the locks are also mandatory: a transfer overlapping a
// range locked through another handle fails with 33. Wine's locks bar only
// other locks, not reads and writes, so that half runs on Windows alone.
TEST(Win32Locks, AnotherHandlesLockRefusesLocksAndOnWindowsTransfers) {
  std::string path = scratch("mandatory.dat");
  Env::Default()->deleteFile(path);
  std::unique_ptr<File> a = openShared(path), b = openShared(path);
  ASSERT_TRUE(a && b);
  std::string data(200, 'x');
  uint32_t done = 0;
  ASSERT_EQ(kOk, a->writeAt(0, data.data(), 200, &done));

  ASSERT_EQ(kOk, a->lock(100, 10, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, b->lock(109, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->lock(110, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->unlock(110, 1));
  char buffer[20];
  if (!win32::runningUnderWine()) {
    EXPECT_EQ(kErrLockViolation, b->readAt(95, buffer, 10, &done));
    EXPECT_EQ(kErrLockViolation, b->writeAt(109, buffer, 1, &done));
  }
  EXPECT_EQ(kOk, b->readAt(80, buffer, 20, &done));  // ends right before the lock
  EXPECT_EQ(20u, done);
  EXPECT_EQ(kOk, a->readAt(100, buffer, 10, &done));  // the owner is not hindered
  ASSERT_EQ(kOk, a->unlock(100, 10));
  EXPECT_EQ(kOk, b->readAt(95, buffer, 10, &done));

  // A shared lock lets others read and share, but not write or lock alone.
  ASSERT_EQ(kOk, a->lock(0, 50, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->readAt(0, buffer, 20, &done));
  EXPECT_EQ(kOk, b->lock(10, 1, LockKind::kShared, LockWait::kFailAtOnce));
  EXPECT_EQ(kOk, b->unlock(10, 1));
  EXPECT_EQ(kErrLockViolation, b->lock(10, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  if (!win32::runningUnderWine()) {
    EXPECT_EQ(kErrLockViolation, b->writeAt(10, buffer, 1, &done));
  }
  EXPECT_EQ(kOk, a->unlock(0, 50));
  EXPECT_EQ(kErrNotLocked, a->unlock(0, 50));
}

TEST(Win32Files, ReadAtOrPastTheEndIsSuccessWithNothingRead) {
  std::string path = scratch("eof.dat");
  ASSERT_EQ(kOk, writeWholeFile(Env::Default(), path, "abc"));
  std::unique_ptr<File> f = openShared(path);
  ASSERT_TRUE(f);
  char buffer[8];
  uint32_t done = 99;
  EXPECT_EQ(kOk, f->readAt(3, buffer, 8, &done));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(kOk, f->readAt(0x7FFFFFFFFFF7FFFFull, buffer, 1, &done));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(kOk, f->readAt(1, buffer, 8, &done));
  EXPECT_EQ(2u, done);
  EXPECT_EQ(kOk, f->close());
  EXPECT_EQ(kErrInvalidHandle, f->readAt(0, buffer, 1, &done));
  EXPECT_EQ(kErrInvalidHandle, f->close());
}

// Only files on a disk open: a device or a folder is 5 at once.
TEST(Win32Files, WhatIsNotADiskFileIsAccessDenied) {
  Env* env = Env::Default();
  const std::string folder = scratch("folder.zlv");
  env->createDirectory(folder);
  for (const std::string& path : {std::string("NUL"), std::string("\\\\.\\NUL"), folder}) {
    SCOPED_TRACE(path);
    std::unique_ptr<File> file;
    EXPECT_EQ(kErrAccessDenied, env->openFile(path, kAccessRead, kShareReadWrite,
                                              Disposition::kOpenExisting, &file));
    EXPECT_EQ(nullptr, file);
  }
  std::string content;
  EXPECT_FALSE(readWholeFile(env, "NUL", &content));
  ASSERT_EQ(kOk, writeWholeFile(env, scratch("disk.zlv"), "x"));
  EXPECT_TRUE(readWholeFile(env, scratch("disk.zlv"), &content));
}

// Paths longer than MAX_PATH (a data folder deep in the file system) work
// with every file call: they go to the system with the long-path prefix.
TEST(Win32Files, PathsLongerThanMaxPathWork) {
  Env* env = Env::Default();
  std::string folder = scratch("long");
  env->createDirectory(folder);
  const std::string part(60, 'd');
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    folder += "\\" + part + std::to_string(i);
    const OsError e = env->createDirectory(folder);
    ASSERT_TRUE(e == kOk || e == kErrAlreadyExists) << folder.size() << " " << e;
    made.push_back(folder);
  }
  ASSERT_GT(folder.size(), 300u);
  EXPECT_TRUE(env->isDirectory(folder));
  const std::string file = folder + "\\tvn1a2b.fdf";
  ASSERT_EQ(kOk, writeWholeFile(env, file, "form"));
  EXPECT_TRUE(env->pathExists(file));
  std::string content;
  ASSERT_TRUE(readWholeFile(env, file, &content));
  EXPECT_EQ("form", content);
  EXPECT_EQ(kOk, env->copyFile(file, folder + "\\copy.fdf", false));
  EXPECT_EQ(kOk, env->renameFile(folder + "\\copy.fdf", folder + "\\moved.fdf"));
  std::vector<std::string> names;
  ASSERT_EQ(kOk, env->listDirectory(folder, &names));
  EXPECT_EQ((std::vector<std::string>{"moved.fdf", "tvn1a2b.fdf"}), names);
  std::string name;
  ASSERT_EQ(kOk, env->tempFileName(folder, "tvn", 0x1A2C, &name));
  EXPECT_EQ(folder + "\\tvn1A2C.tmp", name);
  // Relative parts are resolved before the prefix is put on.
  EXPECT_TRUE(env->pathExists(folder + "\\..\\" + part + "4\\moved.fdf"));
  EXPECT_EQ(kOk, env->deleteFile(folder + "\\moved.fdf"));
  EXPECT_EQ(kOk, env->deleteFile(file));
  for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ(kOk, env->removeDirectory(*it));
  EXPECT_FALSE(env->pathExists(folder));
}

// GetTempFileNameA: prefix cut to three characters, the low 16 bits of the
// unique value as four upper-case hexadecimal digits, ".tmp"; a file is made
// only for unique 0.
TEST(Win32TempNames, FollowGetTempFileNameRules) {
  Env* env = Env::Default();
  std::string dir = scratch("tempnames");
  env->createDirectory(dir);
  std::string name;
  ASSERT_EQ(kOk, env->tempFileName(dir, "tvnabc", 0x12A3Fu, &name));
  EXPECT_EQ(dir + "\\tvn2A3F.tmp", name);
  EXPECT_FALSE(env->pathExists(name));
  ASSERT_EQ(kOk, env->tempFileName(dir + "\\", "tvn", 0x10000u, &name));
  EXPECT_EQ(dir + "\\tvn0000.tmp", name);  // one separator, low 16 bits only

  // A non-zero value does not look at the folder; 0 does, and creates.
  ASSERT_EQ(kOk, env->tempFileName(dir + "\\missing", "tvn", 7, &name));
  EXPECT_EQ(dir + "\\missing\\tvn0007.tmp", name);
  EXPECT_EQ(kErrPathNotFound, env->tempFileName(dir + "\\missing", "tvn", 0, &name));

  std::string first, second;
  ASSERT_EQ(kOk, env->tempFileName(dir, "tvn", 0, &first));
  ASSERT_EQ(kOk, env->tempFileName(dir, "tvn", 0, &second));
  EXPECT_NE(first, second);
  EXPECT_TRUE(env->pathExists(first));
  EXPECT_TRUE(env->pathExists(second));
  EXPECT_EQ(dir.size() + 12, first.size());  // \tvnXXXX.tmp
  EXPECT_EQ(kOk, env->deleteFile(first));
  EXPECT_EQ(kOk, env->deleteFile(second));
}

TEST(Win32Paths, UnixPathsUnderWineGoThroughDriveZ) {
  EXPECT_EQ("Z:\\work\\a b\\c.dat", win32::unixToDrivePath("/work/a b/c.dat"));
  // Windows paths and UNC paths are never touched.
  EXPECT_EQ("C:\\x\\y", win32::nativePath("C:\\x\\y"));
  EXPECT_EQ("//server/share/x", win32::nativePath("//server/share/x"));
  EXPECT_EQ("relative/x", win32::nativePath("relative/x"));
  if (!win32::runningUnderWine()) GTEST_SKIP() << "Unix paths exist only under Wine";

  EXPECT_EQ("Z:\\tmp\\x", win32::nativePath("/tmp/x"));
  // The scratch folder in Windows form (Z:\...) and as a Unix path name the
  // same file.
  std::string windowsForm = scratch("unix.txt");
  ASSERT_EQ(0u, windowsForm.rfind("Z:\\", 0)) << windowsForm;
  std::string unixForm = windowsForm.substr(2);
  for (char& c : unixForm) if (c == '\\') c = '/';
  ASSERT_EQ(kOk, writeWholeFile(Env::Default(), unixForm, "via unix path"));
  std::string content;
  ASSERT_TRUE(readWholeFile(Env::Default(), windowsForm, &content));
  EXPECT_EQ("via unix path", content);
  EXPECT_TRUE(Env::Default()->pathExists(unixForm));
  EXPECT_EQ(windowsForm, Env::Default()->fullPath(unixForm));
}

TEST(Win32Paths, LocalDrivesAreLocalAndUncPathsAreNot) {
  Env* env = Env::Default();
  EXPECT_TRUE(env->isLocalPath(scratch("x.dat")));
  EXPECT_TRUE(env->isLocalPath("relative.dat"));  // judged by the current folder
  EXPECT_FALSE(env->isLocalPath("\\\\server\\share\\x.dat"));
  EXPECT_FALSE(env->isLocalPath("\\\\?\\UNC\\server\\share\\x.dat"));
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// UTF-16 is converted by this backend itself (the Windows conversion
// functions do not offer it).
TEST(Win32CodePages, Utf16BothByteOrders) {
  Env* env = Env::Default();
  struct Case {
    unsigned codePage;
    std::string in;
    std::u16string want;
  } cases[] = {
      {1200, bytes({'A', 0, 0xE4, 0, 0x3D, 0xD8, 0x00, 0xDE}), u"A\u00E4\U0001F600"},
      {1201, bytes({0, 'A', 0, 0xE4, 0xD8, 0x3D, 0xDE, 0x00}), u"A\u00E4\U0001F600"},
      {1200, bytes({0x00, 0xDC, 'B', 0}), u"\uFFFDB"},     // lone low surrogate
      {1201, bytes({0xD8, 0x00, 0, 'B'}), u"\uFFFDB"},     // high without low
      {1200, bytes({'A', 0, 'B'}), u"A\uFFFD"},            // odd byte count
      {1200, "", u""},
  };
  for (const Case& c : cases) {
    std::u16string wide;
    ASSERT_TRUE(env->toUtf16(c.codePage, c.in.data(), c.in.size(), &wide));
    EXPECT_EQ(c.want, wide) << c.codePage << " case of " << c.in.size() << " bytes";
  }
  std::u16string text = u"A\u00E4\U0001F600";
  for (unsigned cp : {1200u, 1201u}) {
    std::string out;
    bool usedDefault = true;
    ASSERT_TRUE(env->fromUtf16(cp, text.data(), text.size(), &out, &usedDefault));
    EXPECT_FALSE(usedDefault);
    std::u16string back;
    ASSERT_TRUE(env->toUtf16(cp, out.data(), out.size(), &back));
    EXPECT_EQ(text, back);
  }
  std::u16string lone = u"a";
  lone.push_back(0xDC00);
  std::string out;
  ASSERT_TRUE(env->fromUtf16(1200, lone.data(), lone.size(), &out, nullptr));
  EXPECT_EQ(bytes({'a', 0, 0xFD, 0xFF}), out);
}

TEST(Win32CodePages, DefaultCharacterAnswerOnlyWhereWindowsGivesIt) {
  Env* env = Env::Default();
  std::u16string text = u"a\u20AC\u4E2D";  // the CJK character has no 1252 form
  std::string out;
  bool usedDefault = false;
  ASSERT_TRUE(env->fromUtf16(1252, text.data(), text.size(), &out, &usedDefault));
  EXPECT_EQ(bytes({'a', 0x80, '?'}), out);
  EXPECT_TRUE(usedDefault);
  usedDefault = true;
  ASSERT_TRUE(env->fromUtf16(65001, text.data(), text.size(), &out, &usedDefault));
  EXPECT_FALSE(usedDefault);
  EXPECT_EQ(bytes({'a', 0xE2, 0x82, 0xAC, 0xE4, 0xB8, 0xAD}), out);
  EXPECT_FALSE(env->fromUtf16(12345, text.data(), text.size(), &out, nullptr));
  std::u16string wide;
  EXPECT_FALSE(env->toUtf16(12345, "x", 1, &wide));
}

// A child started by startProcess gets exactly the arguments given (quoted
// for the C run-time's parser), the parent's environment plus the extra
// entries, and its exit code reaches the parent.
TEST(Win32Process, ChildGetsArgumentsEnvironmentAndGivesItsExitCode) {
  Env* env = Env::Default();
  std::string out = scratch("child-args.txt");
  env->deleteFile(out);
  std::vector<std::string> args = {
      env->executablePath(), "--gtest_filter=Win32ChildHelper.EchoArguments",
      "two words", "quote\"inside", "trailing\\", "back\\\\slashes\\\"q", ""};
  std::unique_ptr<Process> child;
  ASSERT_EQ(kOk, env->startProcess(args, {"TVN_CHILD_OUT=" + out, "tvn_child_extra=x y"},
                                   &child));
  uint32_t code = 0;
  ASSERT_EQ(kOk, child->wait(&code));
  EXPECT_EQ(7u, code);
  std::string content;
  ASSERT_TRUE(readWholeFile(env, out, &content));
  std::string want;
  for (size_t i = 2; i < args.size(); ++i) want += "[" + args[i] + "]";
  want += "|x y|path";
  EXPECT_EQ(want, content);

  EXPECT_NE(kOk, env->startProcess({scratch("no-such-program.exe")}, {}, &child));
}

// The programs as other tests start them: by the Linux-style name, without
// ".exe" and in another letter case. TVNImport.exe is a Windows-subsystem
// program; its exit code (33 on every path) must still reach the parent.
TEST(Win32Process, BuiltProgramsStartByNameAndGiveTheirExitCode) {
  Env* env = Env::Default();
  const char* bin = std::getenv("TVN_TEST_BIN_DIR");
  ASSERT_TRUE(bin != nullptr);
  std::string log = scratch("program-messages.jsonl");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    uint32_t exitCode;
  } cases[] = {
      {"tvnimport", {}, 33},  // no file argument: registration mode
      {"tvntool", {}, 2},     // no command: usage
  };
  for (const Case& c : cases) {
    // Built with the whole tree (the platform tests alone do not need them).
    if (!env->pathExists(std::string(bin) + "\\" + c.program + ".exe")) {
      GTEST_SKIP() << c.program << ".exe is not built";
    }
    std::vector<std::string> args = {std::string(bin) + "/" + c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::unique_ptr<Process> child;
    ASSERT_EQ(kOk, env->startProcess(args, {"TVN_MESSAGE_LOG=" + log}, &child)) << c.program;
    uint32_t code = 0;
    ASSERT_EQ(kOk, child->wait(&code));
    EXPECT_EQ(c.exitCode, code) << c.program;
  }
}

TEST(Win32ChildHelper, EchoArguments) {
  Env* env = Env::Default();
  std::string out;
  if (!env->getEnv("TVN_CHILD_OUT", &out)) GTEST_SKIP() << "runs only as a child";
  std::string content;
  // __argv[0] is the program, [1] the filter; the rest are the arguments.
  for (int i = 2; i < __argc; ++i) content += std::string("[") + __argv[i] + "]";
  std::string extra, path;
  env->getEnv("TVN_CHILD_EXTRA", &extra);  // names are case-insensitive
  content += "|" + extra + "|" + (env->getEnv("PATH", &path) ? "path" : "no path");
  writeWholeFile(env, out, content);
  env->exitProcess(7);
}

TEST(Win32Env, MessageLogAppendsJsonLinesWithoutShowingAnything) {
  Env* env = Env::Default();
  std::string log = scratch("messages-own.jsonl"), saved;
  env->deleteFile(log);
  bool had = env->getEnv("TVN_MESSAGE_LOG", &saved);
  ASSERT_EQ(kOk, env->setEnv("TVN_MESSAGE_LOG", log));
  Desktop* desktop = Desktop::Default();
  EXPECT_EQ(1, desktop->messageBox("Caf\xE9 \"1\"", "File I/O Error", kMbIconError));
  EXPECT_EQ(1, frameworkMessageBox(desktop, env, "second"));
  env->setEnv("TVN_MESSAGE_LOG", had ? saved : "");
  std::string content;
  ASSERT_TRUE(readWholeFile(env, log, &content));
  std::string name = programName(env);
  EXPECT_EQ("{\"caption\":\"File I/O Error\",\"text\":\"Caf\xC3\xA9 \\\"1\\\"\",\"flags\":16}\n"
            "{\"caption\":\"" + name + "\",\"text\":\"second\",\"flags\":48}\n",
            content);
}

// The framework calls work without a display (as under Wine in CI): they
// return, and the ones with an answer succeed.
TEST(Win32Shell, FrameworkCallsWorkWithoutADisplay) {
  Desktop* desktop = Desktop::Default();
  EXPECT_TRUE(desktop->initCommonControls());
  ASSERT_TRUE(desktop->initOle());
  desktop->beginWaitCursor();
  desktop->beginWaitCursor();  // nests
  desktop->endWaitCursor();
  desktop->endWaitCursor();
  desktop->endWaitCursor();  // one too many is ignored
  desktop->notifyAssociationsChanged();
  desktop->uninitOle();
}

// The names the run log records, as the system gives them (Windows and
// Wine also put them into the environment).
TEST(Win32EnvNamesTest, ComputerAndUserAsTheSystemSaysThem) {
  Env* env = Env::Default();
  std::string computer = env->computerName();
  std::string user = env->userName();
  EXPECT_FALSE(computer.empty());
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(computer.find('\0'), std::string::npos);
  EXPECT_EQ(user.find('\0'), std::string::npos);
  std::string fromEnvironment;
  if (env->getEnv("COMPUTERNAME", &fromEnvironment)) {
    EXPECT_EQ(_stricmp(computer.c_str(), fromEnvironment.c_str()), 0) << computer;
  }
  if (env->getEnv("USERNAME", &fromEnvironment)) {
    EXPECT_EQ(_stricmp(user.c_str(), fromEnvironment.c_str()), 0) << user;
  }
}

}  // namespace
}  // namespace platform
}  // namespace tvn
