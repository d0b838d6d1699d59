// Reading and printing the records of a TALVORN data file without the
// engine: the admin tool's view of what the import wrote.
//
// A fixed-length data file is a header followed by slots of reclng bytes.
// The reader needs only these header words (little-endian):
//
//   offset width  name      use here
//        8     4  numrec    last byte in use; slots end there
//       44     2  reclng    must equal the layout's record length
//       64     2  filetype  must be 0 (fixed-length data file)
//       98     2  xflags    any of 0x4A: extended header (0x40: huge,
//                           numrec's high half at offset 136); 0xFFFF reads
//                           as 0
//      100     4  defmask   extended header: bit 0x100 512 bytes, else 256
//
// The first slot lies at the first multiple of reclng not below the header
// size. A slot whose first byte is 0xFF is deleted (or not yet used); one
// that starts 0xFE 0xFE is an engine resource; all others are active
// records. The file is opened read-only and shared, and no lock is taken:
// a record being written by another program at that moment may show half
// old and half new.

#ifndef TVN_IMPORT_RECORD_DUMP_H_
#define TVN_IMPORT_RECORD_DUMP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

struct DataFileRecord {
  uint64_t position;
  std::vector<uint8_t> bytes;
};

struct DataFileContents {
  uint32_t activeCount = 0;  // the header's actcnt
  std::vector<DataFileRecord> records;
};

// Reads the active records of the data file at `path`. False with *error
// set ("cannot open ...: <system text>", "not a fixed-length data file",
// "record length 640, expected 896", ...) when the file cannot be read as
// one of `layout`'s records.
bool readDataFile(platform::Env* env, const std::string& path,
                  const schema::RecordLayout& layout, DataFileContents* out,
                  std::string* error);

// The data file of a file set in a folder: DIR + separator + name + ".dat",
// with the folder's own kind of separator.
std::string dataFilePath(const std::string& folder, const std::string& fileSet);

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
