// File sets of the engine's own tests: two small definitions with what the
// open path checks (several indexes in one index file, unique and duplicate
// keys, compressed and plain keys, compound keys, a serial-number segment),
// independent of any product's files.
//
// People: 96-byte records, an extended data header; People.idx holds four
// indexes (the host and three members).
//   offset  width  field
//   0       1      'P' (a record never starts with 0xFF)
//   4       4      number, signed
//   8       20     name, text
//   28      2      kind, unsigned
//   index 0 NumberKey      unique      4   number
//   index 1 NameKey        duplicates  24  name + record position, leading
//                                          and pad compression
//   index 2 KindNumberKey  unique      6   kind, number
//   index 3 NameNumberKey  unique      24  name, number, leading compression
//
// Documents: 64-byte records, an extended data header; Documents.idx holds
// three indexes.
//   offset  width  field
//   0       1      'D'
//   4       4      document number, the serial number the engine fills in
//   8       4      owner, signed
//   12      4      page, unsigned
//   index 0 DocumentKey    unique      4   document number (serial)
//   index 1 OwnerKey       duplicates  8   owner + record position
//   index 2 OwnerPageKey   duplicates  12  owner, page + record position

#ifndef TVN_ISAM_FILE_SET_TEST_UTIL_H_
#define TVN_ISAM_FILE_SET_TEST_UTIL_H_

#include "isam/create.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {
namespace testing {

enum TestSet { kPeopleSet, kDocumentsSet, kTestSetCount };

inline const IsamSegmentDef kPeopleNumber[] = {{4, 4, 8}};
inline const IsamSegmentDef kPeopleName[] = {{8, 20, 2}};
inline const IsamSegmentDef kPeopleKindNumber[] = {{28, 2, 1}, {4, 4, 8}};
inline const IsamSegmentDef kPeopleNameNumber[] = {{8, 20, 2}, {4, 4, 8}};
inline const IsamIndexDef kPeopleIndexes[] = {
    {4, 0, 0, 0, 0, 1, kPeopleNumber, "NumberKey", nullptr, nullptr, nullptr},
    {24, 0x0C, 1, 0, 0, 1, kPeopleName, "NameKey", nullptr, nullptr, nullptr},
    {6, 0, 0, 0, 0, 2, kPeopleKindNumber, "KindNumberKey", nullptr, nullptr, nullptr},
    {24, 0x04, 0, 0, 0, 2, kPeopleNameNumber, "NameNumberKey", nullptr, nullptr, nullptr},
};

inline const IsamSegmentDef kDocumentsSerial[] = {{4, 4, 3}};
inline const IsamSegmentDef kDocumentsOwner[] = {{8, 4, 8}};
inline const IsamSegmentDef kDocumentsOwnerPage[] = {{8, 4, 8}, {12, 4, 1}};
inline const IsamIndexDef kDocumentsIndexes[] = {
    {4, 0, 0, 0, 0, 1, kDocumentsSerial, "DocumentKey", nullptr, nullptr, nullptr},
    {8, 0, 1, 0, 0, 1, kDocumentsOwner, "OwnerKey", nullptr, nullptr, nullptr},
    {12, 0, 1, 0, 0, 2, kDocumentsOwnerPage, "OwnerPageKey", nullptr, nullptr, nullptr},
};

inline const char* testSetName(int set) { return set == kPeopleSet ? "People" : "Documents"; }

// A copy of the definition of `set`, named by its bare name (its files lie
// in the current directory), shared and permanent, the number chosen by the
// engine.
inline IsamFileDef testSetDef(int set) {
  static char names[kTestSetCount][16] = {"People", "Documents"};
  if (set == kPeopleSet) {
    return IsamFileDef{names[kPeopleSet], -1, 96, 960, 3, 4, 8192, 3, kPeopleIndexes,
                       nullptr, nullptr, -1};
  }
  return IsamFileDef{names[kDocumentsSet], -1, 64, 640, 3, 3, 8192, 3, kDocumentsIndexes,
                     nullptr, nullptr, -1};
}

// Creates both sets in the current directory.
inline ErrorNumber createTestSets() {
  CreateOptions options;
  options.dataForm = HeaderForm::kExtended;
  for (int set = 0; set < kTestSetCount; ++set) {
    const ErrorNumber e = createFileSet(testSetDef(set), options);
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace testing
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_FILE_SET_TEST_UTIL_H_
