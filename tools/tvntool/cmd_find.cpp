// tvntool find DIR FILESET INDEX VALUE... [--prefix] [--limit N]
// [--json|--csv]: the records of a file set whose key in INDEX matches the
// values, in key order. One value per leading segment of the index, in the
// segment's natural form: text, a number in decimal, a date as YYYY-MM-DD;
// texts match as the key folds them (a-z as A-Z). With --prefix the last
// value matches a leading part of its text segment. The files are opened
// shared, as the program opens them, and read through the engine; nothing
// is written. No match is not an error: the list is empty.

#include <cstdio>
#include <string>
#include <vector>

#include "import/lookup.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/record_list.h"

namespace tvn {
namespace tool {
namespace {

struct FindArgs {
  std::string dir, fileSet, index;
  std::vector<std::string> values;
  bool prefix = false, json = false, csv = false;
  long long limit = 0;
};

int runFind(const FindArgs& a, Context& c) {
  const int set = schema::fileSetByName(a.fileSet);
  if (set < 0) return c.unknownFileSet(a.fileSet);
  const schema::RecordLayout& layout = *schema::kRecordLayouts[set];
  const isam::IsamFileDef& def = schema::fileSetDef(set);
  const int index = schema::indexByName(set, a.index);
  if (index < 0) {
    std::string names;
    for (int i = 0; i < def.indexCount; ++i) {
      names += std::string(i ? ", " : "") + def.indexes[i].indexName;
    }
    return c.usageError(std::string(layout.fileSet) + " has no index '" + a.index + "' (" +
                        names + ")");
  }
  import::SearchTarget search;
  const platform::Status made =
      import::makeSearchTarget(c.env, set, index, a.values, a.prefix, &search);
  if (!made.ok()) return c.usageError(made.message());
  import::DatabaseReader reader;
  if (!openReader(c, a.dir, &reader)) return 1;
  const int16_t keyno = reader.keyNumber(set, a.index);
  uint8_t target[isam::kLongestKey];
  int significant = 0;
  const isam::ErrorNumber e = isam::cttargetkey(keyno, search.fields.data(), search.segments,
                                                search.lastSegmentBytes, target, &significant);
  if (e) return c.error("%s (%d)", isam::errorName(e), e);
  std::vector<ListedRecord> records;
  if (!collectRecords(c, keyno, target, significant, layout, static_cast<size_t>(a.limit),
                      &records)) {
    return 1;
  }
  const char* indexName = def.indexes[index].indexName;
  printRecords(c.out, c.env, layout, records,
               a.json ? OutputFormat::kJson : a.csv ? OutputFormat::kCsv : OutputFormat::kText,
               std::string("\"fileSet\":\"") + layout.fileSet + "\",\"index\":\"" + indexName +
                   "\",\"count\":" + std::to_string(records.size()) + ",",
               std::string(layout.fileSet) + " by " + indexName + ": " +
                   std::to_string(records.size()) + " record(s)");
  return 0;
}

const Command kFind{"find", "the records whose key matches the values, in key order",
                    [](app::Options& o, FindArgs& a) {
                      o.positional("DIR", &a.dir, "the database folder");
                      o.positional("FILESET", &a.fileSet,
                                   "Patient, PatientCase, Condition, Alert or EDocument");
                      o.positional("INDEX", &a.index, "an index of the file set (PatientLNameKey, ...)");
                      o.positionals("VALUE", &a.values,
                                    "one per leading segment: text, a number, a date as "
                                    "YYYY-MM-DD");
                      o.flag("--prefix", &a.prefix, "the last value is a leading part of a text");
                      o.number("--limit", "N", &a.limit, 1, 1000000000, "at most N records");
                      o.flag("--json", &a.json, "one JSON document");
                      o.flag("--csv", &a.csv, "comma-separated values, a header line first");
                      o.exclusive({"--json", "--csv"});
                      o.footer("Texts match as the keys fold them (a-z as A-Z). A value that "
                               "starts with '-' goes after \"--\".");
                    },
                    &runFind};

}  // namespace
}  // namespace tool
}  // namespace tvn
