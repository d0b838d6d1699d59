/*
 * Reads, searches and edits the entries of one index node held in a buffer. The decoded header in
 * hdr is the working copy: insexp81 and delent change the entry bytes and hdr, and storeHeader
 * puts hdr back into the node bytes. Compressed entries depend on the entry before them, so expval
 * decodes from the front and caches the last entry it expanded in the buffer. srchnod leaves its
 * position and its two comparison results in the buffer, and insexp81 builds on them, so a search
 * for the same key must come right before an insertion. Inconsistent nodes are reported through
 * one shared sink.
 */
#include "isam/btree/node.h"

#include <algorithm>
#include <cstdio>

#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace btree {

namespace {

// Shared by all buffers and not owned here. While it is null, reportCorrupt just hands back its
// error code and insexpFail logs nothing.
CorruptionSink* g_sink = nullptr;

// Encodes one entry; returns its size.
int encodeEntry(const IndexShape& s, bool leaf, uint64_t pointer, const uint8_t* key,
                int lead, int pad, uint8_t* out) {
  // Layout: pointer if the form has one, lead count, pad count, the middle bytes, then the part of
  // the key past the compressible length, stored whole. With 8 of 12 key bytes compressible, lead
  // 3, pad 2, both counts in use and no pointer, the entry takes 2 + 3 + 4 = 9 bytes.
  uint8_t* q = out;
  int ptr = s.entryPointer(leaf);
  if (ptr) {
    writePointer(q, pointer, s.huge);
    q += ptr;
  }
  if (!s.compressed()) {
    std::memcpy(q, key, s.keyLength);
    return ptr + s.keyLength;
  }
  int c = s.compressible();
  int m = s.multiplier ? s.multiplier : 1;
  // Counts are stored in units of the multiplier, so callers must pass multiples of it; a
  // remainder would be lost here and the entry would decode wrongly.
  if (s.leadCompression()) *q++ = static_cast<uint8_t>(lead / m);
  if (s.padCompression()) *q++ = static_cast<uint8_t>(pad / m);
  int mid = c - lead - pad;
  std::memcpy(q, key + lead, mid);
  q += mid;
  std::memcpy(q, key + c, s.keyLength - c);
  q += s.keyLength - c;
  return static_cast<int>(q - out);
}

// Counts pad bytes back from the end of the compressible part, not from the end of the key. With
// multiplier 1 the count stops at 255 to fit its byte; with a larger one it is rounded down, so 7
// pad bytes at multiplier 4 count as 4.
int trailingPad(const IndexShape& s, const uint8_t* key) {
  int c = s.compressible();
  int m = s.multiplier ? s.multiplier : 1;
  int limit = m == 1 ? std::min(c, 255) : c;
  int n = 0;
  while (n < limit && key[c - 1 - n] == s.padByte) ++n;
  if (m > 1) n -= n % m;
  return n;
}

// The leading count of an entry that follows one of pad count `prevPad`,
// given cmpkey(key, previous) = tkp (positive) and the entry's own pad count.
int leadCount(const IndexShape& s, int tkp, int pad, int prevPad) {
  // cmpkey gives the 1-based place of the first difference, so tkp - 1 leading bytes are equal.
  // For tkp = 6, c = 10, pad = 2 and prevPad = 6 the result is min(5, 8, 4) = 4. A tkp of 0 or
  // below gives no shared bytes.
  if (!s.leadCompression()) return 0;
  const int c = s.compressible();
  const int m = s.multiplier ? s.multiplier : 1;
  int lc = tkp > 1 ? tkp - 1 : 0;
  // Keeps lead + pad within c; otherwise the middle part would get a negative length.
  lc = std::min(lc, c - pad);
  // The shared part also stops before the previous entry's pad bytes. insexp81 applies the same
  // bound when it re-encodes a successor.
  if (s.padCompression()) lc = std::min(lc, c - prevPad);
  if (m == 1) {
    lc = std::min(lc, 255);
  } else {
    lc -= lc % m;
  }
  return lc < 0 ? 0 : lc;
}

}  // namespace

