#include "isam/data_file_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "isam/data_file_test_util.h"
#include "isam/isam.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace {

using testing::dataFile;
using testing::put16;
using testing::put32;

// A record of `length` bytes that starts with 'R' and carries `tag`.
std::string record(size_t length, uint32_t tag) {
  std::string rec(length, '\0');
  rec[0] = 'R';
  put32(&rec, 4, tag);
  return rec;
}

std::string bytesOf(const DataFileRecord& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

using DataFileReaderTest = testing::DataFileFolderTest;

TEST_F(DataFileReaderTest, ActiveSlotsOnly) {
  std::string f = dataFile(896, 128, 5, 3);
  const size_t first = 896;
  // Slot 0: a record; slot 1 deleted; slot 2 an engine resource; slots 3
  // and 4 records (slot 4 starts 0xFE, but not 0xFE 0xFE).
  for (int s : {0, 3, 4}) f.replace(first + static_cast<size_t>(s) * 896, 896, record(896, 10 + s));
  f[first + 2 * 896] = '\xFE';
  f[first + 2 * 896 + 1] = '\xFE';
  f[first + 4 * 896] = '\xFE';
  put32(&f, hdr::kActcnt, 3);
  std::string path = write("Patient", f);

  DataFileContents c;
  const platform::Status read = readDataFile(env_, path, 896, &c);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(3u, c.activeCount);
  ASSERT_EQ(3u, c.records.size());
  EXPECT_EQ(896u, c.records[0].position);
  EXPECT_EQ(896u * 4, c.records[1].position);
  EXPECT_EQ(896u * 5, c.records[2].position);
  EXPECT_EQ(record(896, 10), bytesOf(c.records[0]));
  EXPECT_EQ(record(896, 13), bytesOf(c.records[1]));
  EXPECT_EQ(f.substr(first + 4 * 896, 896), bytesOf(c.records[2]));
}

TEST_F(DataFileReaderTest, ExtendedHeaders) {
  for (uint32_t headerSize : {256u, 512u}) {
    std::string f = dataFile(256, headerSize, 1, 0);
    f.replace(headerSize, 256, record(256, headerSize));
    std::string path = write("Alert", f);
    DataFileContents c;
    const platform::Status read = readDataFile(env_, path, 256, &c);
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(1u, c.records.size()) << headerSize;
    EXPECT_EQ(headerSize, c.records[0].position);
    EXPECT_EQ(record(256, headerSize), bytesOf(c.records[0]));
  }
}

// Damaged or foreign files are refused with a reason, and a numrec beyond
// the end of the file stops at the file's end.
TEST_F(DataFileReaderTest, DamagedFiles) {
  struct Case {
    const char* name;
    std::string content;
    ErrorNumber code;    // the engine's number for what was found (0: readable)
    const char* reason;  // null: readable
    size_t records;
  };
  std::string index = dataFile(896, 128, 1, 0);
  put16(&index, hdr::kFiletype, kFileTypeIndex);
  std::string alertSized = dataFile(256, 128, 1, 0);
  std::string truncated = dataFile(896, 128, 3, 0);
  for (int s = 0; s < 3; ++s) truncated[896 + s * 896] = 'A';
  truncated.resize(896 + 896 + 500);  // the second slot is cut short
  std::string hugeNumrec = dataFile(896, 128, 1, 0);
  hugeNumrec[896] = 'A';
  put32(&hugeNumrec, hdr::kNumrec, 0xFFFFFFF0u);
  std::string shortExtended = dataFile(896, 128, 0, 0);
  put16(&shortExtended, hdr::kXflags, kXflagsExtended);
  put32(&shortExtended, hdr::kDefmask, kDefMaskExtended);
  shortExtended.resize(200);
  const Case cases[] = {
      {"empty", std::string(), error::kBadHeader, "shorter than a file header", 0},
      {"short", std::string(100, '\0'), error::kBadHeader,
       "shorter than a file header", 0},
      {"index", index, error::kWrongFileKind, "not a fixed-length data file (file type 1)",
       0},
      {"wronglength", alertSized, error::kDefinitionMismatch, "record length 256, expected 896",
       0},
      {"truncated", truncated, error::kNoError, nullptr, 1},
      {"hugenumrec", hugeNumrec, error::kNoError, nullptr, 1},
      {"shortextended", shortExtended, error::kBadHeader,
       "extended header cut short", 0},
  };
  for (const Case& c : cases) {
    std::string path = write(c.name, c.content);
    DataFileContents out;
    const platform::Status read = readDataFile(env_, path, 896, &out);
    EXPECT_EQ(c.code, read.code()) << c.name << ": " << read.message();
    if (c.reason == nullptr) {
      EXPECT_TRUE(read.ok()) << c.name << ": " << read.message();
      EXPECT_EQ(c.records, out.records.size()) << c.name;
    } else {
      EXPECT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(path + ": " + c.reason, read.message()) << c.name;
      EXPECT_EQ(path, read.where()) << c.name;
    }
  }
  DataFileContents out;
  platform::Status read = readDataFile(env_, dataFilePath(dir_, "Missing"), 896, &out);
  EXPECT_EQ(error::kFileNotFound, read.code());
  EXPECT_EQ(0u, read.message().find("cannot open ")) << read.message();
  // A record length no slot can have is refused before the file is read.
  read = readDataFile(env_, write("tiny", dataFile(1, 128, 1, 0)), 1, &out);
  EXPECT_EQ(error::kDefinitionMismatch, read.code());
}

TEST(DataFilePath, Separators) {
  EXPECT_EQ("/srv/db/Patient.dat", dataFilePath("/srv/db", "Patient"));
  EXPECT_EQ("/srv/db/Patient.dat", dataFilePath("/srv/db/", "Patient"));
  EXPECT_EQ("C:\\KVD\\Alert.dat", dataFilePath("C:\\KVD", "Alert"));
  EXPECT_EQ("Z:\\work\\x/Alert.dat", dataFilePath("Z:\\work\\x/", "Alert"));
  // A folder without a separator gets the platform's own.
#ifdef _WIN32
  EXPECT_EQ("db\\Alert.dat", dataFilePath("db", "Alert"));
#else
  EXPECT_EQ("db/Alert.dat", dataFilePath("db", "Alert"));
#endif
}

}  // namespace
}  // namespace isam
}  // namespace tvn
