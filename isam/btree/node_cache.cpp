/*
 * Keeps a fixed pool of node images between the tree code and the index files. ctgetnod looks a
 * position up; on a miss getbuf gives up the least recently used buffer, readInto fills it, and
 * the node is checked before it is handed out. putnod marks a node changed and wrtnod writes it,
 * at once or, with write-back, when the buffer is reused or its host is flushed or dropped.
 * Buffers in use sit in bucket chains mirrored by an open-addressed slot table. Both are computed
 * from position and file number, so those must stay set until a buffer is unlinked.
 */
#include "isam/btree/node_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isam/btree/node_write.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace btree {

namespace {

void defaultFatal(int code) {
  platform::Env::Default()->exitProcess(static_cast<uint32_t>(code));
}

FatalHandler g_fatal = &defaultFatal;

// index is set when ctgetnod links a buffer and cleared when the buffer is freed, so a free buffer
// yields null here.
TreeFile* fileOf(const NodeBuffer& b) { return static_cast<TreeFile*>(b.index); }

class TreeFileSink : public CorruptionSink {
 public:
  ErrorNumber idxerr(const NodeBuffer& b, const std::string& message, int extra,
                     ErrorNumber error) override {
    TreeFile* f = fileOf(b);
    if (!f) return error;
    f->log(message, -199 - extra);
    char line[300];
    std::snprintf(line, sizeof line, "%s [%0d]", f->hostName().c_str(), f->shape().member);
    // With extra 0 and error 527 the message is logged under -199 and the host name under -726.
    f->log(line, -199 - error);
    f->markCorrupt();
    return error;
  }
  void logLine(const NodeBuffer& b, const std::string& message, int code) override {
    if (TreeFile* f = fileOf(b)) f->log(message, code);
  }
  void logHostName(const NodeBuffer& b, int code) override {
    if (TreeFile* f = fileOf(b)) f->log(f->hostName(), code);
  }
};

TreeFileSink g_treeSink;

}  // namespace

void setFatalHandler(FatalHandler handler) { g_fatal = handler ? handler : &defaultFatal; }

// Never returns: callers rely on this and have no path for going on after it.
void fatalError(int code) {
  g_fatal(code);
  std::abort();  // a handler that returns
}

void installTreeFileSink() { setCorruptionSink(&g_treeSink); }

NodeCache::NodeCache(int buffers, int sectors) {
  installTreeFileSink();
  if (buffers < 3) buffers = 3;
  if (sectors < 1) sectors = 1;
  if (sectors > 512) sectors = 512;
  maxNodeSize_ = static_cast<uint32_t>(sectors) * 128;
  // shift_ becomes the base-2 logarithm of the largest node size, rounded down. 8 sectors are 1024
  // bytes and give 7 + 3 = 10; 12 sectors are 1536 bytes and also give 10.
  int log2 = 0;
  while ((2 << log2) <= sectors) ++log2;
  shift_ = 7 + log2;
  buckets_.assign((buffers + 3) / 4, nullptr);
  // At least four slots per buffer, as a power of two so that a mask can wrap the index: 10
  // buffers give 64 slots. A linked buffer takes at most one slot, so each probe run meets an
  // empty slot and the probing loops end.
  size_t slotCount = 16;
  while (slotCount < 4 * static_cast<size_t>(buffers)) slotCount *= 2;
  slots_.assign(slotCount, Slot());
  slotMask_ = slotCount - 1;
  // Sized for the largest record header, so any buffer can hold a plain, nested or huge node. The
  // disk copies get no slack because only record header and node are copied there.
  const uint32_t per = kHugeContainerRecordHeader + maxNodeSize_ + NodeBuffer::kSlack;
  images_.assign(static_cast<size_t>(per) * buffers, 0);
  const uint32_t perDisk = kHugeContainerRecordHeader + maxNodeSize_;
  disks_.assign(static_cast<size_t>(perDisk) * buffers, 0);
  // The list is a ring closed by lru_ itself, so linking needs no null checks. lru_.lruNext is the
  // next buffer to reuse, lru_.lruPrev the most recently used.
  lru_.lruNext = lru_.lruPrev = &lru_;
  for (int i = 0; i < buffers; ++i) {
    auto b = std::make_unique<NodeBuffer>();
    b->image = images_.data() + static_cast<size_t>(per) * i;
    b->capacity = per;
    b->disk = disks_.data() + static_cast<size_t>(perDisk) * i;
    lruPushBack(b.get());
    buffers_.push_back(std::move(b));
  }
}

