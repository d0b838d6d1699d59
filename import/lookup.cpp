/*
 * Opens the file sets of one database folder in an engine instance and turns typed values into a
 * record image for a key search. open() starts the instance before it opens the sets, and the file
 * numbers it collects are what keyNumber() and importDatabase() calculate from, so both need a
 * successful open() first. makeSearchTarget() works from the schema's definitions and layouts
 * alone and needs no open reader. Its index argument is the place that keyNumber() reports through
 * indexOut.
 */
#include "import/lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "isam/rebuild.h"
#include "schema/day_number.h"
#include "schema/file_defs.h"

namespace tvn {
namespace import {

namespace {

// A date as YYYY-MM-DD: its day number; false when it is not a date.
bool parseDate(const std::string& text, uint32_t* day) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // The %c has to find nothing: a fourth conversion would mean text after the day, so the count
  // must be exactly 3. The length and the dash positions refuse short forms such as 2024-1-5,
  // which sscanf alone would take.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 ||
      text[4] != '-' || text[7] != '-') {
    return false;
  }
  *day = schema::dayNumber(static_cast<int16_t>(m), static_cast<int16_t>(d),
                           static_cast<int16_t>(y));
  // Converting back refuses days that do not exist, such as 2023-02-30. *day is already written by
  // then, so it counts only when the result is true.
  schema::CivilDate back{};
  return schema::dateOfDayNumber(*day, &back) && back.year == y && back.month == m &&
         back.day == d;
}

bool parseNumber(const std::string& text, long long low, long long high, long long* out) {
  // strtoll reads an empty text as 0 with nothing left over, so it has to be refused here.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

DatabaseReader::~DatabaseReader() { close(); }

platform::Status DatabaseReader::open(const std::string& dir, int16_t mode) {
  close();
  isam::ErrorNumber e = isam::ctinstreg(0, 3);
  if (e) return platform::Status::Failed("cannot start the engine", e);
  // Set before the next step can fail, so that close() or the destructor still ends the instance
  // and closes the sets opened so far.
  started_ = true;
  e = isam::ctisaminit(50, 500, 64);
  if (e) return platform::Status::Failed("cannot start the engine", e);
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    names_[set] = platform::joinPath(dir, schema::fileSetName(set));  // "" the current folder
    // The name, modes and number below go into the reader's own copy and leave the shared
    // definition as it is.
    defs_[set] = schema::fileSetDef(set);
    // The definition points into names_[set], so that string must not change while the definition
    // is in use.
    defs_[set].fileName = &names_[set][0];
    defs_[set].fileNumber = -1;
    defs_[set].dataFileMode = mode;
    defs_[set].indexFileMode = mode;
    e = isam::ctisamopen(&defs_[set]);
    if (e) {
      return platform::Status::Failed("cannot open " + names_[set] + ": " +
                                          isam::errorName(e) + " (" + std::to_string(e) + ")",
                                      e, names_[set]);
    }
    files_[set] = defs_[set].assignedFileNumber;
  }
  return platform::Status::Ok();
}

void DatabaseReader::close() {
  if (!started_) return;
  isam::ctisamclose();
  isam::ctinstunreg();
  started_ = false;
  // With the numbers back at -1, keyNumber() answers -1 after a close.
  for (int16_t& f : files_) f = -1;
}

// A set's keys are numbered straight after its data file: with data file 10, the index at place 2
// is key 10 + 1 + 2 = 13. *indexOut is set even when the set is not open.
int16_t DatabaseReader::keyNumber(int set, const std::string& indexName, int* indexOut) const {
  const int i = schema::indexByName(set, indexName);
  if (indexOut) *indexOut = i;
  if (i < 0 || files_[set] < 0) return -1;
  return static_cast<int16_t>(files_[set] + 1 + i);
}

// Leaves edocumentsFolder as ImportDatabase initialises it; a caller that stores documents has to
// fill it in.
ImportDatabase DatabaseReader::importDatabase() const {
  ImportDatabase db;
  db.patientFile = files_[schema::kPatientSet];
  db.caseFile = files_[schema::kPatientCaseSet];
  db.conditionFile = files_[schema::kConditionSet];
  db.alertFile = files_[schema::kAlertSet];
  db.edocumentFile = files_[schema::kEDocumentSet];
  db.patientIdKey = static_cast<int16_t>(db.patientFile + 1);
  return db;
}

// Matches on the start offset alone; the lengths are not compared. The result points into the
// layout.
const schema::RecordField* segmentField(const schema::RecordLayout& layout,
                                        const isam::IsamSegmentDef& segment) {
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    if (layout.fields[i].offset == segment.offset) return &layout.fields[i];
  }
  return nullptr;
}

