/*
 * Checks the record dump against data files built in memory and written to the fixture's folder.
 * One test lays out four slots of different kinds, reads the file back and compares the printed
 * forms of the records found; the other gives the reader a file of the wrong record length and a
 * path with no file, and checks the messages.
 */
#include "import/record_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "isam/data_file_test_util.h"
#include "platform/platform.h"
#include "schema/day_number.h"

namespace tvn {
namespace import {
namespace {

namespace p = schema::patient;

using isam::testing::dataFile;
using isam::testing::put32;

using RecordDumpTest = isam::testing::DataFileFolderTest;

// The records read from a data file (its active slots only), printed as
// JSON, text and CSV.
TEST_F(RecordDumpTest, PrintsTheActiveRecordsOfADataFile) {
  std::string f = dataFile(896, 128, 4, 3);
  // Slot 0 starts one record length into the file, so slot s starts at 896 * (s + 1).
  const size_t first = 896;
  // Slot 0: a patient; slot 1 deleted; slot 2 an engine resource; slot 3 a
  // patient.
  for (int s : {0, 3}) {
    // Zero-filled, so the fields not set below print as 0, null or empty.
    std::string rec(896, '\0');
    auto* r = reinterpret_cast<uint8_t*>(&rec[0]);
    schema::setNumber(r, p::kNumber, 10 + s);
    schema::setText(r, p::kLastName, s == 0 ? "M\xFCller" : "Lef\xE8vre");  // ANSI 1252
    schema::setNumber(r, p::kBirthDate, schema::dayNumber(4, 23, 1971));
    // Replaces exactly one record length, which leaves the other slots at their offsets.
    f.replace(first + static_cast<size_t>(s) * 896, 896, rec);
  }
  // These two leading bytes mark slot 2 as a resource, which the reader must leave out of the
  // records.
  f[first + 2 * 896] = '\xFE';
  f[first + 2 * 896 + 1] = '\xFE';
  // The header's count covers the two patient slots only, not the deleted slot or the resource.
  put32(&f, isam::hdr::kActcnt, 2);
  std::string path = write("Patient", f);

  DataFileContents c;
  const platform::Status read = readDataFile(env_, path, schema::kPatientLayout, &c);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(2u, c.activeCount);
  ASSERT_EQ(2u, c.records.size());
  EXPECT_EQ(896u, c.records[0].position);
  // The second record returned lies in slot 3, so its position is 896 * 4 = 3584: positions follow
  // the file, not the index in the list.
  EXPECT_EQ(896u * 4, c.records[1].position);

  std::string json = recordJson(env_, schema::kPatientLayout, c.records[0].bytes.data(),
                                static_cast<int64_t>(c.records[0].position));
  EXPECT_NE(std::string::npos, json.find("\"position\":896,\"number\":10,")) << json;
  EXPECT_NE(std::string::npos, json.find("\"lastName\":\"M\xC3\xBCller\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"birthDate\":\"1971-04-23\"")) << json;
  EXPECT_NE(std::string::npos, json.find("\"formDate\":null")) << json;
  // Slot 3 has number 10 + 3. Zero fields are left out, and the rest follow the layout's order,
  // not the order in which they were set.
  EXPECT_EQ("number=13 birthDate=1971-04-23 lastName=\"Lef\xC3\xA8vre\"",
            recordText(env_, schema::kPatientLayout, c.records[1].bytes.data()));
  std::string csv = recordCsv(env_, schema::kPatientLayout, c.records[1].bytes.data(), 3584);
  // The bare empty cell is a day of 0 and the quoted one an empty text; the 0 cells are numbers.
  EXPECT_EQ(0u, csv.find("3584,13,0,1971-04-23,0,,0,\"\",\"Lef\xC3\xA8vre\",")) << csv;
  EXPECT_EQ(0u, csvHeader(schema::kPatientLayout).find("position,number,amrId,birthDate,"));
}

// The reader's refusal of a file of another record length names the file
// set whose layout was expected.
TEST_F(RecordDumpTest, RecordLengthErrorNamesTheFileSet) {
  std::string path = write("Patient", dataFile(256, 128, 1, 0));
  DataFileContents c;
  platform::Status read = readDataFile(env_, path, schema::kPatientLayout, &c);
  EXPECT_FALSE(read.ok());
  // The path and lengths come from the reader, and " for Patient" is added from the layout.
  EXPECT_EQ(path + ": record length 256, expected 896 for Patient", read.message());
  // A file that cannot be opened fails differently, and its message must still begin with the
  // cause.
  read = readDataFile(env_, dataFilePath(dir_, "Missing"), schema::kPatientLayout, &c);
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(0u, read.message().find("cannot open ")) << read.message();
}

}  // namespace
}  // namespace import
}  // namespace tvn
