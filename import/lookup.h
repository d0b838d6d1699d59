// Reading a TALVORN database by key, for the admin tool and the preview:
// the five file sets opened for reading, an index named as in the file
// definitions, and a search target made from values in their natural form.

#ifndef TVN_IMPORT_LOOKUP_H_
#define TVN_IMPORT_LOOKUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "import/patient_sink.h"
#include "import/record_store.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

// The five file sets of the database in `dir`, opened shared as the
// program opens them (TALVORN's programs may go on working meanwhile) in
// an engine instance of the calling thread; closed, and the instance
// ended, by the destructor. Nothing is written.
class DatabaseReader {
 public:
  DatabaseReader() = default;
  ~DatabaseReader();
  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;

  // "cannot open <dir>/Patient: <engine error words> (<n>)" on failure.
  // `mode` is the engine's file mode of the data and index files (3:
  // shared, as the program opens them; 0x43 also writes each change
  // through, a flush after every add).
  platform::Status open(const std::string& dir, int16_t mode = 3);
  void close();

  // The data file number of a set (schema::kPatientSet ...).
  int16_t dataFile(int set) const { return files_[set]; }
  // The key number of the index of `set` named `indexName` (compared
  // without regard to ASCII case), -1 when the set has no such index;
  // *indexOut gets its place in the set's definition.
  int16_t keyNumber(int set, const std::string& indexName, int* indexOut = nullptr) const;
  // The file numbers as the import uses them.
  ImportDatabase importDatabase() const;

 private:
  bool started_ = false;
  std::string names_[5];
  isam::IsamFileDef defs_[5] = {};
  int16_t files_[5] = {-1, -1, -1, -1, -1};
};

// A search target of index `index` of `set` (its place in the set's
// definition) made from one value per leading segment, in the segment's
// natural form: text (UTF-8), a number in decimal, a date as YYYY-MM-DD.
// With `prefix` the last value is a leading part of a text segment.
struct SearchTarget {
  std::vector<uint8_t> fields;  // the record image the values were put into
  int segments = 0;
  int lastSegmentBytes = -1;    // -1: the whole last segment
};
platform::Status makeSearchTarget(platform::Env* env, int set, int index,
                                  const std::vector<std::string>& values, bool prefix,
                                  SearchTarget* out);

// The layout field a key segment reads (null when none starts there).
const schema::RecordField* segmentField(const schema::RecordLayout& layout,
                                        const isam::IsamSegmentDef& segment);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_LOOKUP_H_
