// File headers and file control blocks (FCB).
//
// Every data and index file begins with a header; in memory each open file
// number has an FCB whose first part is the byte image of that header. What
// the engine writes back is always that image, so words it does not
// interpret are preserved exactly (other programs read them).
//
// The header's layout and values are in header_layout.h.

#ifndef TVN_ISAM_FCB_H_
#define TVN_ISAM_FCB_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isam/header_layout.h"
#include "isam/isam.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

// File mode bits (opnmode and the open mode).
constexpr unsigned kModeShared = 0x01;
constexpr unsigned kModePermanent = 0x02;
constexpr unsigned kModeVariable = 0x04;
constexpr unsigned kModeReadOnly = 0x08;
constexpr unsigned kModeWriteThrough = 0x40;
constexpr unsigned kModeContainerHost = 0x200;
constexpr unsigned kModeOpenDamaged = 0x4000;

enum class FcbState : uint8_t {
  kFree = 0,
  kOpen = 1,
  kVirtuallyClosed = 2,  // open, with the operating-system handle closed
};

// The two logical header locks of an index (one operating-system lock).
enum class HeaderPart : uint8_t { kSpace, kTree };

// The one-byte locks an exclusive file holds (see locksInProcess below): a
// set of offsets in one flat table, open addressing with linear probing,
// so that taking and releasing a lock allocates nothing (the table only
// doubles when half full). Offsets are below 2^63; all ones marks a free
// slot.
class HeldByteSet {
 public:
  // false when `offset` is held already.
  bool insert(uint64_t offset);
  // false when `offset` is not held.
  bool erase(uint64_t offset);
  bool contains(uint64_t offset) const;
  size_t size() const { return count_; }
  void clear();

 private:
  static constexpr uint64_t kFree = ~0ull;
  size_t home(uint64_t offset) const {
    return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();

  std::vector<uint64_t> slots_;  // size a power of two, or empty
  size_t count_ = 0;
  int shift_ = 64;
};

struct FCB {
  // ---- header image ------------------------------------------------------
  uint8_t image[kHeaderImageSize] = {};

  uint8_t u8(int off) const { return image[off]; }
  uint16_t u16(int off) const { return get16le(image + off); }
  uint32_t u32(int off) const { return get32le(image + off); }
  void setU8(int off, uint8_t v) { image[off] = v; }
  void setU16(int off, uint16_t v) { put16le(image + off, v); }
  void setU32(int off, uint32_t v) { put32le(image + off, v); }
  // A 64-bit value kept as a low half at `low` and a high half at `high`
  // (the high half is zero in a standard header's image).
  uint64_t u64(int low, int high) const { return join64(u32(low), u32(high)); }
  // A standard header has no high halves: only the low half is stored.
  void setU64(int low, int high, uint64_t v) {
    setU32(low, low32(v));
    if (isExtended()) setU32(high, high32(v));
  }

  uint64_t phyrec() const { return u64(hdr::kPhyrec, hdr::kPhyrecHigh); }
  void setPhyrec(uint64_t v) { setU64(hdr::kPhyrec, hdr::kPhyrecHigh, v); }
  uint64_t delstk() const { return u64(hdr::kDelstk, hdr::kDelstkHigh); }
  void setDelstk(uint64_t v) { setU64(hdr::kDelstk, hdr::kDelstkHigh, v); }
  uint64_t numrec() const { return u64(hdr::kNumrec, hdr::kNumrecHigh); }
  void setNumrec(uint64_t v) { setU64(hdr::kNumrec, hdr::kNumrecHigh, v); }
  uint64_t sernbr() const { return u64(hdr::kSernbr, hdr::kSernbrHigh); }
  void setSernbr(uint64_t v) { setU64(hdr::kSernbr, hdr::kSernbrHigh, v); }
  uint64_t actcnt() const { return u64(hdr::kActcnt, hdr::kActcntHigh); }
  void setActcnt(uint64_t v) { setU64(hdr::kActcnt, hdr::kActcntHigh, v); }
  uint64_t rootnd() const { return u64(hdr::kRootnd, hdr::kRootndHigh); }
  void setRootnd(uint64_t v) { setU64(hdr::kRootnd, hdr::kRootndHigh, v); }
  uint64_t leftLeaf() const { return u64(hdr::kLeftleaf, hdr::kLeftleafHigh); }
  void setLeftLeaf(uint64_t v) { setU64(hdr::kLeftleaf, hdr::kLeftleafHigh, v); }
  uint64_t selfpos() const { return u64(hdr::kSelfpos, hdr::kSelfposHigh); }
  void setSelfpos(uint64_t v) { setU64(hdr::kSelfpos, hdr::kSelfposHigh, v); }

