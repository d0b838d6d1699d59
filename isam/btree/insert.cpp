/*
 * Adds a key to the B-link tree. addkey builds the full key, finds or creates the root and lets
 * lockLeaf descend without locks to a leaf, which is then locked, read again and corrected by
 * movrgt if the key's place has moved right. The new entry goes to ctinsert81 and the key count is
 * raised afterwards. A null node with error 0 means "start again from the root", and the restart
 * counters in LeafDescent outlive each attempt so that retries end.
 */
#include "isam/btree/insert.h"

#include <cstring>

#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {

namespace {

// Makes equal keys of different records distinct by ending them with the record position. With a
// key length of 12 and a suffix of 4, 8 bytes are copied and the position fills bytes 8 to 11;
// `work` must hold the whole key length.
void buildWorkKey(const IndexShape& s, const uint8_t* key, uint64_t recpos, uint8_t* work) {
  int suffix = s.suffixLength();
  std::memcpy(work, key, s.keyLength - suffix);
  if (suffix) writeKeyRecpos(work + s.keyLength - suffix, recpos, s.huge);
}

// Entries count from 1 and the pointer lies just before the key. An index out of range or an
// unreadable entry gives 0, which lockLeaf takes as "no child" and retries.
uint64_t childOf(NodeBuffer& b, int n) {
  if (n < 1 || n > b.hdr.nkv) return 0;
  ErrorNumber e = 0;
  const uint8_t* k = entpos(b, n, &e);
  if (!k) return 0;
  return readPointer(k - b.entryPointer(), b.shape.huge);
}

// A failure always carries an error: 0 would mean "start again".
NodeBuffer* failed(ErrorNumber* error) {
  if (*error == 0) *error = error::kCorruptIndex;
  return nullptr;
}

}  // namespace

// The lock is released even when the write failed, and the write's error wins over the unlock's.
ErrorNumber addkeycnt(TreeFile& f, int64_t delta) {
  ErrorNumber e = f.lockTree();
  if (e) return e;
  f.addKeyCount(delta);
  e = f.writeTree();
  ErrorNumber u = f.unlockTree();
  return e ? e : u;
}

NodeBuffer* movrgt(NodeCache& c, TreeFile& f, const uint8_t* key, NodeBuffer* b,
                   ErrorNumber* error) {
  int moves = 0;
  uint64_t remembered = 0;
  for (;;) {
    uint64_t here = b->position;
    int r = srchnod(*b, key, SearchMode::kLocate, error);
    if (r >= 1 || r == kPastEnd) return b;
    if (r == kDeletedNode) {
      f.unlockNode(here);
      *error = kMetDeletedNode;
      return nullptr;
    }
    // A key beyond a node without a right neighbour means a broken chain. A search error keeps the
    // number srchnod set.
    if (r == kSearchError || b->hdr.sucesr == 0) {
      if (*error == error::kSearchBoundsCrossed) fatalError(error::kSearchBoundsCrossed);
      if (r != kSearchError) *error = treeError(f, "Corrupt index encountered during MOVRGT");
      f.unlockNode(here);
      return nullptr;
    }
    uint64_t next = b->hdr.sucesr;
    ErrorNumber e = f.lockNode(next);
    if (e) {
      f.unlockNode(here);
      *error = e;
      return nullptr;
    }
    e = f.unlockNode(here);
    if (e) {
      f.unlockNode(next);
      *error = e;
      return nullptr;
    }
    // Finds a ring in the links: the node reached by move 16384 is remembered, and meeting it
    // again is an error. A ring of 3 nodes is caught at move 16387, while a long chain without a
    // ring passes.
    ++moves;
    if (moves == 16384) {
      remembered = next;
    } else if (moves > 16384 && next == remembered) {
      f.log("MOVRGT limit...", error::kCorruptIndex);
      f.log(f.hostName(), error::kCorruptIndex);
      f.unlockNode(next);
      *error = error::kCorruptIndex;
      return nullptr;
    }
    b = c.ctgetnod(GetMode::kNormal, next, &f, error);
    if (!b) {
      f.unlockNode(next);
      return nullptr;
    }
  }
}

