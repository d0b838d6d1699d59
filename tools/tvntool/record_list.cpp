/*
 * Reads records by key into memory and prints such lists as JSON, CSV or text. collectRecords()
 * fills a vector of ListedRecords, which printRecords() formats with the layout of the same file
 * set. The functions that can fail report through the Context and return false, so a caller needs
 * only to choose its exit status.
 */
#include "tools/tvntool/record_list.h"

#include "import/record_dump.h"
#include "import/record_store.h"
#include "isam/isam.h"

namespace tvn {
namespace tool {

void printRecords(FILE* out, platform::Env* env, const schema::RecordLayout& layout,
                  const std::vector<ListedRecord>& records, OutputFormat format,
                  const std::string& jsonHead, const std::string& title) {
  if (format == OutputFormat::kJson) {
    std::fprintf(out, "{%s\"records\":[", jsonHead.c_str());
    for (size_t i = 0; i < records.size(); ++i) {
      // The comma goes before each record but the first, so an empty list still closes as valid
      // JSON.
      std::fprintf(out, "%s\n%s", i == 0 ? "" : ",",
                   import::recordJson(env, layout, records[i].bytes.data(),
                                      static_cast<int64_t>(records[i].position))
                       .c_str());
    }
    std::fprintf(out, "\n]}\n");
  } else if (format == OutputFormat::kCsv) {
    std::fprintf(out, "%s\n", import::csvHeader(layout).c_str());
    for (const ListedRecord& r : records) {
      std::fprintf(out, "%s\n", import::recordCsv(env, layout, r.bytes.data(), r.position).c_str());
    }
  } else {
    // The title belongs to the text form alone, as jsonHead does to JSON.
    std::fprintf(out, "%s\n", title.c_str());
    for (const ListedRecord& r : records) {
      std::fprintf(out, "@%llu %s\n", static_cast<unsigned long long>(r.position),
                   import::recordText(env, layout, r.bytes.data()).c_str());
    }
  }
}

bool collectRecords(const Context& c, int16_t keyNumber, const uint8_t* target, int significant,
                    const schema::RecordLayout& layout, size_t limit,
                    std::vector<ListedRecord>* out) {
  const isam::ErrorNumber e = import::forEachKeyMatch(
      keyNumber, target, significant, layout.length, limit,
      [&](const uint8_t* record, uint64_t position) {
        // The bytes are copied, so the list does not depend on the buffer the record was read
        // into.
        out->push_back(ListedRecord{position, std::vector<uint8_t>(record, record + layout.length)});
        // The limit is left to forEachKeyMatch(), so the callback returns true for each record.
        return true;
      });
  if (e == 0) return true;
  c.error("reading %s failed: %s (%d)", layout.fileSet, isam::errorName(e), e);
  return false;
}

bool openReader(const Context& c, const std::string& dir, import::DatabaseReader* reader) {
  const platform::Status s = reader->open(dir);
  if (s.ok()) return true;
  c.error("%s", s.message().c_str());
  return false;
}

}  // namespace tool
}  // namespace tvn
