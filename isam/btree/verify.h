// Checking an index and a whole TALVORN database: every tree invariant of
// the node format (see node.h), the key count, and the agreement of data
// records with the keys the indexes hold. Used by `tvntool verify` and by
// the tests after every scenario.

#ifndef TVN_ISAM_BTREE_VERIFY_H_
#define TVN_ISAM_BTREE_VERIFY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam/btree/node_cache.h"
#include "isam/btree/tree_file.h"

namespace tvn {
namespace isam {
namespace btree {

struct TreeSummary {
  uint64_t keys = 0;
  uint64_t leaves = 0;
  uint64_t nodes = 0;
  int levels = 0;
  uint64_t firstLeaf = 0;
};

// Walks the index from the root, level by level along sucesr, and reports
// each broken invariant as one line in *problems. onKey (if given) sees
// every leaf entry in order. `firstLeaf` is the header's leftmost-leaf
// position (0: not checked); `maxNodes` bounds every walk (a loop is a
// problem, never a hang). Returns true when no problem was found.
bool verifyTree(NodeCache& c, TreeFile& f, uint64_t firstLeaf, uint64_t maxNodes,
                std::vector<std::string>* problems, TreeSummary* summary,
                const std::function<void(const uint8_t* key, uint64_t recpos)>& onKey);

// Checks the file sets `sets` (the five TALVORN definitions for the tool;
// their file names without folder are used) in folder `dir`: data-file counters against its slots, every index, actcnt
// against the keys found, and for every active record that each index holds
// exactly the key formed from it, and no key names a deleted or missing
// record. Problems are appended to *problems, one line each. Runs its own
// engine instance on the calling thread (which must have none).
//
// Problem lines (FILE is the data file's path, INDEX an index name):
//   FILE: actcnt N, active records M
//   FILE: N deleted slots are not on the delete stack
//   FILE: INDEX: actcnt N, keys found M
//   FILE: INDEX: record POS has no key
//   FILE: INDEX: the key of record POS points to POS2
//   FILE: INDEX: a key of record POS is not that record's key
//   FILE: INDEX: a key points to deleted|missing record POS
//   FILE: INDEX: N keys for M keyed records
//   IDXFILE member K node POS: ...   (a broken tree invariant)
// A program stopped in the middle of an add can leave one of each kind
// behind for that add: a counted slot not yet written or keyed (data actcnt
// one above the active records), a record with only some of its keys, or
// a key whose count was not yet added (index actcnt one below the keys).
bool verifyDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                    std::vector<std::string>* problems);

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_VERIFY_H_
