// tvntool compact DIR [FILESET...]: writes each named file set (all five
// when none is named) anew without its deleted slots, with every index
// built anew, and puts it in place of the old one, which is kept as
// NAME.dat.bak and NAME.idx.bak (isam/compact.h has the steps). A set that
// another program has open is refused, naming the file, and left as it was.
// Prints per set "compacted NAME: R records kept, S slots reclaimed, B
// bytes before, A after" and exits 0; otherwise the reason on stderr and
// exit 1 (the other sets are still compacted). Runs under the data
// folder's repair claim (isam/repair_claim.h), taken once for all sets.

#include <cstdio>
#include <string>
#include <vector>

#include "isam/compact.h"
#include "isam/repair_claim.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/progress.h"

namespace tvn {
namespace tool {
namespace {

struct CompactArgs {
  std::string dir;
  std::vector<std::string> fileSets;
  bool quiet = false;
};

bool compactSet(const std::string& dir, int set, bool quiet, Context& c) {
  const std::string name = schema::fileSetName(set);
  isam::CompactReport r;
  Progress progress(c.env, c.err, !quiet);
  progress.begin("compact " + name);
  const platform::Status status = isam::compactFileSet(
      dir, schema::fileSetDef(set), schema::fileSetCreateOptions(set), &r,
      [&](uint64_t done, uint64_t total) { progress.update(done, total); });
  progress.finish();
  if (!r.finished.empty()) std::fprintf(c.out, "%s\n", r.finished.c_str());
  if (!status.ok()) {
    std::fflush(c.out);
    if (status.inUse()) {
      c.error("%s; nothing was changed", status.message().c_str());
    } else {
      c.error("%s: %s", name.c_str(), status.message().c_str());
    }
    return false;
  }
  std::fprintf(c.out,
               "compacted %s: %llu records kept, %llu slots reclaimed, %llu bytes before, %llu "
               "after\n",
               name.c_str(), static_cast<unsigned long long>(r.records),
               static_cast<unsigned long long>(r.reclaimed),
               static_cast<unsigned long long>(r.bytesBefore),
               static_cast<unsigned long long>(r.bytesAfter));
  std::fflush(c.out);
  return true;
}

int runCompact(const CompactArgs& a, Context& c) {
  schema::resetFileSetDefs();
  std::vector<int> sets;
  for (const std::string& name : a.fileSets) {
    const int set = schema::fileSetByName(name);
    if (set < 0) return c.unknownFileSet(name);
    sets.push_back(set);
  }
  if (sets.empty()) {
    for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(set);
  }
  if (int failed = c.checkFolder(a.dir)) return failed;
  // A compaction finishes what stopped repairs left: one repair at a time.
  isam::RepairClaim claim;
  bool waited = false;
  if (claim.take(a.dir, isam::kRepairWaitMs, &waited) == platform::kErrLockViolation) {
    return c.error("%s: another program is repairing the database", a.dir.c_str());
  }  // a folder that cannot hold the claim: each set says what is wrong
  bool ok = true;
  for (int set : sets) ok = compactSet(a.dir, set, a.quiet, c) && ok;
  return ok ? 0 : 1;
}

const Command kCompact{"compact", "rewrite file sets without deleted slots, indexes built anew",
                       [](app::Options& o, CompactArgs& a) {
                         o.positional("DIR", &a.dir, "the database folder");
                         o.optionalPositionals("FILESET", &a.fileSets,
                                 "the sets to compact (all five when none is named)");
                         o.flag("--quiet", &a.quiet, "no progress on standard error");
                       },
                       &runCompact};

}  // namespace
}  // namespace tool
}  // namespace tvn
