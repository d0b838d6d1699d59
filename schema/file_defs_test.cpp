/*
 * Guards the constant tables of the file-set definitions: file values, key lengths, shared segment
 * lists and name buffers. The definitions are shared, changeable globals, so the tests that look
 * at names call resetFileSetDefs first.
 */
#include "schema/file_defs.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tvn {
namespace schema {
namespace {

TEST(FileDefs, FileSetsAsTabled) {
  struct Row {
    const char* name;
    uint16_t recordLength;
    uint16_t dataExtend;
    int16_t indexCount;
  };
  // The rows follow the order of FileSet, because the loop passes their place to fileSetDef as the
  // set number.
  const Row rows[kFileSetCount] = {{"Patient", 896, 24064, 11},
                                   {"PatientCase", 768, 11264, 2},
                                   {"Condition", 640, 64000, 1},
                                   {"Alert", 256, 38400, 6},
                                   {"EDocument", 512, 51200, 4}};
  resetFileSetDefs();
  for (int i = 0; i < kFileSetCount; ++i) {
    const isam::IsamFileDef& d = fileSetDef(i);
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(rows[i].name, d.fileName);
    EXPECT_STREQ(rows[i].name, fileSetName(i));
    EXPECT_EQ(-1, d.fileNumber);
    EXPECT_EQ(rows[i].recordLength, d.recordLength);
    EXPECT_EQ(rows[i].dataExtend, d.dataExtendSize);
    EXPECT_EQ(3, d.dataFileMode);
    EXPECT_EQ(rows[i].indexCount, d.indexCount);
    EXPECT_EQ(16384, d.indexExtendSize);
    EXPECT_EQ(3, d.indexFileMode);
    EXPECT_EQ(nullptr, d.firstFieldName);
    EXPECT_EQ(-1, d.assignedFileNumber);
  }
}

// Every key length is the segment sum plus the record position for a
// duplicates index (8 bytes in the Patient index file, 4 elsewhere), every
// segment lies inside the record, and nothing names another index file.
TEST(FileDefs, KeyLengthsFitSegmentsAndRecords) {
  for (int i = 0; i < kFileSetCount; ++i) {
    const isam::IsamFileDef& d = fileSetDef(i);
    const int suffix = i == kPatientSet ? 8 : 4;
    for (int k = 0; k < d.indexCount; ++k) {
      const isam::IsamIndexDef& x = d.indexes[k];
      SCOPED_TRACE(x.indexName);
      int sum = 0;
      for (int s = 0; s < x.segmentCount; ++s) {
        sum += x.segments[s].length;
        EXPECT_LE(x.segments[s].offset + x.segments[s].length, d.recordLength);
      }
      // PatientDOBKey is 4 + 8 = 12 and AlertTypeKey is 21 + 4 + 4 = 29; the unique ConditionIDKey
      // is its segments alone, 4 + 2 + 2 = 8.
      EXPECT_EQ(x.keyLength, sum + (x.duplicates ? suffix : 0));
      EXPECT_EQ(0, x.keyType);
      EXPECT_EQ(0, x.nullKeyMode);
      EXPECT_EQ(nullptr, x.indexFileName);
      EXPECT_EQ(nullptr, x.collation);
    }
  }
}

TEST(FileDefs, SharedSegmentListsAndSerialSegment) {
  const isam::IsamIndexDef* p = patientDef().indexes;
  EXPECT_STREQ("PatientLNameKey", p[1].indexName);
  EXPECT_STREQ("PatientActiveKey", p[7].indexName);
  // Compares addresses, not contents: both indexes must use one and the same list.
  EXPECT_EQ(p[1].segments, p[7].segments);
  const isam::IsamIndexDef* a = alertDef().indexes;
  EXPECT_EQ(a[0].segments, a[2].segments);
  // With one segment AlertInactiveKey uses just the start of the list that AlertDateKey uses in
  // full, which has two.
  EXPECT_EQ(1, a[2].segmentCount);
  const isam::IsamSegmentDef& serial = eDocumentDef().indexes[0].segments[0];
  EXPECT_EQ(4, serial.offset);
  EXPECT_EQ(4, serial.length);
  EXPECT_EQ(3, serial.mode);
  EXPECT_EQ(std::string("(122,16,2)"),
            "(" + std::to_string(p[5].segments[0].offset) + "," +
                std::to_string(p[5].segments[0].length) + "," +
                std::to_string(p[5].segments[0].mode) + ")");
}

TEST(FileDefs, NameBuffersHold259Characters) {
  resetFileSetDefs();
  const std::string fits(259, 'x');
  EXPECT_TRUE(setFileSetName(kAlertSet, fits.c_str()));
  EXPECT_EQ(fits, alertDef().fileName);
  // 260 characters would need 261 bytes with the zero. The refusal must also clear the name stored
  // just before, so that a stale name cannot be opened by mistake.
  EXPECT_FALSE(setFileSetName(kAlertSet, std::string(260, 'y').c_str()));
  EXPECT_STREQ("", alertDef().fileName);
  // Puts the shared definition back for tests that run later in the same process.
  resetFileSetDefs();
  EXPECT_STREQ("Alert", alertDef().fileName);
}

}  // namespace
}  // namespace schema
}  // namespace tvn
