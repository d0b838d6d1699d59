// Building every index of an open file set from its data file: the keys of
// all active records are formed, sorted and laid down node by node
// (btree/bulk_build.h) instead of being inserted one by one. The rebuild
// and the compaction use it on index files they have just created, with
// the set open exclusively.
//
// The data file is read in large sequential pieces once per group of
// indexes whose keys (K + 8 bytes, plus 16 for the sort, per record) fit in
// about 128 MB, all of them at 100,000 records; each piece's keys are
// formed for every index of the group. While one index's tree is laid
// down, the next one's keys are sorted on a second thread.

#ifndef TVN_ISAM_INDEX_BUILD_H_
#define TVN_ISAM_INDEX_BUILD_H_

#include <cstdint>
#include <functional>
#include <string>

namespace tvn {
namespace isam {

class SlotWatcher;

struct IndexBuildCounts {
  uint64_t records = 0;  // active records of the data file
  uint64_t keys = 0;     // keys stored, over all indexes
};

// Called now and then with the slots read so far and the slots to read,
// over all passes.
using BuildProgress = std::function<void(uint64_t done, uint64_t total)>;

// Fills the empty indexes of the open data file `dataNo` with the keys of
// its active records (slots below numrec that are neither deleted nor an
// engine resource). false with the reason in *why: a slot that cannot be
// read, a key that cannot be formed, two records with one key in a unique
// index (both named), a node write or file extension that failed.
//
// With a watcher, the first pass reads every slot below the end of the
// file rather than below numrec, gives each to the watcher, and tells it
// the pass is over before the first tree is laid down (a set without
// indexes gets a pass of its own); false from it stops the build. Active
// slots lie below numrec unless the header is damaged, and then the
// watcher that mends the header (data_mend.h) raises numrec past them.
bool buildIndexes(int dataNo, const BuildProgress& progress, IndexBuildCounts* out,
                  std::string* why, SlotWatcher* watcher = nullptr);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_INDEX_BUILD_H_
