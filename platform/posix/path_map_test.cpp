// Windows paths on POSIX: drive letters and UNC names through the drive map,
// letter case, and the error numbers that follow from the mapping.

#include "platform/posix/path_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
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

TEST_F(PathMapTest, SeveralCaseMatchesPickTheFirstInByteOrder) {
  std::string dir = root_ + "/cases";
  mkdir(dir.c_str(), 0777);
  std::ofstream(dir + "/readme") << "1";
  std::ofstream(dir + "/README") << "2";
  std::ofstream(dir + "/ReadMe") << "3";
  PathMap m(map_);
  EXPECT_EQ(dir + "/readme", m.map(dir + "/readme")) << "an exact match wins";
  EXPECT_EQ(dir + "/README", m.map(dir + "/README"));
  EXPECT_EQ(dir + "/README", m.map(dir + "/rEADME")) << "else the first in byte order";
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

TEST(AbsolutePosixPathTest, Normalises) {
  EXPECT_EQ("/a/c", absolutePosixPath("b/../c", "/a"));
  EXPECT_EQ("/x/y", absolutePosixPath("/x/./y/", "/a"));
  EXPECT_EQ("/", absolutePosixPath("../..", "/a"));
}

}  // namespace
}  // namespace posix
}  // namespace platform
}  // namespace tvn
