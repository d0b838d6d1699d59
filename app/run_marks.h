// The marks of import runs in the data folder, and the start-up repair
// that an import runs before it opens the database.

#ifndef TVN_APP_RUN_MARKS_H_
#define TVN_APP_RUN_MARKS_H_

#include <memory>
#include <string>
#include <vector>

#include "import/journal.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// The mark of an import run in progress: a file "TVNImport-N.run" in the
// data folder, held open sharing nothing for as long as the run lasts and
// removed at its end (after the word "ended" is written into it, so that a
// mark seen between its close and its removal is not taken for an
// abandoned one). A mark that can be opened sharing nothing and does not
// say "ended" belongs to a run that ended without removing it: a program
// stopped from outside, perhaps in the middle of writing an index node.
class RunMark {
 public:
  RunMark() = default;
  ~RunMark() { end(); }
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;

  // Creates and holds a mark of this run in `dir` ("": the current
  // directory). False when none could be made (the run goes on without).
  bool begin(const std::string& dir);
  // Closes and removes the mark.
  void end();
  // Closes the mark and leaves it in place, as a run stopped from outside
  // leaves it: the next run's repair then checks the file sets.
  void leave();
  // The mark's path while it is held, else empty.
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<platform::File> file_;
  std::string path_;
};

// The paths of the marks in `dir` whose runs were stopped; a mark whose run
// ended normally but was not yet removed is removed.
std::vector<std::string> abandonedRunMarks(const std::string& dir);

// Run before the database is opened, under the repair claim of `dir`
// (isam/repair_claim.h: while another program repairs, this waits for it
// and then finds the set mended). First the journals of stopped import
// runs are replayed (import/journal.h: their unfinished patients taken
// back); a journal that could not be replayed then (a set that did not
// open) is tried again after the repair below. An index swap that a stopped rebuild left
// half done is finished (isam::finishIndexSwap), then a compaction of a set
// that was stopped is finished or discarded (isam::finishCompaction). Every
// index that indexMarkedForRebuild finds is rebuilt. When `dir` holds marks of runs
// that ended without removing them, each set that no other program has
// open is also checked, and an index with a line that lineCallsForRebuild
// accepts is rebuilt; once every set was checked (and rebuilt where
// needed) the marks are removed, otherwise they stay for the next run. A
// rebuild needs its set to itself: refused, the index stays as it was, and
// the open then fails or goes on as it always has. Every step is written
// to the engine status log. Returns the number of indexes rebuilt.
// What the replays did goes to *replay when given.
int repairDatabase(const std::string& dir, import::ReplayReport* replay = nullptr);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_RUN_MARKS_H_