// Encodes a key that goes directly after `previous`. A null `previous` marks the first entry,
// which must have lead 0 because there is nothing to copy from. Keys are expected in ascending
// order; a key not above `previous` is stored with lead 0. `out` needs room for the pointer, the
// count bytes and the full key.
int encodeNextEntry(const IndexShape& s, bool leaf, const uint8_t* key, uint64_t pointer,
                    const uint8_t* previous, uint8_t* out) {
  if (!s.compressed()) return encodeEntry(s, leaf, pointer, key, 0, 0, out);
  const int pad = s.padCompression() ? trailingPad(s, key) : 0;
  int lead = 0;
  if (previous != nullptr) {
    const int prevPad = s.padCompression() ? trailingPad(s, previous) : 0;
    lead = leadCount(s, cmpkey(key, previous, s.keyLength), pad, prevPad);
  }
  return encodeEntry(s, leaf, pointer, key, lead, pad, out);
}

void setCorruptionSink(CorruptionSink* sink) { g_sink = sink; }

// With a sink set, the sink's return value is the result, and it may differ from `error`.
ErrorNumber reportCorrupt(const NodeBuffer& buffer, const std::string& message, int extra,
                          ErrorNumber error) {
  if (g_sink) return g_sink->idxerr(buffer, message, extra, error);
  return error;
}

// The final x is a literal suffix: position 0x100002000 becomes "0001-00002000x".
std::string formatPosition(uint64_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "%04x-%08xx", static_cast<unsigned>(position >> 32),
                static_cast<unsigned>(position & 0xFFFFFFFFu));
  return text;
}

// Checks the key definition and works out the leaf limits; the two outputs are written only on
// success. For dupType 1, 3 and 5 the record position is part of the key, so the key must be at
// least a pointer long and leaf entries are counted without a separate pointer.
ErrorNumber indexCapacity(uint32_t nodeSize, int keyLength, int keyType, int dupType,
                          bool huge, uint16_t* leafSpan, uint16_t* leafCap) {
  int h = huge ? kHugeNodeHeaderSize : kNodeHeaderSize;
  int p = huge ? kHugePointerSize : kPointerSize;
  bool recpos = dupType == 1 || dupType == 3 || dupType == 5;
  if (keyLength > kMaxKeyLength) return error::kKeyTooLong;
  if (keyLength < 0 || (recpos && keyLength < p)) return error::kBadKeyLength;
  if (keyType & 0x03) return error::kBadKeyType;
  // Each of these two key type bits costs one count byte per entry.
  int o = ((keyType & 0x04) ? 1 : 0) + ((keyType & 0x08) ? 1 : 0);
  int e = keyLength + o;
  int a = static_cast<int>(nodeSize) - h;
  // The pointer is counted here even when leaf entries have none, since branch entries carry a
  // child pointer: three such entries must fit.
  if (a < 3 * (e + p)) return error::kNodeTooSmall;
  int n = recpos ? a / e : a / (e + p);
  if (n < 3) return error::kNodeTooSmall;
  // The span leaves room for one more key. With an area of 480, e = 12 and p = 4, a key with
  // record position gives n = 40 and 39 * 12 = 468; the other form gives n = 30 and 30 * 16 - 12 =
  // 468.
  int l = recpos ? (n - 1) * e : n * (e + p) - e;
  *leafSpan = static_cast<uint16_t>(l);
  *leafCap = static_cast<uint16_t>(nodeSize / 4);
  return 0;
}

namespace {

// The sign gives the order and the size gives the 1-based place of the difference, capped at 256.
// Callers use the size as a prefix length, so it must not be reduced to -1 or 1.
int differenceAt(const uint8_t* a, const uint8_t* b, int i) {
  const int p = std::min(i + 1, 256);
  return a[i] > b[i] ? p : -p;
}

}  // namespace

// Eight bytes at a time: neighbours in a node share long prefixes, and the
// searches of an insert compare a key with dozens of them. The words are
// read little-endian, so the lowest non-zero byte of their XOR is the first
// byte in which the keys differ.
int cmpkey(const uint8_t* a, const uint8_t* b, int length) {
  int i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t d = get64le(a + i) ^ get64le(b + i);
    // Shifting the bit number right by 3 turns it into a byte number: lowest set bit 37 means byte
    // 4, so the result is 5 or -5.
    if (d != 0) return differenceAt(a, b, i + (__builtin_ctzll(d) >> 3));
  }
  // The last length % 8 bytes are compared singly, so nothing past the key is read.
  for (; i < length; ++i) {
    if (a[i] != b[i]) return differenceAt(a, b, i);
  }
  return 0;
}

uint64_t readPointer(const uint8_t* p, bool huge) {
  if (!huge) return get32le(p);
  return join64(get32le(p + 4), get32le(p));  // the high word first
}

