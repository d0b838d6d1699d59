#include "isam/btree/search.h"

#include <cstdio>
#include <cstring>

namespace tvn {
namespace isam {
namespace btree {

namespace {

// Remembers a node once `threshold` steps have been made and reports when
// it is met again: the walk goes round in a circle.
struct LoopGuard {
  explicit LoopGuard(int threshold) : threshold(threshold) {}
  bool looping(uint64_t node) {
    if (++count <= threshold) return false;
    if (remembered == 0) {
      remembered = node;
      return false;
    }
    return node == remembered;
  }
  int threshold;
  int count = 0;
  uint64_t remembered = 0;
};

// Counts consecutive restarts caused by the same deleted node.
struct SameNodeCounter {
  int note(uint64_t node) {
    if (node == last) return ++count;
    last = node;
    count = 1;
    return count;
  }
  uint64_t last = 0;
  int count = 0;
};

ErrorNumber loopError(TreeFile& f, const char* format, uint64_t node) {
  char msg[120];
  std::snprintf(msg, sizeof msg, format, static_cast<unsigned>(node >> 32),
                static_cast<unsigned>(node));
  return treeError(f, msg);
}

// The child pointer of entry n without reporting a zero pointer (a descent
// that meets one retries).
uint64_t childOf(NodeBuffer& b, int n) {
  if (n < 1 || n > b.hdr.nkv) return 0;
  ErrorNumber e = 0;
  const uint8_t* k = entpos(b, n, &e);
  if (!k) return 0;
  return readPointer(k - b.entryPointer(), b.shape.huge);
}

void clearPosition(TreeFile& f) {
  f.position.node = 0;
  f.position.index = 0;
}

void setPosition(TreeFile& f, uint64_t node, int index, const uint8_t* key) {
  f.position.node = node;
  f.position.index = index;
  f.position.key.assign(key, key + f.shape().keyLength);
}

// Takes leaf entry n as the result.
uint64_t takeEntry(NodeBuffer& b, int n, TreeFile& f, uint8_t* keyOut, ErrorNumber* error,
                   bool setPos) {
  const uint8_t* k = nullptr;
  uint64_t rp = getrecpos(b, n, &k, error);
  if (!rp) return 0;
  if (keyOut) std::memcpy(keyOut, k, f.shape().keyLength);
  if (setPos) setPosition(f, b.position, n, k);
  return rp;
}

}  // namespace

ErrorNumber treeError(TreeFile& f, const std::string& message, int extra, ErrorNumber error) {
  f.log(message, -199 - extra);
  char line[300];
  std::snprintf(line, sizeof line, "%s [%0d]", f.hostName().c_str(), f.shape().member);
  f.log(line, -199 - error);
  f.markCorrupt();
  return error;
}

uint64_t getroot(TreeFile& f, ErrorNumber* error) {
  if (f.shared()) {
    ErrorNumber e = f.refreshHeader();
    if (e) {
      *error = e;
      return 0;
    }
  }
  return f.rootNode();
}

namespace {

// The messages of the walk to one end of the index.
struct EndWalk {
  bool last;              // lstkey: rightmost at every level, then leftwards
  const char* looping;    // "%04x-%08xx" of the node
  const char* deleted;
  const char* noLeaf;
};
const EndWalk kFirstWalk = {false, "Looping on node %04x-%08xx in FRSKEY...",
                            "Node on FRSKEY path appears deleted...",
                            "No leaf node found during frskey..."};
const EndWalk kLastWalk = {true, "Looping on node %04x-%08xx in ilstkey...",
                           "Node on LSTKEY path appears deleted...",
                           "No leaf node found during lstkey..."};

// frskey and lstkey: down the first (last) child of every level, lstkey
// moving right to the level's last node first; at the leaves the first
// (last) key, stepping over empty leaves to the right (left).
uint64_t endKey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error,
                const EndWalk& w) {
  *error = 0;
  SameNodeCounter same;
  LoopGuard loop(4096);
  int noLeaf = 0;
  auto fail = [&](ErrorNumber e) {
    *error = e;
    clearPosition(f);
    return uint64_t{0};
  };
  for (;;) {
    uint64_t pos = getroot(f, error);
    if (!pos) return fail(*error);
    LoopGuard walk(4096);
    for (;;) {
      if (walk.looping(pos)) return fail(loopError(f, w.looping, pos));
      NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
      if (!b) return fail(*error);
      if (b->hdr.deleted()) {
        if (same.note(pos) >= 1025) return fail(treeError(f, w.deleted));
        if (loop.looping(pos)) return fail(loopError(f, w.looping, pos));
        break;  // restart
      }
      if (!b->leaf()) {
        if (w.last && b->hdr.sucesr) {
          pos = b->hdr.sucesr;  // the last node of this level
          continue;
        }
        uint64_t child = childOf(*b, w.last ? b->hdr.nkv : 1);
        if (!child) {
          if (++noLeaf >= 11) return fail(treeError(f, w.noLeaf, 11));
          break;
        }
        pos = child;
        continue;
      }
      if (b->hdr.nkv > 0) {
        uint64_t rp = takeEntry(*b, w.last ? b->hdr.nkv : 1, f, keyOut, error, true);
        if (!rp) clearPosition(f);
        return rp;
      }
      pos = w.last ? b->hdr.predsr : b->hdr.sucesr;
      if (!pos) return fail(0);
    }
  }
}

}  // namespace

uint64_t frskey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  return endKey(c, f, keyOut, error, kFirstWalk);
}

uint64_t lstkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  return endKey(c, f, keyOut, error, kLastWalk);
}

