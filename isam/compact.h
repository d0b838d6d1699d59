// Compacting a file set: a data file without deleted slots, every index
// built anew, put in place of the old set with the old files kept.
//
// Deleted slots stay in a data file until an add takes them again; after
// many removals the file and its index are mostly holes. The compaction
// writes the active records, in their order, into a new data file, builds
// every index from it, and puts both in place. Record positions change:
// this is sound only because no file set stores record positions of another
// set (the five TALVORN sets link each other by patient, case and document
// numbers, never by position), and only the set's own indexes hold its
// positions, which are built anew.
//
// Steps for set NAME in DIR (NAME.compact is a scratch folder beside it):
//  1. A rebuild's index swap that was stopped once decided is finished
//     (finishIndexSwap); an earlier compaction of the set that was stopped
//     is finished or discarded (finishCompaction).
//  2. DIR/NAME.dat and DIR/NAME.idx are opened sharing nothing and stay so
//     until the end: another program that has either open makes the
//     compaction refuse ("FILE is in use by another program"), and nobody
//     can open them while it runs. A file whose update mark says it was not
//     closed cleanly is refused too (tvntool rebuild mends it).
//  3. NAME.compact/NAME.dat and NAME.idx are created as the set's files are
//     created; the active records are written into the data file one after
//     the other, its header a copy of the old one (serial number, extension
//     size, creation id and every other setting) with numrec, phyrec,
//     actcnt and delstk made to fit; every index is built from the records
//     (isam/index_build.h) and the new set is checked as tvntool verify
//     checks it. Until here a stop leaves the old set untouched and the
//     scratch folder, which the next run removes.
//  4. The new files get the update mark 'c', then NAME.compact/ready is
//     written: from here the compaction is finished by the next run, never
//     discarded.
//  5. NAME.compact/marking is written, then the old files get the mark 'c'
//     (every program refuses to open a file so marked, error 15, so no one
//     works on the old set while it is replaced) and are let go.
//  6. Each old file is kept as NAME.dat.bak or NAME.idx.bak (a second name
//     of the same file where the file system has them, a copy where not),
//     and its new file is moved over it in one step (replaceFile): the
//     set's files exist under their names at every moment, and no byte of
//     the set is copied where names can be given. Then NAME.compact/placed.
//  7. The marks are cleared, the index's first, then those of the two
//     backups (which are then the old files as they were), and the scratch
//     folder is removed.
// A stop at any moment leaves the old set, or the new one, or a set marked
// 'c' that the next compaction or import run finishes (step 1).

#ifndef TVN_ISAM_COMPACT_H_
#define TVN_ISAM_COMPACT_H_

#include <cstdint>
#include <string>

#include "isam/index_build.h"
#include "isam/isam.h"
#include "platform/status.h"

namespace tvn {
namespace isam {

struct CompactReport {
  uint64_t records = 0;    // active records kept
  uint64_t reclaimed = 0;  // deleted slots left out
  uint64_t keys = 0;
  uint64_t bytesBefore = 0;  // data and index file
  uint64_t bytesAfter = 0;
  std::string finished;    // what step 1 did, "" nothing
};

// Compacts the set `def` (its fileName: the set's name without folder) in
// `dir` with the creation options of its files. Uses the engine's global
// instance: call it when no database is open in this process. InUse when
// another program has a file of the set open (the message names it),
// Failed with the reason otherwise; the old set is then as it was.
platform::Status compactFileSet(const std::string& dir, const IsamFileDef& def,
                                const CreateOptions& create, CompactReport* report,
                                const BuildProgress& progress = nullptr);

// Step 1 alone: finishes a compaction of the set that got past step 4, or
// removes the scratch folder of one that did not. *what says which ("" when
// there was none). Ok also when there was nothing to do.
platform::Status finishCompaction(const std::string& dir, const IsamFileDef& def,
                                  std::string* what);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_COMPACT_H_
