// Making the index file of a file set anew from its data file.
//
// The data file is the record of what the database holds; an index only
// leads to its records. When an index is damaged (a node left half written
// by a program that was stopped in the middle of the write) the engine marks
// it 'R' and refuses every later open of it, for every program. The remedy is
// to form every key of every active record again into an empty index file.
//
// The rebuild works from a file-set definition (the same IsamFileDef that
// opens the set) and the creation options its files were made with; it
// knows no particular database. The set's indexes must all lie in one index
// file, NAME.idx, as members of one host.
//
// Steps; a failed step ends the rebuild with the old index untouched (a
// swap already decided is finished by the next start):
//  1. Neither DIR/NAME.dat nor DIR/NAME.idx may be open in another program
//     (each is opened sharing nothing, then closed again). A missing
//     NAME.idx is made as a damaged one is; the old one is never read.
//  2. Working files an earlier rebuild left are removed. An empty file set
//     is created in the scratch folder DIR/NAME.rebuild-PID (PID: this
//     process's id) exactly as the set's files were created (createFileSet
//     with the same options); its NAME.idx becomes DIR/NAME.idx.new-PID and
//     the scratch folder is removed.
//  3. The data file is opened exclusively with NAME.idx.new-PID as its index
//     file; the keys of every active slot (not deleted, not an unwritten
//     slot, below numrec) are formed as ctaddrec forms them, sorted, and
//     each index is built from them node by node (isam/index_build.h),
//     without the records being written again. Before that the data
//     file's header counters are mended from its slots (isam/data_mend.h;
//     it opens even when marked by an exclusive writer that never closed
//     it), one warning each: only its header and the links of its deleted
//     slots can be written, never a record.
//  4. After the close, the set with the new index is checked as the
//     database checker checks it. Only when clean does it take the old
//     index's place, in steps that never leave the set without an index
//     file (rebuild.cpp: the swap); the old index is kept as NAME.idx.bad
//     (or .bad2, .bad3, ...: an older one is kept). A swap stopped half
//     way is finished by finishIndexSwap, which every rebuild calls first.
//
// A record whose add was stopped before all its keys were stored is keyed
// completely by the rebuild: it is in the data file, so the new index leads
// to it.

#ifndef TVN_ISAM_REBUILD_H_
#define TVN_ISAM_REBUILD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "isam/create.h"
#include "isam/index_build.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace tvn {
namespace isam {

// What a rebuild did, beside its status.
struct RebuildReport {
  uint64_t records = 0;
  uint64_t keys = 0;
  std::string keptAs;  // when it succeeded: where the old index now is ("" none)
  // The data file's header counters mended from its slots (data_mend.h),
  // one line each, and problems of the data file alone that the check
  // still found beside the new index.
  std::vector<std::string> warnings;
};

// Rebuilds the index file of the set `def` (its fileName: the set's name,
// without folder) in `dir` ("" is the current directory). The caller holds
// the repair claim of `dir` (isam/repair_claim.h). Uses the engine's
// global instance (registers, initialises and releases it): call it when no
// database is open in this process. The status is InUse when another
// program has the data or index file open, Failed with the reason in a
// sentence otherwise.
platform::Status rebuildIndex(const std::string& dir, const IsamFileDef& def,
                              const CreateOptions& create, RebuildReport* report,
                              const BuildProgress& progress = nullptr);

// Step 3 alone: opens DIR/NAME.dat exclusively with the empty index file
// `newIndex` (made by createFileSet), mends the data file's header (from
// the build's first pass over the slots) and builds every index; records and keys counted, mending warnings added to
// *report. Uses the engine's global instance as rebuildIndex does.
platform::Status fillIndex(const std::string& dir, const IsamFileDef& def,
                           const std::string& newIndex, const BuildProgress& progress,
                           RebuildReport* report);

// Finishes the swap of a new index that a stopped rebuild left half done
// (NAME.idx.ready waiting; or, as earlier versions left it, NAME.idx gone
// and a NAME.idx.new that checks clean), keeping the old index as the
// rebuild does (report->keptAs). *finished tells whether there was one.
// InUse when another program has the index open: the swap waits for the
// next start. Ok, doing nothing, when no swap was half done.
platform::Status finishIndexSwap(const std::string& dir, const IsamFileDef& def, bool* finished,
                                 RebuildReport* report);

// Whether the index file of the set `def` in `dir` carries an update mark
// that makes the engine refuse to open it and that a rebuild answers: 'R'
// (found damaged) or 0xFF (written by a program that held it exclusively
// and never closed it), in the host header or a member's header; or whose
// data file carries one of these marks (an exclusive writer stopped: its
// header counters lag behind its slots, and index nodes it kept in the
// cache may never have been written). False when the files cannot be
// read: the open then reports what is wrong.
bool indexMarkedForRebuild(const std::string& dir, const IsamFileDef& def);

// Marks the index file of the set `def` in `dir` as found damaged ('R' in
// its host header, flushed), for a writer that is about to add records to
// the data file alone and build the index from it afterwards: a stop
// anywhere before the new index is in place leaves the set refused by the
// engine and answered by the next rebuild (indexMarkedForRebuild).
// InUse when another program has the file open.
platform::Status markIndexForRebuild(const std::string& dir, const IsamFileDef& def);

// Whether a line of the database checker says that an index itself is
// damaged, so that only a new index mends it: a broken tree invariant, or a
// key that leads to the wrong record or to none. Not the traces a program
// stopped in the middle of an add leaves (a record without all its keys,
// counters one off) nor a split whose parent entry was never written (the
// next parent update completes it; its right neighbour's backward link may
// still name the left node, which backward reads walk right from).
bool lineCallsForRebuild(const std::string& line);
// Whether a line of the checker is one of those of a split whose parent
// entry was never written (above): no damage, but what a stopped run left.
bool lineIsUnfinishedSplit(const std::string& line);

// 0 when no other handle has the file at `path` open (an open sharing
// nothing is granted), else the system error (32: in use).
platform::OsError probeExclusive(const std::string& path);

// The set's name: its definition's file name without folder.
std::string setName(const IsamFileDef& def);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_REBUILD_H_
