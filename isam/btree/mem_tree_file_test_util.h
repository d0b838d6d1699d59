// An index held in memory, for tests of the tree code: node transfers,
// header fields and lock bookkeeping, with checks that every lock taken is
// released exactly once, a log of the writes, and optional faults; and the
// tree tests' shared fixture over it (Tree).

#ifndef TVN_ISAM_BTREE_MEM_TREE_FILE_TEST_UTIL_H_
#define TVN_ISAM_BTREE_MEM_TREE_FILE_TEST_UTIL_H_

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "isam/btree/insert.h"
#include "isam/btree/node_cache.h"
#include "isam/btree/tree_file.h"
#include "isam/btree/verify.h"

namespace tvn {
namespace isam {
namespace btree {

// The bytes and header of one index, shared by every view of it (two views
// stand for two programs with the file open).
struct MemIndexStore {
  std::vector<uint8_t> data;
  uint64_t root = 0;
  uint64_t firstLeaf = 0;
  int64_t actcnt = 0;
  uint64_t numrec = 0;
  std::set<uint64_t> nodeLocks;
  bool treeLocked = false;
};

class MemTreeFile : public TreeFile {
 public:
  MemTreeFile(const IndexShape& shape, bool shared, std::shared_ptr<MemIndexStore> store = nullptr,
              int fileNo = 1)
      : shape_(shape), shared_(shared), fileNo_(fileNo), store_(store) {
    if (!store_) {
      store_ = std::make_shared<MemIndexStore>();
      store_->data.assign(shape.nodeSize, 0);  // the header area: one node
      store_->numrec = shape.nodeSize - 1;
    }
    header_ = *store_;
    position.key.clear();
  }

  int fileNumber() const override { return fileNo_; }
  int hostNumber() const override { return fileNo_; }
  const IndexShape& shape() const override { return shape_; }
  bool shared() const override { return shared_; }
  bool readOnly() const override { return false; }
  uint16_t xflags() const override { return xflags_; }

  ErrorNumber readNode(uint64_t pos, uint8_t* buffer, uint32_t length) override {
    ++reads;
    if (pos + length > store_->data.size()) return error::kReadFailed;
    std::memcpy(buffer, store_->data.data() + pos, length);
    return 0;
  }
  ErrorNumber writeNode(uint64_t pos, const uint8_t* buffer, uint32_t length) override {
    ++writes;
    if (failWrites || writesLeft == 0) return error::kWriteFailed;
    if (writesLeft > 0) --writesLeft;
    writeLog.push_back({pos, length});
    if (pos + length > store_->data.size()) return error::kWriteFailed;
    std::memcpy(store_->data.data() + pos, buffer, length);
    return 0;
  }
  ErrorNumber lockNode(uint64_t pos) override {
    // Another program's turn just before this one asks for the lock.
    if (beforeLock) {
      std::function<void(uint64_t)> hook = beforeLock;  // it may clear itself
      hook(pos);
    }
    if (!store_->nodeLocks.insert(pos).second) {
      return error::kIndexLockRefused;  // another view holds it
    }
    if (!myLocks_.insert(pos).second) lockErrors.push_back("node locked twice");
    if (onLock) {
      // Another program's turn while this one holds the lock (runs once).
      std::function<void(uint64_t)> hook = std::move(onLock);
      onLock = nullptr;
      hook(pos);
    }
    return 0;
  }
  // Locks in memory never wait: the one attempt is the blocking lock's.
  ErrorNumber tryLockNode(uint64_t pos) override {
    ++tryLocks;
    if (beforeTryLock) {
      std::function<void(uint64_t)> hook = beforeTryLock;  // it may clear itself
      hook(pos);
    }
    return lockNode(pos);
  }
  ErrorNumber unlockNode(uint64_t pos) override {
    if (myLocks_.erase(pos) != 1) lockErrors.push_back("unlock of a node not locked");
    store_->nodeLocks.erase(pos);
    return 0;
  }
  ErrorNumber refreshHeader() override {
    headerReads++;
    copyHeaderIn();
    return 0;
  }
  uint64_t rootNode() const override { return header_.root; }
  ErrorNumber lockTree() override {
    if (treeLockedHere_) lockErrors.push_back("tree locked twice");
    if (store_->treeLocked || (refuseTreeLock && refuseTreeLock())) {
      return error::kIndexLockRefused;
    }
    store_->treeLocked = treeLockedHere_ = true;
    copyHeaderIn();
    return 0;
  }
  ErrorNumber unlockTree() override {
    if (!treeLockedHere_) lockErrors.push_back("unlock of a tree not locked");
    store_->treeLocked = treeLockedHere_ = false;
    return 0;
  }
  void setRootNode(uint64_t p) override { header_.root = p; }
  void setFirstLeaf(uint64_t p) override { header_.firstLeaf = p; }
  void addKeyCount(int64_t d) override { header_.actcnt += d; }
  ErrorNumber writeTree() override {
    store_->root = header_.root;
    store_->firstLeaf = header_.firstLeaf;
    store_->actcnt = header_.actcnt;
    return 0;
  }
  ErrorNumber appendNode(uint64_t* pos) override {
    if (failAppend) return error::kFileFull;
    uint64_t p = store_->numrec + 1;
    p += (shape_.nodeSize - p % shape_.nodeSize) % shape_.nodeSize;
    store_->data.resize(p + shape_.nodeSize, 0);
    store_->numrec = p + shape_.nodeSize - 1;
    *pos = p;
    return 0;
  }
  uint64_t hostLogicalEnd() const override { return store_->numrec; }
  std::string hostName() const override { return "mem.idx"; }
  void markCorrupt() override { corrupt = true; }
  void log(const std::string& message, int code) override {
    logLines.push_back(message + " (" + std::to_string(code) + ")");
  }
  void setSysiocod(int code) override { sysiocod = code; }
  // Retry pauses are recorded, not slept; onWait stands for what another
  // program does meanwhile.
  void wait(uint32_t ms) override {
    waits.push_back(ms);
    if (onWait) onWait(ms);
  }

