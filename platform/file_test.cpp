// Files through Env, on both backends: dispositions, error numbers of failed
// opens, sharing, positioned transfers at 64-bit offsets, folders and
// temporary names.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace tvn {
namespace platform {
namespace {

using testing::freshFolder;
using testing::joinPath;

// Drives the default Env and its File handles against real files and checks the error numbers they
// return and the bytes they leave behind. Each test works in a folder named after itself, so short
// names like "data" or "new" can recur from test to test. Files are mostly set up with
// writeWholeFile, worked on through open, and read back by name with readWholeFile. That read back
// opens the file anew, sharing reading and writing, so a handle that shares nothing must be closed
// before it.
class FileTest : public ::testing::Test {
 protected:
  // The running test's name goes into the folder name, for example "file-TemporaryFileNames",
  // which keeps the files of different tests apart.
  void SetUp() override {
    env_ = Env::Default();
    dir_ = freshFolder(std::string("file-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string path(const std::string& name) const { return joinPath(dir_, name); }
  // Hands the error number back unasserted, because many tests expect the open to fail. The name
  // is taken relative to the test's folder, and the caller owns the handle put in out.
  OsError open(const std::string& name, unsigned access, unsigned share, Disposition d,
               std::unique_ptr<File>* out) {
    return env_->openFile(path(name), access, share, d, out);
  }

  Env* env_ = nullptr;
  std::string dir_;
};

// Runs a table of opens that must all fail. Both not-found numbers come from the same errno 2, so
// the number tells a missing file from a missing folder where the words do not.
TEST_F(FileTest, FailedOpensGiveWindowsErrorNumbersAndTheSystemsWords) {
  ASSERT_EQ(kOk, writeWholeFile(env_, path("present"), "x"));
  ASSERT_EQ(kOk, env_->createDirectory(path("folder")));
  // The words the admin tool shows for each: the system's own.
  struct Case {
    // Written with '/' and rewritten in the loop when the test folder uses backslashes.
    const char* name;
    Disposition disposition;
    OsError expected;
    // Null means that the expected text is put together at run time from errorText.
    const char* words;
  } cases[] = {
#ifdef _WIN32
      // FormatMessageA's own texts (Wine has shorter ones than Windows).
      {"absent", Disposition::kOpenExisting, kErrFileNotFound, nullptr},
      {"no-such-folder/absent", Disposition::kOpenExisting, kErrPathNotFound, nullptr},
      {"no-such-folder/new", Disposition::kCreateAlways, kErrPathNotFound, nullptr},
      {"present", Disposition::kCreateNew, kErrFileExists, nullptr},
      {"folder", Disposition::kOpenExisting, kErrAccessDenied, nullptr},
#else
      {"absent", Disposition::kOpenExisting, kErrFileNotFound,
       "errno 2: No such file or directory"},
      {"no-such-folder/absent", Disposition::kOpenExisting, kErrPathNotFound,
       "errno 2: No such file or directory"},
      {"no-such-folder/new", Disposition::kCreateAlways, kErrPathNotFound,
       "errno 2: No such file or directory"},
      {"present", Disposition::kCreateNew, kErrFileExists, "errno 17: File exists"},
      {"folder", Disposition::kOpenExisting, kErrAccessDenied, "errno 21: Is a directory"},
#endif
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    // Rewrites "no-such-folder/absent" to "no-such-folder\absent" where needed, so that the whole
    // path uses one kind of separator.
    if (testing::separatorOf(dir_) == '\\') {
      for (char& ch : name) ch = ch == '/' ? '\\' : ch;
    }
    std::unique_ptr<File> file;
    const OsError e = open(name, kAccessReadWrite, kShareReadWrite, c.disposition, &file);
    EXPECT_EQ(c.expected, e) << c.name;
    std::string words = c.words != nullptr ? c.words : "";
    // Builds the expected words from the number and the system's text, less one full stop at the
    // end: number 2 with the text "Not there." would give "system error 2: Not there".
    if (c.words == nullptr) {
      words = env_->errorText(e);
      if (!words.empty() && words.back() == '.') words.pop_back();
      words = "system error " + std::to_string(e) + ": " + words;
    }
    EXPECT_EQ(words, systemErrorWords(e)) << c.name;
    // A failed open must leave the caller's pointer empty, so that nobody goes on with a
    // half-opened handle.
    EXPECT_EQ(nullptr, file.get()) << c.name;
  }
}

// Reopens the same five-byte file under one disposition after another; the size seen through the
// new handle tells whether the content was kept or dropped.
TEST_F(FileTest, DispositionsCreateTruncateOrKeep) {
  std::unique_ptr<File> file;
  ASSERT_EQ(kOk, open("f", kAccessReadWrite, kShareReadWrite, Disposition::kCreateNew, &file));
  uint32_t done = 0;
  ASSERT_EQ(kOk, file->writeAt(0, "hello", 5, &done));
  EXPECT_EQ(5u, done);
  // Resetting the pointer closes the handle, so the size below comes from a fresh open.
  file.reset();

  uint64_t size = 0;
  ASSERT_EQ(kOk, open("f", kAccessReadWrite, kShareReadWrite, Disposition::kOpenAlways, &file));
  ASSERT_EQ(kOk, file->size(&size));
  EXPECT_EQ(5u, size) << "open-always keeps the content";
  file.reset();

  ASSERT_EQ(kOk, open("f", kAccessReadWrite, kShareReadWrite, Disposition::kCreateAlways, &file));
  ASSERT_EQ(kOk, file->size(&size));
  EXPECT_EQ(0u, size) << "create-always truncates";
  file.reset();

  // "g" does not exist yet: open-always has to create it even though the handle asks for read
  // access alone.
  ASSERT_EQ(kOk, open("g", kAccessRead, kShareReadWrite, Disposition::kOpenAlways, &file));
  EXPECT_TRUE(env_->pathExists(path("g")));
}

TEST_F(FileTest, PositionedTransfersBeyondFourGigabytes) {
  std::unique_ptr<File> file;
  ASSERT_EQ(kOk, open("big", kAccessReadWrite, kShareReadWrite, Disposition::kCreateAlways, &file));
  // 2^32 + 17 is 4294967313. An offset cut to 32 bits would become 17, and the file would then end
  // at 21 instead of 4294967317.
  const uint64_t far = (uint64_t{1} << 32) + 17;
  uint32_t done = 0;
  ASSERT_EQ(kOk, file->writeAt(far, "tail", 4, &done));
  // Goes back to the front after the far write: each transfer uses the offset it is given, not the
  // place where the last one ended. Bytes 0 to 2 stay unwritten and must read as zero.
  ASSERT_EQ(kOk, file->writeAt(3, "head", 4, &done));
  uint64_t size = 0;
  ASSERT_EQ(kOk, file->size(&size));
  EXPECT_EQ(far + 4, size);

  char buffer[8] = {};
  // Asks for 8 bytes where 4 are left. This is a success with a smaller count, so callers have to
  // compare done with what they asked for, as readWholeFile does.
  ASSERT_EQ(kOk, file->readAt(far, buffer, 8, &done));
  EXPECT_EQ(4u, done) << "a read stops at the end of file";
  EXPECT_EQ("tail", std::string(buffer, 4));
  // Offsets 1 to 6 are two bytes of the gap followed by "head". The expected string needs its
  // explicit length because it begins with zero bytes.
  ASSERT_EQ(kOk, file->readAt(1, buffer, 6, &done));
  EXPECT_EQ(std::string("\0\0head", 6), std::string(buffer, done));
  // Starting wholly beyond the end is a success with zero bytes too, not an error.
  ASSERT_EQ(kOk, file->readAt(far + 100, buffer, 8, &done));
  EXPECT_EQ(0u, done);

  ASSERT_EQ(kOk, file->flush());
  ASSERT_EQ(kOk, file->truncate(5));
  ASSERT_EQ(kOk, file->size(&size));
  EXPECT_EQ(5u, size);
}

// Both opens ask for the same access, so the share masks alone decide the outcome in the table.
TEST_F(FileTest, ExclusiveOpenConflicts) {
  // (first share, second share): a handle that shares nothing excludes every
  // other open, and no open that shares nothing succeeds while another
  // handle is open.
  struct Case {
    unsigned first, second;
    OsError expected;
  } cases[] = {
      {kShareNone, kShareReadWrite, kErrSharingViolation},
      {kShareNone, kShareNone, kErrSharingViolation},
      {kShareReadWrite, kShareNone, kErrSharingViolation},
      {kShareReadWrite, kShareReadWrite, kOk},
  };
  ASSERT_EQ(kOk, writeWholeFile(env_, path("shared"), "data"));
  for (const Case& c : cases) {
    std::unique_ptr<File> a, b;
    ASSERT_EQ(kOk, open("shared", kAccessReadWrite, c.first, Disposition::kOpenExisting, &a));
    EXPECT_EQ(c.expected, open("shared", kAccessReadWrite, c.second, Disposition::kOpenExisting, &b))
        << c.first << "/" << c.second;
    // Both handles go before the next row, whose first open must succeed on a file nobody holds.
    b.reset();
    a.reset();
  }
  // Once the exclusive handle is closed the file opens again, and a refused
  // create-always did not truncate it.
  std::unique_ptr<File> a, b;
  ASSERT_EQ(kOk, open("shared", kAccessReadWrite, kShareNone, Disposition::kOpenExisting, &a));
  EXPECT_EQ(kErrSharingViolation,
            open("shared", kAccessReadWrite, kShareReadWrite, Disposition::kCreateAlways, &b));
  // Closing comes before the read back, since the exclusive handle would refuse readWholeFile's
  // own open. "data" must still be there although create-always would have emptied the file had it
  // been let through.
  ASSERT_EQ(kOk, a->close());
  std::string content;
  ASSERT_TRUE(readWholeFile(env_, path("shared"), &content));
  EXPECT_EQ("data", content);
}

// A handle opened just for reading is enough to block both operations, whichever of the two masks
// it has, because neither contains kShareDelete.
TEST_F(FileTest, OpenFileCannotBeDeletedOrRenamed) {
  ASSERT_EQ(kOk, writeWholeFile(env_, path("busy"), "x"));
  // The unsigned{} wrappers give both elements the same type, which a braced list in a range-for
  // needs.
  for (unsigned share : {unsigned{kShareReadWrite}, unsigned{kShareNone}}) {
    std::unique_ptr<File> file;
    ASSERT_EQ(kOk, open("busy", kAccessRead, share, Disposition::kOpenExisting, &file));
    EXPECT_EQ(kErrSharingViolation, env_->deleteFile(path("busy")));
    EXPECT_EQ(kErrSharingViolation, env_->renameFile(path("busy"), path("moved")));
    file.reset();
  }
  // With the handles closed the same rename goes through, so the refusals came from the open
  // handle and not from the names.
  EXPECT_EQ(kOk, env_->renameFile(path("busy"), path("moved")));
  EXPECT_EQ(kOk, env_->deleteFile(path("moved")));
}

// A handle sharing deletion does not keep the file from being deleted, and
// its byte-range locks still exclude another handle's.
TEST_F(FileTest, HandleSharingDeletionLetsTheFileGoAndStillLocks) {
  ASSERT_EQ(kOk, writeWholeFile(env_, path("claimed"), "data"));
  // Each handle carries the delete bit, since a single open handle without it would be enough to
  // refuse the deletion.
  const unsigned share = kShareReadWrite | kShareDelete;
  std::unique_ptr<File> first, second;
  ASSERT_EQ(kOk, open("claimed", kAccessReadWrite, share, Disposition::kOpenExisting, &first));
  ASSERT_EQ(kOk, open("claimed", kAccessReadWrite, share, Disposition::kOpenExisting, &second));
  // Sixteen bytes below 2^63, far beyond the four bytes of the file: a locked range need not cover
  // existing data.
  const uint64_t far = 0x7FFFFFFFFFFFFFF0ull;
  ASSERT_EQ(kOk, first->lock(far, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  EXPECT_EQ(kErrLockViolation, second->lock(far, 1, LockKind::kExclusive, LockWait::kFailAtOnce));
  // Leaves first as the one open handle, so the deletion is tried against exactly one handle that
  // shares it.
  second.reset();
  EXPECT_EQ(kOk, env_->deleteFile(path("claimed")));
  char buffer[4];
  uint32_t done = 0;
  // The deleted file stays readable through the handle that is still open.
  EXPECT_EQ(kOk, first->readAt(0, buffer, 4, &done));
  EXPECT_EQ(4u, done);
  first.reset();
  // The name is checked after the last handle is gone, because Windows may keep a deleted file's
  // name until then.
  EXPECT_FALSE(env_->pathExists(path("claimed")));
}

// Replacing puts a file in the place of another in one step, or under a new
// name; neither file may be open meanwhile.
TEST_F(FileTest, ReplaceTakesThePlaceOfAClosedFileOnly) {
  ASSERT_EQ(kOk, writeWholeFile(env_, path("old"), "old"));
  ASSERT_EQ(kOk, writeWholeFile(env_, path("new"), "new"));
  {
    // The block ends this handle's life before the replacement is tried again below.
    std::unique_ptr<File> busy;
    ASSERT_EQ(kOk, open("old", kAccessRead, kShareReadWrite, Disposition::kOpenExisting, &busy));
    // Asks just for some failure, leaving the number open. The content check that follows shows
    // that the refused call left "old" as it was.
    EXPECT_NE(kOk, env_->replaceFile(path("new"), path("old")));
  }
  std::string content;
  ASSERT_TRUE(readWholeFile(env_, path("old"), &content));
  EXPECT_EQ("old", content);
  ASSERT_EQ(kOk, env_->replaceFile(path("new"), path("old")));
  ASSERT_TRUE(readWholeFile(env_, path("old"), &content));
  EXPECT_EQ("new", content);
  // The source name has to vanish: the file is moved into place, not copied.
  EXPECT_FALSE(env_->pathExists(path("new")));
  // Here the target does not exist, and the call works as a plain rename.
  ASSERT_EQ(kOk, env_->replaceFile(path("old"), path("fresh")));
  EXPECT_FALSE(env_->pathExists(path("old")));
  // "old" was moved away a moment ago, so the source is missing. The failed call must not touch
  // the existing target, which the read below confirms.
  EXPECT_EQ(kErrFileNotFound, env_->replaceFile(path("old"), path("fresh")));
  ASSERT_TRUE(readWholeFile(env_, path("fresh"), &content));
  EXPECT_EQ("new", content);
}

// A second name is the same file: what is written through one name is
// read through the other, and the file lives on under the second name
// when the first is replaced.
TEST_F(FileTest, LinkGivesTheSameFileASecondName) {
  ASSERT_EQ(kOk, writeWholeFile(env_, path("data"), "first"));
  ASSERT_EQ(kOk, env_->linkFile(path("data"), path("data.bak")));
  // A link does not overwrite: a second name already in use is refused, even when it belongs to
  // the very same file.
  EXPECT_EQ(kErrAlreadyExists, env_->linkFile(path("data"), path("data.bak")));
  EXPECT_NE(kOk, env_->linkFile(path("missing"), path("other")));
  {
    std::unique_ptr<File> f;
    // This handle shares nothing, so it must be closed by the end of the block before
    // readWholeFile can open the file under its other name.
    ASSERT_EQ(kOk, open("data", kAccessReadWrite, kShareNone, Disposition::kOpenExisting, &f));
    uint32_t done = 0;
    // Changes one byte in place, turning "first" into "First", so the new capital must show up
    // under "data.bak".
    ASSERT_EQ(kOk, f->writeAt(0, "F", 1, &done));
  }
  std::string content;
  ASSERT_TRUE(readWholeFile(env_, path("data.bak"), &content));
  EXPECT_EQ("First", content);
  ASSERT_EQ(kOk, writeWholeFile(env_, path("new"), "new"));
  // Replacing points the name "data" at another file, while "data.bak" keeps the earlier one.
  // Writing the new content into "data" instead would have changed both names.
  ASSERT_EQ(kOk, env_->replaceFile(path("new"), path("data")));
  ASSERT_TRUE(readWholeFile(env_, path("data.bak"), &content));
  EXPECT_EQ("First", content);
  ASSERT_TRUE(readWholeFile(env_, path("data"), &content));
  EXPECT_EQ("new", content);
}

// A mapped range shows the file's bytes from any offset, also one that is
// not on a page boundary, and follows writes through the handle; a range
// reaching beyond the end is refused rather than mapped.
TEST_F(FileTest, MappedRangeShowsTheFilesBytes) {
  std::string bytes(200000, '\0');
  // The first term alone repeats every 256 bytes, which would hide a view that starts at a wrong
  // page. The second breaks that up: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the
  // cut to eight bits.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(kOk, writeWholeFile(env_, path("mapped"), bytes));
  std::unique_ptr<File> f;
  ASSERT_EQ(kOk, open("mapped", kAccessReadWrite, kShareNone, Disposition::kOpenExisting, &f));
  // The start, one byte in, the last byte of a 4096-byte page, one past 65536 (Windows starts
  // views at multiples of 64 KiB), and the file's last byte, which gives a view of length 1.
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{65537}, uint64_t{199999}}) {
    SCOPED_TRACE(offset);
    std::unique_ptr<MappedBytes> view;
    ASSERT_EQ(kOk, f->mapForReading(offset, bytes.size() - offset, &view));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->size(), bytes.size() - offset);
    EXPECT_EQ(0, std::memcmp(view->data(), bytes.data() + offset, bytes.size() - offset));
  }
  std::unique_ptr<MappedBytes> view;
  ASSERT_EQ(kOk, f->mapForReading(70000, 1000, &view));
  uint32_t done = 0;
  // Writes while the view is alive. File offset 70010 is index 10 of a view that begins at 70000.
  ASSERT_EQ(kOk, f->writeAt(70010, "xyz", 3, &done));
  EXPECT_EQ(0, std::memcmp(view->data() + 10, "xyz", 3));
  // Empties the pointer first, so that the null check below shows that the refused call stored
  // nothing.
  view.reset();
  // 199000 + 1001 is 200001, one byte more than the file has.
  EXPECT_NE(kOk, f->mapForReading(199000, 1001, &view));
  EXPECT_EQ(view, nullptr);
  // An empty range is refused as well, so a caller with an empty file has to do without a view.
  EXPECT_NE(kOk, f->mapForReading(0, 0, &view));
}

TEST_F(FileTest, ClosedHandleAnswersInvalidHandle) {
  std::unique_ptr<File> file;
  ASSERT_EQ(kOk, open("c", kAccessReadWrite, kShareReadWrite, Disposition::kCreateAlways, &file));
  // close() ends the handle but leaves the object alive, so the calls below reach a File that has
  // nothing open.
  ASSERT_EQ(kOk, file->close());
  uint32_t done = 0;
  uint64_t size = 0;
  char b[1];
  EXPECT_EQ(kErrInvalidHandle, file->readAt(0, b, 1, &done));
  EXPECT_EQ(kErrInvalidHandle, file->writeAt(0, b, 1, &done));
  EXPECT_EQ(kErrInvalidHandle, file->size(&size));
  EXPECT_EQ(kErrInvalidHandle, file->lock(0, 1, LockKind::kShared, LockWait::kFailAtOnce));
  // Closing twice is reported like any other use of a closed handle.
  EXPECT_EQ(kErrInvalidHandle, file->close());
}

TEST_F(FileTest, DeleteCopyRenameAndFolders) {
  EXPECT_EQ(kErrFileNotFound, env_->deleteFile(path("absent")));
  ASSERT_EQ(kOk, writeWholeFile(env_, path("a"), "first"));
  ASSERT_EQ(kOk, writeWholeFile(env_, path("b"), "second"));

  // With true as the last argument an existing target makes the copy fail; with false, two lines
  // on, its content is replaced.
  EXPECT_EQ(kErrFileExists, env_->copyFile(path("a"), path("b"), true));
  EXPECT_EQ(kErrFileNotFound, env_->copyFile(path("absent"), path("c"), false));
  ASSERT_EQ(kOk, env_->copyFile(path("a"), path("b"), false));
  std::string content;
  ASSERT_TRUE(readWholeFile(env_, path("b"), &content));
  EXPECT_EQ("first", content);

  // renameFile does not overwrite, unlike replaceFile, and it reports kErrAlreadyExists where
  // copyFile reports kErrFileExists.
  EXPECT_EQ(kErrAlreadyExists, env_->renameFile(path("a"), path("b")));
  ASSERT_EQ(kOk, env_->renameFile(path("a"), path("moved")));
  EXPECT_FALSE(env_->pathExists(path("a")));
  EXPECT_TRUE(env_->pathExists(path("moved")));

  ASSERT_EQ(kOk, env_->createDirectory(path("sub")));
  EXPECT_EQ(kErrAlreadyExists, env_->createDirectory(path("sub")));
  EXPECT_TRUE(env_->isDirectory(path("sub")));
  EXPECT_FALSE(env_->isDirectory(path("b")));
  // Parents are not created along the way: a missing one makes the call fail.
  EXPECT_EQ(kErrPathNotFound, env_->createDirectory(joinPath(path("none"), "sub")));

  std::vector<std::string> names;
  ASSERT_EQ(kOk, env_->listDirectory(dir_, &names));
  // The vectors are compared element by element, so the listing has to be in this order, with
  // files and folders mixed and without "." or "..".
  EXPECT_EQ((std::vector<std::string>{"b", "moved", "sub"}), names);
  EXPECT_EQ(kOk, env_->removeDirectory(path("sub")));
}

TEST_F(FileTest, NamesAreInTheAnsiCodePage) {
  // The bytes 0xFC and 0xC4 stand for ü and Ä in code page 1252, so under another one the names
  // below would mean something else.
  if (env_->ansiCodePage() != 1252) GTEST_SKIP() << "ANSI code page is " << env_->ansiCodePage();
  ASSERT_EQ(kOk, env_->createDirectory(path("Praxis M\xfcller")));
  std::string file = joinPath(path("Praxis M\xfcller"), "\xc4rzte.txt");
  ASSERT_EQ(kOk, writeWholeFile(env_, file, "x"));
  std::vector<std::string> names;
  ASSERT_EQ(kOk, env_->listDirectory(path("Praxis M\xfcller"), &names));
  // The name must come back as the same single bytes it was created with.
  EXPECT_EQ(std::vector<std::string>{"\xc4rzte.txt"}, names);
  std::string before, now;
  ASSERT_EQ(kOk, env_->getCurrentDirectory(&before));
  ASSERT_EQ(kOk, env_->setCurrentDirectory(path("Praxis M\xfcller")));
  ASSERT_EQ(kOk, env_->getCurrentDirectory(&now));
  // The current folder belongs to the whole process, so it is put back before the result is
  // judged.
  ASSERT_EQ(kOk, env_->setCurrentDirectory(before));
  // "Praxis Müller" is 13 bytes in this code page. Comparing just the tail leaves open how the
  // system spells the path before it.
  EXPECT_EQ("Praxis M\xfcller", now.substr(now.size() - 13));
}

TEST_F(FileTest, TemporaryFileNames) {
  std::string name;
  // A given unique value: prefix cut to three characters, four upper-case
  // hexadecimal digits of the low 16 bits, ".tmp"; nothing is created and
  // the folder is not checked.
  ASSERT_EQ(kOk, env_->tempFileName(dir_, "TVNX", 0x12abcdu, &name));
  // 0x12abcd keeps its low 16 bits, ABCD, and "TVNX" is cut to "TVN".
  EXPECT_EQ(joinPath(dir_, "TVNABCD.tmp"), name);
  EXPECT_FALSE(env_->pathExists(name));
  ASSERT_EQ(kOk, env_->tempFileName(dir_, "p", 0x1u, &name));
  // A short prefix is not filled up, but the number is padded to four digits.
  EXPECT_EQ(joinPath(dir_, "p0001.tmp"), name);
  // Succeeds although the folder is missing, because a given value means that nothing is created.
  ASSERT_EQ(kOk, env_->tempFileName(path("none"), "p", 7, &name));

  // Unique value 0: the system picks a value and creates the file empty; two
  // calls never give the same name.
  std::string first, second;
  ASSERT_EQ(kOk, env_->tempFileName(dir_, "TVN", 0, &first));
  ASSERT_EQ(kOk, env_->tempFileName(dir_, "TVN", 0, &second));
  EXPECT_NE(first, second);
  for (const std::string& n : {first, second}) {
    EXPECT_TRUE(env_->pathExists(n)) << n;
    // 11 is three characters of prefix, four digits and the four of ".tmp". Joining with an empty
    // name yields the folder with its separator.
    ASSERT_EQ(joinPath(dir_, "").size() + 11, n.size()) << n;
    EXPECT_EQ("TVN", n.substr(n.size() - 11, 3));
    EXPECT_EQ(".tmp", n.substr(n.size() - 4));
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // have.
    for (char c : n.substr(n.size() - 8, 4)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << n;
  }
  // With value 0 the file has to be created, so now the missing folder is an error.
  EXPECT_EQ(kErrPathNotFound, env_->tempFileName(path("none"), "p", 0, &name));

  std::string temp;
  ASSERT_EQ(kOk, env_->tempPath(&temp));
  ASSERT_FALSE(temp.empty());
  // The path ends in a separator, so a file name can be appended directly.
  EXPECT_TRUE(temp.back() == '/' || temp.back() == '\\') << temp;
}

TEST_F(FileTest, CurrentDirectoryRoundTrip) {
  std::string before;
  ASSERT_EQ(kOk, env_->getCurrentDirectory(&before));
  ASSERT_EQ(kOk, env_->setCurrentDirectory(dir_));
  // Written by its bare name and then looked up by its full path: the two agree if relative names
  // follow the new current folder.
  ASSERT_EQ(kOk, writeWholeFile(env_, "relative.txt", "r"));
  EXPECT_TRUE(env_->pathExists(path("relative.txt")));
  EXPECT_TRUE(env_->isLocalPath("relative.txt"));
  EXPECT_TRUE(env_->isLocalPath(dir_));
  EXPECT_FALSE(env_->isLocalPath("\\\\server\\share\\Patient.dat"));
  // A missing folder gives the file-not-found number here, whereas createDirectory and
  // tempFileName answer path-not-found for a missing parent.
  EXPECT_EQ(kErrFileNotFound, env_->setCurrentDirectory(path("none")));
  ASSERT_EQ(kOk, env_->setCurrentDirectory(before));
}

}  // namespace
}  // namespace platform
}  // namespace tvn