void writePointer(uint8_t* p, uint64_t value, bool huge) {
  if (!huge) {
    put32le(p, low32(value));
    return;
  }
  put32le(p, high32(value));
  put32le(p + 4, low32(value));
}

// Unlike entry pointers, a record position inside a key is big-endian, so the bytewise cmpkey
// orders equal leading parts by position: 0x1000 sorts before 0x2000.
uint64_t readKeyRecpos(const uint8_t* p, bool huge) { return huge ? get64be(p) : get32be(p); }

void writeKeyRecpos(uint8_t* p, uint64_t value, bool huge) {
  if (huge) {
    put64be(p, value);
  } else {
    put32be(p, static_cast<uint32_t>(value));
  }
}

NodeHeader decodeNodeHeader(const uint8_t* p, bool huge) {
  NodeHeader h;
  uint32_t sucLow = get32le(p + kNodeSucesr), preLow = get32le(p + kNodePredsr);
  if (huge) {
    h.sucesr = join64(sucLow, get32le(p + kNodeSucesrHigh));
    h.predsr = join64(preLow, get32le(p + kNodePredsrHigh));
  } else {
    // A 32-bit link of all ones is widened to kAllOnes, so code using the header has one value to
    // test for in both node forms.
    h.sucesr = sucLow == 0xFFFFFFFFu ? kAllOnes : sucLow;
    h.predsr = preLow == 0xFFFFFFFFu ? kAllOnes : preLow;
  }
  h.nkv = get16le(p + kNodeNkv);
  h.used = get16le(p + kNodeUsed);
  // Kept signed, so that clrexc can reject a negative count.
  h.numexc = static_cast<int16_t>(get16le(p + kNodeNumexc));
  h.firstExc = static_cast<int16_t>(get16le(p + kNodeFirstExc));
  h.member = p[kNodeMember];
  h.leaf = p[kNodeLeaf];
  return h;
}

void encodeNodeHeader(const NodeHeader& h, uint8_t* p, bool huge) {
  put32le(p + kNodeSucesr, low32(h.sucesr));
  put32le(p + kNodePredsr, low32(h.predsr));
  put16le(p + kNodeNkv, h.nkv);
  put16le(p + kNodeUsed, h.used);
  put16le(p + kNodeNumexc, static_cast<uint16_t>(h.numexc));
  put16le(p + kNodeFirstExc, static_cast<uint16_t>(h.firstExc));
  p[kNodeMember] = h.member;
  p[kNodeLeaf] = h.leaf;
  if (huge) {
    put32le(p + kNodeSucesrHigh, high32(h.sucesr));
    put32le(p + kNodePredsrHigh, high32(h.predsr));
  }
}

// The limits depend on whether the node is a leaf, so hdr has to be filled first, as both callers
// do.
void NodeBuffer::setLimits() {
  if (leaf()) {
    byteLimit = shape.leafSpan;
    kvLimit = shape.leafCap;
  } else {
    byteLimit = shape.area();
    kvLimit = shape.nodeSize / 4;
  }
}

// Needed whenever the node bytes have been replaced: the cached expansion and the insertion trend
// belong to the former contents.
void NodeBuffer::loadHeader() {
  hdr = decodeNodeHeader(node(), shape.huge);
  setLimits();
  clearCache();
  trendLast = 0;
  trendRun = 0;
}

// Without this call, changes made to hdr by insexp81 or delent do not reach the node bytes.
void NodeBuffer::storeHeader() { encodeNodeHeader(hdr, node(), shape.huge); }

// Clears the whole node in the buffer, so both sibling links start at 0. Nothing is written to the
// file here; the buffer is only flagged as changed.
void NodeBuffer::initEmpty(bool isLeaf) {
  std::memset(node(), 0, shape.nodeSize);
  hdr = NodeHeader();
  hdr.member = shape.member;
  hdr.leaf = isLeaf ? 1 : 0;
  storeHeader();
  setLimits();
  clearCache();
  trendLast = 0;
  trendRun = 0;
  changed = 'y';
}

bool hasMarkArea(const NodeBuffer& b) { return b.leaf() && b.shape.hasMarks(); }

// Marks are numbered from 1 like the entries and follow the high key. With a 12-byte key and
// 2-byte marks, mark 3 starts 12 + 4 = 16 bytes after the start of the high key.
uint8_t* markOf(NodeBuffer& b, int n) {
  return b.highKey() + b.shape.keyLength + static_cast<size_t>(n - 1) * b.shape.markWidth;
}

