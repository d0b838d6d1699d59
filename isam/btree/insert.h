// Key insertion, node splits and key deletion (the B-link protocol).
//
// Lock protocol (node locks are the one-byte locks of the index file):
//  1. Descents read nodes without locks and tolerate concurrent splits by
//     moving right along sucesr when a key lies beyond a node.
//  2. A node is locked before it is read for change and stays locked until
//     putnod has written it.
//  3. MOVRGT locks the right neighbour before releasing the current node,
//     so the key's place cannot move away unseen.
//  4. A split writes the new node first, then the old node (whose sucesr
//     now names the new one), then the right neighbour's predsr; every
//     intermediate state is searchable. The parent is locked before the
//     child is released and is changed only after MOVRGT and a check that
//     its entry still points at the child; otherwise the path is rebuilt.
//     A split that wrote its nodes but never reached the parent (its
//     program stopped, or the parent update failed) is completed by the
//     next parent update that meets it: the node left of the unnamed ones
//     is locked without waiting (the parent is held) and a refusal is
//     taken as a split in progress, waited for like any mismatch.
//  5. The key count, the root and the first leaf change only under the
//     index header's tree-part lock, after re-reading the header; a root
//     split holds that lock from the root check until the new root is
//     written. Every lock is released before the operation returns.

#ifndef TVN_ISAM_BTREE_INSERT_H_
#define TVN_ISAM_BTREE_INSERT_H_

#include <cstdint>

#include "isam/btree/node_cache.h"
#include "isam/btree/tree_file.h"

namespace tvn {
namespace isam {
namespace btree {

constexpr int kMaxLevels = 14;
// Nodes one descent may visit (levels and moves right) before the index is
// taken as corrupt: a loop in the links must end as an error, never hang.
constexpr int kMaxWalk = 65536;

// The non-leaf nodes visited on the way down, root first.
struct IndexPath {
  uint64_t nodes[kMaxLevels + 1] = {};
  int depth = 0;
};

// addkey modes.
enum : int {
  kAddReplace = 0x40,      // an equal key gets the new record position
  kAddNoPermission = 0x20, // (and 0x100) skip the update-permission check
  kSplitTrend = 0,         // low bits: 0 decide from the insertion trend,
  kSplitAscending = 1,     // 1 keep six sevenths, others keep one seventh
};

// Adds (key, recpos). `key` holds K bytes, or K - 4 (K - 8 huge) for an
// index whose key ends with the record position, which addkey appends.
// 0, 2 (key exists in a unique index), 28 (recpos 0), 54 (read-only), 527,
// lock and I/O errors. An error from the parent update of a split comes
// after the key was stored (and counted): the caller that takes the add back
// must delete it.
ErrorNumber addkey(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t recpos, int mode);
// Removes (key, recpos). 0, 4 (no such key), 3 (the key belongs to another
// record), 54, 527, lock and I/O errors.
ErrorNumber delkey(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t recpos);

// The descent of addkey and delkey: from the root down to the leaf for a
// key without locks (moving right where a node was split meanwhile,
// recording the non-leaf nodes on `path` when given), then the leaf locked
// and MOVRGT to the one that holds the key's place. Restarts (a deleted
// node, a zero child) and their limits are counted across calls.
struct LeafDescent {
  const char* corrupt;        // past end or a search error in a non-leaf node
  const char* deleted;        // the 101st restart for a deleted node
  const char* noLeafMessage;  // the 11th descent that found no leaf
  bool waitForLeaf;           // wait 5, 10, 20, ... ms before such a retry
  IndexPath* path;
  int restarts = 0;
  int noLeaf = 0;
  uint32_t waitMs = 5;
};
// The locked leaf; none with *error 0: start again from the root.
NodeBuffer* lockLeaf(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t root, LeafDescent& d,
                     ErrorNumber* error);

// Follows the key to the node that holds its place, with lock coupling.
// `b` is locked by the caller; the result is locked. None: the lock is
// released and *error set (kMetDeletedNode: a deleted node was met).
// Like kRootAppeared below, an internal signal and no error number.
constexpr ErrorNumber kMetDeletedNode = -3;
NodeBuffer* movrgt(NodeCache& c, TreeFile& f, const uint8_t* key, NodeBuffer* b,
                   ErrorNumber* error);

// Inserts (key, pointer) into the locked node `b` at its searched position,
// splitting as needed; releases every lock. *stored (if given) tells whether
// the leaf entry reached the file: a failure while the parents are updated
// leaves the key in the tree, reachable by moving right.
ErrorNumber ctinsert81(NodeCache& c, TreeFile& f, NodeBuffer* b, const uint8_t* key,
                       uint64_t pointer, int splitMode, uint64_t rootAtStart, IndexPath* path,
                       bool* stored = nullptr);

enum class NewNodeMode { kSplit, kFirstRoot, kNewRoot };
constexpr ErrorNumber kRootAppeared = -5;
// A new empty node, locked, in the cache marked changed. First-root mode
// fails with kRootAppeared when another program created a root meanwhile.
NodeBuffer* newnode(NodeCache& c, TreeFile& f, NewNodeMode mode, bool leaf, ErrorNumber* error);
// pointer2 0: the first leaf root holding (key, pointer1). Otherwise a new
// non-leaf root over pointer1 (separator key) and pointer2 (all 0xFF); the
// caller holds the tree lock, which newroot releases.
ErrorNumber newroot(NodeCache& c, TreeFile& f, uint64_t pointer1, uint64_t pointer2,
                    const uint8_t* key);
// Rebuilds the path from the root down to the parent of `node`. A descent
// that reaches a leaf other than `node` waits and starts again (another
// program is finishing a split); the 11th gives 617. A node that an earlier
// split left without a parent entry is never reached this way: ctinsert81
// completes that split before it would need this.
ErrorNumber adjpath(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t node, IndexPath* path,
                    int rootflg);
// Adds delta to the index's key count under the header lock.
ErrorNumber addkeycnt(TreeFile& f, int64_t delta);

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_INSERT_H_
