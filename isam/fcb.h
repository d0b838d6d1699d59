// File headers and file control blocks (FCB).
//
// Every data and index file begins with a header; in memory each open file
// number has an FCB whose first part is the byte image of that header. What
// the engine writes back is always that image, so words it does not
// interpret are preserved exactly (other programs read them).
//
// Header variants (chosen by xflags at offset 98, bits 0x4A, and defmask
// bit 0x100 at offset 100):
//   standard          128 bytes   xflags has none of 0x4A
//   extended          512 bytes   xflags has one of 0x4A, defmask has 0x100
//   extended, short   256 bytes   xflags has one of 0x4A, defmask lacks 0x100
//
// Standard header; also bytes 0..127 of an extended header. Little-endian.
//
//   off  width  name       meaning
//   0    u32    phyrec     physical end of file minus one
//   4    u32    delstk     data: top of the delete stack; index: free nodes
//   8    u32    numrec     logical end of file minus one
//   12   u32               preserved; 0 at creation
//   16   u32               preserved; 0 at creation
//   20   u32    sernbr     serial-number counter
//   24   u32    actcnt     data: active records; index: key entries
//   28   u32    rootnd     index: root node position (0 = empty tree)
//   32   u32    creid      creation identifier
//   36   u32               0
//   40   u16    hdrver     0x81 standard, 0x91 extended, 0xA1 extended with
//                          xflags2 bit 0x20000000
//   42   u16    nodsiz     1..127: times 16384 bytes; >= 128: bytes (multiple
//                          of 128); 0 in a fixed-length data file
//   44   u16    reclng     record length of a fixed-length data file
//   46   u16    growby     extension size in bytes
//   48   u16    opnmode    file mode bits
//   50   u16    permode    creation mode AND 0x86F4
//   52   u16    leafspan   index: bytes of a leaf available for entries
//   54   u16    nodespan   index: node size minus the node header
//   56   u8     updmark    0 clean, 0xFF exclusive writer, 'c' compaction,
//                          'R' damaged at close
//   57   u8     keyform    index: key form bits
//   58   u8     duptype    index: 0 unique, 1 duplicates; data file: 1
//   59   u8                2 in an index; preserved
//   60   u8     padbyte    index: key pad byte
//   61   u8     byteord    2
//   62   u8     alnunit    8
//   63   u8     ptrwid     4
//   64   u16    filetype   0 fixed-length data, 1 index, 2 variable data
//   66   u16    keylng     index: key length (<= 1024)
//   68   u16    mbrcnt     index: number of member indexes in the file
//   70   u16    mbrnum     index: this header's member number (0 = host)
//   72   u32    leftleaf   index: leftmost leaf node (low half)
//   76   u32               0
//   80   u32    selfpos    low half of this header's own position
//   84   u32               preserved
//   88   u32    cretime    creation time, seconds since 1970 UTC
//   92   u16    superkind  0 (<= 6 valid)
//   94   u16    leafcap    index: node size / 4
//   96   u16    namemax    255
//   98   u16    xflags     0x40 huge, 0x08 segmented, 0x02 extended,
//                          0x01 mirrored; stored 0xFFFF reads as 0
//   100  u32    defmask    0xAF standard, 0x9AF extended at creation
//   104  u32               preserved
//   108  u32    wrtcnt     header write counter (copy at 236)
//   112  u32    clstime    last close that found updmark 0xFF
//   116  u32               must be 0
//   120  u32               preserved; 0 at creation
//   124  u32               preserved
//
// Extended part (offsets from the start of the header):
//
//   128  u32    phyrec2    high half of phyrec
//   132  u32               high half of delstk
//   136  u32    numrec2    high half of numrec
//   140  u32               high half of word 12
//   144  u32               high half of word 16
//   148  u32               high half of sernbr
//   152  u32               high half of actcnt
//   156  u32               high half of rootnd
//   160  u32               (checked 0 by the numrec2/phyrec2 repair)
//   164  u32               (checked 0 by the numrec2/phyrec2 repair)
//   168  u32               large extension size (xflags2 0x20000)
//   172  u32               first extension size (xflags2 0x40000)
//   176  u32    xflags2    0x20000000 six-byte leaf marks; 0x1C00000 unusable
//   188  u32               maximum file size, high half (xflags2 0x80000)
//   192  u32               maximum file size, low half
//   200  u32               high half of leftleaf
//   208  u32               high half of selfpos
//   212  u32               magic 0x36353536 ("6556")
//   228  u32               bit 0x200 makes the file unusable (940)
//   236  u32               copy of wrtcnt
//   256  u16               data: serial segment record offset plus one
//   258  u16               data: serial segment length
//   others                 preserved; 0 at creation
//
// Areas: a data file's first record lies at the first multiple of reclng
// not below the header size. In an index file member k's header lies at k
// times the header size (k times 512 for both extended forms) and nodes start
// at the first multiple of the node size not below (mbrcnt + 1) times the
// header size.

#ifndef TVN_ISAM_FCB_H_
#define TVN_ISAM_FCB_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isam/endian.h"
#include "isam/isam.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