NodeBuffer* lockLeaf(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t root, LeafDescent& d,
                     ErrorNumber* error) {
  *error = 0;
  uint64_t pos = root;
  for (int steps = 1;; ++steps) {
    if (steps > kMaxWalk) {
      *error = treeError(f, d.corrupt);
      return nullptr;
    }
    NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
    if (!b) return failed(error);
    if (b->leaf()) break;
    int r = srchnod(*b, key, SearchMode::kLocate, error);
    // A node left by moving right is not recorded, so the path holds just the nodes whose child
    // was taken.
    if (r == kMoveRight && b->hdr.sucesr) {
      pos = b->hdr.sucesr;
      continue;
    }
    if (r == kDeletedNode) {
      *error = ++d.restarts > 100 ? treeError(f, d.deleted) : 0;
      return nullptr;
    }
    if (r < 1) {
      if (*error == error::kSearchBoundsCrossed) fatalError(error::kSearchBoundsCrossed);
      *error = treeError(f, d.corrupt);
      return nullptr;
    }
    if (d.path) {
      if (d.path->depth >= kMaxLevels) {
        *error = treeError(f, "Too many levels in b-tree structure...", d.path->depth + 1);
        return nullptr;
      }
      d.path->nodes[d.path->depth++] = pos;
    }
    uint64_t child = childOf(*b, r);
    if (!child) {
      // Ten descents may fail here, waiting 5 ms up to 2560 ms, 5115 ms in all; the eleventh is an
      // error.
      if (++d.noLeaf >= 11) {
        *error = treeError(f, d.noLeafMessage, 11);
        return nullptr;
      }
      if (d.waitForLeaf) {
        f.wait(d.waitMs);
        d.waitMs *= 2;
      }
      *error = 0;
      return nullptr;
    }
    pos = child;
  }
  *error = f.lockNode(pos);
  if (*error) return nullptr;
  // The copy read before the lock may be out of date, so the leaf is read again.
  NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
  if (!b) {
    f.unlockNode(pos);
    return failed(error);
  }
  b = movrgt(c, f, key, b, error);
  if (b) return b;
  if (*error == kMetDeletedNode) {
    *error = ++d.restarts > 100 ? treeError(f, d.deleted) : 0;
    return nullptr;
  }
  return failed(error);
}

ErrorNumber addkey(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t recpos, int mode) {
  const IndexShape& s = f.shape();
  if (!(mode & 0x120) && f.readOnly()) return error::kReadOnly;
  if (recpos == 0) return error::kZeroKeyPosition;
  uint8_t work[kMaxKeyLength];
  buildWorkKey(s, key, recpos, work);
  IndexPath path;
  LeafDescent d{"Corrupt index encountered during addkey",
                "Unexpected deleted node during iaddkey in file...",
                "No leaf node found during addkey...", true, &path};
  ErrorNumber error = 0;
  for (;;) {
    // Drops the nodes of an abandoned descent, which would otherwise count towards kMaxLevels.
    path.depth = 0;
    error = 0;
    uint64_t root = getroot(f, &error);
    if (error) return error;
    if (root == 0) {
      error = newroot(c, f, recpos, 0, work);
      // Another program made the first root meanwhile, so the key is added to that tree instead.
      if (error == kRootAppeared) {
        root = f.rootNode();
        if (root == 0) continue;
      } else {
        if (error) return error;
        return addkeycnt(f, 1);
      }
    }
    const uint64_t rootAtStart = root;
    NodeBuffer* b = lockLeaf(c, f, work, root, d, &error);
    if (!b) {
      if (error == 0) continue;  // start again from the root
      return error;
    }
    const int nkv = b->hdr.nkv;
    if (b->srchIndex >= 1 && b->srchIndex <= nkv && b->ctTky == 0) {
      uint64_t here = b->position;
      if (!(mode & kAddReplace)) {
        ErrorNumber result = error::kDuplicateKey;
        // With this flag, adding the same key for the same record succeeds and leaves -837 as the
        // only trace; the count stays, as nothing was stored.
        if ((f.xflags() & 0x20) && !f.strictKeys()) {
          ErrorNumber e2 = 0;
          if (getrecpos(*b, b->srchIndex, nullptr, &e2) == recpos) {
            f.setSysiocod(-837);
            result = 0;
          }
        }
        f.unlockNode(here);
        return result;
      }
      uint32_t off, size;
      if (!entryBounds(*b, b->srchIndex, &off, &size, &error)) {
        f.unlockNode(here);
        return error;
      }
      // The position lies at the entry's start or in its last bytes: with offset 100, size 20 and
      // a 4-byte pointer, the latter is 116 to 119.
      if (b->entryPointer()) {
        writePointer(b->area() + off, recpos, s.huge);
      } else {
        writeKeyRecpos(b->area() + off + size - s.pointerSize(), recpos, s.huge);
      }
      b->clearCache();
      return c.putnod(b, nkv, false, true);
    }
    bool stored = false;
    // Only the low four bits choose the split, so mode 0x41 passes 1.
    error = ctinsert81(c, f, b, work, recpos, mode & 0x0F, rootAtStart, &path, &stored);
    if (error) {
      // A key that reached its leaf is counted, so that taking it back
      // (the caller's undo) leaves the key count as it was.
      if (stored) addkeycnt(f, 1);
      return error;
    }
    return addkeycnt(f, 1);
  }
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
