// Making the index file of a file set anew from its data file.
//
// The data file is the record of what the database holds; an index only
// leads to its records. When an index is damaged (a node left half written
// by a program that was stopped in the middle of the write) the engine marks
// it 'R' and refuses every later open of it, for every program. The remedy is
// to form every key of every active record again into an empty index file.
//
// Steps, each of which ends the rebuild with the old index untouched:
//  1. Neither DIR/NAME.dat nor DIR/NAME.idx may be open in another program
//     (each is opened sharing nothing, then closed again).
//  2. An empty database is created in the scratch folder DIR/NAME.rebuild
//     exactly as createDatabase makes it; its NAME.idx becomes
//     DIR/NAME.idx.new and the scratch folder is removed.
//  3. The data file is opened exclusively with NAME.idx.new as its index
//     file; every active slot (not deleted, not an unwritten slot, below
//     numrec) gets the key of each index added through the engine's key-add
//     path, as ctaddrec adds them, without the record being written again.
//     The data file is only read.
//  4. After the close, the set with the new index is checked as the
//     database checker checks it. Only when clean is the old index renamed
//     to NAME.idx.bad (or .bad2, .bad3, ...: an older one is kept) and the
//     new one put in its place.
//
// A record whose add was stopped before all its keys were stored is keyed
// completely by the rebuild: it is in the data file, so the new index leads
// to it.

#ifndef TVN_SCHEMA_REBUILD_H_
#define TVN_SCHEMA_REBUILD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tvn {
namespace schema {

struct RebuildOutcome {
  bool ok = false;
  bool inUse = false;  // another program has the data or index file open
  std::string why;     // when !ok: the reason, in a sentence
  uint64_t records = 0;
  uint64_t keys = 0;
  std::string keptAs;  // when ok: where the old index now is
  // Problems of the data file's own counters and delete stack that the
  // check found beside the new index: a program stopped in an add leaves
  // them, and no index can cause or mend them.
  std::vector<std::string> warnings;
};

// The set (kPatientSet ...) whose file name is `name`, compared without
// regard to ASCII case; -1 when there is none.
int fileSetByName(const std::string& name);

// Rebuilds the index file of `set` in `dir` ("" is the current directory).
// Uses the engine's global instance (registers, initialises and releases
// it): call it when no database is open in this process.
RebuildOutcome rebuildIndex(const std::string& dir, int set);

// Whether the index file of `set` carries an update mark that makes the
// engine refuse to open it and that a rebuild answers: 'R' (found damaged)
// or 0xFF (written by a program that held it exclusively and never closed
// it), in the host header or a member's header. False when the file cannot
// be read: the open then reports what is wrong.
bool indexMarkedForRebuild(const std::string& dir, int set);

// Whether a line of the database checker says that an index itself is
// damaged, so that only a new index mends it: a broken tree invariant, or a
// key that leads to the wrong record or to none. Not the traces a program
// stopped in the middle of an add leaves (a record without all its keys,
// counters one off) nor a split whose parent entry was never written (the
// next parent update completes it; its right neighbour's backward link may
// still name the left node, which backward reads walk right from).
bool lineCallsForRebuild(const std::string& line);

// The mark of an import run in progress: a file "TVNImport-N.run" in the
// data folder, held open sharing nothing for as long as the run lasts and
// removed at its end. A mark that can be opened sharing nothing belongs to
// a run that ended without removing it: a program stopped from outside,
// perhaps in the middle of writing an index node.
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

 private:
  std::unique_ptr<platform::File> file_;
  std::string path_;
};

// The paths of the marks in `dir` whose runs have ended.
std::vector<std::string> abandonedRunMarks(const std::string& dir);

// Run before the database is opened. Every index that
// indexMarkedForRebuild finds is rebuilt. When `dir` holds marks of runs
// that ended without removing them, each set that no other program has
// open is also checked, and an index with a line that lineCallsForRebuild
// accepts is rebuilt; once every set was checked (and rebuilt where
// needed) the marks are removed, otherwise they stay for the next run. A
// rebuild needs its set to itself: refused, the index stays as it was, and
// the open then fails or goes on as it always has. Every step is written
// to the engine status log. Returns the number of indexes rebuilt.
int repairDatabase(const std::string& dir);

}  // namespace schema
}  // namespace tvn

#endif  // TVN_SCHEMA_REBUILD_H_
