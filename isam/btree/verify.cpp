/*
 * Walks a B-tree from its root down, one level at a time, following the sucesr links from left to
 * right within each level. Each node is tested against its own header, its left neighbour and the
 * entry that names it in the level above. The child positions and keys gathered on one non-leaf
 * level become the expectations for the next. Mismatches are appended as text to the caller's
 * list; most let the walk go on, while an unreadable, deleted or repeated node ends its level.
 */
#include "isam/btree/verify.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace tvn {
namespace isam {
namespace btree {

// Returns true when this call added no problem. problems must not be null, while summary may be
// null and onKey may be empty. If the header refresh fails, summary is left unwritten.
bool verifyTree(NodeCache& c, TreeFile& f, uint64_t firstLeaf, uint64_t maxNodes,
                std::vector<std::string>* problems, TreeSummary* summary,
                const std::function<void(const uint8_t* key, uint64_t recpos)>& onKey) {
  // The list may already hold entries from earlier calls, so the result rests on growth, not on
  // emptiness.
  const size_t before = problems->size();
  const IndexShape& s = f.shape();
  const int K = s.keyLength;
  TreeSummary sum;
  char prefix[320];
  std::snprintf(prefix, sizeof prefix, "%s member %d", f.hostName().c_str(), s.member);
  auto problem = [&](uint64_t node, const std::string& what) {
    problems->push_back(std::string(prefix) + " node " + formatPosition(node) + ": " + what);
  };
  ErrorNumber e = 0;
  // The refresh has to precede rootNode(), so that the walk starts from the root the refreshed
  // header names.
  if (f.shared()) {
    e = f.refreshHeader();
    if (e) {
      problems->push_back(std::string(prefix) + ": header cannot be read: " + std::to_string(e));
      return false;
    }
  }
  const uint64_t root = f.rootNode();
  if (root == 0) {
    if (summary) *summary = sum;
    return problems->size() == before;
  }
  const std::vector<uint8_t> allFF(K, 0xFF);
  std::vector<uint64_t> children;                 // next level, from parent entries
  std::vector<std::vector<uint8_t>> childHigh;    // their expected high keys
  // Shared by all levels, so a link back up to a higher level is caught as well as a loop within
  // one chain.
  std::set<uint64_t> seen;
  uint64_t levelStart = root;
  bool leafLevel = false;
  for (int level = 0; !leafLevel; ++level) {
    if (level > kMaxKeyLength) break;
    if (level > 15) {
      problem(levelStart, "more than 15 levels");
      break;
    }
    ++sum.levels;
    uint64_t pos = levelStart, prevPos = 0;
    // Empty until a node of this level has supplied a high key; the first entry then has nothing
    // to be compared with.
    std::vector<uint8_t> prevHigh;
    size_t childIdx = 0;
    std::vector<uint64_t> nextChildren;
    std::vector<std::vector<uint8_t>> nextHigh;
    // -1 means that no node of this level has been accepted yet; the first one sets the flag the
    // others must match.
    int levelLeafFlag = -1;
    while (pos) {
      if (!seen.insert(pos).second) {
        problem(pos, "met twice (the sucesr chain or the parent entries loop)");
        break;
      }
      if (seen.size() > maxNodes) {
        problem(pos, "more nodes than the file can hold");
        break;
      }
      NodeBuffer* b = c.ctgetnod(GetMode::kNormal, pos, &f, &e, true);
      if (!b) {
        problem(pos, "cannot be read (error " + std::to_string(e) + ")");
        break;
      }
      ++sum.nodes;
      // A copy, because the recount below changes the header in the buffer while later tests need
      // the values as read.
      const NodeHeader h = b->hdr;
      if (h.deleted()) {
        problem(pos, "deleted node inside the tree");
        break;
      }
      if (h.member != s.member) problem(pos, "member byte " + std::to_string(h.member));
      if (levelLeafFlag < 0) levelLeafFlag = h.leaf;
      if (h.leaf != levelLeafFlag) problem(pos, "leaf flag differs from its level");
      const bool isLeaf = h.leaf != 0;
      if (h.leaf > 1) problem(pos, "leaf flag " + std::to_string(h.leaf));
      if (isLeaf && hasMarkArea(*b) && h.nkv <= s.leafCap) {
        // Exceptional entries are kept (see clrexc); their count must agree
        // with the marks.
        NodeBuffer& nb = *b;
        // Saved before the recount and put back after it, so the check leaves these two fields of
        // the cached node as it found them.
        const int16_t numexc = h.numexc, first = h.firstExc;
        recountExceptional(nb);
        if (nb.hdr.numexc != numexc || nb.hdr.firstExc != first) {
          problem(pos, "numexc " + std::to_string(numexc) + " first " + std::to_string(first) +
                           ", the marks flag " + std::to_string(nb.hdr.numexc) + " from " +
                           std::to_string(nb.hdr.firstExc));
        }
        nb.hdr.numexc = numexc;
        nb.hdr.firstExc = first;
      } else if (h.numexc != 0) {
        problem(pos, "numexc " + std::to_string(h.numexc));
      }
      if (h.nkv > b->kvLimit) problem(pos, "nkv " + std::to_string(h.nkv) + " above the limit");
      if (h.used > b->byteLimit) {
        problem(pos, "bytes used " + std::to_string(h.used) + " above the limit " +
                         std::to_string(b->byteLimit));
      }
      // Without compression the size follows from the count: 10 entries of 12 bytes must use
      // exactly 120.
      if (!s.compressed() && h.used != h.nkv * b->fixedEntrySize()) {
        problem(pos, "bytes used " + std::to_string(h.used) + " for " + std::to_string(h.nkv) +
                         " entries");
      }
      if (!isLeaf && h.predsr != 0) problem(pos, "non-leaf node with predsr");
      // prevPos is 0 at the start of a level, so the leftmost leaf must have a predsr of 0.
      if (isLeaf && h.predsr != prevPos) {
        problem(pos, "predsr " + formatPosition(h.predsr) + ", left neighbour is " +
                         formatPosition(prevPos));
      }
      if (isLeaf && prevPos == 0 && firstLeaf != 0 && firstLeaf != pos) {
        problem(pos, "leftmost leaf, the header names " + formatPosition(firstLeaf));
      }
      std::vector<uint8_t> expected;
      if (level > 0) {
        // Chain and parent entries are matched by index. If the parents name 10, 20, 30 and the
        // chain holds 10, 30, node 30 is compared with 20 and reported, then the count check after
        // the loop reports 3 against 2. On a mismatch expected stays empty, which skips the high
        // key comparison.
        if (childIdx < children.size() && children[childIdx] == pos) {
          expected = childHigh[childIdx];
        } else {
          problem(pos, "not the node its parent level names next");
        }
        ++childIdx;
      }
      if (!isLeaf && h.nkv == 0) problem(pos, "empty non-leaf node");
      // Entries.
      std::vector<uint8_t> prevKey = prevHigh;
      std::vector<uint8_t> lastKey;
      // A node over its limit by no more than one largest entry is still scanned; beyond that its
      // entries are not decoded.
      bool entriesOk = h.used <= b->byteLimit + s.maxEntry(isLeaf);
      for (int i = 1; entriesOk && i <= h.nkv; ++i) {
        const uint8_t* k = entpos(*b, i, &e);
        if (!k) {
          problem(pos, "entry " + std::to_string(i) + " cannot be decoded");
          break;
        }
        if (!prevKey.empty() && cmpkey(k, prevKey.data(), K) <= 0) {
          problem(pos, "entry " + std::to_string(i) + " not above the key before it");
        }
        prevKey.assign(k, k + K);
        if (isLeaf) {
          uint64_t rp = getrecpos(*b, i, nullptr, &e);
          if (!rp) {
            problem(pos, "entry " + std::to_string(i) + " has record position 0");
          } else if (onKey) {
            // The key pointer refers to prevKey, which the next entry overwrites, so a callback
            // that wants to keep the key must copy it.
            onKey(prevKey.data(), rp);
          }
          ++sum.keys;
        } else {
          // The child pointer lies directly before the key, entryPointer() bytes back.
          uint64_t child = readPointer(k - b->entryPointer(), s.huge);
          nextChildren.push_back(child);
          nextHigh.push_back(prevKey);
        }
      }
      lastKey = prevKey;
      std::vector<uint8_t> high;
      // A leaf stores its high key apart from its entries, so it may exceed the last key; a
      // non-leaf node's high key is its last entry's key. In an empty node lastKey is still the
      // neighbour's high key, hence the nkv tests.
      if (isLeaf) {
        high.assign(b->highKey(), b->highKey() + K);
        if (h.nkv > 0 && cmpkey(lastKey.data(), high.data(), K) > 0) {
          problem(pos, "a key above the high key");
        }
        ++sum.leaves;
      } else if (h.nkv > 0) {
        high = lastKey;
      }
      if (!expected.empty() && !high.empty() && high != expected) {
        problem(pos, "high key differs from the parent's entry key");
      }
      const uint64_t next = h.sucesr;
      if (next == 0 && !high.empty() && high != allFF) {
        problem(pos, "rightmost node's high key is not all 0xFF");
      }
      if (!high.empty()) prevHigh = high;
      prevPos = pos;
      pos = next;
      if (isLeaf) leafLevel = true;
    }
    // A walk cut short by a break above also gets here, so one bad node can yield a second message
    // about the count.
    if (level > 0 && childIdx != children.size()) {
      problem(levelStart, "the parent level names " + std::to_string(children.size()) +
                              " nodes, the chain holds " + std::to_string(childIdx));
    }
    if (levelLeafFlag == 1) leafLevel = true;
    // A negative flag means no node of the level was usable, so there are no children to descend
    // to.
    if (leafLevel || levelLeafFlag < 0) break;
    children.swap(nextChildren);
    childHigh.swap(nextHigh);
    if (children.empty()) break;
    // Only the leftmost child is taken from the parents as a starting point; the rest must be
    // reached through the sucesr chain.
    levelStart = children[0];
    if (levelStart == 0) {
      problem(pos, "zero child pointer");
      break;
    }
  }
  // This is the position the caller passed in, not the leaf the walk found. The counts cover only
  // the nodes reached.
  sum.firstLeaf = firstLeaf;
  if (summary) *summary = sum;
  return problems->size() == before;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