// Only the low two bits of the mark's last byte count; either one flags the entry.
bool markFlagged(const NodeBuffer& b, int n) {
  const uint8_t* m = b.highKey() + b.shape.keyLength + static_cast<size_t>(n - 1) * b.shape.markWidth;
  return (m[b.shape.markWidth - 1] & 0x03) != 0;
}

// Rebuilds both header fields from the marks. Flagged marks 2 and 5 give numexc 2 and firstExc 2;
// with none flagged both are 0. hdr.nkv must already hold the current count.
void recountExceptional(NodeBuffer& b) {
  if (!hasMarkArea(b)) return;
  b.hdr.numexc = 0;
  b.hdr.firstExc = 0;
  const int n = std::min<int>(b.hdr.nkv, b.shape.leafCap);
  for (int i = 1; i <= n; ++i) {
    if (!markFlagged(b, i)) continue;
    if (b.hdr.numexc++ == 0) b.hdr.firstExc = static_cast<int16_t>(i);
  }
}

// Only checks the two fields and changes nothing. A nonzero count must lie in 1..nkv, and so must
// firstExc.
ErrorNumber clrexc(NodeBuffer& b) {
  if (!hasMarkArea(b) || b.hdr.numexc == 0) return 0;
  const int nkv = b.hdr.nkv;
  if (b.hdr.numexc < 0 || b.hdr.numexc > nkv || b.hdr.firstExc < 1 || b.hdr.firstExc > nkv ||
      nkv > b.shape.leafCap) {
    char line[160];
    std::snprintf(line, sizeof line, "clrexc: numexc=%d first=%d nkv=%d node=%s",
                  b.hdr.numexc, b.hdr.firstExc, nkv, formatPosition(b.position).c_str());
    return reportCorrupt(b, line);
  }
  return 0;
}

// The room the key area has inside the buffer, slack included.
static uint32_t roomOf(const NodeBuffer& b) {
  return b.capacity - b.shape.recordHeader - b.shape.headerSize();
}

// Expands entry n and returns its full key. The result points into the buffer's expansion area, so
// the next expval call may overwrite it. For n = nkv + 1 it is instead the raw address behind the
// last entry, with no key to read there.
const uint8_t* expval(NodeBuffer& b, int n, ErrorNumber* error) {
  const IndexShape& s = b.shape;
  if (n < 1 || n > b.hdr.nkv + 1) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "expval[232]: kl=%d n=%d nkv=%d node=%04x-%08xx m=%d",
                  s.keyLength, n, b.hdr.nkv, static_cast<unsigned>(b.position >> 32),
                  static_cast<unsigned>(b.position), s.member);
    *error = reportCorrupt(b, msg);
    return nullptr;
  }
  // The 8 bytes in front of the key hold the entry's pointer, so key - entryPointer() works here
  // just as it does inside an uncompressed node.
  uint8_t* key = b.expansion + 8;
  if (n == b.hdr.nkv + 1) return b.area() + b.hdr.used;
  if (n == b.expIndex) return key;
  int i;
  uint32_t off;
  // A later entry can be reached from the cached one. An earlier one needs a restart from entry 1,
  // because the bytes it shares with its predecessor are no longer in the expansion.
  if (b.expIndex > 0 && n > b.expIndex) {
    i = b.expIndex + 1;
    off = b.expOffset + b.expSize;
  } else {
    i = 1;
    off = 0;
    std::memset(b.expansion, 0, sizeof b.expansion);
    b.expPad = 0;
  }
  const int c = s.compressible();
  const int m = s.multiplier ? s.multiplier : 1;
  const int ptr = b.entryPointer();
  const uint32_t used = b.hdr.used;
  const uint8_t* area = b.area();
  for (; i <= n; ++i) {
    b.prevPad = i == 1 ? 0 : b.expPad;
    uint32_t q = off;
    int fixedPart = ptr + s.overhead();
    // The pointer and count bytes must lie within the used bytes before they are read.
    if (q + fixedPart > used) {
      *error = reportCorrupt(b, "expval[233]: entry beyond bytes used");
      b.expIndex = 0;
      return nullptr;
    }
    if (ptr) std::memcpy(key - ptr, area + q, ptr);
    q += ptr;
    int c1 = s.leadCompression() ? area[q++] * m : 0;
    int c2 = s.padCompression() ? area[q++] * m : 0;
    int mid = c - c1 - c2;
    // Damaged counts can add up to more than c, which shows as a negative middle length.
    if (mid < 0 || q + mid + (s.keyLength - c) > used) {
      char msg[200];
      std::snprintf(msg, sizeof msg,
                    "expval[233]: O%d len=%d kls=%d node=%xx m=%d ip1=%xx ip2=%xx", i, c,
                    s.keyLength, static_cast<unsigned>(b.position), m, c1, c2);
      *error = reportCorrupt(b, msg);
      // Dropping the cache makes the next call start again from entry 1.
      b.expIndex = 0;
      return nullptr;
    }
    // The first c1 bytes are still in place from the previous entry. After "SMITH" padded to 8
    // bytes, "SMYTHE" has c1 = 2 and c2 = 2: "SM" stays, "YTHE" is copied in and two pad bytes
    // follow.
    std::memcpy(key + c1, area + q, mid);
    q += mid;
    std::memset(key + c - c2, s.padByte, c2);
    std::memcpy(key + c, area + q, s.keyLength - c);
    q += s.keyLength - c;
    b.expIndex = i;
    b.expOffset = off;
    b.expSize = q - off;
    b.expLead = c1;
    b.expPad = c2;
    off = q;
  }
  return key;
}