NodeCache::~NodeCache() = default;

// Only the low 32 bits of the position count, so positions 4 GB apart share a bucket; chain walks
// must compare the full position. With shift 10 and 3 buckets, position 0x2400 of file 3 gives (9
// + 3) % 3 = 0.
int NodeCache::bucketOf(uint64_t position, int fileNumber) const {
  uint32_t low = static_cast<uint32_t>(position);
  return static_cast<int>(((low >> shift_) + static_cast<uint32_t>(fileNumber)) %
                          buckets_.size());
}

// Low bits of the product depend only on equally low bits of the position, which repeat for
// aligned nodes, so the slot is taken from bit 20 upwards. The cast through uint32_t keeps a
// negative file number from spreading its sign over the high bits.
size_t NodeCache::homeOf(uint64_t position, int fileNo) const {
  const uint64_t mixed =
      (position ^ (static_cast<uint64_t>(static_cast<uint32_t>(fileNo)) << 40)) *
      0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> 20) & slotMask_;
}

NodeBuffer* NodeCache::findInUse(uint64_t position, int fileNo) const {
  for (size_t i = homeOf(position, fileNo);; i = (i + 1) & slotMask_) {
    const Slot& s = slots_[i];
    if (s.buffer == nullptr) return nullptr;
    if (s.position == position && s.fileNo == fileNo) return s.buffer;
  }
}

// A buffer linked at the position and file number of one already linked
// comes first in its chain, so it takes that one's slot.
void NodeCache::indexInsert(NodeBuffer* b) {
  size_t i = homeOf(b->position, b->fileNo);
  while (slots_[i].buffer != nullptr) {
    if (slots_[i].position == b->position && slots_[i].fileNo == b->fileNo) break;
    i = (i + 1) & slotMask_;
  }
  slots_[i] = {b->position, b->fileNo, b};
}

