// ElementTable: the index of an XmlTextDoc, a segmented array of 32-byte
// ElementRecords that point into the document text by byte offset.
//
// An element index is 32 bits: the upper 16 select the segment, the lower 16
// the record within it (65536 records of 32 bytes, 2 MB, per full segment).
// Segments are never moved once full, so indexes and references into full
// segments stay valid while the table grows; only the last, partly allocated
// segment is reallocated when it grows.
//
// ElementRecord, eight 32-bit words (in memory only, never stored in a file):
//
//   word  field             meaning
//   0     start             offset of the '<' of the start tag
//   1     length            bytes from that '<' through the '>' of the end
//                           tag; the start tag alone for <x/> and for an
//                           element whose end tag is missing
//   2     tagLengths        low 22 bits: start-tag length ('<' to '>');
//                           high 10 bits: end-tag length (0: none)
//   3     flags             low 16 bits: nesting depth at the start tag (the
//                           root has 0); kFirstChild, kUnended, kErrorMark;
//                           kNotWellFormed on record 0 only
//   4     parent            index of the parent; 0 at top level
//   5     firstChild        0 if none
//   6     nextSibling       0 for the last child
//   7     previousSibling   for a first child: the parent's last child
//
// Record 0 holds the document: start 0, length = text length, firstChild =
// the root element.
//
// Tags too long for their field (a start tag over 4194303 bytes, an end tag
// over 1023) store the field's maximum, and the table keeps their true
// lengths aside; always read the lengths through startTagLength and
// endTagLength.

#ifndef TVN_XML_ELEMENT_TABLE_H_
#define TVN_XML_ELEMENT_TABLE_H_

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace tvn {
namespace xml {

struct ElementRecord {
  uint32_t start;
  uint32_t length;
  uint32_t tagLengths;
  uint32_t flags;
  uint32_t parent;
  uint32_t firstChild;
  uint32_t nextSibling;
  uint32_t previousSibling;
};
static_assert(sizeof(ElementRecord) == 32, "eight 32-bit words");

enum ElementFlags : uint32_t {
  kDepthMask = 0xFFFF,
  kFirstChild = 0x80000,
  kUnended = 0x100000,
  kErrorMark = 0x200000,
  kNotWellFormed = 0x800000,  // record 0 only
};

constexpr uint32_t kStartTagMax = 0x3FFFFF;  // 22 bits
constexpr uint32_t kEndTagMax = 0x3FF;       // 10 bits

class ElementTable {
 public:
  static constexpr uint32_t kSegmentRecords = 65536;

  ElementTable() = default;
  ElementTable(const ElementTable&) = delete;
  ElementTable& operator=(const ElementTable&) = delete;

  // Grows the table towards `n` records. A request never skips a segment:
  // if it would, it is cut to the end of the next segment. Never shrinks.
  void grow(uint32_t n);
  // Releases every segment.
  void release();

  uint32_t allocated() const { return allocated_; }
  uint32_t segmentCapacity() const { return capacity_; }

  ElementRecord& operator[](uint32_t index) {
    return segments_[index >> 16][index & 0xFFFF];
  }
  const ElementRecord& operator[](uint32_t index) const {
    return segments_[index >> 16][index & 0xFFFF];
  }

  uint32_t startTagLength(uint32_t index) const {
    const uint32_t v = (*this)[index].tagLengths & kStartTagMax;
    return v == kStartTagMax ? longStartTag(index, v) : v;
  }
  uint32_t endTagLength(uint32_t index) const {
    const uint32_t v = (*this)[index].tagLengths >> 22;
    return v == kEndTagMax ? longEndTag(index, v) : v;
  }
  void setTagLengths(uint32_t index, uint32_t startTag, uint32_t endTag) {
    if (startTag < kStartTagMax && endTag < kEndTagMax && longTags_.empty()) {
      (*this)[index].tagLengths = startTag | (endTag << 22);
    } else {
      setLongTagLengths(index, startTag, endTag);
    }
  }
  // Forgets the long-tag lengths (before re-indexing).
  void clearLongTags() { longTags_.clear(); }

 private:
  uint32_t longStartTag(uint32_t index, uint32_t stored) const;
  uint32_t longEndTag(uint32_t index, uint32_t stored) const;
  void setLongTagLengths(uint32_t index, uint32_t startTag, uint32_t endTag);

  std::unique_ptr<std::unique_ptr<ElementRecord[]>[]> segments_;
  uint32_t allocated_ = 0;
  uint32_t capacity_ = 0;  // room in segments_
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> longTags_;
};

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_ELEMENT_TABLE_H_