  // Locks still held by this view.
  size_t locksHeld() const { return myLocks_.size() + (treeLockedHere_ ? 1 : 0); }
  MemIndexStore& store() { return *store_; }
  std::shared_ptr<MemIndexStore> storePtr() { return store_; }

  std::function<void(uint64_t)> onLock;
  std::function<void(uint64_t)> beforeLock;  // every lock request while set
  std::function<void(uint32_t)> onWait;
  std::function<void(uint64_t)> beforeTryLock;  // every attempt while set
  std::function<bool()> refuseTreeLock;         // true: another program has it
  std::vector<uint32_t> waits;
  uint16_t xflags_ = 0;
  bool failAppend = false;
  bool failWrites = false;
  // >= 0: that many more writes reach the store, the later ones fail (a
  // process killed after them).
  int writesLeft = -1;
  struct Write {
    uint64_t position;
    uint32_t length;
    bool operator==(const Write& o) const { return position == o.position && length == o.length; }
  };
  std::vector<Write> writeLog;  // the writes that reached the store, in order
  bool corrupt = false;
  int reads = 0, writes = 0, headerReads = 0, tryLocks = 0;
  int sysiocod = 0;
  std::vector<std::string> logLines;
  std::vector<std::string> lockErrors;

 private:
  void copyHeaderIn() {
    header_.root = store_->root;
    header_.firstLeaf = store_->firstLeaf;
    header_.actcnt = store_->actcnt;
  }
  IndexShape shape_;
  bool shared_;
  int fileNo_;
  std::shared_ptr<MemIndexStore> store_;
  MemIndexStore header_;  // this view's header image (root, first leaf, count)
  std::set<uint64_t> myLocks_;
  bool treeLockedHere_ = false;
};

// The shape of an index of `keyLength`-byte keys in nodes of `nodeSize`
// bytes (not huge, no marks area).
inline IndexShape makeShape(uint32_t nodeSize, int keyLength, int keyForm, int dupType) {
  IndexShape s;
  s.nodeSize = nodeSize;
  s.keyLength = static_cast<uint16_t>(keyLength);
  s.keyForm = static_cast<uint8_t>(keyForm);
  s.dupType = static_cast<uint8_t>(dupType);
  EXPECT_EQ(indexCapacity(nodeSize, keyLength, keyForm, dupType, false, &s.leafSpan, &s.leafCap),
            0);
  return s;
}

// A 4-byte key that orders as the number: big-endian.
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

inline const uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// One index in memory with its node cache: adds and removals that check
// every lock is released, and the checker with the key count.
struct Tree {
  Tree(const IndexShape& s, bool shared, int buffers = 50)
      : cache(buffers, 64), file(s, shared) {}
  ErrorNumber add(const std::string& key, uint64_t recpos) {
    ErrorNumber e = addkey(cache, file, u8(key), recpos, 0);
    EXPECT_EQ(file.locksHeld(), 0u);
    return e;
  }
  ErrorNumber del(const std::string& key, uint64_t recpos) {
    ErrorNumber e = delkey(cache, file, u8(key), recpos);
    EXPECT_EQ(file.locksHeld(), 0u);
    return e;
  }
  // The checker's verdict plus every key in order.
  std::vector<std::string> check(std::vector<std::pair<std::string, uint64_t>>* keys = nullptr) {
    std::vector<std::string> problems;
    TreeSummary sum;
    verifyTree(cache, file, file.store().firstLeaf, 1u << 20, &problems, &sum,
               [&](const uint8_t* k, uint64_t rp) {
                 if (keys) keys->emplace_back(std::string(reinterpret_cast<const char*>(k),
                                                          file.shape().keyLength),
                                              rp);
               });
    if (static_cast<int64_t>(sum.keys) != file.store().actcnt) {
      problems.push_back("actcnt " + std::to_string(file.store().actcnt) + ", keys " +
                         std::to_string(sum.keys));
    }
    for (const std::string& l : file.lockErrors) problems.push_back(l);
    summary = sum;
    return problems;
  }
  // Entries per leaf, left to right.
  std::vector<int> leafCounts() {
    std::vector<int> out;
    ErrorNumber e = 0;
    uint64_t pos = file.store().firstLeaf;
    while (pos) {
      NodeBuffer* b = cache.ctgetnod(GetMode::kNormal, pos, &file, &e);
      if (!b) break;
      out.push_back(b->hdr.nkv);
      pos = b->hdr.sucesr;
    }
    return out;
  }
  NodeCache cache;
  MemTreeFile file;
  TreeSummary summary;
};

using Problems = std::vector<std::string>;

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_MEM_TREE_FILE_TEST_UTIL_H_
