// ctinsert81: insertion with node splits, newnode, newroot and adjpath.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "isam/btree/insert.h"
#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {

namespace {

uint64_t childOf(NodeBuffer& b, int n) {
  if (n < 1 || n > b.hdr.nkv) return 0;
  ErrorNumber e = 0;
  const uint8_t* k = entpos(b, n, &e);
  if (!k) return 0;
  return readPointer(k - b.entryPointer(), b.shape.huge);
}

// End offset (from the key area) of entry n.
bool entryEnd(NodeBuffer& b, int n, uint32_t* end, ErrorNumber* error) {
  uint32_t off, size;
  if (!entryBounds(b, n, &off, &size, error)) return false;
  *end = off + size;
  return true;
}

// Entries kept by the old node of a split of n entries.
int splitPoint(NodeBuffer& b, int n, int mode, ErrorNumber* error) {
  int k = mode == 0 ? (n + 1) / 2 : mode == 1 ? 6 * n / 7 : n / 7 + 1;
  k = std::max(1, std::min(k, n - 1));
  const IndexShape& s = b.shape;
  if (!s.leadCompression()) return k;
  // Entries differ in size: keep the old node within its byte limit, and
  // do not leave it nearly empty of bytes.
  const uint32_t limit = b.byteLimit;
  const int maxEntry = s.maxEntry(b.leaf());
  uint32_t end;
  if (!entryEnd(b, k, &end, error)) return -1;
  int kk = k;
  if (end > limit) {
    for (kk = 2; kk < k; ++kk) {
      if (!entryEnd(b, kk, &end, error)) return -1;
      if (end > limit) break;
    }
  } else if (k < n - 1) {
    const uint32_t t = 2 * maxEntry - s.overhead() - (s.huge ? 8 : 4);
    if (end < t) {
      while (kk < n - 1) {
        uint32_t next;
        if (!entryEnd(b, kk + 1, &next, error)) return -1;
        if (!(next < t && next <= limit)) break;
        ++kk;
      }
    }
  }
  if (!entryEnd(b, kk, &end, error)) return -1;
  if (end > limit && kk > 1) --kk;
  return kk;
}

// `levels`: the path levels to print, the parent just popped included.
void branchError(TreeFile& f, const IndexPath& path, int levels, uint64_t parent, int index,
                 uint64_t old, uint64_t pointsTo, int rootflg, int mismatches) {
  f.log("Parent-Child branch error", -199 - mismatches);
  for (int i = 0; i < levels && i <= kMaxLevels; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d: %04x-%08xx", i, static_cast<unsigned>(path.nodes[i] >> 32),
                  static_cast<unsigned>(path.nodes[i]));
    f.log(line, -199);
  }
  char line[160];
  std::snprintf(line, sizeof line, "U%04x-%08xx E%d O%04x-%08xx N%04x-%08xx [%d,%d]",
                static_cast<unsigned>(parent >> 32), static_cast<unsigned>(parent), index,
                static_cast<unsigned>(old >> 32), static_cast<unsigned>(old),
                static_cast<unsigned>(pointsTo >> 32), static_cast<unsigned>(pointsTo), rootflg,
                mismatches);
  f.log(line, -199);
  char host[300];
  std::snprintf(host, sizeof host, "%s [%0d]", f.hostName().c_str(), f.shape().member);
  f.log(host, -199 - error::kCorruptIndex);
  f.markCorrupt();
}


// The high key of a node: a leaf's own, a non-leaf's last entry key (the
// key its parent's entry for it carries).
bool highKeyOf(NodeBuffer& b, uint8_t* out, ErrorNumber* error) {
  const int K = b.shape.keyLength;
  if (b.leaf()) {
    std::memcpy(out, b.highKey(), K);
    return true;
  }
  if (b.hdr.nkv < 1) return false;
  const uint8_t* k = entpos(b, b.hdr.nkv, error);
  if (!k) return false;
  std::memcpy(out, k, K);
  return true;
}

// Nodes followed along sucesr when looking for the end of an interrupted
// split: a longer chain is not what a few stopped programs leave behind.
constexpr int kOrphanHops = 16;