// Values other programs of the product depend on. DO NOT CHANGE.
constexpr uint16_t kHdrVerStandard = 0x81;
constexpr uint16_t kHdrVerExtended = 0x91;
constexpr uint16_t kHdrVerExtended6 = 0xA1;
constexpr uint32_t kHeaderMagic = 0x36353536;        // "6556" at 212
constexpr uint32_t kSupportedDefMask = 0x80CFFFF;
constexpr uint32_t kDefMaskStandard = 0xAF;
constexpr uint32_t kDefMaskExtended = 0x9AF;
constexpr uint32_t kDefMask512 = 0x100;
constexpr uint16_t kXflagsHuge = 0x40;
constexpr uint16_t kXflagsSegmented = 0x08;
constexpr uint16_t kXflagsExtended = 0x02;
constexpr uint16_t kXflagsMirrored = 0x01;
constexpr uint16_t kXflagsExtendedMask = 0x4A;
constexpr uint32_t kXflags2SixByteMarks = 0x20000000;
constexpr uint32_t kXflags2LargeExtension = 0x20000;
constexpr uint32_t kXflags2FirstExtension = 0x40000;
constexpr uint32_t kXflags2MaxSize = 0x80000;
constexpr uint32_t kXflags2Unusable = 0x1C00000;

// File mode bits (opnmode and the open mode).
constexpr unsigned kModeShared = 0x01;
constexpr unsigned kModePermanent = 0x02;
constexpr unsigned kModeVariable = 0x04;
constexpr unsigned kModeReadOnly = 0x08;
constexpr unsigned kModeWriteThrough = 0x40;
constexpr unsigned kModeContainerHost = 0x200;
constexpr unsigned kModeOpenDamaged = 0x4000;

// filetype values.
constexpr uint16_t kFileTypeFixedData = 0;
constexpr uint16_t kFileTypeIndex = 1;
constexpr uint16_t kFileTypeVariableData = 2;

// updmark values.
constexpr uint8_t kUpdMarkClean = 0;
constexpr uint8_t kUpdMarkExclusive = 0xFF;
constexpr uint8_t kUpdMarkCompacted = 'c';
constexpr uint8_t kUpdMarkDamaged = 'R';

constexpr int kHeaderImageSize = 512;
constexpr int kStandardHeaderSize = 128;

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

  uint64_t phyrec() const { return u64(0, 128); }
  void setPhyrec(uint64_t v) { setU64(0, 128, v); }
  uint64_t delstk() const { return u64(4, 132); }
  void setDelstk(uint64_t v) { setU64(4, 132, v); }
  uint64_t numrec() const { return u64(8, 136); }
  void setNumrec(uint64_t v) { setU64(8, 136, v); }
  uint64_t sernbr() const { return u64(20, 148); }
  void setSernbr(uint64_t v) { setU64(20, 148, v); }
  uint64_t actcnt() const { return u64(24, 152); }
  void setActcnt(uint64_t v) { setU64(24, 152, v); }
  uint64_t rootnd() const { return u64(28, 156); }
  void setRootnd(uint64_t v) { setU64(28, 156, v); }
  uint64_t leftLeaf() const { return u64(72, 200); }
  void setLeftLeaf(uint64_t v) { setU64(72, 200, v); }
  uint64_t selfpos() const { return u64(80, 208); }
  void setSelfpos(uint64_t v) { setU64(80, 208, v); }

  uint32_t creid() const { return u32(32); }
  uint16_t hdrver() const { return u16(40); }
  uint16_t nodsiz() const { return u16(42); }
  uint16_t reclng() const { return u16(44); }
  uint16_t growby() const { return u16(46); }
  uint16_t opnmode() const { return u16(48); }
  uint16_t permode() const { return u16(50); }
  uint16_t leafspan() const { return u16(52); }
  uint16_t nodespan() const { return u16(54); }
  uint8_t updmark() const { return u8(56); }
  void setUpdmark(uint8_t v) { setU8(56, v); }
  uint8_t keyform() const { return u8(57); }
  uint8_t duptype() const { return u8(58); }
  uint8_t padbyte() const { return u8(60); }
  uint16_t filetype() const { return u16(64); }
  uint16_t keylng() const { return u16(66); }
  uint16_t mbrcnt() const { return u16(68); }
  uint16_t mbrnum() const { return u16(70); }
  uint32_t cretime() const { return u32(88); }
  uint16_t superkind() const { return u16(92); }
  uint16_t leafcap() const { return u16(94); }
  uint16_t namemax() const { return u16(96); }
  // xflags as the engine reads it: a stored 0xFFFF means 0.
  uint16_t xflags() const { uint16_t x = u16(98); return x == 0xFFFF ? 0 : x; }
  uint32_t defmask() const { return u32(100); }
  uint32_t wrtcnt() const { return u32(108); }
  uint32_t clstime() const { return u32(112); }
  uint32_t largeExtension() const { return u32(168); }
  uint32_t firstExtension() const { return u32(172); }
  uint32_t xflags2() const { return u32(176); }
  uint64_t maxFileSize() const { return join64(u32(192), u32(188)); }
  uint32_t magic() const { return u32(212); }
  uint32_t wrtcntCopy() const { return u32(236); }
  uint16_t serialOffsetPlusOne() const { return u16(256); }
  uint16_t serialLengthStored() const { return u16(258); }

  bool isExtended() const { return (xflags() & kXflagsExtendedMask) != 0; }
  bool isHuge() const { return (xflags() & kXflagsHuge) != 0; }
  // Size on disk of this header: 128, 256 or 512.
  int headerSize() const {
    if (!isExtended()) return 128;
    return (defmask() & kDefMask512) ? 512 : 256;
  }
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
