// Index nodes: the byte format of B-link tree nodes and their entries, key
// order, key compression and the searching of one node.
//
// An index file holds one or more indexes (members). Its nodes follow the
// header area at multiples of the node size; each member's tree starts at
// the root position of its own header and every node names its member.
//
// NodeHeader (little-endian; 18 bytes, 28 in huge files). DO NOT CHANGE:
// the product's other programs read and write these nodes.
//
//   offset  width  field
//   0       u32    sucesr, low word: right neighbour on the same level (0 none)
//   4       u32    predsr, low word: left neighbour (leaves only, else 0)
//   8       u16    nkv: number of entries
//   10      u16    bytes used in the key area
//   12      i16    numexc: exceptional (transaction-marked) entries
//   14      i16    first exceptional entry (0 when numexc is 0)
//   16      u8     member number of the index the node belongs to
//   17      u8     leaf flag: 1 leaf, 0 non-leaf
//   18      2      huge files only: unused, preserved
//   20      u32    huge files only: sucesr, high word
//   24      u32    huge files only: predsr, high word
//
// Outside huge files a low word of 0xFFFFFFFF reads as all ones. A node
// whose predsr is all ones is deleted (on the free-node chain). In a file
// nested in a container (header word 76 non-zero) every node follows a
// record header of 18 bytes (22 in huge files).
//
// Node body: non-leaf nodes hold nkv entries in the key area of
// (node size - header size) bytes. A leaf's key area is L (leafspan) bytes,
// followed by its high key (K bytes, never compressed), followed, only when
// the leaf key-value limit V is below node size / 4, by V marks of 4 bytes
// (6 with xflags2 bit 0x20000000).
//
// Entry forms (K = key length, p = pointer size 4, or 8 in huge files):
//   form 1  all nodes of indexes whose key carries no record position:
//           pointer, K key bytes
//   form 0  leaves of indexes whose key ends with the record position:
//           K key bytes (the record position is the big-endian suffix)
//   form 3  non-leaf nodes of such indexes: pointer, K key bytes
// A pointer is 4 bytes little-endian; in huge files the high word
// (little-endian) first, then the low word.
//
// Compressed entries (key form bit 0x04 leading-byte compression, bit 0x08
// pad compression): pointer (forms 1, 3), leading count byte (0x04), pad
// count byte (0x08), the middle of the compressible part, then the
// record-position suffix uncompressed (forms 0, 3). The compressible part is
// the whole key (form 1) or the key without its suffix. Counts are in units
// of the multiplier m (1 unless long-key counting is on). The first entry of
// a node always has a leading count of 0.
//
// Keys order by plain unsigned byte comparison over all K bytes.
//
// B-link invariants kept by every writer and relied on by every reader:
//  1. The nodes of one level form a chain through sucesr, left to right; the
//     rightmost has sucesr 0. Leaves are chained right to left through
//     predsr; the leftmost leaf has predsr 0 and is the header's firstleaf.
//  2. A non-leaf entry (k, c) says every key below c is <= k, and k is c's
//     high key. The last entry of each level's rightmost node is K bytes 0xFF.
//  3. A leaf's keys are ascending, <= its high key and > its left
//     neighbour's high key; the rightmost leaf's high key is K bytes 0xFF.
//  4. No two entries of an index are equal.
//  5. bytes used <= the byte limit and nkv <= the key-value limit.

#ifndef TVN_ISAM_BTREE_NODE_H_
#define TVN_ISAM_BTREE_NODE_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "isam/btree/errors.h"

