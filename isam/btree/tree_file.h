// What the tree code needs of one open index (member) of an index file.
//
// The engine's adapter (isam/btree/fcb_tree_file.cpp) implements it over the
// index's FCB: node transfers go to the host file, node locks are the
// one-byte locks at base - (position / node size + 128), the tree part of the
// header is locked, re-read and written as the file layer lays down. Tests
// implement it in memory.

#ifndef TVN_ISAM_BTREE_TREE_FILE_H_
#define TVN_ISAM_BTREE_TREE_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "isam/btree/node.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace btree {

// The current key of an index: the leaf holding it and its entry index
// (node 0: no current key), and the key value.
struct KeyPosition {
  uint64_t node = 0;
  int index = 0;
  std::vector<uint8_t> key;
};

class TreeFile {
 public:
  virtual ~TreeFile() = default;

  // Identity and mode.
  virtual int fileNumber() const = 0;   // the index (member)
  virtual int hostNumber() const = 0;   // the physical index file
  virtual const IndexShape& shape() const = 0;
  virtual bool shared() const = 0;      // open mode bit 0x01
  // Whether changed nodes may wait in the cache until they are evicted,
  // flushed or their file is closed (node_cache.h). Only for a file no other
  // program can have open; a stop before they are written leaves the file's
  // exclusive update mark on disk, which the next open and the rebuild
  // answer by making the index anew.
  virtual bool writeBack() const { return false; }
  // Called before a node that waited in the cache is written: the file must
  // say on disk that it is held (its exclusive update mark) before any node
  // reaches it out of turn. 0 or a write error.
  virtual ErrorNumber beforeWriteBack() { return 0; }
  virtual bool readOnly() const = 0;
  virtual uint16_t xflags() const = 0;
  // The engine's strict-key setting (off: xflags bit 0x20 relaxes errors).
  virtual bool strictKeys() const { return false; }

  // Node transfers at byte positions of the host file.
  virtual ErrorNumber readNode(uint64_t position, uint8_t* buffer, uint32_t length) = 0;
  virtual ErrorNumber writeNode(uint64_t position, const uint8_t* buffer, uint32_t length) = 0;
  // Blocking node lock and its release: 0, 50 (lock refused), 51 (release).
  virtual ErrorNumber lockNode(uint64_t position) = 0;
  virtual ErrorNumber unlockNode(uint64_t position) = 0;
  // One attempt at the node lock: 0, or 50 at once when another program
  // holds it. For locks taken against the usual order (a node of a lower
  // level while its parent is held), where waiting could deadlock.
  virtual ErrorNumber tryLockNode(uint64_t position) = 0;

  // Header. refreshHeader re-reads it (shared mode, before reading the root).
  virtual ErrorNumber refreshHeader() = 0;
  virtual uint64_t rootNode() const = 0;
  // The index header's tree-part lock, followed by a re-read.
  virtual ErrorNumber lockTree() = 0;
  virtual ErrorNumber unlockTree() = 0;
  // Changes of the header image; writeTree writes the tree part.
  virtual void setRootNode(uint64_t position) = 0;
  virtual void setFirstLeaf(uint64_t position) = 0;
  virtual void addKeyCount(int64_t delta) = 0;
  virtual ErrorNumber writeTree() = 0;
  // One new node at the logical end of the host file, at a multiple of the
  // node size, under the host header's space-part lock.
  virtual ErrorNumber appendNode(uint64_t* position) = 0;
  // The host's logical end of file (for messages).
  virtual uint64_t hostLogicalEnd() const = 0;

  // Diagnostics.
  virtual std::string hostName() const = 0;
  virtual void markCorrupt() = 0;                        // updmark 'R'
  virtual void log(const std::string& message, int code) = 0;  // status log
  virtual void setSysiocod(int code) = 0;

  // The pauses of the retry loops (a parent that no longer names the child,
  // a descent that found no leaf, no free buffer): another program is in
  // the middle of a change and gets time to finish it.
  virtual void wait(uint32_t ms) { platform::Env::Default()->sleepMs(ms); }

  KeyPosition position;
  // The engine's current-position-on-add setting.
  bool positionOnAdd = false;
};

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_TREE_FILE_H_
