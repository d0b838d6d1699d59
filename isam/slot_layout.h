// The record slots of a fixed-length data file. Record space management
// (record_space.h), adding records (add_record.h), the database check
// (verify_db.h) and the engine-free reader (data_file_reader.h) tell slots
// apart and follow the delete stack through these names only.
//
// Slots: the first lies at the first multiple of reclng not below the header
// size; a record position is the byte offset of its slot (never 0). Each
// slot is reclng bytes; its first bytes say what it holds. Little-endian.
//
//   Deleted slot (on the delete stack, or not yet used):
//   off  width  meaning
//   0    u8     0xFF
//   1    u32    position of the next deleted slot (0 = end of chain)
//   5    u32    huge files only: high half of that position
//   ...         old contents, preserved
//
//   Engine resource (not a record):
//   0    u8     0xFE
//   1    u8     0xFE
//
//   Active record: any other first byte, or 0xFE followed by another byte.
//   A record with a serial segment (the index segment of mode 3, kept by an
//   extended data header at offsets 256 and 258) holds there the serial
//   number the engine gave it when it was added:
//   seg+0  u32  low 32 bits of the serial number (as many bytes as fit)
//   seg+4  u32  high 32 bits with an extended header, else 0 (as many
//               bytes as fit; a segment is at most 8 bytes)
//
// Space between numrec + 1 and phyrec is filled with 0xFF when the file
// grows, so unused slots look deleted. The delete stack's top is the
// header's delstk.

#ifndef TVN_ISAM_SLOT_LAYOUT_H_
#define TVN_ISAM_SLOT_LAYOUT_H_

#include <cstdint>

#include "platform/byte_order.h"

namespace tvn {
namespace isam {

// First bytes of a slot. DO NOT CHANGE: the product's other programs mark
// their slots the same way.
constexpr uint8_t kSlotDeleted = 0xFF;
constexpr uint8_t kSlotResource = 0xFE;  // in each of the first two bytes
constexpr uint32_t kSlotMarkLength = 2;  // the bytes that say what a slot holds

// The mark written over the start of a deleted slot.
constexpr int kDeletedNext = 1;
constexpr int kDeletedNextHigh = 5;
constexpr uint32_t kDeletedMarkLength = 5;
constexpr uint32_t kHugeDeletedMarkLength = 9;

// The serial segment.
constexpr int kSerialHigh = 4;          // offset of the high half in the segment
constexpr uint16_t kMaxSerialLength = 8;  // a serial number is at most 64 bits

inline bool isDeletedSlot(const uint8_t* slot) { return slot[0] == kSlotDeleted; }
inline bool isResourceSlot(const uint8_t* slot) {
  return slot[0] == kSlotResource && slot[1] == kSlotResource;
}
// A slot that holds a record: neither deleted nor an engine resource.
inline bool isActiveSlot(const uint8_t* slot) {
  return !isDeletedSlot(slot) && !isResourceSlot(slot);
}

inline uint32_t deletedMarkLength(bool huge) {
  return huge ? kHugeDeletedMarkLength : kDeletedMarkLength;
}
// The next deleted slot named by a mark of deletedMarkLength(huge) bytes.
inline uint64_t deletedMarkNext(const uint8_t* mark, bool huge) {
  const uint32_t low = get32le(mark + kDeletedNext);
  return huge ? join64(low, get32le(mark + kDeletedNextHigh)) : low;
}
// Fills kHugeDeletedMarkLength bytes at `mark` (the first
// deletedMarkLength(huge) of them are written).
inline void buildDeletedMark(uint8_t* mark, uint64_t next) {
  mark[0] = kSlotDeleted;
  put32le(mark + kDeletedNext, low32(next));
  put32le(mark + kDeletedNextHigh, high32(next));
}

// Position of the first slot: the first multiple of `recordLength` (not 0)
// not below `headerSize`.
inline uint64_t firstSlotOffset(uint64_t headerSize, uint64_t recordLength) {
  return (headerSize + recordLength - 1) / recordLength * recordLength;
}

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_SLOT_LAYOUT_H_