namespace tvn {
namespace isam {
namespace btree {

// Offsets and sizes of the node header (the table above).
constexpr int kNodeSucesr = 0;
constexpr int kNodePredsr = 4;
constexpr int kNodeNkv = 8;
constexpr int kNodeUsed = 10;
constexpr int kNodeNumexc = 12;
constexpr int kNodeFirstExc = 14;
constexpr int kNodeMember = 16;
constexpr int kNodeLeaf = 17;
constexpr int kNodeSucesrHigh = 20;
constexpr int kNodePredsrHigh = 24;
constexpr int kNodeHeaderSize = 18;
constexpr int kHugeNodeHeaderSize = 28;
// Entry pointers and record-position suffixes.
constexpr int kPointerSize = 4;
constexpr int kHugePointerSize = 8;
// Leaf marks.
constexpr uint8_t kMarkWidth = 4;
constexpr uint8_t kSixByteMarkWidth = 6;
// The record header before each node of a file nested in a container.
constexpr uint8_t kContainerRecordHeader = 18;
constexpr uint8_t kHugeContainerRecordHeader = 22;

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int kMaxKeyLength = 1024;

// Constants of one index, decoded from its member header.
struct IndexShape {
  uint32_t nodeSize = 0;
  uint16_t keyLength = 0;     // K
  uint8_t keyForm = 0;        // bits 0x04, 0x08: compression
  uint8_t dupType = 0;        // 1, 3, 5: the key ends with the record position
  uint8_t padByte = 0x20;
  uint8_t member = 0;
  bool huge = false;
  uint16_t leafSpan = 0;      // L
  uint16_t leafCap = 0;       // V
  uint8_t markWidth = kMarkWidth;  // or kSixByteMarkWidth (xflags2 bit 0x20000000)
  uint8_t recordHeader = 0;   // 0, or 18 / 22 for files nested in a container
  uint16_t multiplier = 1;    // long-key counting

  int headerSize() const { return huge ? kHugeNodeHeaderSize : kNodeHeaderSize; }
  int pointerSize() const { return huge ? kHugePointerSize : kPointerSize; }
  bool keyHasRecpos() const { return dupType == 1 || dupType == 3 || dupType == 5; }
  int suffixLength() const { return keyHasRecpos() ? pointerSize() : 0; }
  int compressible() const { return keyLength - suffixLength(); }
  bool leadCompression() const { return (keyForm & 0x04) != 0; }
  bool padCompression() const { return (keyForm & 0x08) != 0; }
  bool compressed() const { return (keyForm & 0x0C) != 0; }
  int overhead() const { return (leadCompression() ? 1 : 0) + (padCompression() ? 1 : 0); }
  int form(bool leaf) const { return !keyHasRecpos() ? 1 : (leaf ? 0 : 3); }
  int entryPointer(bool leaf) const { return form(leaf) == 0 ? 0 : pointerSize(); }
  bool hasMarks() const { return leafCap < nodeSize / 4; }
  uint32_t area() const { return nodeSize - headerSize(); }
  // Largest encoded entry in a node of this kind.
  int maxEntry(bool leaf) const { return keyLength + overhead() + entryPointer(leaf); }
};

// Capacity of a new index: the leaf byte limit L and key-value limit V of an
// index without marks area. 0, or 20 (fewer than 3 entries fit), 45 (K over
// 1024), 52 (key type bits 0x01/0x02), 582 (bad K).
ErrorNumber indexCapacity(uint32_t nodeSize, int keyLength, int keyType,
                          int dupType, bool huge, uint16_t* leafSpan,
                          uint16_t* leafCap);

// cmpkey: 0 when equal, else +-p with p the 1-based position of the first
// differing byte, capped at 256; positive when a is greater.
int cmpkey(const uint8_t* a, const uint8_t* b, int length);

// 4- or 8-byte pointers as stored in entries.
uint64_t readPointer(const uint8_t* p, bool huge);
void writePointer(uint8_t* p, uint64_t value, bool huge);
// The big-endian record-position suffix of keys.
uint64_t readKeyRecpos(const uint8_t* p, bool huge);
void writeKeyRecpos(uint8_t* p, uint64_t value, bool huge);

struct NodeHeader {
  uint64_t sucesr = 0;
  uint64_t predsr = 0;
  uint16_t nkv = 0;
  uint16_t used = 0;
  int16_t numexc = 0;
  int16_t firstExc = 0;
  uint8_t member = 0;
  uint8_t leaf = 0;

