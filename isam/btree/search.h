// Key search and positioning. The routines take no locks: a key beyond a
// node's high key (or, in a non-leaf node, beyond its last entry) is looked
// for in the right neighbour, a deleted node restarts the search from the
// root, and restarts and walks that repeat too often are reported as
// corruption (527) instead of looping.
//
// Each returns the record position of the key found, 0 for none: with
// *error 0 the index is empty or there is no such key, otherwise it failed.

#ifndef TVN_ISAM_BTREE_SEARCH_H_
#define TVN_ISAM_BTREE_SEARCH_H_

#include <cstdint>

#include "isam/btree/node_cache.h"
#include "isam/btree/tree_file.h"

namespace tvn {
namespace isam {
namespace btree {

enum class FindMode { kEqual, kGreater, kGreaterEqual, kLess, kLessEqual };

// The root position; in shared mode the header is read again first.
uint64_t getroot(TreeFile& f, ErrorNumber* error);

// Where fndkey ended: the leaf and entry index of the key found.
struct FoundAt {
  uint64_t leaf = 0;
  int index = 0;
};

uint64_t frskey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error);
uint64_t lstkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error);
// Sets the KeyPosition when a key is found (equal mode: always to where
// the search ended).
uint64_t fndkey(NodeCache& c, TreeFile& f, const uint8_t* key, FindMode mode, uint8_t* keyOut,
                ErrorNumber* error, FoundAt* at = nullptr);
uint64_t nxtkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error);
uint64_t prvkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error);

// Status-log helper for the tree code: idxerr with the index's names.
ErrorNumber treeError(TreeFile& f, const std::string& message, int extra = 0,
                      ErrorNumber error = error::kCorruptIndex);

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_SEARCH_H_
