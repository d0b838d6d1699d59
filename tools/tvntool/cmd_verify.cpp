// tvntool verify DIR: checks every file set of the TALVORN database in DIR
// (data-file counters and slots, every index tree, key counts, and that
// each active record has exactly its keys). Prints "ok" and exits 0 when
// clean, else one line per problem and exits 1.

#include <cstdio>
#include <string>
#include <vector>

#include "isam/btree/verify.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runVerify(const Args& args);

const Command kVerify{"verify", "DIR",
                      "check every record and index of a TALVORN database; \"ok\" when clean",
                      &runVerify};

int runVerify(const Args& args) {
  if (args.size() != 1) return usageError(kVerify);
  std::vector<const isam::IsamFileDef*> sets;
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    sets.push_back(&schema::fileSetDef(set));
  }
  std::vector<std::string> problems;
  if (isam::btree::verifyDatabase(args[0], sets, &problems)) {
    std::printf("ok\n");
    return 0;
  }
  for (const std::string& p : problems) std::printf("%s\n", p.c_str());
  return 1;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
