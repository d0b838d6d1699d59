/*
 * Connects the tree code to an open index: FcbTreeFile turns node transfers, node locks and header
 * changes into calls on the index's FCB and its host. Callers get a view from treeFor, which
 * checks the file number, has engineCache create the node cache if needed and replaces a view that
 * no longer matches the open file. Cache and views belong to the current instance; without one,
 * treeFor fails and writeWaitingNodes has nothing to do.
 */
#include "isam/fcb_tree_file.h"

#include "isam/btree/search.h"
#include "isam/engine_state.h"
#include "isam/file_io.h"
#include "isam/record_space.h"

namespace tvn {
namespace isam {

NodeCache::~NodeCache() = default;

using btree::IndexShape;

namespace {

void engineFatal(int code) { internalError(code); }

}  // namespace

// The index's own node size wins; the host's is used only when the index has 0. FcbTreeFile keeps
// the result from its construction on, so a later header change does not reach shape().
IndexShape shapeOf(const FCB& f) {
  IndexShape s;
  s.nodeSize = f.nodeSize ? f.nodeSize : f.host->nodeSize;
  s.keyLength = f.keylng();
  s.keyForm = f.keyform();
  s.dupType = f.duptype();
  s.padByte = f.padbyte();
  s.member = static_cast<uint8_t>(f.mbrnum());
  s.huge = f.isHuge();
  s.leafSpan = f.leafspan();
  s.leafCap = f.leafcap();
  s.markWidth =
      (f.xflags2() & kXflags2SixByteMarks) ? btree::kSixByteMarkWidth : btree::kMarkWidth;
  if (f.container() != 0) {
    s.recordHeader = s.huge ? btree::kHugeContainerRecordHeader : btree::kContainerRecordHeader;
  }
  return s;
}

FcbTreeFile::FcbTreeFile(FCB* fcb)
    : fcb_(fcb),
      hostFile_(fcb->host->file.get()),
      headerPos_(fcb->headerPos),
      creid_(fcb->creid()),
      shape_(shapeOf(*fcb)) {}

// The FCB address alone is not enough, because a file opened later can occupy the same FCB. The
// host's File object, the header position and creid must match too; a host reopened after a
// virtual close has a new File object as well.
bool FcbTreeFile::describes(const FCB* fcb) const {
  return fcb == fcb_ && fcb->host->file.get() == hostFile_ && fcb->headerPos == headerPos_ &&
         fcb->creid() == creid_;
}

bool FcbTreeFile::writeBack() const {
  return !fcb_->isShared() && !fcb_->isReadOnly() && engineSettings().writeBackExclusive;
}

// Must run before a changed node reaches the disk: if the host's header write is still deferred
// and its mark not yet set, the header goes out first.
ErrorNumber FcbTreeFile::beforeWriteBack() {
  FCB& host = *fcb_->host;
  if (!host.deferHeaderWrite || host.updmarkSet) return 0;
  return writeHeader(host);
}

ErrorNumber FcbTreeFile::readNode(uint64_t position, uint8_t* buffer, uint32_t length) {
  return readAt(*fcb_->host, position, buffer, length);
}

ErrorNumber FcbTreeFile::writeNode(uint64_t position, const uint8_t* buffer, uint32_t length) {
  return writeAt(*fcb_->host, position, buffer, length);
}

ErrorNumber FcbTreeFile::lockNode(uint64_t position) {
  return lockNodeByte(*fcb_, position, ByteLock::kBlocking);
}

ErrorNumber FcbTreeFile::unlockNode(uint64_t position) {
  return lockNodeByte(*fcb_, position, ByteLock::kRelease);
}

ErrorNumber FcbTreeFile::tryLockNode(uint64_t position) {
  return lockNodeByte(*fcb_, position, ByteLock::kNonBlocking);
}

ErrorNumber FcbTreeFile::refreshHeader() {
  // An exclusive file's header on disk lags behind the image (its writes
  // are deferred until close), and no one else changes it.
  if (!fcb_->isShared()) return 0;
  return readHeader(*fcb_, HeaderRead::kReread);
}

ErrorNumber FcbTreeFile::lockTree() { return lockAndReread(*fcb_, HeaderPart::kTree); }

ErrorNumber FcbTreeFile::unlockTree() { return unlockHeader(*fcb_, HeaderPart::kTree); }

ErrorNumber FcbTreeFile::writeTree() { return writeTreePart(*fcb_); }

ErrorNumber FcbTreeFile::appendNode(uint64_t* position) {
  FCB& host = *fcb_->host;
  ErrorNumber e = lockAndReread(host, HeaderPart::kSpace);
  if (e) return e;
  const uint64_t size = shape_.nodeSize;
  // numrec is the last used offset, so next is the first free one.
  const uint64_t next = host.numrec() + 1;
  // The logical and physical ends lie at the file's end, or a little
  // beyond it while new nodes are not written yet (an extension without
  // filler, a split that failed after taking its node). Far beyond it the
  // header is damaged, and extending from there would write filler up to
  // that far end.
  const uint64_t onDisk = fileSize(host);
  const uint64_t slack = 64 * size + host.growby();
  // fileSize gives all ones when it fails; the end check is then skipped. With 512-byte nodes the
  // slack is 32768 bytes plus growby.
  if (onDisk != ~uint64_t{0} && (next > onDisk + slack || host.phyrec() + 1 > onDisk + slack)) {
    unlockHeader(host, HeaderPart::kSpace);
    return treeError(*this, "Index file header: numrec/phyrec beyond the end of the file...");
  }
  // Pads up to a node boundary. For size 512 and next 1001 the pad is 512 - 489 = 23, and a node
  // at 1001 + 23 = 1024 is aligned. The outer modulo turns a pad of 512 into 0 when next is
  // already aligned.
  const uint64_t pad = (size - next % size) % size;
  uint64_t at = extendFile(host, pad + size);
  if (at == 0) {
    EngineGlobals* inst = currentInstance();
    e = inst && inst->uerr_cod ? inst->uerr_cod : ErrorNumber{error::kWriteFailed};
    unlockHeader(host, HeaderPart::kSpace);
    return e;
  }
  // The lock is released even when the header write fails, and the write error takes precedence.
  // The caller's position is set only if both steps succeed.
  e = writeSpacePart(host);
  ErrorNumber u = unlockHeader(host, HeaderPart::kSpace);
  if (e) return e;
  if (u) return u;
  *position = at + pad;
  return 0;
}

void FcbTreeFile::setSysiocod(int code) {
  if (EngineGlobals* inst = currentInstance()) inst->sysiocod = static_cast<int16_t>(code);
}

isam::NodeCache* engineCache() {
  EngineGlobals* inst = currentInstance();
  if (!inst) return nullptr;
  if (!inst->nodeCache) {
    int sectors = static_cast<int>(inst->nodeSizeLimit / 128);
    inst->nodeCache = std::make_shared<isam::NodeCache>(inst->nodeBufferCount, sectors);
    btree::setFatalHandler(&engineFatal);
  }
  return inst->nodeCache.get();
}

ErrorNumber writeWaitingNodes(int hostNo, bool drop) {
  EngineGlobals* inst = currentInstance();
  if (!inst || !inst->nodeCache) return 0;
  return drop ? inst->nodeCache->dropFile(hostNo) : inst->nodeCache->writeChanged(hostNo);
}

FcbTreeFile* treeFor(int keyno, ErrorNumber* error) {
  EngineGlobals* inst = currentInstance();
  if (!inst || keyno < 0 || keyno >= static_cast<int>(inst->fileTable.size())) {
    *error = error::kBadFileNumber;
    return nullptr;
  }
  FCB* f = fcbFor(keyno);
  if (!f) {
    *error = error::kNotOpen;
    return nullptr;
  }
  if (!f->isIndex()) {
    *error = error::kWrongFileKind;
    return nullptr;
  }
  isam::NodeCache* cache = engineCache();
  // Grow the vector before taking the reference below; a resize may move the elements.
  if (static_cast<int>(cache->trees.size()) <= keyno) cache->trees.resize(keyno + 1);
  std::unique_ptr<FcbTreeFile>& t = cache->trees[keyno];
  if (!t || !t->describes(f)) {
    // A file opened anew under this number: forget what was cached.
    if (t) cache->dropFile(t->hostNumber());
    t = std::make_unique<FcbTreeFile>(f);
    // The new view's host can have another number than the old one's, and for a first view no drop
    // has happened yet.
    cache->dropFile(t->hostNumber());
  }
  *error = 0;
  return t.get();
}

}  // namespace isam
}  // namespace tvn
