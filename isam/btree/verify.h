// Checking an index: every tree invariant of the node format (see node.h)
// and the key count. The whole-database check (isam/verify_db.h) runs it
// over every index of a file set.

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

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_VERIFY_H_