// Does not check set or index, so a -1 from keyNumber() must be caught before the call. After a
// failure *out may be partly filled.
platform::Status makeSearchTarget(platform::Env* env, int set, int index,
                                  const std::vector<std::string>& values, bool prefix,
                                  SearchTarget* out) {
  const isam::IsamFileDef& def = schema::fileSetDef(set);
  const isam::IsamIndexDef& idx = def.indexes[index];
  const schema::RecordLayout& layout = *schema::kRecordLayouts[set];
  if (values.empty() || static_cast<int>(values.size()) > idx.segmentCount) {
    return platform::Status::Failed(std::string(idx.indexName) + " takes 1 to " +
                                    std::to_string(idx.segmentCount) + " value(s)");
  }
  out->fields.assign(layout.length, 0);
  out->segments = static_cast<int>(values.size());
  out->lastSegmentBytes = -1;
  for (size_t i = 0; i < values.size(); ++i) {
    const schema::RecordField* f = segmentField(layout, idx.segments[i]);
    if (f == nullptr) return platform::Status::Failed("no field for a segment of " +
                                                      std::string(idx.indexName));
    const std::string& v = values[i];
    const bool last = i + 1 == values.size();
    if (prefix && last && f->type != schema::FieldType::kText) {
      return platform::Status::Failed(std::string("--prefix needs a text field, ") + f->name +
                                      " is not one");
    }
    if (f->type == schema::FieldType::kText) {
      const std::string ansi = platform::utf8ToAnsi(env, v);
      schema::setText(out->fields.data(), *f, ansi);
      if (prefix && last) {
        // Counted in ANSI bytes after the conversion, not in UTF-8 bytes, and capped one below the
        // field width: 40 bytes for a field of width 30 give 29.
        out->lastSegmentBytes = static_cast<int>(
            std::min<size_t>(ansi.size(), static_cast<size_t>(f->width - 1)));
      }
    } else if (f->type == schema::FieldType::kDay) {
      uint32_t day = 0;
      if (!parseDate(v, &day)) {
        return platform::Status::Failed(std::string(f->name) + ": '" + v +
                                        "' is not a date (YYYY-MM-DD)");
      }
      schema::setNumber(out->fields.data(), *f, day);
    } else {
      const bool isSigned = f->type == schema::FieldType::kInt16 ||
                            f->type == schema::FieldType::kInt32;
      const int bits = 8 * f->width;
      // A signed 2-byte field takes -32768 to 32767, an unsigned 4-byte field 0 to 4294967295. The
      // 1ll keeps the shift by 32 within range.
      const long long high = isSigned ? (1ll << (bits - 1)) - 1 : (1ll << bits) - 1;
      const long long low = isSigned ? -(1ll << (bits - 1)) : 0;
      long long n = 0;
      if (!parseNumber(v, low, high, &n)) {
        return platform::Status::Failed(std::string(f->name) + ": '" + v +
                                        "' is not a number from " + std::to_string(low) +
                                        " to " + std::to_string(high));
      }
      schema::setNumber(out->fields.data(), *f, n);
    }
  }
  return platform::Status::Ok();
}

}  // namespace import
}  // namespace tvn