// Uncompressed entries have a fixed size, so the key address is computed directly: with 16-byte
// entries and a 4-byte pointer, key 3 is at offset 32 + 4 = 36. Index nkv + 1 is accepted and
// gives the place behind the last entry.
const uint8_t* entpos(NodeBuffer& b, int n, ErrorNumber* error) {
  if (b.shape.compressed()) return expval(b, n, error);
  if (n < 1 || n > b.hdr.nkv + 1) {
    *error = reportCorrupt(b, "entpos: entry index out of range");
    return nullptr;
  }
  uint32_t size = b.fixedEntrySize();
  uint32_t off = (n - 1) * size;
  if (n <= b.hdr.nkv && off + size > roomOf(b)) {
    *error = reportCorrupt(b, "entpos: entry beyond the node");
    return nullptr;
  }
  return b.area() + off + b.entryPointer();
}

// Index nkv + 1 yields the end of the entries with size 0. For a compressed node, success also
// leaves expLead and expPad describing entry n, which delent relies on.
bool entryBounds(NodeBuffer& b, int n, uint32_t* offset, uint32_t* size, ErrorNumber* error) {
  if (n == b.hdr.nkv + 1) {
    *offset = b.shape.compressed() ? b.hdr.used : b.hdr.nkv * b.fixedEntrySize();
    *size = 0;
    return n >= 1;
  }
  if (!b.shape.compressed()) {
    if (n < 1 || n > b.hdr.nkv) {
      *error = reportCorrupt(b, "entpos: entry index out of range");
      return false;
    }
    *size = b.fixedEntrySize();
    *offset = (n - 1) * *size;
    return true;
  }
  if (!expval(b, n, error)) return false;
  *offset = b.expOffset;
  *size = b.expSize;
  return true;
}

static const uint8_t* entryPointerBytes(NodeBuffer& b, int n, ErrorNumber* error) {
  const uint8_t* key = entpos(b, n, error);
  if (!key) return nullptr;
  return key - b.entryPointer();
}

// Returns 0 on failure with *error set; a stored child of 0 is reported as corruption.
uint64_t getchild(NodeBuffer& b, int n, ErrorNumber* error) {
  if (n < 1 || n > b.hdr.nkv) {
    *error = reportCorrupt(b, "Zero node pointer in index");
    return 0;
  }
  const uint8_t* p = entryPointerBytes(b, n, error);
  if (!p) return 0;
  uint64_t child = readPointer(p, b.shape.huge);
  if (child == 0) *error = reportCorrupt(b, "Zero node pointer in index");
  return child;
}

