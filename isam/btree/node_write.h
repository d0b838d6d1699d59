// Writing an index node so that a process killed in the middle of the write
// leaves a valid node behind.
//
// The system copies a buffered write into its page cache one 4 KB page at a
// time and, when the process is being killed, stops between two pages: one
// write of an 8 KB node can leave the node's first page new and its second
// page old. Within one 4 KB-aligned page a write is never cut, so a write
// that stays inside one such page is done whole or not at all. (That holds
// for a killed process, not for a power loss: no order of writes protects
// against the latter without a journal, which the file format does not
// have.)
//
// So a node is not written as one block when the bytes on disk are known
// (the image last read from or written to the file at that position) and
// the node is made of whole 4 KB pages at a 4 KB-aligned offset:
//
//  1. Pages that did not change are not written.
//  2. One changed page: only that page is written (cannot be torn).
//  3. Several changed pages, and every changed page other than the one with
//     the node header differs from the disk only in bytes the OLD header
//     does not reach (past its bytes used, inside the key area): those pages
//     first, the header page last. A kill in between leaves the old node,
//     which does not see the new bytes. This is the case of keys appended
//     at the end of a node (the rightmost leaf of an ascending key).
//  4. Otherwise (an entry inserted in the middle shifts entries over a page
//     boundary; a split): one write of the whole node. Such a write can
//     still be torn by a kill; it is counted as a spread write.
//
// A node whose disk bytes are unknown (a new node, not yet reachable from
// any other node; a buffer whose last write failed) and a node not made of
// whole aligned pages are written whole as well.
//
// Readers in other programs read nodes without node locks. Between two of
// the writes above they see either the old node or the new one, each valid.

#ifndef TVN_ISAM_BTREE_NODE_WRITE_H_
#define TVN_ISAM_BTREE_NODE_WRITE_H_

#include <cstdint>

#include "isam/btree/node.h"

namespace tvn {
namespace isam {
namespace btree {

// The unit a kill never cuts: one 4 KB page of the file.
constexpr uint32_t kUncutPage = 4096;
// Pages of the largest node (64 KB).
constexpr int kMaxNodePages = 16;

enum class NodeWriteKind {
  kUnchanged,   // nothing differs from the disk: no write
  kSinglePage,  // one page changed: that page alone
  kOrdered,     // appended bytes first, the header page last
  kWholeNew,    // no disk image (a new node): the whole node
  kWholeUnaligned,  // not whole aligned 4 KB pages: the whole node
  kWholeSpread,     // changes no order keeps valid: the whole node
};

struct NodeWritePiece {
  uint32_t offset = 0;  // from the start of the written range
  uint32_t length = 0;
};

// The writes of one node, to be made in this order.
struct NodeWritePlan {
  NodeWriteKind kind = NodeWriteKind::kWholeNew;
  int count = 0;
  NodeWritePiece pieces[kMaxNodePages];
  int pagesWritten = 0;  // 4 KB pages written (0 for the whole-node kinds)
  int pagesSkipped = 0;  // unchanged pages not written
};

// Plans the write of `length` bytes of `image` at `fileOffset`, where the
// node (its header) starts at image + s.recordHeader. `disk` holds the same
// range as it is in the file, or is null when that is unknown.
void planNodeWrite(const IndexShape& s, uint64_t fileOffset, const uint8_t* disk,
                   const uint8_t* image, uint32_t length, NodeWritePlan* plan);

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_NODE_WRITE_H_
