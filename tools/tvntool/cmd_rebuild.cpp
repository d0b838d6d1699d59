// tvntool rebuild DIR FILESET|--all: makes the index file of one file set
// (or of every set, one after the other) anew from its data file
// (isam/rebuild.h has the steps), for an index that is missing, unreadable
// or damaged (a half-written node: the engine then marks it 'R' and
// refuses every later open). The data file's header counters are mended
// from its slots first, a "warning (data file): ..." line for each change.
// Prints "rebuilt FILESET: N records, K keys" per set and exits 0;
// otherwise the reason on stderr, that set's old index untouched, exit 1
// (with --all the other sets are still rebuilt). Runs under the data
// folder's repair claim (isam/repair_claim.h), taken once for all sets.

#include <cstdio>
#include <string>

#include "isam/rebuild.h"
#include "isam/repair_claim.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/progress.h"

namespace tvn {
namespace tool {
namespace {

struct RebuildArgs {
  std::string dir, fileSet;
  bool all = false;
  bool quiet = false;
};

// Rebuilds one set under the caller's repair claim; prints what it did.
// false when it failed.
bool rebuildSet(const std::string& dir, int set, bool quiet, Context& c) {
  const std::string name = schema::fileSetName(set);
  isam::RebuildReport r;
  Progress progress(c.env, c.err, !quiet);
  progress.begin("rebuild " + name);
  const platform::Status status =
      isam::rebuildIndex(dir, schema::fileSetDef(set), schema::fileSetCreateOptions(set), &r,
                         [&](uint64_t done, uint64_t total) { progress.update(done, total); });
  progress.finish();
  for (const std::string& w : r.warnings) std::fprintf(c.out, "warning (data file): %s\n", w.c_str());
  if (!status.ok()) {
    std::fflush(c.out);
    if (status.inUse()) {
      std::fprintf(c.err, "%s\n", status.message().c_str());
    } else {
      c.error("%s: %s", name.c_str(), status.message().c_str());
    }
    return false;
  }
  std::fprintf(c.out, "rebuilt %s: %llu records, %llu keys\n", name.c_str(),
               static_cast<unsigned long long>(r.records),
               static_cast<unsigned long long>(r.keys));
  if (r.keptAs.empty()) {
    std::fprintf(c.out, "there was no old index\n");
  } else {
    std::fprintf(c.out, "the old index is kept as %s\n", r.keptAs.c_str());
  }
  std::fflush(c.out);
  return true;
}

int runRebuild(const RebuildArgs& a, Context& c) {
  schema::resetFileSetDefs();
  if (a.all == !a.fileSet.empty()) return c.usageError("name one FILESET or give --all");
  const int set = a.all ? -1 : schema::fileSetByName(a.fileSet);
  if (!a.all && set < 0) return c.unknownFileSet(a.fileSet);
  if (int failed = c.checkFolder(a.dir)) return failed;
  // One claim for every set rebuilt: no other program repairs meanwhile.
  isam::RepairClaim claim;
  bool waited = false;
  const platform::OsError claimed = claim.take(a.dir, isam::kRepairWaitMs, &waited);
  if (claimed == platform::kErrLockViolation) {
    return c.error("%s: another program is repairing the database",
                   a.all ? a.dir.c_str() : schema::fileSetName(set));
  }  // a folder that cannot hold the claim: the rebuild says what is wrong
  if (a.all) {
    bool ok = true;
    for (int s = 0; s < schema::kFileSetCount; ++s) ok = rebuildSet(a.dir, s, a.quiet, c) && ok;
    return ok ? 0 : 1;
  }
  return rebuildSet(a.dir, set, a.quiet, c) ? 0 : 1;
}

const Command kRebuild{"rebuild", "make a damaged or missing index file anew from its data file",
                       [](app::Options& o, RebuildArgs& a) {
                         o.positional("DIR", &a.dir, "the database folder");
                         o.optionalPositional(
                             "FILESET", &a.fileSet,
                             "Patient, PatientCase, Condition, Alert or EDocument");
                         o.flag("--all", &a.all, "every file set, one after the other");
                         o.flag("--quiet", &a.quiet, "no progress on standard error");
                       },
                       &runRebuild};

}  // namespace
}  // namespace tool
}  // namespace tvn
