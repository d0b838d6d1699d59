// The tree code's view of an open index of the engine (TreeFile over the
// index's FCB), and the instance's node cache.
//
// Node transfers go to the host index file; node locks are the one-byte
// locks at kLockBase - (position / node size + 128); the key count, root and
// first leaf are changed under the index header's tree-part lock and written
// as the header's tree part; new nodes are appended to the host file under
// its space-part lock, at multiples of the node size.

#ifndef TVN_ISAM_FCB_TREE_FILE_H_
#define TVN_ISAM_FCB_TREE_FILE_H_

#include <memory>
#include <vector>

#include "isam/btree/node_cache.h"
#include "isam/btree/tree_file.h"
#include "isam/fcb.h"
#include "isam/instance.h"

namespace tvn {
namespace isam {

class FcbTreeFile;

// The instance's node cache (EngineGlobals::nodeCache), with the tree views
// of the open indexes by file number.
class NodeCache : public btree::NodeCache {
 public:
  using btree::NodeCache::NodeCache;
  ~NodeCache();
  std::vector<std::unique_ptr<FcbTreeFile>> trees;
};

// The shape of an index from its header (node size from the host).
btree::IndexShape shapeOf(const FCB& index);

class FcbTreeFile : public btree::TreeFile {
 public:
  explicit FcbTreeFile(FCB* fcb);
  // Whether this view still describes the file open under its number.
  bool describes(const FCB* fcb) const;
  FCB* fcb() const { return fcb_; }

  int fileNumber() const override { return fcb_->fileNo; }
  int hostNumber() const override { return fcb_->host->fileNo; }
  const btree::IndexShape& shape() const override { return shape_; }
  bool shared() const override { return fcb_->isShared(); }
  bool readOnly() const override { return fcb_->isReadOnly(); }
  // Exclusive files, unless the engine's setting says otherwise.
  bool writeBack() const override;
  // The host's first header write (its exclusive mark, flushed), when it
  // has not happened yet.
  ErrorNumber beforeWriteBack() override;
  uint16_t xflags() const override { return fcb_->xflags(); }
  ErrorNumber readNode(uint64_t position, uint8_t* buffer, uint32_t length) override;
  ErrorNumber writeNode(uint64_t position, const uint8_t* buffer, uint32_t length) override;
  ErrorNumber lockNode(uint64_t position) override;
  ErrorNumber unlockNode(uint64_t position) override;
  ErrorNumber tryLockNode(uint64_t position) override;
  ErrorNumber refreshHeader() override;
  uint64_t rootNode() const override { return fcb_->rootnd(); }
  ErrorNumber lockTree() override;
  ErrorNumber unlockTree() override;
  void setRootNode(uint64_t position) override { fcb_->setRootnd(position); }
  void setFirstLeaf(uint64_t position) override { fcb_->setLeftLeaf(position); }
  void addKeyCount(int64_t delta) override {
    fcb_->setActcnt(fcb_->actcnt() + static_cast<uint64_t>(delta));
  }
  ErrorNumber writeTree() override;
  ErrorNumber appendNode(uint64_t* position) override;
  uint64_t hostLogicalEnd() const override { return fcb_->host->numrec(); }
  std::string hostName() const override { return fcb_->host->name; }
  void markCorrupt() override { fcb_->host->setUpdmark(kUpdMarkDamaged); }
  void log(const std::string& message, int code) override { logStatus(message, code); }
  void setSysiocod(int code) override;

 private:
  FCB* fcb_;
  const platform::File* hostFile_;
  uint64_t headerPos_;
  uint32_t creid_;
  btree::IndexShape shape_;
};

// The node cache of the current instance, created on first use.
NodeCache* engineCache();
// Writes the nodes of the index file `hostNo` that wait in the cache
// (write-back); `drop` also frees their buffers (before a close). 0 or the
// first write error.
ErrorNumber writeWaitingNodes(int hostNo, bool drop);
// The tree view of an open index; null with *error 22/26 (not open) or
// 48 (not an index).
FcbTreeFile* treeFor(int keyno, ErrorNumber* error);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_FCB_TREE_FILE_H_