uint64_t fndkey(NodeCache& c, TreeFile& f, const uint8_t* key, FindMode mode, uint8_t* keyOut,
                ErrorNumber* error, FoundAt* at) {
  *error = 0;
  const int K = f.shape().keyLength;
  int upperRestarts = 0, leafRestarts = 0, noLeaf = 0;
  LoopGuard walk(4096);
  const SearchMode leafMode = (mode == FindMode::kGreater || mode == FindMode::kGreaterEqual)
                                  ? SearchMode::kScan
                                  : SearchMode::kExact;
restart:
  for (;;) {
    uint64_t pos = getroot(f, error);
    if (!pos) return 0;
    NodeBuffer* b = nullptr;
    // Non-leaf levels.
    LoopGuard down(4096);
    for (;;) {
      if (down.looping(pos)) {
        *error = treeError(f, "Index node loop found in fndkey...");
        return 0;
      }
      b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
      if (!b) return 0;
      if (b->leaf()) break;
      int r = srchnod(*b, key, SearchMode::kLocate, error);
      if (r == kDeletedNode) {
        if (++upperRestarts >= 129) {
          *error = treeError(f, "Deleted node found in upper level...");
          return 0;
        }
        goto restart;
      }
      if (r == kMoveRight && b->hdr.sucesr) {
        pos = b->hdr.sucesr;
        continue;
      }
      if (r < 1) {
        if (*error == error::kSearchBoundsCrossed) fatalError(error::kSearchBoundsCrossed);
        *error = treeError(f, "Corrupt index encountered during fndkey...");
        return 0;
      }
      uint64_t child = childOf(*b, r);
      if (!child) {
        if (++noLeaf >= 11) {
          *error = treeError(f, "No leaf node found during fndkey...", 11);
          return 0;
        }
        goto restart;
      }
      pos = child;
    }
    // Leaf level: move right while the key lies beyond.
    LoopGuard moves(16384);
    int r;
    for (;;) {
      if (b->hdr.deleted()) {
        if (++leafRestarts >= 129) {
          *error = treeError(f, "Deleted node found in leaf level...");
          return 0;
        }
        goto restart;
      }
      r = srchnod(*b, key, leafMode, error);
      if (r == kDeletedNode) continue;
      if (r != kMoveRight) break;
      if (!b->hdr.sucesr) {
        r = kPastEnd;
        break;
      }
      pos = b->hdr.sucesr;
      if (moves.looping(pos)) {
        *error = treeError(f, "Index node loop found in fndkey...");
        return 0;
      }
      b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
      if (!b) return 0;
    }
    if (r == kSearchError) {
      if (*error == error::kSearchBoundsCrossed) fatalError(error::kSearchBoundsCrossed);
      return 0;
    }
    const int nkv = b->hdr.nkv;
    int idx = 0;  // entry chosen in b, or 0
    switch (mode) {
      case FindMode::kEqual:
        f.position.node = b->position;
        f.position.index = b->srchIndex;
        if (r >= 1) idx = r;
        break;
      case FindMode::kGreaterEqual:
        if (r >= 1) idx = r;
        break;
      case FindMode::kGreater:
      case FindMode::kLess:
      case FindMode::kLessEqual:
        break;
    }
    if (mode == FindMode::kGreater) {
      if (r < 1) return 0;
      idx = b->ctTky == 0 ? r + 1 : r;
      // Past the end of this leaf: entry 1 of the next leaf with entries.
      while (idx > b->hdr.nkv) {
        uint64_t next = b->hdr.sucesr;
        if (!next) return 0;
        if (walk.looping(next)) {
          *error = loopError(f, "Looping on node %04x-%08xx in fndkey...", next);
          return 0;
        }
        b = c.ctgetnod(GetMode::kNormal, next, &f, error);
        if (!b) return 0;
        if (b->hdr.deleted()) goto restart;
        idx = 1;
      }
    } else if (mode == FindMode::kLess || mode == FindMode::kLessEqual) {
      if (mode == FindMode::kLessEqual && r >= 1) {
        idx = r;
      } else {
        int q = b->srchIndex;  // first entry >= key, or nkv + 1
        if (q < 1) q = 1;
        if (q > nkv + 1) q = nkv + 1;
        idx = q - 1;
        while (idx < 1) {
          uint64_t prev = b->hdr.predsr;
          if (!prev) return 0;
          if (walk.looping(prev)) {
            *error = loopError(f, "Looping on node %04x-%08xx in fnd2key...", prev);
            return 0;
          }
          b = c.ctgetnod(GetMode::kNormal, prev, &f, error);
          if (!b) return 0;
          if (b->hdr.deleted()) goto restart;
          idx = b->hdr.nkv;
        }
      }
    }
    if (idx < 1) return 0;
    const uint8_t* k = nullptr;
    uint64_t rp = getrecpos(*b, idx, &k, error);
    if (!rp) return 0;
    if (keyOut) std::memcpy(keyOut, k, K);
    setPosition(f, b->position, idx, k);
    if (at) {
      at->leaf = b->position;
      at->index = idx;
    }
    return rp;
  }
}

