// Windows paths on POSIX: drive letters and UNC names through the drive map,
// letter case, and the error numbers that follow from the mapping.

#include "platform/posix/path_map.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"

namespace tvn {
namespace platform {
namespace posix {
namespace {

class PathMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Env::Default()->fullPath(testing::freshFolder("pathmap"));
    map_ = root_ + "/dosdevices";
    mkdir((root_ + "/dosdevices").c_str(), 0777);
    mkdir((root_ + "/dosdevices/unc").c_str(), 0777);
    mkdir((root_ + "/dosdevices/unc/server1").c_str(), 0777);
    mkdir((root_ + "/drive_d").c_str(), 0777);
    mkdir((root_ + "/drive_d/KVD").c_str(), 0777);
    mkdir((root_ + "/share").c_str(), 0777);
    symlink((root_ + "/drive_d").c_str(), (map_ + "/d:").c_str());
    symlink((root_ + "/share").c_str(), (map_ + "/unc/server1/talvorn").c_str());
    symlink("unc/server1/talvorn", (map_ + "/n:").c_str());
    std::ofstream(root_ + "/drive_d/KVD/Patient.dat") << "p";
    std::ofstream(root_ + "/share/Data.idx") << "i";
  }

  std::string root_, map_;
};

TEST_F(PathMapTest, DrivesUncAndPosixPaths) {
  PathMap m(map_);
  struct Case {
    std::string windows, posix;
  } cases[] = {
      {"D:\\KVD\\Patient.dat", map_ + "/d:/KVD/Patient.dat"},
      {"d:/kvd/PATIENT.DAT", map_ + "/d:/KVD/Patient.dat"},
      {"D:KVD", map_ + "/d:/KVD"},
      {"D:\\KVD\\New Name.txt", map_ + "/d:/KVD/New Name.txt"},
      {"D:\\NEWDIR\\File", map_ + "/d:/NEWDIR/File"},
      {"\\\\SERVER1\\Talvorn\\DATA.IDX", map_ + "/unc/server1/talvorn/Data.idx"},
      {"Z:\\tmp", "/tmp"},
      {"c:\\", "/"},
      {"Q:\\x", map_ + "/q:/x"},
      {root_ + "/DRIVE_D/kvd", root_ + "/drive_d/KVD"},
      {"/no/such/Thing", "/no/such/Thing"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.posix, m.map(c.windows)) << c.windows;
}

TEST_F(PathMapTest, WholePathInUpperCaseIsFound) {
  // The application upper-cases the path it takes from the command line.
  std::string upper = root_ + "/drive_d/KVD/Patient.dat";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(root_ + "/drive_d/KVD/Patient.dat", PathMap(map_).map(upper));
  std::string content;
  EXPECT_TRUE(readWholeFile(Env::Default(), upper, &content));
  EXPECT_EQ("p", content);
}

TEST_F(PathMapTest, NamesDifferingInCaseAreTakenOnlyWhenOneFits) {
  std::string dir = root_ + "/cases";
  mkdir(dir.c_str(), 0777);
  mkdir((dir + "/two").c_str(), 0777);
  std::ofstream(dir + "/two/batch.zlv") << "1";
  std::ofstream(dir + "/two/Batch.zlv") << "2";
  mkdir((dir + "/one").c_str(), 0777);
  std::ofstream(dir + "/one/batch.zlv") << "1";
  mkdir((dir + "/Sub").c_str(), 0777);
  mkdir((dir + "/sub").c_str(), 0777);
  std::ofstream(dir + "/Sub/x") << "3";
  PathMap m(map_);
  struct Case {
    const char* asked;
    const char* mapped;  // below `dir`
  } cases[] = {
      {"/two/batch.zlv", "/two/batch.zlv"},  // an exact match wins
      {"/two/Batch.zlv", "/two/Batch.zlv"},
      {"/two/BATCH.ZLV", "/two/BATCH.ZLV"},  // two fit: neither is taken
      {"/TWO/BATCH.ZLV", "/two/BATCH.ZLV"},
      {"/one/BATCH.ZLV", "/one/batch.zlv"},  // one fits
      {"/ONE/Batch.Zlv", "/one/batch.zlv"},
      {"/Sub/x", "/Sub/x"},
      {"/SUB/x", "/SUB/x"},  // an ambiguous folder: nothing below it is looked up
      {"/SUB/X", "/SUB/X"},
  };
  for (const Case& c : cases) EXPECT_EQ(dir + c.mapped, m.map(dir + c.asked)) << c.asked;
  // Through the Env: the ambiguous name is a missing file and cannot be
  // deleted; each spelling that exists reads its own file.
  Env* env = Env::Default();
  std::string content;
  EXPECT_FALSE(readWholeFile(env, dir + "/two/BATCH.ZLV", &content));
  EXPECT_EQ(kErrFileNotFound, env->deleteFile(dir + "/two/BATCH.ZLV"));
  ASSERT_TRUE(readWholeFile(env, dir + "/two/Batch.zlv", &content));
  EXPECT_EQ("2", content);
  ASSERT_TRUE(readWholeFile(env, dir + "/two/batch.zlv", &content));
  EXPECT_EQ("1", content);
}

// As Windows: blanks and periods at the end of a path that does not end
// in a separator do not count, unless the name exists with them.
TEST_F(PathMapTest, TrailingBlanksAtTheEndAreDropped) {
  const std::string d = root_ + "/drive_d";
  mkdir((d + "/Blank ").c_str(), 0777);
  PathMap m(map_);
  struct Case {
    std::string asked, mapped;
  } cases[] = {
      {"D:\\KVD\\Patient.dat  ", map_ + "/d:/KVD/Patient.dat"},
      {"D:\\KVD\\Patient.dat.", map_ + "/d:/KVD/Patient.dat"},
      {"D:\\kvd\\PATIENT.DAT . ", map_ + "/d:/KVD/Patient.dat"},
      {"D:\\KVD\\ ", map_ + "/d:/KVD/"},
      {"D:\\KVD ", map_ + "/d:/KVD"},
      {"D:\\KVD\\New.txt ", map_ + "/d:/KVD/New.txt"},  // made without them
      {"D:\\KVD \\Patient.dat", map_ + "/d:/KVD /Patient.dat"},  // inside: kept, as on Windows
      {d + "/KVD/ ", d + "/KVD/"},                         // a Linux path alike
      {d + "/Blank ", d + "/Blank "},  // a name with blanks that exists is kept
      {d + "/Blank /x", d + "/Blank /x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mapped, m.map(c.asked)) << "[" << c.asked << "]";
  EXPECT_EQ(kOk, Env::Default()->setCurrentDirectory(d + "/KVD/ "));
  std::string current;
  Env::Default()->getCurrentDirectory(&current);
  EXPECT_EQ(d + "/KVD", current);
}

TEST_F(PathMapTest, EnvUsesTheMapForFilesAndErrors) {
  Env* env = Env::Default();
  std::string saved;
  bool had = env->getEnv("TVN_DOSDEVICES", &saved);
  ASSERT_EQ(kOk, env->setEnv("TVN_DOSDEVICES", map_));
  std::string content;
  EXPECT_TRUE(readWholeFile(env, "D:\\KVD\\PATIENT.DAT", &content));
  EXPECT_EQ("p", content);
  EXPECT_TRUE(readWholeFile(env, "\\\\server1\\TALVORN\\data.idx", &content));
  EXPECT_EQ(kOk, writeWholeFile(env, "d:\\kvd\\EDocuments.txt", "e"));
  EXPECT_TRUE(env->pathExists(root_ + "/drive_d/KVD/EDocuments.txt")) << "created as given";
  std::unique_ptr<File> file;
  EXPECT_EQ(kErrFileNotFound, env->openFile("D:\\KVD\\Absent.dat", kAccessRead, kShareReadWrite,
                                            Disposition::kOpenExisting, &file));
  EXPECT_EQ(kErrPathNotFound, env->openFile("D:\\Absent\\Absent.dat", kAccessRead, kShareReadWrite,
                                            Disposition::kOpenExisting, &file));
  EXPECT_EQ(kErrPathNotFound, env->openFile("Q:\\Patient.dat", kAccessRead, kShareReadWrite,
                                            Disposition::kOpenExisting, &file));

  EXPECT_TRUE(env->isLocalPath("D:\\KVD"));
  EXPECT_TRUE(env->isLocalPath(root_));
  EXPECT_FALSE(env->isLocalPath("\\\\server1\\talvorn\\Data.idx"));
  EXPECT_FALSE(env->isLocalPath("N:\\Data.idx")) << "a drive mapped to a share";
  EXPECT_EQ(map_ + "/d:/KVD", env->fullPath("D:\\kvd"));
  env->setEnv("TVN_DOSDEVICES", had ? saved : std::string());
  if (!had) unsetenv("TVN_DOSDEVICES");
}

// A new name is looked up in the folder's kept listing; everything that
// changes the folder in between, through this process or another, must show
// in the next look-up exactly as a fresh reading of the folder would.
class PathMapChangesTest : public PathMapTest {
 protected:
  void SetUp() override {
    PathMapTest::SetUp();
    dir_ = root_ + "/changing";
    mkdir(dir_.c_str(), 0777);
  }
  static void create(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0666)); }
  std::string dir_;
};

TEST_F(PathMapChangesTest, NamesMadeRenamedAndRemovedBetweenLookUps) {
  PathMap m(map_);
  EXPECT_EQ(dir_ + "/NEW.TXT", m.map(dir_ + "/NEW.TXT")) << "absent: kept as given";
  create(dir_ + "/new.txt");
  EXPECT_EQ(dir_ + "/new.txt", m.map(dir_ + "/NEW.TXT"));
  create(dir_ + "/New.txt");
  EXPECT_EQ(dir_ + "/NEW.TXT", m.map(dir_ + "/NEW.TXT")) << "two fit: neither";
  ASSERT_EQ(0, ::unlink((dir_ + "/New.txt").c_str()));
  EXPECT_EQ(dir_ + "/new.txt", m.map(dir_ + "/NEW.TXT"));
  ASSERT_EQ(0, ::rename((dir_ + "/new.txt").c_str(), (dir_ + "/moved.txt").c_str()));
  EXPECT_EQ(dir_ + "/NEW.TXT", m.map(dir_ + "/NEW.TXT"));
  EXPECT_EQ(dir_ + "/moved.txt", m.map(dir_ + "/MOVED.txt"));
  // Moved in from another folder, and a folder made inside.
  create(root_ + "/outside.txt");
  ASSERT_EQ(0, ::rename((root_ + "/outside.txt").c_str(), (dir_ + "/Outside.txt").c_str()));
  EXPECT_EQ(dir_ + "/Outside.txt", m.map(dir_ + "/OUTSIDE.TXT"));
  ASSERT_EQ(0, mkdir((dir_ + "/Sub").c_str(), 0777));
  EXPECT_EQ(dir_ + "/Sub/x", m.map(dir_ + "/SUB/x"));

  // Another process creates a differently cased name.
  std::unique_ptr<Process> child;
  ASSERT_EQ(kOk, Env::Default()->startProcess(
                     {"/bin/sh", "-c", ": > \"$0\"", dir_ + "/Made.By.Child"}, {}, &child));
  uint32_t code = 1;
  ASSERT_EQ(kOk, child->wait(&code));
  ASSERT_EQ(0u, code);
  EXPECT_EQ(dir_ + "/Made.By.Child", m.map(dir_ + "/made.by.child"));
}

TEST_F(PathMapChangesTest, RenamedAndReplacedFoldersAnswerForThemselves) {
  PathMap m(map_);
  create(dir_ + "/a.txt");
  EXPECT_EQ(dir_ + "/a.txt", m.map(dir_ + "/A.TXT"));
  // The folder moves away and a new one takes its name.
  ASSERT_EQ(0, ::rename(dir_.c_str(), (root_ + "/old").c_str()));
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0777));
  EXPECT_EQ(dir_ + "/A.TXT", m.map(dir_ + "/A.TXT"));
  EXPECT_EQ(root_ + "/old/a.txt", m.map(root_ + "/old/A.TXT"));
  create(dir_ + "/b.txt");
  EXPECT_EQ(dir_ + "/b.txt", m.map(dir_ + "/B.txt"));
  EXPECT_EQ(root_ + "/old/B.txt", m.map(root_ + "/old/B.txt"));
  // The folder's parent is renamed: the listing goes with the folder.
  ASSERT_EQ(0, mkdir((root_ + "/p").c_str(), 0777));
  ASSERT_EQ(0, ::rename(dir_.c_str(), (root_ + "/p/changing").c_str()));
  create(root_ + "/p/changing/c.txt");
  EXPECT_EQ(root_ + "/p/changing/b.txt", m.map(root_ + "/p/changing/B.TXT"));
  EXPECT_EQ(root_ + "/p/changing/c.txt", m.map(root_ + "/p/changing/C.TXT"));
  // Removed and made again with the same name.
  for (const char* name : {"/p/changing/b.txt", "/p/changing/c.txt"}) ::unlink((root_ + name).c_str());
  ASSERT_EQ(0, ::rmdir((root_ + "/p/changing").c_str()));
  ASSERT_EQ(0, mkdir((root_ + "/p/changing").c_str(), 0777));
  EXPECT_EQ(root_ + "/p/changing/B.TXT", m.map(root_ + "/p/changing/B.TXT"));
  create(root_ + "/p/changing/D.txt");
  EXPECT_EQ(root_ + "/p/changing/D.txt", m.map(root_ + "/p/changing/d.TXT"));
}

TEST_F(PathMapChangesTest, RelativeNamesFollowTheCurrentFolder) {
  struct RestoreFolder {
    std::string saved = Env::Default()->fullPath(".");
    ~RestoreFolder() { static_cast<void>(::chdir(saved.c_str())); }
  } restore;
  ASSERT_EQ(0, mkdir((dir_ + "/one").c_str(), 0777));
  ASSERT_EQ(0, mkdir((dir_ + "/two").c_str(), 0777));
  create(dir_ + "/one/abc");
  create(dir_ + "/two/Abc");
  PathMap m(map_);
  ASSERT_EQ(0, ::chdir((dir_ + "/one").c_str()));
  EXPECT_EQ("abc", m.map("ABC"));
  ASSERT_EQ(0, ::chdir((dir_ + "/two").c_str()));
  EXPECT_EQ("Abc", m.map("ABC"));
}

// More changes between two look-ups than one read of the event queue
// holds, and more than the queue holds at all.
TEST_F(PathMapChangesTest, ManyChangesBetweenLookUps) {
  PathMap m(map_);
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // (A system with a far longer queue is not filled: it would take long.)
  for (int count : {1000, std::min(queued, 65536) + 100}) {
    std::string sub = dir_ + "/n" + std::to_string(count);
    ASSERT_EQ(0, mkdir(sub.c_str(), 0777));
    EXPECT_EQ(sub + "/F0", m.map(sub + "/F0"));
    for (int i = 0; i < count; ++i) create(sub + "/f" + std::to_string(i));
    ::unlink((sub + "/f1").c_str());
    EXPECT_EQ(sub + "/f0", m.map(sub + "/F0")) << count;
    EXPECT_EQ(sub + "/F1", m.map(sub + "/F1")) << count;
    std::string last = "/f" + std::to_string(count - 1);
    EXPECT_EQ(sub + last, m.map(sub + "/F" + std::to_string(count - 1))) << count;
    for (int i = 0; i < count; ++i) ::unlink((sub + "/f" + std::to_string(i)).c_str());
  }
}

TEST(AbsolutePosixPathTest, Normalises) {
  EXPECT_EQ("/a/c", absolutePosixPath("b/../c", "/a"));
  EXPECT_EQ("/x/y", absolutePosixPath("/x/./y/", "/a"));
  EXPECT_EQ("/", absolutePosixPath("../..", "/a"));
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
