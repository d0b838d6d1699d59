// Printing a list of records of one file set, as `tvntool dump` prints them
// (also used by find, dump --index and patient), and reading them by key.

#ifndef TVN_TOOLS_TVNTOOL_RECORD_LIST_H_
#define TVN_TOOLS_TVNTOOL_RECORD_LIST_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "import/lookup.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {

enum class OutputFormat { kText, kJson, kCsv };

struct ListedRecord {
  uint64_t position = 0;
  std::vector<uint8_t> bytes;
};

// JSON: {<jsonHead>"records":[{...},...]} (jsonHead: members each followed
// by a comma); CSV: the header line, then one line per record; text: the
// title line, then "@position field=value ..." per record.
void printRecords(FILE* out, platform::Env* env, const schema::RecordLayout& layout,
                  const std::vector<ListedRecord>& records, OutputFormat format,
                  const std::string& jsonHead, const std::string& title);

// The records of index keyNumber that match the target's first
// `significant` bytes (all when 0), in key order, at most `limit` (0: all).
// A failure is reported through c.error and gives false.
bool collectRecords(const Context& c, int16_t keyNumber, const uint8_t* target, int significant,
                    const schema::RecordLayout& layout, size_t limit,
                    std::vector<ListedRecord>* out);

// Opens the database in `dir` for reading; a failure is reported through
// c.error and gives false.
bool openReader(const Context& c, const std::string& dir, import::DatabaseReader* reader);

}  // namespace tool
}  // namespace tvn

#endif  // TVN_TOOLS_TVNTOOL_RECORD_LIST_H_