// The node whose parent entry is missing its separator: its high key and
// its right neighbour.
struct SplitLeft {
  uint64_t node = 0;
  uint64_t next = 0;
  uint8_t high[kMaxKeyLength] = {};
};

// Reads (without locks) along sucesr from `from` and tells whether `old` is
// reached within kOrphanHops nodes, every node before it (`from` too) of
// old's kind and, when `bound` is given, with a high key below `bound`.
// Such nodes were split off `from` by splits that wrote their nodes but
// never told the parent (a program stopped in between, or its parent update
// failed): `from` is named by the parent entry that should also name them.
bool leadsTo(NodeCache& c, TreeFile& f, uint64_t from, uint64_t old, bool leaf,
             const uint8_t* bound, SplitLeft* left) {
  const int K = f.shape().keyLength;
  uint64_t pos = from;
  for (int hop = 0; hop < kOrphanHops && pos != 0; ++hop) {
    if (pos == old) return hop > 0;
    ErrorNumber e = 0;
    NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, &e);
    if (!b || b->hdr.deleted() || b->leaf() != leaf) return false;
    uint8_t high[kMaxKeyLength];
    if (!highKeyOf(*b, high, &e)) return false;
    if (bound && cmpkey(high, bound, K) >= 0) return false;
    if (hop == 0) {
      left->node = pos;
      left->next = b->hdr.sucesr;
      std::memcpy(left->high, high, K);
    }
    pos = b->hdr.sucesr;
  }
  return false;
}

// Locks `left` without waiting (the parent, or the index header, is held:
// waiting for a node of the level below could deadlock) and checks again
// under the lock that it still leads to `old`. A program in the middle of
// splitting `left` holds that lock until its parent entry is verified, so a
// granted lock means the split stopped for good. True: locked and
// confirmed; false: nothing is held.
bool lockSplitLeft(NodeCache& c, TreeFile& f, uint64_t old, bool leaf, const uint8_t* bound,
                   SplitLeft* left) {
  const uint64_t pos = left->node;
  if (f.tryLockNode(pos) != 0) return false;
  SplitLeft again;
  if (!leadsTo(c, f, pos, old, leaf, bound, &again) || again.node != pos) {
    f.unlockNode(pos);
    return false;
  }
  *left = again;
  return true;
}

}  // namespace

NodeBuffer* newnode(NodeCache& c, TreeFile& f, NewNodeMode mode, bool leaf, ErrorNumber* error) {
  if (mode != NewNodeMode::kNewRoot) {
    *error = f.lockTree();
    if (*error) return nullptr;
    if (mode == NewNodeMode::kFirstRoot && f.rootNode() != 0) {
      f.unlockTree();
      *error = kRootAppeared;
      return nullptr;
    }
  }
  uint64_t pos = 0;
  *error = f.appendNode(&pos);
  if (*error) {
    if (mode != NewNodeMode::kNewRoot) f.unlockTree();
    return nullptr;
  }
  if (mode == NewNodeMode::kSplit) {
    *error = f.unlockTree();
    if (*error) return nullptr;
  }
  *error = f.lockNode(pos);
  if (*error) {
    if (mode == NewNodeMode::kFirstRoot) f.unlockTree();
    return nullptr;
  }
  NodeBuffer* b = nullptr;
  for (int attempt = 0; attempt < 4 && !b; ++attempt) {
    if (attempt) f.wait(10);
    b = c.getbuf(error);
  }
  if (!b) {
    f.unlockNode(pos);
    if (mode == NewNodeMode::kFirstRoot) f.unlockTree();
    return nullptr;
  }
  b->shape = f.shape();
  b->position = pos;
  b->fileNo = f.fileNumber();
  b->hostNo = f.hostNumber();
  b->index = &f;
  b->initEmpty(leaf);
  c.linkNew(b);
  *error = 0;
  return b;
}

