// Building an empty index from its keys in ascending order, node by node.
//
// Inserting keys one by one descends the tree for every key and splits
// every node on the way; keys that arrive sorted can instead be laid down
// left to right: each leaf is filled to a set fraction of its limits
// (leafspan bytes, leafcap entries), then the next one is started, and the
// high key of every finished node (its last key) with its position goes to
// the level above, which is filled the same way. The result is the tree the
// node format describes (node.h), with nothing a reader or a later insert in
// shared mode could tell from a tree grown by inserts:
//  - every level is chained left to right through sucesr, leaves also right
//    to left through predsr; the leftmost leaf is the header's firstleaf;
//  - a leaf's high key is its last key, the rightmost leaf's K bytes 0xFF;
//    a non-leaf entry is (child's high key, child), so the last entry of
//    each level's rightmost node is K bytes 0xFF;
//  - entries are encoded as the index's key form says (leading-byte and pad
//    compression, the record-position suffix uncompressed), the first entry
//    of each node with a leading count of 0;
//  - the root is the one node of the top level; rootnd, firstleaf and the
//    key count are written as the header's tree part at the end.
// Room is left in each node (the fill fraction) so that the inserts that
// follow a build do not split every node at once.
//
// Nodes are appended to the index file (TreeFile::appendNode) and written
// whole, each once, when it is finished; they bypass the node cache, which
// holds nothing of positions that did not exist before. Until finish() has
// written the header the index is still empty for every reader: a build
// that stops midway leaves unreachable nodes behind, never a wrong tree.
// One node per level is held in memory.

#ifndef TVN_ISAM_BTREE_BULK_BUILD_H_
#define TVN_ISAM_BTREE_BULK_BUILD_H_

#include <cstdint>
#include <vector>

#include "isam/btree/node.h"
#include "isam/btree/tree_file.h"

namespace tvn {
namespace isam {
namespace btree {

// The share of each node's limits a build fills, in percent. Ninety leaves
// room for a few inserts per node before the first split.
constexpr int kBulkFillPercent = 90;

class BulkBuilder {
 public:
  // `fillPercent` is held to 50..100. Every node, even at 50, takes at
  // least two entries, so that every level has fewer nodes than the one
  // below and the build ends with one root.
  explicit BulkBuilder(TreeFile& file, int fillPercent = kBulkFillPercent);

  // Checks that the index is empty (rootnd 0): 0, or 527 when it is not.
  ErrorNumber start();
  // Adds the next key: K bytes (for an index whose key ends with the record
  // position the suffix is written from `recpos`), each greater than the
  // one before. 0; 2 for a key equal to the previous one (the index holds
  // no duplicates); 28 (recpos 0); 527 for a key below the previous one;
  // the errors of the node writes and file extension.
  ErrorNumber add(const uint8_t* key, uint64_t recpos);
  // Writes the last node of every level and the header's tree part. 0 or
  // a write or lock error.
  ErrorNumber finish();

  uint64_t keys() const { return keys_; }
  uint64_t nodes() const { return nodes_; }
  int levels() const { return static_cast<int>(levels_.size()); }

 private:
  struct Level {
    std::vector<uint8_t> image;    // one node
    uint64_t position = 0;         // of the node being filled
    uint64_t left = 0;             // the node before it (leaves link back)
    NodeHeader hdr;
    std::vector<uint8_t> lastKey;  // key of its last entry
    uint64_t finished = 0;         // nodes of this level already written
  };

  ErrorNumber openNode(int level, uint64_t position, uint64_t left);
  ErrorNumber push(int level, const uint8_t* key, uint64_t pointer);
  ErrorNumber writeNode(int level, uint64_t sucesr, const uint8_t* highKey);

  TreeFile& file_;
  IndexShape shape_;
  int fill_;
  std::vector<Level> levels_;
  std::vector<uint8_t> work_;  // the key being added (suffix filled in)
  std::vector<uint8_t> prev_;  // the key added before it
  uint64_t keys_ = 0;
  uint64_t nodes_ = 0;
  uint64_t firstLeaf_ = 0;
};

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_BULK_BUILD_H_
