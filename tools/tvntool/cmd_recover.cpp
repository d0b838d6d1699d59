// tvntool recover DIR: what an import does before it opens the database,
// on its own (app/run_marks.h: repairDatabase). The journals of import runs
// that were stopped (import/journal.h) are replayed: each unfinished
// patient is taken back, each finished one checked and the ledger set
// right; a half-finished index swap or compaction is finished, an index
// marked damaged, or found damaged after a stopped run, is made anew. Runs
// under the data folder's repair claim, beside other programs that have
// the files open. Prints
//   recovered: J journal(s) replayed, K patient(s) kept, T taken back, R index(es) made anew
// and exits 0; a journal that could not be replayed (its run goes on, or a
// file set did not open) is named on stderr with exit 1. What it did is
// also in the engine status log CTSTATUS.FCS.

#include <cstdio>
#include <string>

#include "app/run_marks.h"
#include "import/journal.h"
#include "isam/engine_state.h"
#include "isam/rebuild.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

struct RecoverArgs {
  std::string dir;
};

int runRecover(const RecoverArgs& a, Context& c) {
  if (int failed = c.checkFolder(a.dir)) return failed;
  schema::resetFileSetDefs();
  // What it does goes to the data folder's status log, as an import's would.
  isam::engineSettings().statusLogPath = platform::joinPath(a.dir, isam::kStatusLogName);
  import::ReplayReport r;
  const int rebuilt = app::repairDatabase(a.dir, &r);
  for (const std::string& n : r.notes) std::fprintf(c.out, "%s\n", n.c_str());
  std::fprintf(c.out,
               "recovered: %d journal(s) replayed, %d patient(s) kept, %d taken back, %d "
               "index(es) made anew\n",
               r.journals, r.kept, r.takenBack, rebuilt);
  std::fflush(c.out);
  if (r.left > 0) {
    return c.error("%d journal(s) could not be replayed yet (a run still going on, or a file "
                   "set that did not open); see CTSTATUS.FCS",
                   r.left);
  }
  return 0;
}

const Command kRecover{"recover",
                       "replay the journals of stopped imports and repair what they left",
                       [](app::Options& o, RecoverArgs& a) {
                         o.positional("DIR", &a.dir, "the database folder");
                       },
                       &runRecover};

}  // namespace
}  // namespace tool
}  // namespace tvn