ErrorNumber newroot(NodeCache& c, TreeFile& f, uint64_t pointer1, uint64_t pointer2,
                    const uint8_t* key) {
  const IndexShape& s = f.shape();
  const bool first = pointer2 == 0;
  ErrorNumber e = 0;
  NodeBuffer* r = newnode(c, f, first ? NewNodeMode::kFirstRoot : NewNodeMode::kNewRoot, first, &e);
  if (!r) {
    if (!first) f.unlockTree();
    return e;
  }
  const uint64_t pos = r->position;
  uint8_t ff[kMaxKeyLength];
  std::memset(ff, 0xFF, s.keyLength);
  bool locked = true;
  r->srchIndex = 0;
  r->ctTky = 0;
  r->ctTkp = 0;
  e = insexp81(*r, key, pointer1);
  if (!e) e = f.refreshHeader();
  if (!e) {
    if (first) {
      std::memset(r->highKey(), 0xFF, s.keyLength);
      f.setFirstLeaf(pos);
    } else {
      r->srchIndex = r->hdr.nkv + 1;
      r->ctTky = 0;
      r->ctTkp = cmpkey(ff, key, s.keyLength);
      e = insexp81(*r, ff, pointer2);
    }
  }
  if (!e) {
    e = c.putnod(r, first ? 1 : 2, false, true);
    if (!e) locked = false;
  }
  if (e) {
    if (r->position == pos && r->changed == 'y') c.dropbuf(r);
    if (locked) f.unlockNode(pos);
    f.unlockTree();
    return e;
  }
  f.setRootNode(pos);
  if (first && f.positionOnAdd) {
    f.position.node = pos;
    f.position.index = 1;
  }
  e = f.writeTree();
  ErrorNumber u = f.unlockTree();
  return e ? e : u;
}

ErrorNumber adjpath(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t node, IndexPath* path,
                    int /*rootflg*/) {
  int restarts = 0, leaves = 0, missing = 0;
  uint32_t waitMs = 5;
  ErrorNumber e = 0;
  for (;;) {
    path->depth = 0;
    uint64_t pos = getroot(f, &e);
    if (e) return e;
    bool again = false;
    int steps = 0;
    while (!again) {
      if (pos == node) return 0;
      if (++steps > kMaxWalk) return treeError(f, "Corrupt index encountered during adjpath...");
      if (pos == 0) {
        if (++missing >= 11) return treeError(f, "No leaf node found during adjpath...", 11);
        f.wait(waitMs);
        waitMs *= 2;
        again = true;
        break;
      }
      NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, &e);
      if (!b) return e;
      if (b->leaf()) {
        if (++leaves >= 11) return error::kParentNotFound;
        f.wait(waitMs);
        waitMs *= 2;
        again = true;
        break;
      }
      int r = srchnod(*b, key, SearchMode::kLocate, &e);
      if (r == kMoveRight && b->hdr.sucesr) {
        pos = b->hdr.sucesr;
        continue;
      }
      if (r == kDeletedNode) {
        if (++restarts > 100) return treeError(f, "Unexpected deleted node during iaddkey in file...");
        again = true;
        break;
      }
      if (r < 1) {
        if (e == error::kSearchBoundsCrossed) fatalError(error::kSearchBoundsCrossed);
        return treeError(f, "Corrupt index encountered during adjpath...");
      }
      if (path->depth >= kMaxLevels) {
        return treeError(f, "Too many levels in b-tree structure...", path->depth + 1);
      }
      path->nodes[path->depth++] = pos;
      pos = childOf(*b, r);
    }
  }
}