  uint32_t creid() const { return u32(hdr::kCreid); }
  uint16_t hdrver() const { return u16(hdr::kHdrver); }
  uint16_t nodsiz() const { return u16(hdr::kNodsiz); }
  uint16_t reclng() const { return u16(hdr::kReclng); }
  uint16_t growby() const { return u16(hdr::kGrowby); }
  uint16_t opnmode() const { return u16(hdr::kOpnmode); }
  uint16_t permode() const { return u16(hdr::kPermode); }
  uint16_t leafspan() const { return u16(hdr::kLeafspan); }
  uint16_t nodespan() const { return u16(hdr::kNodespan); }
  uint8_t updmark() const { return u8(hdr::kUpdmark); }
  void setUpdmark(uint8_t v) { setU8(hdr::kUpdmark, v); }
  uint8_t keyform() const { return u8(hdr::kKeyform); }
  uint8_t duptype() const { return u8(hdr::kDuptype); }
  uint8_t padbyte() const { return u8(hdr::kPadbyte); }
  uint16_t filetype() const { return u16(hdr::kFiletype); }
  uint16_t keylng() const { return u16(hdr::kKeylng); }
  uint16_t mbrcnt() const { return u16(hdr::kMbrcnt); }
  uint16_t mbrnum() const { return u16(hdr::kMbrnum); }
  uint32_t container() const { return u32(hdr::kContainer); }
  uint32_t cretime() const { return u32(hdr::kCretime); }
  uint16_t superkind() const { return u16(hdr::kSuperkind); }
  uint16_t leafcap() const { return u16(hdr::kLeafcap); }
  uint16_t namemax() const { return u16(hdr::kNamemax); }
  // xflags as the engine reads it: a stored 0xFFFF means 0.
  uint16_t xflags() const { return headerXflags(image); }
  uint32_t defmask() const { return u32(hdr::kDefmask); }
  uint32_t wrtcnt() const { return u32(hdr::kWrtcnt); }
  uint32_t clstime() const { return u32(hdr::kClstime); }
  uint32_t largeExtension() const { return u32(hdr::kLargeExtension); }
  uint32_t firstExtension() const { return u32(hdr::kFirstExtension); }
  uint32_t xflags2() const { return u32(hdr::kXflags2); }
  uint64_t maxFileSize() const { return u64(hdr::kMaxSizeLow, hdr::kMaxSizeHigh); }
  uint32_t magic() const { return u32(hdr::kMagic); }
  uint32_t wrtcntCopy() const { return u32(hdr::kWrtcntCopy); }
  uint16_t serialOffsetPlusOne() const { return u16(hdr::kSerialOffsetPlusOne); }
  uint16_t serialLengthStored() const { return u16(hdr::kSerialLength); }

  bool isExtended() const { return (xflags() & kXflagsExtendedMask) != 0; }
  bool isHuge() const { return (xflags() & kXflagsHuge) != 0; }
  // Size on disk of this header: 128, 256 or 512.
  int headerSize() const { return headerSizeOf(image); }
  bool isIndex() const { return filetype() == kFileTypeIndex; }
  bool isFixedData() const { return filetype() == kFileTypeFixedData; }

  // ---- run-time state ----------------------------------------------------
  uint64_t headerPos = 0;      // 0 for hosts, k * header size for member k
  int16_t fileNo = -1;
  FcbState state = FcbState::kFree;
  std::string name;            // as opened
  unsigned mode = 0;           // open mode bits
  std::unique_ptr<platform::File> file;  // null for members and while closed
  FCB* host = this;            // index member: its host; a host: itself
  FCB* nextMember = nullptr;   // host: first member; member: the next one
  uint32_t nodeSize = 0;       // decoded from nodsiz
  int lockCount = 0;           // operating-system locks held through `file`
                               // (or granted in-process, below)
  // An exclusive file (no share bit): no other handle can have it open, so
  // its one-byte locks are granted in-process (file_io.h); the host keeps
  // the bytes it holds to answer a second lock of a held byte as the
  // handle would.
  bool locksInProcess = false;
  HeldByteSet heldBytes;
  uint64_t useStamp = 0;       // last use, for the virtual-close choice
  bool rangeLocked = false;    // range-locked input and output (local file)
  bool rereadNeeded = false;
  bool deferHeaderWrite = false;   // exclusive file: header written once
  bool updmarkSet = false;         // exclusive file: 0xFF already written
  // Exclusive file: grown since its last flush, which its close then makes
  // before the header is written (record_space.h, extendFile).
  bool extendedUnflushed = false;
  bool numrecMessageDone = false;  // numrec2/phyrec2 message written once
  bool spaceLocked = false;        // logical header locks (index: two,
  bool treeLocked = false;         // data file: spaceLocked only)
  bool lastKeyFormed = false;      // last key formed for this index
  std::vector<uint8_t> lastKey;
  uint16_t serialOffset = 0;       // data file: serial segment, length 0 = none
  uint16_t serialLength = 0;

