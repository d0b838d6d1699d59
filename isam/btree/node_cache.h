// The node buffer cache: one pool of node buffers per engine instance,
// found by hashing (node position >> s) + index file number over
// (buffers + 3) / 4 buckets, replaced least recently used first, written
// through.
//
// Shared mode (the index's open mode has bit 0x01): other programs change
// the same files, so a cached image is never trusted. Every request re-reads
// the node, every write frees the buffer afterwards, and writers hold the
// node's lock from before they read it for change until putnod has written
// it. Outside shared mode repeated reads are served from the pool.
//
// Each buffer also keeps the node's bytes as they are in the file, copied at
// every read and every write of the buffer's node and forgotten when the
// buffer is freed or a transfer fails. In shared mode a node is read under
// its lock before it is changed, and outside shared mode no other program
// writes the file, so the copy is the disk. wrtnod writes only what differs
// from it, in an order a killed process cannot leave half done where the
// change allows one (node_write.h); a new node has no copy and is written
// whole.
//
// Write-back (TreeFile::writeBack, files opened exclusively): putnod only
// marks the buffer changed; the node reaches the file when its buffer is
// taken for another node, when writeChanged or dropFile is called for its
// file (flush, close), never later. Requests for it are served from the
// buffer. A changed buffer may then wait between putnod calls.
//
// Otherwise (write-through) no buffer stays changed between putnod calls:
// a request that finds one is a fatal internal error (208). Writing a node
// under another member's number is one too (230).

#ifndef TVN_ISAM_BTREE_NODE_CACHE_H_
#define TVN_ISAM_BTREE_NODE_CACHE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "isam/btree/node.h"
#include "isam/btree/tree_file.h"

namespace tvn {
namespace isam {
namespace btree {

enum class GetMode {
  kLookup,     // a cached buffer or none; never reads
  kNoCleanup,  // read without the exceptional-entry clean-up (split neighbours)
  kNormal,
};

// What the pool has done since it was made (for tests and benchmarks).
struct CacheStats {
  uint64_t requests = 0;  // ctgetnod calls, lookup-only ones not counted
  uint64_t hits = 0;      // requests that found the node's buffer (re-read in shared mode)
  uint64_t reads = 0;     // node reads from the file
  uint64_t deferred = 0;  // putnod calls that left the write to later (write-back)
  uint64_t writes = 0;    // node writes to the file, each one of the kinds below
  // How each write reached the file (see node_write.h): safe against a kill
  // in the middle of the write ...
  uint64_t unchangedWrites = 0;   // nothing differed from the disk: no write
  uint64_t singlePageWrites = 0;  // one 4 KB page
  uint64_t orderedWrites = 0;     // appended bytes first, the header page last
  uint64_t newNodeWrites = 0;     // whole, a new node no other node leads to yet
  // ... and the whole-node writes a kill can tear.
  uint64_t unalignedWrites = 0;   // the node is not whole aligned 4 KB pages
  uint64_t spreadWrites = 0;      // changes over several pages no order keeps valid
  uint64_t pagesWritten = 0;      // pages of the single-page and ordered writes
  uint64_t pagesSkipped = 0;      // unchanged pages left out of those writes
  int inUse = 0;          // buffers holding a node now
  int maxInUse = 0;       // the most that ever held one at the same time
};

// Fatal internal errors end the process; the engine installs its handler
// (status-log line and exit). Tests may install one that throws.
using FatalHandler = void (*)(int code);
void setFatalHandler(FatalHandler handler);
[[noreturn]] void fatalError(int code);

class NodeCache {
 public:
  // `buffers` (raised to 3) buffers for nodes of up to sectors * 128 bytes.
  NodeCache(int buffers, int sectors);
  ~NodeCache();
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  NodeBuffer* ctgetnod(GetMode mode, uint64_t position, TreeFile* index, ErrorNumber* error,
                       bool quiet = false);
  // Stores a change: nkv = keyCount, written at once; relink moves the
  // buffer to the back of the LRU list first; unlock releases the node lock.
  ErrorNumber putnod(NodeBuffer* buffer, int keyCount, bool relink, bool unlock);
  ErrorNumber wrtnod(NodeBuffer* buffer);
  // The least recently used buffer, written first if changed, unlinked.
  NodeBuffer* getbuf(ErrorNumber* error);
  void dropbuf(NodeBuffer* buffer);
  // Writes and frees every buffer of the host index file (file close).
  ErrorNumber dropFile(int hostNumber);
  // Writes every changed buffer of the host index file and keeps it (flush).
  ErrorNumber writeChanged(int hostNumber);
  // Links a buffer initialised by newnode into its hash chain.
  void linkNew(NodeBuffer* buffer);

  int bucketOf(uint64_t position, int fileNumber) const;
  int bucketCount() const { return static_cast<int>(buckets_.size()); }
  int shift() const { return shift_; }
  uint32_t maxNodeSize() const { return maxNodeSize_; }
  const CacheStats& stats() const { return stats_; }
  int bufferCount() const { return static_cast<int>(buffers_.size()); }

 private:
  void unlinkHash(NodeBuffer* b);
  void lruRemove(NodeBuffer* b);
  void lruPushBack(NodeBuffer* b);
  void lruPushFront(NodeBuffer* b);
  ErrorNumber readInto(NodeBuffer* b, uint64_t position, TreeFile* index);

  std::vector<std::unique_ptr<NodeBuffer>> buffers_;
  std::vector<uint8_t> images_;
  std::vector<uint8_t> disks_;  // each buffer's image of the disk
  std::vector<NodeBuffer*> buckets_;
  // Beside the chains (their bucket count and hash stay as they are): an
  // open-addressing table of the buffers in use by position and index file
  // number, at most a quarter full, each slot holding the two numbers a
  // look-up compares.
  // A look-up in a cache of thousands of buffers then reads one or two
  // slots of it instead of walking a chain of about four buffers, each
  // elsewhere in memory.
  struct Slot {
    uint64_t position = 0;
    int fileNo = -1;
    NodeBuffer* buffer = nullptr;  // nullptr: free
  };
  size_t homeOf(uint64_t position, int fileNo) const;
  NodeBuffer* findInUse(uint64_t position, int fileNo) const;
  void indexInsert(NodeBuffer* b);
  void indexErase(NodeBuffer* b);
  std::vector<Slot> slots_;
  size_t slotMask_ = 0;
  NodeBuffer lru_;  // sentinel: lru_.lruNext is the front
  int shift_ = 13;
  uint32_t maxNodeSize_ = 8192;
  CacheStats stats_;
};

// Installs the corruption reporter that writes through TreeFile::log.
void installTreeFileSink();

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_NODE_CACHE_H_