uint64_t getrecpos(NodeBuffer& b, int n, const uint8_t** keyOut, ErrorNumber* error) {
  if (n < 1 || n > b.hdr.nkv) {
    *error = reportCorrupt(b, "Zero record pointer in index");
    return 0;
  }
  const uint8_t* key = entpos(b, n, error);
  if (!key) return 0;
  // In a compressed node this points into the expansion and is good only until another entry is
  // expanded.
  if (keyOut) *keyOut = key;
  uint64_t pos;
  // Without an entry pointer in leaves, the position is the last bytes of the key itself.
  if (b.shape.form(true) == 0) {
    pos = readKeyRecpos(key + b.shape.keyLength - b.shape.pointerSize(), b.shape.huge);
  } else {
    pos = readPointer(key - b.entryPointer(), b.shape.huge);
  }
  if (pos == 0) *error = reportCorrupt(b, "Zero record pointer in index");
  return pos;
}

// Finds the first entry not below `key`. srchIndex gets its number, ctTky the comparison with it
// (0 or negative) and ctTkp the comparison with its predecessor (positive, or 0 for the first
// entry). The return value is the entry number or one of the special codes.
int srchnod(NodeBuffer& b, const uint8_t* key, SearchMode mode, ErrorNumber* error) {
  const IndexShape& s = b.shape;
  const int K = s.keyLength;
  const int nkv = b.hdr.nkv;
  b.ctTky = 0;
  b.ctTkp = 0;
  b.srchIndex = 0;
  if (b.hdr.deleted()) return kDeletedNode;
  if (b.leaf()) {
    // The high key bounds what a leaf may hold, so a greater key belongs further right.
    if (cmpkey(key, b.highKey(), K) > 0) return kMoveRight;
    if (mode == SearchMode::kScan && nkv == 0 && b.hdr.sucesr != 0) return kMoveRight;
  } else if (!s.compressed() && nkv > 0) {
    // An uncompressed branch can check its last entry at once. A compressed one would have to
    // decode everything to get there, so it is handled after the scan.
    const uint8_t* last = entpos(b, nkv, error);
    if (!last) return kSearchError;
    if (cmpkey(key, last, K) > 0) return kMoveRight;
  }
  if (nkv == 0) return kPastEnd;

  int found = 0;
  int tky = 0, tkp = 0;
  int lastCmp = 0;  // comparison with the last entry, when none is >= key
  if (!s.compressed()) {
    int lo = 1, hi = nkv;
    // Narrows to at most three candidates; the loop below finishes. With 10 entries and a key
    // between 6 and 7: mid 6 gives lo = 7, mid 9 gives hi = 9, and the scan starts at 6.
    while (hi - lo + 1 > 3) {
      int count = hi - lo + 1;
      int mid = lo + count / 2;
      const uint8_t* k = entpos(b, mid, error);
      if (!k) return kSearchError;
      int c = cmpkey(key, k, K);
      if (c < 0) {
        hi = mid;
      } else if (c > 0) {
        lo = mid + 1;
      } else {
        lo = mid;
        break;
      }
    }
    if (lo > hi) {
      *error = error::kSearchBoundsCrossed;
      return kSearchError;
    }
    // Stepping back one entry, and comparing the one before that, ensures that tkp really refers
    // to the predecessor of the entry found, even after an equal hit.
    int start = lo > 1 ? lo - 1 : 1;
    int prev = 0;
    if (start > 1) {
      const uint8_t* k = entpos(b, start - 1, error);
      if (!k) return kSearchError;
      prev = cmpkey(key, k, K);
    }
    for (int i = start; i <= nkv; ++i) {
      const uint8_t* k = entpos(b, i, error);
      if (!k) return kSearchError;
      int c = cmpkey(key, k, K);
      if (c <= 0) {
        found = i;
        tky = c;
        tkp = i > 1 ? prev : 0;
        break;
      }
      prev = c;
    }
    lastCmp = prev;
  } else {
    int start = 1;
    int prev = 0;
    // The scan can go on from the cached entry only if that is below the key. On an equal entry it
    // restarts, because the comparison with the predecessor is also needed.
    if (b.expIndex >= 1 && b.expIndex <= nkv) {
      int c = cmpkey(key, b.expansion + 8, K);
      if (c > 0) {
        start = b.expIndex + 1;
        prev = c;
      }
    }
    for (int i = start; i <= nkv; ++i) {
      const uint8_t* k = expval(b, i, error);
      if (!k) return kSearchError;
      int c = cmpkey(key, k, K);
      if (c <= 0) {
        found = i;
        tky = c;
        tkp = i > 1 ? prev : 0;
        break;
      }
      prev = c;
    }
    lastCmp = prev;
  }
  if (!found) {
    if ((s.compressed() && !b.leaf()) ||
        (mode == SearchMode::kScan && b.leaf() && b.hdr.sucesr != 0)) {
      return kMoveRight;
    }
    // Past the end, ctTkp holds the comparison with the last entry, which insexp81 needs to
    // append.
    b.srchIndex = nkv + 1;
    b.ctTky = 0;
    b.ctTkp = lastCmp;
    return kPastEnd;
  }
  b.srchIndex = found;
  b.ctTky = tky;
  b.ctTkp = tkp;
  // The exact search fails here, but the position and comparisons stay set for an insertion.
  if (mode == SearchMode::kExact && tky != 0) return kPastEnd;
  return found;
}