  bool isShared() const { return (mode & kModeShared) != 0; }
  bool isReadOnly() const { return (mode & kModeReadOnly) != 0; }
  // Exclusive: neither shared, read-only nor write-through.
  bool isExclusive() const {
    return (mode & (kModeShared | kModeReadOnly | kModeWriteThrough)) == 0;
  }
  bool isMember() const { return host != this; }
  // The operating-system file this FCB reads and writes (the host's).
  platform::File* osFile() const { return host->file.get(); }
};

// The open FCB of a file number of the calling thread's instance, or null
// (no instance, number outside the table, or free).
FCB* fcbFor(int fileNo);

// First record slot of a data file (the first multiple of reclng not below
// the header size), or the first node of an index file (the first multiple
// of the node size not below (mbrcnt + 1) headers). 0 when reclng or the
// node size is 0.
uint64_t firstSlotPosition(const FCB& fcb);

// Node size in bytes from nodsiz: 1..127 times 16384, else the value.
uint32_t decodeNodeSize(const FCB& fcb);
uint32_t decodeNodeSize(uint16_t nodsiz);

enum class HeaderRead : uint8_t {
  kFirst,   // the first read at open (links index members)
  kReread,  // a re-read under the header lock
};

// Reads the header at fcb.headerPos into the image, with the selfpos check,
// the extended part and the torn-write retry. 0 or 13, 35, 36, 696, 46 (a
// member's file number in use on the first read of a host). A re-read whose
// record length, node size, file type, key length, member count or header
// form differ from the image's is damage: 13, and the image is kept.
ErrorNumber readHeader(FCB& fcb, HeaderRead reason);

// Writes the header image back (exclusive-file deferral, wrtcnt and copy).
// 0 or the error of the write.
ErrorNumber writeHeader(FCB& fcb);
// Partial writes of an index header: space part (bytes 0..11 and 128..139,
// wrtcnt unchanged) and tree part (bytes 12..127 and 140..255, wrtcnt
// incremented). A huge file writes the whole header instead.
ErrorNumber writeSpacePart(FCB& fcb);
ErrorNumber writeTreePart(FCB& fcb);

// The header lock (blocking). For an index the two parts are logical locks
// sharing one operating-system lock, taken with the first and released with
// the last; a data file ignores `part`. 0 or 42 (data) / 50 (index);
// unlock: 0 or 41 / 51.
ErrorNumber lockHeader(FCB& fcb, HeaderPart part = HeaderPart::kSpace);
ErrorNumber unlockHeader(FCB& fcb, HeaderPart part = HeaderPart::kSpace);
// lockHeader followed by a re-read; on a failed re-read the lock is
// released again.
ErrorNumber lockAndReread(FCB& fcb, HeaderPart part = HeaderPart::kSpace);

// Opens file number fileNo: the operating-system open, the first header
// read, the open checks, and (shared, writable) the locked re-read. For an
// index host with members the member FCBs are created at fileNo + 1 ... .
// expectedMembers >= 0: the host's mbrcnt must equal it (124), checked
// before any member is set up. On failure nothing stays open and the error
// is returned (uerr_cod set); nothing is ever written to a file that fails.
ErrorNumber openFcb(int fileNo, const std::string& name, unsigned mode,
                    int expectedMembers = -1);
// The FCB of an index member: header k of the host's file. Checks as above.
ErrorNumber openMember(FCB& host, int memberNo);
// Closes the file number (a host closes its members too): the final header
// write, write-through flush, the operating-system close. 0 or 24, 37.
ErrorNumber closeFcb(int fileNo);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_FCB_H_
