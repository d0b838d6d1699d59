// The file header of every data and index file: its variants, the offset of
// each word, and the values other programs of the product depend on. The
// FCB accessors (fcb.h), file creation (create.h), the engine-free reader
// (data_file_reader.h) and the admin tool address the header through these
// names only.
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
//   76   u32               0; non-zero only in a file nested in a container
//                          (each node then follows a record header)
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
// not below the header size (slot_layout.h). In an index file member k's
// header lies at k times the header size (k times 512 for both extended
// forms) and nodes start at the first multiple of the node size not below
// (mbrcnt + 1) times the header size.

#ifndef TVN_ISAM_HEADER_LAYOUT_H_
#define TVN_ISAM_HEADER_LAYOUT_H_

#include <cstdint>

#include "platform/byte_order.h"

namespace tvn {
namespace isam {

// Header sizes on disk; the image of a header in memory always has room
// for the largest.
constexpr int kStandardHeaderSize = 128;
constexpr int kShortExtendedHeaderSize = 256;
constexpr int kExtendedHeaderSize = 512;
constexpr int kHeaderImageSize = 512;

// Offsets of the header words (widths and meaning in the table above). A
// 64-bit word keeps its low half at the first offset and its high half at
// the ...High offset, which only an extended header has.
namespace hdr {
constexpr int kPhyrec = 0;
constexpr int kDelstk = 4;
constexpr int kNumrec = 8;
constexpr int kWord12 = 12;
constexpr int kWord16 = 16;
constexpr int kSernbr = 20;
constexpr int kActcnt = 24;
constexpr int kRootnd = 28;
constexpr int kCreid = 32;
constexpr int kWord36 = 36;
constexpr int kHdrver = 40;
constexpr int kNodsiz = 42;
constexpr int kReclng = 44;
constexpr int kGrowby = 46;
constexpr int kOpnmode = 48;
constexpr int kPermode = 50;
constexpr int kLeafspan = 52;
constexpr int kNodespan = 54;
constexpr int kUpdmark = 56;
constexpr int kKeyform = 57;
constexpr int kDuptype = 58;
constexpr int kByte59 = 59;
constexpr int kPadbyte = 60;
constexpr int kByteord = 61;
constexpr int kAlnunit = 62;
constexpr int kPtrwid = 63;
constexpr int kFiletype = 64;
constexpr int kKeylng = 66;
constexpr int kMbrcnt = 68;
constexpr int kMbrnum = 70;
constexpr int kLeftleaf = 72;
constexpr int kContainer = 76;
constexpr int kSelfpos = 80;
constexpr int kWord84 = 84;
constexpr int kCretime = 88;
constexpr int kSuperkind = 92;
constexpr int kLeafcap = 94;
constexpr int kNamemax = 96;
constexpr int kXflags = 98;
constexpr int kDefmask = 100;
constexpr int kWord104 = 104;
constexpr int kWrtcnt = 108;
constexpr int kClstime = 112;
constexpr int kWord116 = 116;
constexpr int kWord120 = 120;
constexpr int kWord124 = 124;

constexpr int kPhyrecHigh = 128;
constexpr int kDelstkHigh = 132;
constexpr int kNumrecHigh = 136;
constexpr int kWord12High = 140;
constexpr int kWord16High = 144;
constexpr int kSernbrHigh = 148;
constexpr int kActcntHigh = 152;
constexpr int kRootndHigh = 156;
constexpr int kWord160 = 160;
constexpr int kWord164 = 164;
constexpr int kLargeExtension = 168;
constexpr int kFirstExtension = 172;
constexpr int kXflags2 = 176;
constexpr int kMaxSizeHigh = 188;
constexpr int kMaxSizeLow = 192;
constexpr int kLeftleafHigh = 200;
constexpr int kSelfposHigh = 208;
constexpr int kMagic = 212;
constexpr int kWord228 = 228;
constexpr int kWrtcntCopy = 236;
constexpr int kSerialOffsetPlusOne = 256;
constexpr int kSerialLength = 258;

// The two parts of an index header that are written apart (fcb.h): the
// space part is phyrec, delstk and numrec (bytes 0..11, high halves
// 128..139), the tree part the rest of the standard header (bytes 12..127,
// high halves 140..255).
constexpr int kSpacePartLength = kWord12 - kPhyrec;
constexpr int kTreePartLength = kStandardHeaderSize - kWord12;
}  // namespace hdr

// Values other programs of the product depend on. DO NOT CHANGE.
constexpr uint16_t kHdrVerStandard = 0x81;
constexpr uint16_t kHdrVerExtended = 0x91;
constexpr uint16_t kHdrVerExtended6 = 0xA1;
constexpr uint32_t kHeaderMagic = 0x36353536;       // "6556" at 212
constexpr uint32_t kSupportedDefMask = 0x80CFFFF;
constexpr uint32_t kDefMaskStandard = 0xAF;
constexpr uint32_t kDefMaskExtended = 0x9AF;
constexpr uint32_t kDefMask512 = 0x100;
constexpr uint16_t kXflagsHuge = 0x40;
constexpr uint16_t kXflagsSegmented = 0x08;
constexpr uint16_t kXflagsExtended = 0x02;
constexpr uint16_t kXflagsMirrored = 0x01;
constexpr uint16_t kXflagsExtendedMask = 0x4A;
constexpr uint16_t kXflagsUnset = 0xFFFF;           // stored xflags that read as 0
constexpr uint32_t kXflags2SixByteMarks = 0x20000000;
constexpr uint32_t kXflags2LargeExtension = 0x20000;
constexpr uint32_t kXflags2FirstExtension = 0x40000;
constexpr uint32_t kXflags2MaxSize = 0x80000;
constexpr uint32_t kXflags2Unusable = 0x1C00000;
constexpr uint32_t kWord228Unusable = 0x200;
constexpr uint16_t kPermodeMask = 0x86F4;           // permode = creation mode AND this
// The first bytes of a segment of a segmented file, where a header's
// selfpos would be (696).
constexpr char kSegmentMark[] = "FC!SEGM";
constexpr int kSegmentMarkLength = 7;

// What a new header holds in the words no program changes afterwards.
constexpr uint8_t kCreatedByteord = 2;  // little-endian
constexpr uint8_t kCreatedAlnunit = 8;
constexpr uint8_t kCreatedPtrwid = 4;
constexpr uint16_t kCreatedNamemax = 255;
constexpr uint8_t kDataDuptype = 1;     // duptype of a data file
constexpr uint8_t kIndexByte59 = 2;
constexpr uint8_t kIndexPadbyte = 0x20;

// nodsiz: 1..127 count units of kNodsizUnit bytes; from kNodsizBytes on it
// is the node size itself, a multiple of kNodsizBytes.
constexpr uint32_t kNodsizUnit = 16384;
constexpr uint16_t kNodsizMaxUnits = 127;
constexpr uint16_t kNodsizBytes = 128;

// filetype values.
constexpr uint16_t kFileTypeFixedData = 0;
constexpr uint16_t kFileTypeIndex = 1;
constexpr uint16_t kFileTypeVariableData = 2;

// updmark values.
constexpr uint8_t kUpdMarkClean = 0;
constexpr uint8_t kUpdMarkExclusive = 0xFF;
constexpr uint8_t kUpdMarkCompacted = 'c';
constexpr uint8_t kUpdMarkDamaged = 'R';

// xflags of a header as the engine reads it: a stored 0xFFFF means 0.
inline uint16_t headerXflags(const uint8_t* header) {
  const uint16_t x = get16le(header + hdr::kXflags);
  return x == kXflagsUnset ? 0 : x;
}

// Bytes on disk of the header whose first kStandardHeaderSize bytes are
// `header`: 128, 256 or 512.
inline int headerSizeOf(const uint8_t* header) {
  if ((headerXflags(header) & kXflagsExtendedMask) == 0) return kStandardHeaderSize;
  return (get32le(header + hdr::kDefmask) & kDefMask512) ? kExtendedHeaderSize
                                                          : kShortExtendedHeaderSize;
}

// Distance between the headers of an index file's members.
inline int memberHeaderSpacing(bool extended) {
  return extended ? kExtendedHeaderSize : kStandardHeaderSize;
}

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_HEADER_LAYOUT_H_