// Logs through the sink and returns kCorruptIndex whatever the sink does; code 235 is logged as
// -434.
static ErrorNumber insexpFail(NodeBuffer& b, int code, const std::string& message) {
  if (g_sink) {
    g_sink->logLine(b, "insexp81 @", -199 - code);
    g_sink->logLine(b, message, -199);
    g_sink->logHostName(b, -726);
  }
  return error::kCorruptIndex;
}

// Inserts at the place srchnod left in the buffer, so the node must not change in between. A key
// that was found equal must not come here: its ctTky of 0 is taken to mean "append". Search again
// before the next insertion, since the stored results then no longer fit.
ErrorNumber insexp81(NodeBuffer& b, const uint8_t* key, uint64_t pointer) {
  const IndexShape& s = b.shape;
  if (b.ctTky > 0 || b.ctTkp < 0) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Unexpected key comparison results: ct_tky %d ct_tkp %d",
                  b.ctTky, b.ctTkp);
    return insexpFail(b, 235, msg);
  }
  const int nkv = b.hdr.nkv;
  const bool append = b.ctTky == 0 || b.srchIndex < 1 || b.srchIndex > nkv;
  const int p = append ? nkv + 1 : b.srchIndex;
  uint8_t* area = b.area();
  const uint32_t used = b.hdr.used;
  ErrorNumber error = 0;

  uint8_t entry[kMaxKeyLength + 16];
  int size;
  uint32_t off;
  int d = 0;
  uint8_t succ[kMaxKeyLength + 16];
  int succSize = 0;
  uint32_t succOld = 0;
  if (!s.compressed()) {
    size = encodeEntry(s, b.leaf(), pointer, key, 0, 0, entry);
    off = append ? nkv * static_cast<uint32_t>(size) : (p - 1) * static_cast<uint32_t>(size);
  } else {
    const int c = s.compressible();
    const int m = s.multiplier ? s.multiplier : 1;
    int pc = s.padCompression() ? trailingPad(s, key) : 0;
    int prevPad = 0;
    if (p > 1) {
      // prevPad is saved now because expanding entry p further down overwrites expPad.
      if (!expval(b, p - 1, &error)) return error;
      prevPad = b.expPad;
    }
    const int lc = p > 1 ? leadCount(s, b.ctTkp, pc, prevPad) : 0;
    size = encodeEntry(s, b.leaf(), pointer, key, lc, pc, entry);
    if (append) {
      off = used;
    } else {
      const uint8_t* sk = expval(b, p, &error);
      if (!sk) return error;
      off = b.expOffset;
      succOld = b.expSize;
      if (s.leadCompression()) {
        // The successor now follows the new key, so its lead count is recomputed from their
        // comparison, short of the successor's own pad bytes and, in the loop below, of the new
        // key's.
        int n = -b.ctTky - 1;
        n = std::min(n, c - b.expPad);
        while (pc + n > c && n > 0 && key[n - 1] == s.padByte) --n;
        if (m > 1) n -= n % m;
        // Inserting "SMILE" between "SMALL" and "SMITH" raises the lead of "SMITH" from 2 to 3, so
        // d = 1 and the successor shrinks by one byte.
        if (n > b.expLead) {
          d = n - b.expLead;
          if (d > size) {
            char msg[120];
            std::snprintf(msg, sizeof msg,
                          "Unexpected move counts XTDCMP: ct_tky %d pfxct2 %d movcnt %d", n,
                          b.expLead, size);
            return insexpFail(b, 236, msg);
          }
          succSize = encodeEntry(s, b.leaf(), readPointer(sk - b.entryPointer(), s.huge), sk,
                                 n, b.expPad, succ);
        }
      }
    }
  }
  // Last check before any entry byte moves, so a failure up to here leaves the node contents as
  // they were. It tests the physical room, not byteLimit.
  if (off > used || used + size > roomOf(b)) {
    return reportCorrupt(b, "insexp81: node bytes used out of range");
  }
  // Make room and place the entry (and a re-encoded successor).
  if (succSize) {
    // The tail has to move first, since the new entry and the rewritten successor are copied over
    // its old place. It shifts by size - d in all.
    uint32_t tailStart = off + succOld;
    uint32_t tailLen = used - tailStart;
    uint32_t newTail = off + size + succSize;
    std::memmove(area + newTail, area + tailStart, tailLen);
    std::memcpy(area + off, entry, size);
    std::memcpy(area + off + size, succ, succSize);
  } else {
    std::memmove(area + off + size, area + off, used - off);
    std::memcpy(area + off, entry, size);
  }
  b.hdr.used = static_cast<uint16_t>(used + size - d);
  b.hdr.nkv = static_cast<uint16_t>(nkv + 1);
  // Entry numbers and offsets from p on have changed, so the cached expansion no longer matches.
  b.clearCache();
  return 0;
}

