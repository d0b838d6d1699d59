#include "import/record_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "schema/day_number.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;
namespace al = schema::alert;

void put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A data file of `slots` slots after a header of `headerSize` bytes, numrec
// at the end of the last slot, plus `spare` pre-extended slots of 0xFF.
std::string dataFile(uint16_t reclng, uint32_t headerSize, int slots, int spare) {
  uint32_t first = (headerSize + reclng - 1) / reclng * reclng;
  std::string f(first + static_cast<size_t>(slots + spare) * reclng, '\xFF');
  std::memset(&f[0], 0, first);
  put32(&f, 8, first + static_cast<uint32_t>(slots) * reclng - 1);  // numrec
  put32(&f, 0, static_cast<uint32_t>(f.size()) - 1);                // phyrec
  put16(&f, 44, reclng);
  put16(&f, 40, headerSize == 128 ? 0x81 : 0x91);
  if (headerSize != 128) {
    put16(&f, 98, 0x02);
    put32(&f, 100, headerSize == 512 ? 0x9AF : 0x8AF);
  }
  return f;
}

class RecordDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TVN_TEST_TMP");
    ASSERT_NE(nullptr, tmp) << "TVN_TEST_TMP is not set";
    dir_ = std::string(tmp);
    env_ = platform::Env::Default();
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dataFilePath(dir_, name);
    EXPECT_EQ(platform::kOk, platform::writeWholeFile(env_, path, content));
    return path;
  }

  std::string dir_;
  platform::Env* env_ = nullptr;
};

TEST_F(RecordDumpTest, ActiveSlotsOnly) {
  std::string f = dataFile(896, 128, 4, 3);
  const size_t first = 896;
  // Slot 0: a patient; slot 1 deleted; slot 2 an engine resource; slot 3 a
  // patient.
  for (int s : {0, 3}) {
    std::string rec(896, '\0');
    auto* r = reinterpret_cast<uint8_t*>(&rec[0]);
    schema::setNumber(r, p::kNumber, 10 + s);
    schema::setText(r, p::kLastName, s == 0 ? "M\xFCller" : "Lef\xE8vre");  // ANSI 1252
    schema::setNumber(r, p::kBirthDate, schema::dayNumber(4, 23, 1971));
    f.replace(first + static_cast<size_t>(s) * 896, 896, rec);
  }
  f[first + 2 * 896] = '\xFE';
  f[first + 2 * 896 + 1] = '\xFE';
  put32(&f, 24, 2);  // actcnt
  std::string path = write("Patient", f);

  DataFileContents c;
  std::string error;
  ASSERT_TRUE(readDataFile(env_, path, schema::kPatientLayout, &c, &error)) << error;
  EXPECT_EQ(2u, c.activeCount);
  ASSERT_EQ(2u, c.records.size());
  EXPECT_EQ(896u, c.records[0].position);
  EXPECT_EQ(896u * 4, c.records[1].position);

  std::string json = recordJson(env_, schema::kPatientLayout, c.records[0].bytes.data(),
                                static_cast<int64_t>(c.records[0].position));
  EXPECT_NE(std::string::npos, json.find("\"position\":896,\"number\":10,")) << json;
  EXPECT_NE(std::string::npos, json.find("\"lastName\":\"M\xC3\xBCller\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"birthDate\":\"1971-04-23\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"formDate\":null")) << json;
  EXPECT_EQ("number=13 birthDate=1971-04-23 lastName=\"Lef\xC3\xA8vre\"",
            recordText(env_, schema::kPatientLayout, c.records[1].bytes.data()));
  std::string csv = recordCsv(env_, schema::kPatientLayout, c.records[1].bytes.data(), 3584);
  EXPECT_EQ(0u, csv.find("3584,13,0,1971-04-23,0,,0,\"\",\"Lef\xC3\xA8vre\",")) << csv;
  EXPECT_EQ(0u, csvHeader(schema::kPatientLayout).find("position,number,amrId,birthDate,"));
}

TEST_F(RecordDumpTest, ExtendedHeaders) {
  for (uint32_t headerSize : {256u, 512u}) {
    std::string f = dataFile(256, headerSize, 1, 0);
    std::string rec(256, '\0');
    auto* r = reinterpret_cast<uint8_t*>(&rec[0]);
    schema::setText(r, al::kAlertType, "Wendelfarix");
    f.replace(headerSize, 256, rec);
    std::string path = write("Alert", f);
    DataFileContents c;
    std::string error;
    ASSERT_TRUE(readDataFile(env_, path, schema::kAlertLayout, &c, &error)) << error;
    ASSERT_EQ(1u, c.records.size()) << headerSize;
    EXPECT_EQ(headerSize, c.records[0].position);
    EXPECT_EQ("alertType=\"Wendelfarix\"",
              recordText(env_, schema::kAlertLayout, c.records[0].bytes.data()));
  }
}

// Damaged or foreign files are refused with a reason, and a numrec beyond
// the end of the file stops at the file's end.
TEST_F(RecordDumpTest, DamagedFiles) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // null: readable
    size_t records;
  };
  std::string index = dataFile(896, 128, 1, 0);
  put16(&index, 64, 1);
  std::string alertSized = dataFile(256, 128, 1, 0);
  std::string truncated = dataFile(896, 128, 3, 0);
  for (int s = 0; s < 3; ++s) truncated[896 + s * 896] = 'A';
  truncated.resize(896 + 896 + 500);  // the second slot is cut short
  std::string hugeNumrec = dataFile(896, 128, 1, 0);
  hugeNumrec[896] = 'A';
  put32(&hugeNumrec, 8, 0xFFFFFFF0u);
  std::string shortExtended = dataFile(896, 128, 0, 0);
  put16(&shortExtended, 98, 0x02);
  put32(&shortExtended, 100, 0x9AF);
  shortExtended.resize(200);
  const Case cases[] = {
      {"empty", std::string(), "shorter than a file header", 0},
      {"short", std::string(100, '\0'), "shorter than a file header", 0},
      {"index", index, "not a fixed-length data file", 0},
      {"wronglength", alertSized, "record length 256, expected 896", 0},
      {"truncated", truncated, nullptr, 1},
      {"hugenumrec", hugeNumrec, nullptr, 1},
      {"shortextended", shortExtended, "extended header cut short", 0},
  };
  for (const Case& c : cases) {
    std::string path = write(c.name, c.content);
    DataFileContents out;
    std::string error;
    bool ok = readDataFile(env_, path, schema::kPatientLayout, &out, &error);
    if (c.reason == nullptr) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
      EXPECT_EQ(c.records, out.records.size()) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(std::string::npos, error.find(c.reason)) << c.name << ": " << error;
    }
  }
  DataFileContents out;
  std::string error;
  EXPECT_FALSE(readDataFile(env_, dataFilePath(dir_, "Missing"), schema::kPatientLayout, &out,
                            &error));
  EXPECT_NE(std::string::npos, error.find("cannot open")) << error;
}

TEST(DataFilePath, Separators) {
  EXPECT_EQ("/srv/db/Patient.dat", dataFilePath("/srv/db", "Patient"));
  EXPECT_EQ("/srv/db/Patient.dat", dataFilePath("/srv/db/", "Patient"));
  EXPECT_EQ("C:\\KVD\\Alert.dat", dataFilePath("C:\\KVD", "Alert"));
  EXPECT_EQ("Z:\\work\\x/Alert.dat", dataFilePath("Z:\\work\\x/", "Alert"));
  EXPECT_EQ("db\\Alert.dat", dataFilePath("db", "Alert"));
}

}  // namespace
}  // namespace import
}  // namespace tvn
