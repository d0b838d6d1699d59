// tvntool dump DIR FILESET [--json|--csv]: the active records of one file
// set of a TALVORN database, with the fields of the record layouts decoded.
// The data file is read directly, slot by slot (import/record_dump.h), never
// through the engine's add path, so dumping cannot change the database.

#include <cstdio>
#include <string>

#include "import/record_dump.h"
#include "platform/platform.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runDump(const Args& args);

const Command kDump{"dump", "DIR FILESET [--json|--csv]",
                    "print the active records of a file set, decoded", &runDump};

int runDump(const Args& args) {
  std::string format = "text";
  Args positional;
  for (const std::string& a : args) {
    if (a == "--json") {
      format = "json";
    } else if (a == "--csv") {
      format = "csv";
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return usageError(kDump);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usageError(kDump);
  const schema::RecordLayout* layout = schema::findLayout(positional[1]);
  if (layout == nullptr) {
    std::fprintf(stderr,
                 "tvntool dump: unknown file set '%s' (Patient, PatientCase, Condition, "
                 "Alert, EDocument)\n",
                 positional[1].c_str());
    return 2;
  }
  platform::Env* env = platform::Env::Default();
  const std::string path = import::dataFilePath(positional[0], layout->fileSet);
  import::DataFileContents contents;
  std::string error;
  if (!import::readDataFile(env, path, *layout, &contents, &error)) {
    std::fprintf(stderr, "tvntool dump: %s\n", error.c_str());
    return 1;
  }
  if (format == "json") {
    std::printf("{\"fileSet\":\"%s\",\"recordLength\":%u,\"activeCount\":%u,\"records\":[",
                layout->fileSet, layout->length, contents.activeCount);
    for (size_t i = 0; i < contents.records.size(); ++i) {
      const import::DataFileRecord& r = contents.records[i];
      std::printf("%s\n%s", i == 0 ? "" : ",",
                  import::recordJson(env, *layout, r.bytes.data(),
                                     static_cast<int64_t>(r.position))
                      .c_str());
    }
    std::printf("\n]}\n");
  } else if (format == "csv") {
    std::printf("%s\n", import::csvHeader(*layout).c_str());
    for (const import::DataFileRecord& r : contents.records) {
      std::printf("%s\n", import::recordCsv(env, *layout, r.bytes.data(), r.position).c_str());
    }
  } else {
    std::printf("%s: %zu active record(s)\n", layout->fileSet, contents.records.size());
    for (const import::DataFileRecord& r : contents.records) {
      std::printf("@%llu %s\n", static_cast<unsigned long long>(r.position),
                  import::recordText(env, *layout, r.bytes.data()).c_str());
    }
  }
  return 0;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