// The marks behind removed entry i (of nkv) move down one place with their
// entries.
static void removeMark(NodeBuffer& b, int i, int nkv) {
  // nkv is the count before the removal, while hdr.nkv is already reduced. For i = 2 and nkv = 5,
  // marks 3 to 5 move to places 2 to 4 and place 5 is zeroed.
  if (!hasMarkArea(b) || nkv > b.shape.leafCap) return;
  const int w = b.shape.markWidth;
  std::memmove(markOf(b, i), markOf(b, i + 1), static_cast<size_t>(nkv - i) * w);
  std::memset(markOf(b, nkv), 0, w);
  recountExceptional(b);
}

// Removes entry i and closes the gap. A node may become empty; nothing is merged here.
ErrorNumber delent(NodeBuffer& b, int i) {
  const IndexShape& s = b.shape;
  const int nkv = b.hdr.nkv;
  ErrorNumber error = 0;
  if (i < 1 || i > nkv) return reportCorrupt(b, "delent: entry index out of range");
  uint8_t* area = b.area();
  const uint32_t used = b.hdr.used;
  uint32_t off, size;
  if (!entryBounds(b, i, &off, &size, &error)) return error;
  uint32_t cut = size;
  if (off + size > used) return reportCorrupt(b, "delent: entry beyond bytes used");
  if (s.compressed() && s.leadCompression() && i < nkv) {
    // Must be read before the successor is expanded, which replaces expLead.
    int l1 = b.expLead;
    const uint8_t* sk = expval(b, i + 1, &error);
    if (!sk) return error;
    int l2 = b.expLead;
    // The successor borrows bytes that only the removed entry supplied, so it is re-encoded with
    // the smaller lead. Removing "SMILE" from "SMALL", "SMILE", "SMITH" takes the lead of "SMITH"
    // from 3 back to 2 and stores "ITH" instead of "TH". With l1 >= l2 its shared bytes also exist
    // in the entry before, and it can stay as it is.
    if (l1 < l2) {
      uint8_t succ[kMaxKeyLength + 16];
      int succSize = encodeEntry(s, b.leaf(), readPointer(sk - b.entryPointer(), s.huge), sk,
                                 l1, b.expPad, succ);
      uint32_t replaced = size + b.expSize;
      if (off + replaced > used || static_cast<int>(replaced) - succSize <= 0) {
        return reportCorrupt(b, "delent: bad successor move count");
      }
      // expSize is the successor's here, so the cut is the old size of both entries less the new
      // one.
      cut = replaced - succSize;
      std::memmove(area + off + succSize, area + off + replaced, used - off - replaced);
      std::memcpy(area + off, succ, succSize);
      std::memset(area + used - cut, 0, cut);
      b.hdr.used = static_cast<uint16_t>(used - cut);
      b.hdr.nkv = static_cast<uint16_t>(nkv - 1);
      b.clearCache();
      removeMark(b, i, nkv);
      return 0;
    }
  }
  std::memmove(area + off, area + off + cut, used - off - cut);
  // Zeroing the freed bytes lets an addition followed by its removal restore the same node image,
  // which the insertion test compares byte by byte.
  std::memset(area + used - cut, 0, cut);
  b.hdr.used = static_cast<uint16_t>(used - cut);
  b.hdr.nkv = static_cast<uint16_t>(nkv - 1);
  b.clearCache();
  removeMark(b, i, nkv);
  return 0;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