namespace {

// The leaf of the KeyPosition, read quietly. *moved: the current key is no
// longer at its place there (another program changed the leaf, or it cannot
// be read as this member's node), so the caller finds its neighbour by
// search instead.
NodeBuffer* currentLeaf(NodeCache& c, TreeFile& f, const std::vector<uint8_t>& current,
                        bool* moved, ErrorNumber* error) {
  const int K = f.shape().keyLength;
  NodeBuffer* b = c.ctgetnod(GetMode::kNormal, f.position.node, &f, error, true);
  if (!b) {
    *moved = *error == error::kNodeOfOtherMember;
    return nullptr;
  }
  const int idx = f.position.index;
  if (b->hdr.deleted() || idx < 1 || idx > b->hdr.nkv || static_cast<int>(current.size()) != K) {
    *moved = true;
    return nullptr;
  }
  ErrorNumber e = 0;
  const uint8_t* k = entpos(*b, idx, &e);
  *moved = !k || std::memcmp(k, current.data(), K) != 0;
  return *moved ? nullptr : b;
}

}  // namespace

uint64_t nxtkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  *error = 0;
  if (f.position.node == 0) return 0;
  std::vector<uint8_t> current = f.position.key;
  auto reposition = [&]() {
    return fndkey(c, f, current.data(), FindMode::kGreater, keyOut, error);
  };
  bool moved = false;
  NodeBuffer* b = currentLeaf(c, f, current, &moved, error);
  if (moved) return reposition();
  if (!b) return 0;
  int idx = f.position.index;
  LoopGuard loop(4096);
  ++idx;
  while (idx > b->hdr.nkv) {
    uint64_t next = b->hdr.sucesr;
    if (!next) return 0;  // the position stays on the last key
    if (loop.looping(next)) {
      *error = loopError(f, "Looping on node %04x-%08xx in NXTKEY...", next);
      return 0;
    }
    b = c.ctgetnod(GetMode::kNormal, next, &f, error);
    if (!b) return 0;
    if (b->hdr.deleted()) return reposition();
    idx = 1;
  }
  return takeEntry(*b, idx, f, keyOut, error, true);
}

uint64_t prvkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  *error = 0;
  if (f.position.node == 0) return 0;
  std::vector<uint8_t> current = f.position.key;
  auto reposition = [&]() {
    return fndkey(c, f, current.data(), FindMode::kLess, keyOut, error);
  };
  bool moved = false;
  NodeBuffer* b = currentLeaf(c, f, current, &moved, error);
  if (moved) return reposition();
  if (!b) return 0;
  int idx = f.position.index;
  LoopGuard loop(4096);
  --idx;
  while (idx < 1) {
    uint64_t here = b->position;
    uint64_t prev = b->hdr.predsr;
    if (!prev) {
      f.position.index = 1;  // the position stays on the first key
      return 0;
    }
    // The left neighbour may have split since: walk right from it to the
    // node whose sucesr is this leaf.
    NodeBuffer* left = nullptr;
    for (int tries = 0; tries <= 10; ++tries) {
      if (loop.looping(prev)) {
        *error = loopError(f, "Looping on node %04x-%08xx in PRV2KEY...", prev);
        return 0;
      }
      left = c.ctgetnod(GetMode::kNormal, prev, &f, error);
      if (!left) return 0;
      if (left->hdr.deleted()) return reposition();
      if (left->hdr.sucesr == here) break;
      if (tries == 10 || left->hdr.sucesr == 0) {
        *error = error::kLeftNeighbourMoved;
        return 0;
      }
      prev = left->hdr.sucesr;
      left = nullptr;
    }
    b = left;
    idx = b->hdr.nkv;
  }
  return takeEntry(*b, idx, f, keyOut, error, true);
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
