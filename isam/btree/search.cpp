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

uint64_t frskey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  *error = 0;
  SameNodeCounter same;
  LoopGuard loop(4096);
  int noLeaf = 0;
  for (;;) {
    uint64_t pos = getroot(f, error);
    if (!pos) {
      clearPosition(f);
      return 0;
    }
    LoopGuard walk(4096);
    for (;;) {
      if (walk.looping(pos)) {
        *error = loopError(f, "Looping on node %04x-%08xx in FRSKEY...", pos);
        clearPosition(f);
        return 0;
      }
      NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
      if (!b) {
        clearPosition(f);
        return 0;
      }
      if (b->hdr.deleted()) {
        if (same.note(pos) >= 1025) {
          *error = treeError(f, "Node on FRSKEY path appears deleted...");
          clearPosition(f);
          return 0;
        }
        if (loop.looping(pos)) {
          *error = loopError(f, "Looping on node %04x-%08xx in FRSKEY...", pos);
          clearPosition(f);
          return 0;
        }
        break;  // restart
      }
      if (!b->leaf()) {
        uint64_t child = childOf(*b, 1);
        if (!child) {
          if (++noLeaf >= 11) {
            *error = treeError(f, "No leaf node found during frskey...", 11);
            clearPosition(f);
            return 0;
          }
          break;
        }
        pos = child;
        continue;
      }
      if (b->hdr.nkv > 0) {
        uint64_t rp = takeEntry(*b, 1, f, keyOut, error, true);
        if (!rp) clearPosition(f);
        return rp;
      }
      pos = b->hdr.sucesr;
      if (!pos) {
        clearPosition(f);
        return 0;
      }
    }
  }
}

uint64_t lstkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  *error = 0;
  SameNodeCounter same;
  LoopGuard loop(4096);
  int noLeaf = 0;
  for (;;) {
    uint64_t pos = getroot(f, error);
    if (!pos) {
      clearPosition(f);
      return 0;
    }
    LoopGuard walk(4096);
    for (;;) {
      if (walk.looping(pos)) {
        *error = loopError(f, "Looping on node %04x-%08xx in ilstkey...", pos);
        clearPosition(f);
        return 0;
      }
      NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, error);
      if (!b) {
        clearPosition(f);
        return 0;
      }
      if (b->hdr.deleted()) {
        if (same.note(pos) >= 1025) {
          *error = treeError(f, "Node on LSTKEY path appears deleted...");
          clearPosition(f);
          return 0;
        }
        if (loop.looping(pos)) {
          *error = loopError(f, "Looping on node %04x-%08xx in ilstkey...", pos);
          clearPosition(f);
          return 0;
        }
        break;
      }
      if (!b->leaf()) {
        if (b->hdr.sucesr) {
          pos = b->hdr.sucesr;  // the last node of this level
          continue;
        }
        uint64_t child = childOf(*b, b->hdr.nkv);
        if (!child) {
          if (++noLeaf >= 11) {
            *error = treeError(f, "No leaf node found during lstkey...", 11);
            clearPosition(f);
            return 0;
          }
          break;
        }
        pos = child;
        continue;
      }
      if (b->hdr.nkv > 0) {
        uint64_t rp = takeEntry(*b, b->hdr.nkv, f, keyOut, error, true);
        if (!rp) clearPosition(f);
        return rp;
      }
      pos = b->hdr.predsr;
      if (!pos) {
        clearPosition(f);
        return 0;
      }
    }
  }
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
        if (*error == 207) fatalError(207);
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
      if (*error == 207) fatalError(207);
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

uint64_t nxtkey(NodeCache& c, TreeFile& f, uint8_t* keyOut, ErrorNumber* error) {
  *error = 0;
  if (f.position.node == 0) return 0;
  const int K = f.shape().keyLength;
  std::vector<uint8_t> current = f.position.key;
  auto reposition = [&]() {
    return fndkey(c, f, current.data(), FindMode::kGreater, keyOut, error);
  };
  NodeBuffer* b = c.ctgetnod(GetMode::kNormal, f.position.node, &f, error, true);
  if (!b) {
    if (*error == 69) return reposition();
    return 0;
  }
  int idx = f.position.index;
  if (b->hdr.deleted() || idx < 1 || idx > b->hdr.nkv ||
      static_cast<int>(current.size()) != K) {
    return reposition();
  }
  {
    ErrorNumber e = 0;
    const uint8_t* k = entpos(*b, idx, &e);
    if (!k || std::memcmp(k, current.data(), K) != 0) return reposition();
  }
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
  const int K = f.shape().keyLength;
  std::vector<uint8_t> current = f.position.key;
  auto reposition = [&]() {
    return fndkey(c, f, current.data(), FindMode::kLess, keyOut, error);
  };
  NodeBuffer* b = c.ctgetnod(GetMode::kNormal, f.position.node, &f, error, true);
  if (!b) {
    if (*error == 69) return reposition();
    return 0;
  }
  int idx = f.position.index;
  if (b->hdr.deleted() || idx < 1 || idx > b->hdr.nkv ||
      static_cast<int>(current.size()) != K) {
    return reposition();
  }
  {
    ErrorNumber e = 0;
    const uint8_t* k = entpos(*b, idx, &e);
    if (!k || std::memcmp(k, current.data(), K) != 0) return reposition();
  }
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
        *error = 34;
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