ErrorNumber ctinsert81(NodeCache& c, TreeFile& f, NodeBuffer* b, const uint8_t* keyIn,
                       uint64_t pointerIn, int splitMode, uint64_t rootAtStart, IndexPath* path,
                       bool* stored) {
  if (stored) *stored = false;
  const IndexShape& s = f.shape();
  const int K = s.keyLength;
  uint8_t key[kMaxKeyLength];
  uint8_t splitKey[kMaxKeyLength];
  uint8_t firstMoved[kMaxKeyLength];
  uint8_t oldHigh[kMaxKeyLength];
  std::memcpy(key, keyIn, K);
  uint64_t pointer = pointerIn;
  int rootflg = 0;
  std::vector<uint8_t> snapshot;
  std::vector<uint8_t> marks;
  ErrorNumber e = 0;

  for (;;) {
    const uint64_t oldPos = b->position;
    const bool isLeaf = b->leaf();
    const int nkv = b->hdr.nkv;
    const int n = nkv + 1;
    if (b->srchIndex < 1 || b->srchIndex > nkv) b->ctTky = 0;
    const int p = b->srchIndex < 1 ? 1 : std::min(b->srchIndex, n);
    if (isLeaf) std::memcpy(oldHigh, b->highKey(), K);

    // Insertion trend.
    const int i = p <= nkv ? p : nkv;
    if (b->trendLast != 0) {
      const int j = b->trendLast;
      if (b->trendRun == 0) {
        b->trendRun = i > j ? 1 : -1;
      } else if (b->trendRun > 0) {
        b->trendRun = i > j ? b->trendRun + 1 : 0;
      } else {
        b->trendRun = i > j ? 0 : b->trendRun - 1;
      }
    }
    b->trendLast = i;

    // A copy to undo the insertion if the node must split and cannot.
    const bool mayOverflow =
        b->hdr.used + static_cast<uint32_t>(s.maxEntry(isLeaf)) > b->byteLimit ||
        static_cast<uint32_t>(n) > b->kvLimit;
    NodeHeader savedHdr = b->hdr;
    if (mayOverflow) snapshot.assign(b->area(), b->area() + s.area());
    // A leaf's marks, with a clear one for the new entry at p: an entry
    // that overflows the key area can run over the marks.
    const bool withMarks = hasMarkArea(*b) && nkv <= s.leafCap;
    if (withMarks) {
      const int w = s.markWidth;
      marks.assign(static_cast<size_t>(n) * w, 0);
      std::memcpy(marks.data(), markOf(*b, 1), static_cast<size_t>(p - 1) * w);
      std::memcpy(marks.data() + static_cast<size_t>(p) * w, markOf(*b, p),
                  static_cast<size_t>(nkv - p + 1) * w);
    }

    e = insexp81(*b, key, pointer);
    if (e) {
      c.dropbuf(b);  // the image may differ from the file now
      f.unlockNode(oldPos);
      return e;
    }
    if (b->hdr.used <= b->byteLimit && static_cast<uint32_t>(n) <= b->kvLimit) {
      if (withMarks) {
        std::memcpy(markOf(*b, 1), marks.data(), marks.size());
        recountExceptional(*b);
      }
      if (isLeaf && f.positionOnAdd) {
        f.position.node = oldPos;
        f.position.index = p;
      }
      return c.putnod(b, n, false, true);
    }

    // Split.
    auto undo = [&]() {
      std::memcpy(b->area(), snapshot.data(), snapshot.size());
      b->hdr = savedHdr;
      b->clearCache();
    };
    NodeBuffer* nb = newnode(c, f, NewNodeMode::kSplit, isLeaf, &e);
    if (!nb) {
      undo();
      f.unlockNode(oldPos);
      return e;
    }
    const uint64_t newPos = nb->position;
    int mode = splitMode;
    const int run = b->trendRun;
    if (run > 10 || run >= nkv / 2) {
      mode = 1;
    } else if (run < -10 || run <= -(nkv / 2)) {
      mode = 2;
    }
    b->trendRun = 0;
    b->trendLast = 0;
    // The entry count of the node is n in memory now.
    const int k = splitPoint(*b, n, mode, &e);
    uint32_t offK1 = 0, sizeK1 = 0;
    uint64_t movedPointer = 0;
    bool ok = k >= 1;
    if (ok) {
      const uint8_t* kk = entpos(*b, k, &e);
      ok = kk != nullptr;
      if (ok) std::memcpy(splitKey, kk, K);
    }
    if (ok) {
      const uint8_t* k1 = entpos(*b, k + 1, &e);
      ok = k1 != nullptr;
      if (ok) {
        std::memcpy(firstMoved, k1, K);
        if (b->entryPointer()) movedPointer = readPointer(k1 - b->entryPointer(), s.huge);
        ok = entryBounds(*b, k + 1, &offK1, &sizeK1, &e);
      }
    }
    if (ok) {
      nb->srchIndex = 0;
      nb->ctTky = 0;
      nb->ctTkp = 0;
      e = insexp81(*nb, firstMoved, movedPointer);
      ok = e == 0;
    }
    const uint32_t oldUsed = b->hdr.used;
    if (ok) {
      const uint32_t restStart = offK1 + sizeK1;
      bool tooMuchMoved = restStart > oldUsed;
      if (!tooMuchMoved) {
        const uint32_t rest = oldUsed - restStart;
        tooMuchMoved = nb->hdr.used + rest > nb->byteLimit;
        if (!tooMuchMoved) {
          std::memcpy(nb->area() + nb->hdr.used, b->area() + restStart, rest);
          nb->hdr.used = static_cast<uint16_t>(nb->hdr.used + rest);
        }
      }
      if (tooMuchMoved || offK1 > b->byteLimit) {
        f.log("Bad node split with new prefix split on", -726);
        e = treeError(f, tooMuchMoved ? "too many bytes transferred to new node..."
                                      : "too many bytes remain in old node...");
        ok = false;
      }
    }
    if (!ok) {
      if (e == 0) e = error::kCorruptIndex;
      c.dropbuf(nb);
      f.unlockNode(newPos);
      undo();
      f.unlockNode(oldPos);
      return e;
    }
    b->hdr.used = static_cast<uint16_t>(offK1);
    // Clear what moved out, up to the high key (leaves) or the node's end.
    const uint32_t areaEnd = isLeaf ? s.leafSpan : s.area();
    if (offK1 < areaEnd) std::memset(b->area() + offK1, 0, std::min(oldUsed, areaEnd) - offK1);
    if (isLeaf) {
      std::memcpy(nb->highKey(), oldHigh, K);
      std::memcpy(b->highKey(), splitKey, K);
      if (hasMarkArea(*b)) {
        // Each node keeps the marks of the entries it holds.
        const size_t w = s.markWidth;
        std::memset(markOf(*b, 1), 0, s.leafCap * w);
        if (withMarks) {
          std::memcpy(markOf(*b, 1), marks.data(), k * w);
          std::memcpy(markOf(*nb, 1), marks.data() + k * w, (n - k) * w);
        }
        b->hdr.nkv = static_cast<uint16_t>(k);
        nb->hdr.nkv = static_cast<uint16_t>(n - k);
        recountExceptional(*b);
        recountExceptional(*nb);
      }
      if (f.positionOnAdd) {
        if (p <= k) {
          f.position.node = oldPos;
          f.position.index = p;
        } else {
          f.position.node = newPos;
          f.position.index = p - k;
        }
      }
    }
    const uint64_t rightNeighbour = b->hdr.sucesr;
    nb->hdr.sucesr = rightNeighbour;
    nb->hdr.predsr = isLeaf ? oldPos : 0;
    b->hdr.sucesr = newPos;
    b->clearCache();
    nb->clearCache();

    // Write order: new node, old node, then the right neighbour's predsr.
    e = c.putnod(nb, n - k, true, false);
    if (!e) e = c.putnod(b, k, true, false);
    if (e) {
      f.log("Trouble processing new index node", -199 - e);
      f.log(f.hostName(), -199 - s.member);
      if (nb->position == newPos && nb->changed == 'y') c.dropbuf(nb);
      if (b->position == oldPos && b->changed == 'y') c.dropbuf(b);
      f.unlockNode(newPos);
      f.unlockNode(oldPos);
      return e;
    }
    // The key is in the tree now, findable through the old node's sucesr
    // even if the parent is never told.
    if (isLeaf && stored) *stored = true;
    if (isLeaf && rightNeighbour) {
      e = f.lockNode(rightNeighbour);
      if (!e) {
        NodeBuffer* rb = c.ctgetnod(GetMode::kNoCleanup, rightNeighbour, &f, &e);
        if (rb) {
          rb->hdr.predsr = newPos;
          e = c.putnod(rb, rb->hdr.nkv, false, true);
          if (e && rb->position == rightNeighbour && rb->changed == 'y') c.dropbuf(rb);
        }
        if (e) f.unlockNode(rightNeighbour);
      }
      if (e) {
        f.unlockNode(newPos);
        f.unlockNode(oldPos);
        return e;
      }
    }
    e = f.unlockNode(newPos);
    if (e) {
      f.unlockNode(oldPos);
      return e;
    }

    // Find the parent and point its entry for the old node at the new one.
    int mismatches = 0;
    int repairs = 0;
    uint32_t waitMs = 40;
    NodeBuffer* pb = nullptr;
    // The parent `pb` (locked) names, at entry idx, `pointsTo` instead of
    // the old node. When the nodes from `pointsTo` on to the old node have
    // no parent entry (an earlier split of `pointsTo` never reached the
    // parent), complete that split as its own parent update would have:
    // the entry names the node split off, and (high key -> `pointsTo`) goes
    // in front of it. 0: done, every lock taken here released (the parent
    // too); -1: not such a split, the parent released; -2: such a split,
    // but its left node is locked (its program may be finishing it) or
    // changed, the parent released; > 0: an error while the parent was
    // changed, everything but the old node released.
    auto completeSplitLeft = [&](NodeBuffer* parent, int at, uint64_t named) -> ErrorNumber {
      const uint64_t parentAt = parent->position;
      uint8_t entryKey[kMaxKeyLength];
      ErrorNumber ee = 0;
      const uint8_t* ek = entpos(*parent, at, &ee);
      if (!ek) {
        f.unlockNode(parentAt);
        return -1;
      }
      std::memcpy(entryKey, ek, K);
      SplitLeft left;
      if (!leadsTo(c, f, named, oldPos, isLeaf, entryKey, &left)) {
        f.unlockNode(parentAt);
        return -1;
      }
      if (!lockSplitLeft(c, f, oldPos, isLeaf, entryKey, &left)) {
        f.unlockNode(parentAt);
        return -2;
      }
      // The walk may have reused the parent's buffer: get it again (it is
      // locked, so unchanged) and search it for the left node's high key.
      NodeBuffer* u = c.ctgetnod(GetMode::kNormal, parentAt, &f, &ee);
      int r = u ? srchnod(*u, left.high, SearchMode::kLocate, &ee) : kSearchError;
      const uint8_t* k = r >= 1 ? entpos(*u, r, &ee) : nullptr;
      if (!k || u->ctTky == 0 || childOf(*u, r) != named || cmpkey(k, entryKey, K) != 0) {
        f.unlockNode(named);
        f.unlockNode(parentAt);
        return -1;
      }
      uint32_t off, size;
      if (!entryBounds(*u, r, &off, &size, &ee)) {
        f.unlockNode(named);
        f.unlockNode(parentAt);
        return -1;
      }
      writePointer(u->area() + off, left.next, s.huge);
      u->clearCache();
      IndexPath above = *path;
      ee = ctinsert81(c, f, u, left.high, named, 0, rootAtStart, &above, nullptr);
      ErrorNumber ue = f.unlockNode(named);
      if (ee == 0) ee = ue;
      if (ee < 0) return error::kCorruptIndex;
      return ee;
    };
    for (;;) {
      uint64_t parentPos;
      int levels = path->depth;  // for the branch error lines
      if (path->depth == 0) {
        e = f.lockTree();
        if (e) {
          f.unlockNode(oldPos);
          return e;
        }
        const uint64_t root = f.rootNode();
        if (root == 0 || (root == rootAtStart && root == oldPos)) {
          f.unlockNode(oldPos);
          return newroot(c, f, oldPos, newPos, splitKey);
        }
        if (root == rootAtStart) {
          // The old node lies right of the root on the root's level: the
          // root was split and its new root is not written yet. A root over
          // the old node would lose everything left of it. When the program
          // that split the root is gone, write the root it meant to write
          // (the root and its right neighbour) and go up from there;
          // otherwise give it time.
          SplitLeft left;
          if (leadsTo(c, f, root, oldPos, isLeaf, nullptr, &left) &&
              lockSplitLeft(c, f, oldPos, isLeaf, nullptr, &left)) {
            e = newroot(c, f, root, left.next, left.high);
            f.unlockNode(root);
            if (e) {
              f.unlockNode(oldPos);
              return e;
            }
            continue;
          }
          f.unlockTree();
          if (++mismatches >= 8) {
            branchError(f, *path, 0, root, 0, oldPos, root, rootflg, mismatches);
            f.unlockNode(oldPos);
            return error::kCorruptIndex;
          }
          f.wait(waitMs);
          waitMs *= 2;
          continue;
        }
        rootAtStart = root;
        rootflg = 1;
        e = f.unlockTree();
        if (e) {
          f.unlockNode(oldPos);
          return e;
        }
        parentPos = root;
      } else {
        parentPos = path->nodes[--path->depth];
      }
      e = f.lockNode(parentPos);
      if (e) {
        f.unlockNode(oldPos);
        return e;
      }
      pb = c.ctgetnod(GetMode::kNormal, parentPos, &f, &e);
      if (!pb) {
        f.unlockNode(parentPos);
        f.unlockNode(oldPos);
        return e;
      }
      pb = movrgt(c, f, splitKey, pb, &e);
      uint64_t pointsTo = 0;
      int idx = 0;
      if (pb) {
        if (pb->leaf()) {
          e = treeError(f, "Unexpected leaf node in ctinsert81() [9495]");
          f.unlockNode(pb->position);
          f.unlockNode(oldPos);
          return e;
        }
        idx = pb->srchIndex;
        pointsTo = childOf(*pb, idx);
        if (pointsTo == oldPos) break;
        if (pointsTo != 0 && repairs < kOrphanHops) {
          e = completeSplitLeft(pb, idx, pointsTo);
          if (e > 0) {
            f.unlockNode(oldPos);
            return e;
          }
          if (e == 0 || e == -2) {
            // Go up again from the same parent: its entry may name the old
            // node now, or the next node of the chain. The path above is
            // right; a split still in progress only needs time.
            path->nodes[path->depth++] = parentPos;
            if (e == 0) {
              ++repairs;
              continue;
            }
            if (++mismatches >= 8) {
              --path->depth;
              branchError(f, *path, levels, parentPos, idx, oldPos, pointsTo, rootflg,
                          mismatches);
              f.unlockNode(oldPos);
              return error::kCorruptIndex;
            }
            f.wait(waitMs);
            waitMs *= 2;
            continue;
          }
          pb = nullptr;  // not completed: the parent is released
        } else {
          f.unlockNode(pb->position);
        }
      } else if (e != kMetDeletedNode) {
        f.unlockNode(oldPos);
        return e;
      }
      ++mismatches;
      if (mismatches >= 8) {
        branchError(f, *path, levels, parentPos, idx, oldPos, pointsTo, rootflg, mismatches);
        f.unlockNode(oldPos);
        return error::kCorruptIndex;
      }
      f.wait(waitMs);
      waitMs *= 2;
      e = adjpath(c, f, splitKey, oldPos, path, rootflg);
      if (e) {
        f.log("Could not adjust path", -199 - e);
        f.log("rootflg", -199 - rootflg);
        branchError(f, *path, path->depth, parentPos, idx, oldPos, pointsTo, rootflg,
                    mismatches);
        f.unlockNode(oldPos);
        return error::kCorruptIndex;
      }
    }
    e = f.unlockNode(oldPos);
    if (e) {
      f.unlockNode(pb->position);
      return e;
    }
    // The entry keeps its key, now the new node's high key.
    uint32_t off, size;
    if (!entryBounds(*pb, pb->srchIndex, &off, &size, &e)) {
      f.unlockNode(pb->position);
      return e;
    }
    writePointer(pb->area() + off, newPos, s.huge);
    pb->clearCache();
    std::memcpy(key, splitKey, K);
    pointer = oldPos;
    b = pb;
  }
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
