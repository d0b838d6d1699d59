// tvntool rebuild DIR FILESET: makes the index file of one file set anew
// from its data file (schema/rebuild.h has the steps), for an index a
// half-written node has damaged: the engine then marks it 'R' and refuses
// every later open. The data file is only read.
// Prints "rebuilt FILESET: N records, K keys" and exits 0; otherwise the
// reason on stderr, the old index untouched, exit 1.

#include <cstdio>
#include <string>

#include "schema/file_defs.h"
#include "schema/rebuild.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runRebuild(const Args& args);

const Command kRebuild{"rebuild", "DIR FILESET",
                       "make a damaged index file anew from its data file",
                       &runRebuild};

int runRebuild(const Args& args) {
  if (args.size() != 2) return usageError(kRebuild);
  schema::resetFileSetDefs();
  const int set = schema::fileSetByName(args[1]);
  if (set < 0) {
    std::fprintf(stderr, "tvntool rebuild: %s is not a file set (", args[1].c_str());
    for (int s = 0; s < schema::kFileSetCount; ++s) {
      std::fprintf(stderr, "%s%s", s ? ", " : "", schema::fileSetName(s));
    }
    std::fprintf(stderr, ")\n");
    return 1;
  }
  const std::string name = schema::fileSetName(set);
  const schema::RebuildOutcome r = schema::rebuildIndex(args[0], set);
  if (!r.ok) {
    if (r.inUse) {
      std::fprintf(stderr, "%s\n", r.why.c_str());
    } else {
      std::fprintf(stderr, "tvntool rebuild: %s: %s\n", name.c_str(), r.why.c_str());
    }
    return 1;
  }
  std::printf("rebuilt %s: %llu records, %llu keys\n", name.c_str(),
              static_cast<unsigned long long>(r.records),
              static_cast<unsigned long long>(r.keys));
  std::printf("the old index is kept as %s\n", r.keptAs.c_str());
  for (const std::string& w : r.warnings) std::printf("warning (data file): %s\n", w.c_str());
  return 0;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