  bool deleted() const { return predsr == kAllOnes; }
};

NodeHeader decodeNodeHeader(const uint8_t* p, bool huge);
void encodeNodeHeader(const NodeHeader& h, uint8_t* p, bool huge);

// Results of srchnod besides an entry index (>= 1).
enum SearchCode : int {
  kFound = 0,
  kMoveRight = -1,
  kPastEnd = -2,
  kDeletedNode = -3,
  kSearchError = -4,
};
enum class SearchMode { kLocate, kScan, kExact };

// One node image with its decoded header and the working state that node
// operations keep between calls. Pool slots of the node cache are these.
struct NodeBuffer {
  // Bytes of the image beyond one node, so that an entry inserted into a
  // full node (before it is split) never leaves the buffer.
  static constexpr uint32_t kSlack = 2 * (kMaxKeyLength + 16);

  // What the cache's hash chains compare and follow first, side by side:
  // a look-up walks the chain touching one cache line per buffer.
  uint64_t position = 0;          // 0: free
  int fileNo = -1;                // index (member) file number
  NodeBuffer* hashNext = nullptr;  // cache links (node_cache.cpp)
  NodeBuffer* lruPrev = nullptr;
  NodeBuffer* lruNext = nullptr;

  uint8_t* image = nullptr;       // record header + node + slack
  uint32_t capacity = 0;          // bytes at image
  IndexShape shape;
  NodeHeader hdr;
  int hostNo = -1;                // physical index file number
  void* index = nullptr;          // the index's FCB
  char changed = 'n';
  // The bytes of the same range as they are in the file (the last read from
  // or write to it at this position), when diskValid; the cache keeps it so
  // that a write can leave out what did not change (node_write.h).
  uint8_t* disk = nullptr;
  bool diskValid = false;

  // Node limits, from the leaf flag.
  uint32_t byteLimit = 0;
  uint32_t kvLimit = 0;

  // expval cache.
  int expIndex = 0;               // last expanded entry, 0 none
  uint32_t expOffset = 0;
  uint32_t expSize = 0;
  int expLead = 0;                // leading count (bytes) of that entry
  int expPad = 0;                 // its pad count (bytes)
  int prevPad = 0;                // the previous entry's pad count
  uint8_t expansion[8 + kMaxKeyLength] = {};

  // Results of the last srchnod.
  int srchIndex = 0;
  int ctTky = 0;
  int ctTkp = 0;

  // Insertion trend (ctinsert81's split rule); cleared when read.
  int trendLast = 0;
  int trendRun = 0;

  uint8_t* node() const { return image + shape.recordHeader; }
  uint8_t* area() const { return node() + shape.headerSize(); }
  bool leaf() const { return hdr.leaf != 0; }
  uint8_t* highKey() const { return area() + shape.leafSpan; }
  int entryPointer() const { return shape.entryPointer(leaf()); }
  int fixedEntrySize() const { return shape.keyLength + entryPointer(); }

