/*
 * Lays ascending keys down as a B-tree from the leaves up, with one open node per level. start()
 * comes first, as it sizes the buffer add() copies into. add() checks the order and hands the key
 * to push(), which closes a full node and calls itself for the level above. finish() closes the
 * open nodes from the leaf level up and sets the root last.
 */
#include "isam/btree/bulk_build.h"

#include <algorithm>
#include <cstring>

#include "isam/btree/insert.h"

namespace tvn {
namespace isam {
namespace btree {

BulkBuilder::BulkBuilder(TreeFile& file, int fillPercent)
    : file_(file), shape_(file.shape()), fill_(std::min(100, std::max(50, fillPercent))) {}

ErrorNumber BulkBuilder::start() {
  // Nodes nested in a container carry a record header this builder cannot
  // make; the files this engine creates have none.
  if (shape_.recordHeader != 0) return error::kWrongFileKind;
  ErrorNumber e = file_.refreshHeader();
  if (e) return e;
  if (file_.rootNode() != 0) return error::kCorruptIndex;
  work_.assign(shape_.keyLength, 0);
  return 0;
}

ErrorNumber BulkBuilder::openNode(int level, uint64_t position, uint64_t left) {
  Level& l = levels_[static_cast<size_t>(level)];
  l.image.assign(shape_.nodeSize, 0);
  l.position = position;
  l.left = left;
  l.hdr = NodeHeader();
  l.hdr.member = shape_.member;
  l.hdr.leaf = level == 0 ? 1 : 0;
  l.hdr.predsr = level == 0 ? left : 0;
  l.lastKey.clear();
  return 0;
}

ErrorNumber BulkBuilder::writeNode(int level, uint64_t sucesr, const uint8_t* highKey) {
  Level& l = levels_[static_cast<size_t>(level)];
  l.hdr.sucesr = sucesr;
  // A leaf's high key has its own place after the entry bytes; a non-leaf node already holds it as
  // its last entry.
  if (level == 0) {
    std::memcpy(l.image.data() + shape_.headerSize() + shape_.leafSpan, highKey,
                shape_.keyLength);
  }
  encodeNodeHeader(l.hdr, l.image.data(), shape_.huge);
  ErrorNumber e = file_.writeNode(l.position, l.image.data(), shape_.nodeSize);
  if (e) return e;
  ++l.finished;
  ++nodes_;
  return 0;
}

ErrorNumber BulkBuilder::push(int level, const uint8_t* key, uint64_t pointer) {
  ErrorNumber e = 0;
  if (static_cast<int>(levels_.size()) == level) {
    if (level >= kMaxLevels) return error::kCorruptIndex;
    uint64_t at = 0;
    e = file_.appendNode(&at);
    if (e) return e;
    levels_.emplace_back();
    openNode(level, at, 0);
    if (level == 0) firstLeaf_ = at;
  }
  const bool leaf = level == 0;
  const uint32_t byteLimit = leaf ? shape_.leafSpan : shape_.area();
  const uint32_t kvLimit = leaf ? shape_.leafCap : shape_.nodeSize / 4;
  uint8_t entry[kMaxKeyLength + 16];
  Level* l = &levels_[static_cast<size_t>(level)];
  int size = encodeNextEntry(shape_, leaf, key, pointer,
                             l->hdr.nkv ? l->lastKey.data() : nullptr, entry);
  const uint32_t used = l->hdr.used;
  // With fill 90 and a leafCap of 1020 the entry limit is 1020 * 90 / 100 = 918, so the 919th key
  // is past the fill.
  const bool pastFill = used + size > byteLimit * static_cast<uint32_t>(fill_) / 100 ||
                        l->hdr.nkv + 1u > kvLimit * static_cast<uint32_t>(fill_) / 100;
  const bool pastLimit = used + size > byteLimit || l->hdr.nkv + 1u > kvLimit;
  // The fill fraction alone cannot close a node with fewer than two entries; a hard limit can.
  if (pastLimit || (pastFill && l->hdr.nkv >= 2)) {
    // The node is finished: its successor's place first, so that it can
    // name it, then its high key to the level above.
    uint64_t next = 0;
    e = file_.appendNode(&next);
    if (e) return e;
    const uint64_t here = l->position;
    const std::vector<uint8_t> high = l->lastKey;
    e = writeNode(level, next, high.data());
    if (e) return e;
    e = push(level + 1, high.data(), here);  // may add a level: `l` is stale
    if (e) return e;
    l = &levels_[static_cast<size_t>(level)];
    openNode(level, next, here);
    // The first entry of a node has no predecessor to compress against, so it is encoded again and
    // its size may change.
    size = encodeNextEntry(shape_, leaf, key, pointer, nullptr, entry);
  }
  std::memcpy(l->image.data() + shape_.headerSize() + l->hdr.used, entry, size);
  l->hdr.used = static_cast<uint16_t>(l->hdr.used + size);
  ++l->hdr.nkv;
  l->lastKey.assign(key, key + shape_.keyLength);
  return 0;
}

// The order checks come before push, so a refused key leaves prev_ and the nodes as they were, and
// a later, greater key can still be added.
ErrorNumber BulkBuilder::add(const uint8_t* key, uint64_t recpos) {
  if (recpos == 0) return error::kZeroKeyPosition;
  const int K = shape_.keyLength;
  std::memcpy(work_.data(), key, K);
  // Overwrites the last pointerSize bytes of the copied key, so equal leading parts are ordered by
  // recpos in the comparison below.
  if (shape_.keyHasRecpos()) writeKeyRecpos(work_.data() + K - shape_.pointerSize(), recpos, shape_.huge);
  if (keys_ > 0) {
    const int c = cmpkey(work_.data(), prev_.data(), K);
    if (c == 0) return error::kDuplicateKey;
    if (c < 0) return error::kCorruptIndex;
  }
  ErrorNumber e = push(0, work_.data(), recpos);
  if (e) return e;
  prev_ = work_;
  ++keys_;
  return 0;
}

ErrorNumber BulkBuilder::finish() {
  if (levels_.empty()) return 0;  // no keys: the index stays empty
  const std::vector<uint8_t> allFF(shape_.keyLength, 0xFF);
  uint64_t root = 0;
  // The push below may add a level, so levels_.size() is read on each pass. With 918 keys to a
  // leaf, 1000 keys leave one finished leaf and 82 keys in the open one: level 0 is not the top,
  // and the single node of level 1 becomes the root.
  for (int level = 0; root == 0; ++level) {
    Level& l = levels_[static_cast<size_t>(level)];
    const uint64_t here = l.position;
    const bool top = l.finished == 0 && static_cast<int>(levels_.size()) == level + 1;
    ErrorNumber e = writeNode(level, 0, allFF.data());
    if (e) return e;
    if (top) {
      root = here;
    } else {
      // The rightmost node of a level ends the level's key range.
      e = push(level + 1, allFF.data(), here);
      if (e) return e;
    }
  }
  ErrorNumber e = file_.lockTree();
  if (e) return e;
  file_.setRootNode(root);
  file_.setFirstLeaf(firstLeaf_);
  file_.addKeyCount(static_cast<int64_t>(keys_));
  e = file_.writeTree();
  // Unlocks even when writeTree failed; the write error is then the one returned.
  const ErrorNumber u = file_.unlockTree();
  return e ? e : u;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
