// tvntool dump DIR FILESET [--index NAME] [--json|--csv]: the active records
// of one file set of a TALVORN database, with the fields of the record
// layouts decoded. Without --index the data file is read directly, slot by
// slot (isam/data_file_reader.h), never through the engine; with --index the
// records are read through the engine in that index's key order, the files
// opened shared as the program opens them. Neither writes anything.

#include <cstdio>
#include <string>

#include "import/lookup.h"
#include "import/record_dump.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/record_list.h"

namespace tvn {
namespace tool {
namespace {

struct DumpArgs {
  std::string dir, fileSet, index;
  bool json = false, csv = false;
};

int runDump(const DumpArgs& a, Context& c) {
  const int set = schema::fileSetByName(a.fileSet);
  if (set < 0) return c.unknownFileSet(a.fileSet);
  if (int failed = c.checkFolder(a.dir)) return failed;
  const schema::RecordLayout& layout = *schema::kRecordLayouts[set];
  const OutputFormat format =
      a.json ? OutputFormat::kJson : a.csv ? OutputFormat::kCsv : OutputFormat::kText;
  const std::string head = std::string("\"fileSet\":\"") + layout.fileSet +
                           "\",\"recordLength\":" + std::to_string(layout.length) + ",";
  std::vector<ListedRecord> records;
  std::string countMember;
  if (!a.index.empty()) {
    const int index = schema::indexByName(set, a.index);
    if (index < 0) {
      return c.usageError(std::string(layout.fileSet) + " has no index '" + a.index + "'");
    }
    import::DatabaseReader reader;
    if (!openReader(c, a.dir, &reader)) return 1;
    if (!collectRecords(c, reader.keyNumber(set, a.index), nullptr, 0, layout, 0, &records)) {
      return 1;
    }
    countMember = "\"index\":" +
                  platform::jsonQuote(schema::fileSetDef(set).indexes[index].indexName) +
                  ",\"activeCount\":" + std::to_string(records.size()) + ",";
  } else {
    import::DataFileContents contents;
    const platform::Status read = import::readDataFile(
        c.env, import::dataFilePath(a.dir, layout.fileSet), layout, &contents);
    if (!read.ok()) return c.error("%s", read.message().c_str());
    for (import::DataFileRecord& r : contents.records) {
      records.push_back(ListedRecord{r.position, std::move(r.bytes)});
    }
    countMember = "\"activeCount\":" + std::to_string(contents.activeCount) + ",";
  }
  printRecords(c.out, c.env, layout, records, format, head + countMember,
               std::string(layout.fileSet) + ": " + std::to_string(records.size()) +
                   " active record(s)");
  return 0;
}

const Command kDump{"dump", "print the active records of a file set, decoded",
                    [](app::Options& o, DumpArgs& a) {
                      o.positional("DIR", &a.dir, "the database folder");
                      o.positional("FILESET", &a.fileSet,
                                   "Patient, PatientCase, Condition, Alert or EDocument");
                      o.text("--index", "NAME", &a.index,
                             "in the key order of this index (PatientLNameKey, ...), read "
                             "through the engine");
                      o.flag("--json", &a.json, "one JSON document");
                      o.flag("--csv", &a.csv, "comma-separated values, a header line first");
                      o.exclusive({"--json", "--csv"});
                    },
                    &runDump};

}  // namespace
}  // namespace tool
}  // namespace tvn