  // Decodes the header from the image and sets limits; clears the caches.
  void loadHeader();
  // Encodes hdr into the image.
  void storeHeader();
  // Sets byte and key-value limits from the leaf flag.
  void setLimits();
  void clearCache() { expIndex = 0; }
  // Makes the image an empty node (body zeroed).
  void initEmpty(bool isLeaf);
};

// Leaf marks (files with a marks area only). The mark of entry n is
// markWidth bytes at marks start + (n - 1) * markWidth; the two low bits of
// its last byte flag the entry as exceptional (marked by a transaction), the
// other bits hold the transaction's number. numexc counts the flagged
// entries of the leaf and first exceptional entry names the first of them.
//
// Clean-up policy (clrexc). This engine never runs transactions and has no
// way to learn whether the transaction that marked an entry committed or was
// rolled back: dropping or rewriting such an entry would be a guess that
// can lose a key or bring back a removed one. So clrexc changes nothing and
// never asks for a repeat: it checks numexc and the first exceptional entry
// against the node (out of range is corruption, 527), and marked entries
// stay in place and searchable. Writers keep every mark with its entry: an
// insertion or removal shifts the marks behind it, a split hands each
// node the marks of the entries it keeps, and numexc and the first
// exceptional entry are counted again from the flags.
bool hasMarkArea(const NodeBuffer& b);
uint8_t* markOf(NodeBuffer& b, int n);
bool markFlagged(const NodeBuffer& b, int n);
// Checks the exceptional-entry fields of a leaf (nothing to do in files
// without a marks area and in leaves with numexc 0). 0 or 527.
ErrorNumber clrexc(NodeBuffer& b);
// numexc and the first exceptional entry from the marks of entries 1..nkv.
void recountExceptional(NodeBuffer& b);

// Reports corruption found in a node (idxerr). The cache installs one that
// writes the status log; without one, corruption is only returned.
class CorruptionSink {
 public:
  virtual ~CorruptionSink() = default;
  // Logs the message (code -199 - extra), then the host file name and
  // member (code -199 - error), marks the host 'R'; returns error.
  virtual ErrorNumber idxerr(const NodeBuffer& buffer, const std::string& message,
                             int extra, ErrorNumber error) = 0;
  // One raw status-log line, and the host index file's name.
  virtual void logLine(const NodeBuffer& buffer, const std::string& message, int code) = 0;
  virtual void logHostName(const NodeBuffer& buffer, int code) = 0;
};
void setCorruptionSink(CorruptionSink* sink);
ErrorNumber reportCorrupt(const NodeBuffer& buffer, const std::string& message,
                          int extra = 0, ErrorNumber error = error::kCorruptIndex);

// "%04x-%08xx" of a 64-bit position.
std::string formatPosition(uint64_t position);

// Entry n (1-based, n <= nkv + 1). Gives the address of the key (expanded
// into the buffer for compressed nodes) and records the entry's offset and
// encoded size in the expval cache. nullptr on corruption (error in *error).
const uint8_t* entpos(NodeBuffer& b, int n, ErrorNumber* error);
// As entpos for compressed nodes: expands entry n into b.expansion.
const uint8_t* expval(NodeBuffer& b, int n, ErrorNumber* error);
// Offset (from the key area) and encoded size of entry n (n <= nkv + 1).
bool entryBounds(NodeBuffer& b, int n, uint32_t* offset, uint32_t* size,
                 ErrorNumber* error);
// Child of non-leaf entry n; 0 with *error 527 on a zero pointer.
uint64_t getchild(NodeBuffer& b, int n, ErrorNumber* error);
// Record position of leaf entry n; *key (if given) receives its address.
uint64_t getrecpos(NodeBuffer& b, int n, const uint8_t** key, ErrorNumber* error);

// Searches the node: an entry index >= 1 (first entry >= key), or a
// SearchCode. Leaves srchIndex, ctTky, ctTkp in the buffer; on kPastEnd
// srchIndex is nkv + 1 (0 for an empty node). kSearchError sets *error.
int srchnod(NodeBuffer& b, const uint8_t* key, SearchMode mode, ErrorNumber* error);

// Inserts (key, pointer) at the position left by the last srchnod (ctTky,
// ctTkp, srchIndex), with compression when the index has it. Updates bytes
// used and nkv. 0 or 527.
ErrorNumber insexp81(NodeBuffer& b, const uint8_t* key, uint64_t pointer);
// Encodes (key, pointer) into `out` as the entry that follows the entry of
// key `previous` at the end of a node of this kind (nullptr: the node's
// first entry), exactly as insexp81 encodes an entry added at the end;
// returns its size (at most K + 2 + the pointer). For building nodes left to
// right without searching them.
int encodeNextEntry(const IndexShape& s, bool leaf, const uint8_t* key, uint64_t pointer,
                    const uint8_t* previous, uint8_t* out);
// Removes entry i, re-encoding a compressed successor. Updates bytes used
// and nkv. 0 or 527.
ErrorNumber delent(NodeBuffer& b, int i);

}  // namespace btree
}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_BTREE_NODE_H_
