// Opening a file set: the per-file-number ISAM entry, the key segment table
// of each index, the data file's index list, and ctisamopen itself.
//
// File numbering: a data file and its indexes occupy consecutive file
// numbers; index k of a set opened as data file n has key number n + 1 + k.
//
// Naming: the data file is `fileName` + ".dat". An index with an
// `indexFileName` is opened under exactly that name; the first index
// without one is `fileName` + ".idx"; every later index without one is the
// next member of the index file opened last (its header is member k of that
// file).

#ifndef TVN_ISAM_FILE_SET_H_
#define TVN_ISAM_FILE_SET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "isam/isam.h"

namespace tvn {
namespace isam {

constexpr int kMaxIndexes = 64;        // per data file (error 107)
constexpr int kMaxSegments = 16;       // per index (error 109)
constexpr uint16_t kEndOfIndexList = 0xFFFF;

// One key segment of an index, as registered from its IsamSegmentDef.
struct SegmentEntry {
  int16_t offset = -1;  // byte offset in the record
  int16_t length = 0;
  int16_t mode = 0;     // segment mode (see add_record.h)
};

// How a data file came to be open.
enum class OpenedBy : uint8_t {
  kNotIsamOpen = 0,     // not opened by ctisamopen (or not open)
  kRequestedNumber = 1, // ctisamopen with a requested file number
  kChosenNumber = 2,    // ctisamopen, number chosen by the engine
};

// The ISAM entry of one file number. A data file uses the first group of
// fields, an index the second; an unused entry has kind kNone.
struct IsamEntry {
  enum class Kind : uint8_t { kNone, kData, kIndex };
  Kind kind = Kind::kNone;

  // Data file.
  OpenedBy openedBy = OpenedBy::kNotIsamOpen;
  std::string firstFieldName;
  std::string lastFieldName;
  // Key numbers of the file's indexes in definition order. Logically ended
  // by kEndOfIndexList when shorter than kMaxIndexes; the vector holds only
  // the real entries.
  std::vector<uint16_t> indexList;

  // Index.
  int16_t dataFileNo = -1;     // the data file the index belongs to
  int16_t listPosition = -1;   // its place in that file's indexList
  int16_t nullKeyMode = 0;     // 1: a key of all emptyChar bytes is not stored
  int16_t emptyChar = 0;
  bool variableSegments = false;
  std::string indexName;
  int16_t keyType = 0;
  const void* collation = nullptr;  // alternate collating table or null
  std::vector<SegmentEntry> segments;  // at most kMaxSegments
  int16_t keyLength = 0;       // from the definition (equals the header's keylng)
  int16_t duplicates = 0;      // from the definition (equals the header's duptype)

  void clear() { *this = IsamEntry(); }
};

// The ISAM entry of a file number of the calling thread's instance, or null
// when there is no instance or the number is outside the table.
IsamEntry* isamEntry(int fileNo);

// ctisamopen's body, run inside the serialised dispatch. Sets
// def->assignedFileNumber. 0 or the error (also in isam_code). Besides the
// header checks and the index checks against the definition, the data file
// must agree with the definition too: a header reclng other than a non-zero
// recordLength is 608 (with the data file's number), since callers' record
// buffers hold recordLength bytes; and the serial segment an extended data
// header keeps (offsets 256, 258) must lie within the record and be 1 to 8
// bytes long, else 13 (a damaged header).
ErrorNumber doIsamOpen(IsamFileDef* def);

// Closes a data file opened by ctisamopen and each of its index files,
// clearing their entries; the first error met is returned.
ErrorNumber closeFileSet(int dataNo);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_FILE_SET_H_