// After `b` left its chain: its slot goes, and another buffer of the same
// position and file number left in the chain (the first, as a chain walk
// would find it) takes it.
void NodeCache::indexErase(NodeBuffer* b) {
  size_t i = homeOf(b->position, b->fileNo);
  while (!(slots_[i].position == b->position && slots_[i].fileNo == b->fileNo)) {
    if (slots_[i].buffer == nullptr) return;
    i = (i + 1) & slotMask_;
  }
  if (slots_[i].buffer != b) return;  // b was behind a later one
  // Linear probing's deletion: later entries of the run whose home lies at
  // or before the freed slot (cyclically) move back into it.
  for (size_t j = (i + 1) & slotMask_; slots_[j].buffer != nullptr; j = (j + 1) & slotMask_) {
    const size_t home = homeOf(slots_[j].position, slots_[j].fileNo);
    // True when the entry's home lies after the hole, so a probe for it never crosses the hole.
    // With the hole at 5, an entry at 7 stays if its home is 6 and moves if it is 4. In a wrapped
    // run, hole 14 and entry at 1, homes 15 and 0 stay.
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot();
  for (NodeBuffer* o = buckets_[bucketOf(b->position, b->fileNo)]; o; o = o->hashNext) {
    if (o->position == b->position && o->fileNo == b->fileNo) {
      indexInsert(o);
      return;
    }
  }
}

// Must run before position or file number change, or the wrong bucket is searched and the old
// links remain. The chain link goes before indexErase, which rescans the chain for a replacement.
void NodeCache::unlinkHash(NodeBuffer* b) {
  if (b->position == 0) return;
  NodeBuffer** at = &buckets_[bucketOf(b->position, b->fileNo)];
  while (*at) {
    if (*at == b) {
      *at = b->hashNext;
      b->hashNext = nullptr;
      indexErase(b);
      --stats_.inUse;
      return;
    }
    at = &(*at)->hashNext;
  }
}

// The caller sets position and file number first. The new buffer goes to the head of its chain,
// and indexInsert gives it the slot, so both look-ups agree.
void NodeCache::linkNew(NodeBuffer* b) {
  NodeBuffer*& head = buckets_[bucketOf(b->position, b->fileNo)];
  b->hashNext = head;
  head = b;
  indexInsert(b);
  if (++stats_.inUse > stats_.maxInUse) stats_.maxInUse = stats_.inUse;
}

// Leaves b's own links stale, so a push must follow.
void NodeCache::lruRemove(NodeBuffer* b) {
  b->lruPrev->lruNext = b->lruNext;
  b->lruNext->lruPrev = b->lruPrev;
}

void NodeCache::lruPushBack(NodeBuffer* b) {
  b->lruPrev = lru_.lruPrev;
  b->lruNext = &lru_;
  lru_.lruPrev->lruNext = b;
  lru_.lruPrev = b;
}

void NodeCache::lruPushFront(NodeBuffer* b) {
  b->lruNext = lru_.lruNext;
  b->lruPrev = &lru_;
  lru_.lruNext->lruPrev = b;
  lru_.lruNext = b;
}

// Frees the buffer without writing it: pending changes are discarded. It goes to the front of the
// list so that it is reused before buffers that still hold nodes.
void NodeCache::dropbuf(NodeBuffer* b) {
  unlinkHash(b);
  b->changed = 'n';
  b->diskValid = false;
  b->position = 0;
  b->fileNo = -1;
  b->hostNo = -1;
  b->index = nullptr;
  lruRemove(b);
  lruPushFront(b);
}

// The victim moves to the back before it is written. If that write fails it keeps its node and its
// changed mark, and the next call tries a different buffer.
NodeBuffer* NodeCache::getbuf(ErrorNumber* error) {
  NodeBuffer* b = lru_.lruNext;
  lruRemove(b);
  lruPushBack(b);
  if (b->changed == 'y') {
    ErrorNumber e = wrtnod(b);
    if (e) {
      *error = e;
      return nullptr;
    }
  }
  // In shared mode wrtnod has already dropped the buffer, and its position is then 0.
  if (b->position != 0) unlinkHash(b);
  b->diskValid = false;
  b->position = 0;
  b->fileNo = -1;
  b->hostNo = -1;
  b->index = nullptr;
  return b;
}

// The position names the node itself, so the read starts one record header earlier. A node larger
// than the pool was built for is refused before the image is touched.
ErrorNumber NodeCache::readInto(NodeBuffer* b, uint64_t position, TreeFile* f) {
  const IndexShape& s = f->shape();
  if (s.nodeSize > maxNodeSize_) return error::kNodeTooLarge;
  const uint32_t length = s.recordHeader + s.nodeSize;
  ErrorNumber e = f->readNode(position - s.recordHeader, b->image, length);
  ++stats_.reads;
  if (e) {
    b->diskValid = false;
    return e;
  }
  std::memcpy(b->disk, b->image, length);
  b->diskValid = true;
  b->shape = s;
  b->loadHeader();
  return 0;
}

// Returns the buffer holding the node, or nullptr. kLookup never reads, leaves the use order alone
// and sets no error on a miss. Outside shared mode a hit returns at once, so the checks below run
// only on nodes just read.
NodeBuffer* NodeCache::ctgetnod(GetMode mode, uint64_t position, TreeFile* f, ErrorNumber* error,
                                bool quiet) {
  if (mode != GetMode::kLookup) ++stats_.requests;
  if (position == 0) {
    f->log("Zero node request (ctgetnod)...", -199);
    f->log(f->hostName(), -199);
    *error = error::kCorruptIndex;
    return nullptr;
  }
  const int fileNo = f->fileNumber();
  // The buffer the bucket's chain would give (findInUse indexes the same
  // buffers).
  NodeBuffer* b = findInUse(position, fileNo);
  if (b) {
    if (mode == GetMode::kLookup) return b;
    ++stats_.hits;
    // Without write-back putnod writes immediately, so a hit still marked changed differs from
    // what the file should hold.
    if (b->changed == 'y' && !f->writeBack()) fatalError(error::kChangedBufferFound);
    if (!f->shared()) {
      lruRemove(b);
      lruPushBack(b);
      return b;
    }
    // Shared mode: re-read into the same buffer.
    lruRemove(b);
    lruPushBack(b);
  } else {
    if (mode == GetMode::kLookup) return nullptr;
    b = getbuf(error);
    if (!b) return nullptr;
  }
  const IndexShape& s = f->shape();
  for (int attempt = 1;; ++attempt) {
    ErrorNumber e = readInto(b, position, f);
    if (e) {
      // A buffer fresh from getbuf has position 0 and is in no chain, so it only returns to the
      // front. One already linked, by an earlier attempt or a shared re-read, must be unlinked as
      // well.
      if (b->position == position) {
        dropbuf(b);
      } else {
        lruRemove(b);
        lruPushFront(b);
      }
      *error = e;
      return nullptr;
    }
    // Link once only: repeated attempts and shared re-reads find the position already set, and
    // linking again would tie the chain into a loop.
    if (b->position != position) {
      b->position = position;
      b->fileNo = fileNo;
      b->hostNo = f->hostNumber();
      b->index = f;
      b->changed = 'n';
      linkNew(b);
    }
    const NodeHeader& h = b->hdr;
    // A deleted node is accepted whatever member it names. Any other node with a foreign member
    // number is read up to three times before the request fails.
    bool deletedNode = h.predsr == kAllOnes && h.sucesr != kAllOnes;
    if (h.member == s.member || deletedNode) break;
    if (attempt >= 3) {
      if (!quiet) {
        f->log(f->hostName(), -199);
        char line[200];
        uint64_t end = f->hostLogicalEnd();
        std::snprintf(line, sizeof line,
                      "E69: f#=%d km=%d bm=%d node=%xx predsr=%04x-%08xx sucesr=%04x-%08xx "
                      "numrec=%04x-%08xx",
                      f->hostNumber(), s.member, h.member, static_cast<unsigned>(position),
                      static_cast<unsigned>(h.predsr >> 32), static_cast<unsigned>(h.predsr),
                      static_cast<unsigned>(h.sucesr >> 32), static_cast<unsigned>(h.sucesr),
                      static_cast<unsigned>(end >> 32), static_cast<unsigned>(end));
        f->log(line, -199);
      }
      dropbuf(b);
      *error = error::kNodeOfOtherMember;
      return nullptr;
    }
  }
  // Counts that reach beyond the node would send every reader out of it.
  const uint32_t area = s.area();
  const uint32_t marksEnd = s.leafSpan + s.keyLength +
                            (s.hasMarks() ? static_cast<uint32_t>(s.leafCap) * s.markWidth : 0);
  // With 8-byte keys, 4-byte pointers and 512-byte nodes the area is 494 bytes: 41 entries take
  // 492 and pass, 42 take 504 and fail. Compressed entries vary in size, so their count cannot be
  // tested this way.
  if (b->hdr.used > area || (!s.compressed() && static_cast<uint32_t>(b->hdr.nkv * b->fixedEntrySize()) > area) ||
      (b->leaf() && marksEnd > area)) {
    f->log("Invalid node control fields (nkv / bytes used)...", -199);
    f->log(f->hostName(), -199);
    dropbuf(b);
    *error = error::kCorruptIndex;
    return nullptr;
  }
  if (!b->leaf() && b->hdr.numexc != 0) {
    f->log("Invalid numexc node control field...", -199);
    f->log(f->hostName(), -199);
    dropbuf(b);
    *error = error::kCorruptIndex;
    return nullptr;
  }
  // The clean-up of exceptional leaf entries (files with a marks area; see
  // clrexc in node.h for why it only checks and never asks for a repeat).
  if (mode != GetMode::kNoCleanup) {
    ErrorNumber e = clrexc(*b);
    if (e) {
      dropbuf(b);
      *error = e;
      return nullptr;
    }
  }
  return b;
}

// Writes the node and clears its changed mark. In shared mode success also frees the buffer, so
// callers must not use its contents or position afterwards.
ErrorNumber NodeCache::wrtnod(NodeBuffer* b) {
  TreeFile* f = fileOf(*b);
  if (b->hdr.member != b->shape.member && !b->hdr.deleted()) fatalError(error::kWrongMemberWritten);
  if (f->writeBack()) {
    // A failure here returns before anything is written, and the node stays marked changed.
    const ErrorNumber e = f->beforeWriteBack();
    if (e) return e;
  }
  b->storeHeader();
  ++stats_.writes;
  const uint64_t at = b->position - b->shape.recordHeader;
  const uint32_t length = b->shape.recordHeader + b->shape.nodeSize;
  NodeWritePlan plan;
  // Without a valid disk copy the plan gets nullptr, since there is nothing known to compare the
  // image with.
  planNodeWrite(b->shape, at, b->diskValid ? b->disk : nullptr, b->image, length, &plan);
  switch (plan.kind) {
    case NodeWriteKind::kUnchanged: ++stats_.unchangedWrites; break;
    case NodeWriteKind::kSinglePage: ++stats_.singlePageWrites; break;
    case NodeWriteKind::kOrdered: ++stats_.orderedWrites; break;
    case NodeWriteKind::kWholeNew: ++stats_.newNodeWrites; break;
    case NodeWriteKind::kWholeUnaligned: ++stats_.unalignedWrites; break;
    case NodeWriteKind::kWholeSpread: ++stats_.spreadWrites; break;
  }
  stats_.pagesWritten += static_cast<uint64_t>(plan.pagesWritten);
  stats_.pagesSkipped += static_cast<uint64_t>(plan.pagesSkipped);
  ErrorNumber e = 0;
  // Pieces go out in the plan's order and stop at the first failure, so no later piece reaches the
  // file without the earlier ones.
  for (int i = 0; i < plan.count && !e; ++i) {
    const NodeWritePiece& p = plan.pieces[i];
    e = f->writeNode(at + p.offset, b->image + p.offset, p.length);
  }
  if (e) {
    // Some pieces may have reached the file: what is there is unknown now.
    b->diskValid = false;
    f->log("FAILED IO: wrtnod...", -199 - e);
    f->log(f->hostName(), -199 - e);
    return e;
  }
  b->changed = 'n';
  if (f->shared()) {
    dropbuf(b);
  } else {
    // The next plan compares against this copy, so it must match what was just written.
    std::memcpy(b->disk, b->image, length);
    b->diskValid = true;
  }
  return 0;
}

// keyCount replaces the header's entry count before the node is stored. If the write fails, the
// node lock is not released, even when unlock is set.
ErrorNumber NodeCache::putnod(NodeBuffer* b, int keyCount, bool relink, bool unlock) {
  TreeFile* f = fileOf(*b);
  if (keyCount < 0) {
    f->log("nodsiz < 0 in putnod()", -199);
    f->log(f->hostName(), -726);
    return error::kCorruptIndex;
  }
  if (relink) {
    lruRemove(b);
    lruPushBack(b);
  }
  // Saved now because wrtnod zeroes the buffer's position in shared mode, and the unlock still
  // needs it.
  uint64_t position = b->position;
  b->hdr.nkv = static_cast<uint16_t>(keyCount);
  b->changed = 'y';
  ErrorNumber e = 0;
  if (f->writeBack()) {
    // The header goes into the image now even though the write is deferred, so the image agrees
    // with hdr meanwhile.
    b->storeHeader();
    ++stats_.deferred;
  } else {
    e = wrtnod(b);
  }
  if (e == 0 && unlock) e = f->unlockNode(position);
  return e;
}

ErrorNumber NodeCache::writeChanged(int hostNumber) {
  ErrorNumber first = 0;
  // Walks the pool rather than the use list, because wrtnod may relink buffers. A failure does not
  // stop the loop; the first error is returned after the rest were tried.
  for (auto& b : buffers_) {
    if (b->position != 0 && b->hostNo == hostNumber && b->changed == 'y') {
      ErrorNumber e = wrtnod(b.get());
      if (e && !first) first = e;
    }
  }
  return first;
}

// Buffers are dropped even when their write failed, so those changes are lost and the returned
// error is the only sign. Afterwards no buffer of the host points to its TreeFile.
ErrorNumber NodeCache::dropFile(int hostNumber) {
  ErrorNumber first = 0;
  for (auto& b : buffers_) {
    if (b->position != 0 && b->hostNo == hostNumber) {
      if (b->changed == 'y') {
        ErrorNumber e = wrtnod(b.get());
        if (e && !first) first = e;
      }
      // wrtnod may have freed the buffer already, in shared mode.
      if (b->position != 0) dropbuf(b.get());
    }
  }
  return first;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
