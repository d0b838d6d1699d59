// Printing the records of a TALVORN data file, read without the engine
// (isam/data_file_reader.h): the admin tool's view of what the import wrote.

#ifndef TVN_IMPORT_RECORD_DUMP_H_
#define TVN_IMPORT_RECORD_DUMP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "isam/data_file_reader.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

using isam::DataFileContents;
using isam::DataFileRecord;
using isam::dataFilePath;

// Reads the active records of the data file at `path` (isam::readDataFile
// with the layout's record length); a record length that does not match
// names the file set ("record length 640, expected 896 for Patient").
platform::Status readDataFile(platform::Env* env, const std::string& path,
                              const schema::RecordLayout& layout, DataFileContents* out);

// One record's fields, decoded: numbers in decimal, day numbers as
// YYYY-MM-DD (0 as null or empty), texts converted from the ANSI code page
// to UTF-8.
//   JSON: {"position":n,"name":value,...}  (position omitted when < 0)
//   CSV:  the values in the layout's order, after the position
//   text: "name=value" for every non-zero, non-empty field
std::string recordJson(platform::Env* env, const schema::RecordLayout& layout,
                       const uint8_t* record, int64_t position);
std::string csvHeader(const schema::RecordLayout& layout);
std::string recordCsv(platform::Env* env, const schema::RecordLayout& layout,
                      const uint8_t* record, uint64_t position);
std::string recordText(platform::Env* env, const schema::RecordLayout& layout,
                       const uint8_t* record);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_RECORD_DUMP_H_
