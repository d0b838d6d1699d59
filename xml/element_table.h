// ElementTable: the index of an XmlTextDoc, a segmented array of 12-byte
// ElementRecords that point into the document text by byte offset.
//
// An element index is 32 bits: the upper 16 select the segment, the lower 16
// the record within it (65536 records of 12 bytes, 768 KB, per full
// segment). Segments are never moved once full, so indexes and references
// into full segments stay valid while the table grows; only the last, partly
// allocated segment is reallocated when it grows.
//
// Records are made in document order, one per start tag, so the elements of
// a subtree are consecutive: an element's own record is followed by those of
// its descendants, then by its next sibling's. That lets the records keep
// only what cannot be found from their neighbours. ElementRecord, three
// 32-bit words (in memory only, never stored in a file):
//
//   word  field       meaning
//   0     start       offset of the '<' of the start tag
//   1     contentEnd  offset of the '<' of the end tag; 0 when there is none
//                     (<x/>, and an element whose end tag is missing)
//   2     link        low 31 bits: index of the parent, 0 at top level;
//                     bit 31: the error mark (a problem met while it was the
//                     innermost open element)
//
// Record 0 holds the document: start 0, contentEnd = text length; its
// children are the top-level elements. What is not stored follows:
//   - first child of e: e + 1, when that record names e as its parent;
//   - next sibling of e: the first record after e's subtree, when it has e's
//     parent. Every descendant of e starts before e's end tag and every
//     later element after it, so that record is the first whose start lies
//     beyond e's contentEnd (beyond e's start when e has no end tag and so
//     no children); starts grow with the index, so a galloping search finds
//     it in steps logarithmic in the subtree's size (one for a leaf);
//   - start-tag and end-tag lengths: the tag read again at start and at
//     contentEnd by the scanner that indexed it, which reads a token the
//     same way wherever it starts (XmlTextDoc::startTagLength);
//   - depth: the number of links up to record 0.

#ifndef TVN_XML_ELEMENT_TABLE_H_
#define TVN_XML_ELEMENT_TABLE_H_

#include <cstdint>
#include <memory>

namespace tvn {
namespace xml {

struct ElementRecord {
  uint32_t start;
  uint32_t contentEnd;
  uint32_t link;
};
static_assert(sizeof(ElementRecord) == 12, "three 32-bit words");

constexpr uint32_t kParentMask = 0x7FFFFFFF;
constexpr uint32_t kErrorMark = 0x80000000;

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

  uint32_t parent(uint32_t index) const { return (*this)[index].link & kParentMask; }
  bool errorMark(uint32_t index) const { return ((*this)[index].link & kErrorMark) != 0; }

  // The links that are not stored, among the first `count` records.
  uint32_t firstChild(uint32_t index, uint32_t count) const {
    const uint32_t next = index + 1;
    return next < count && parent(next) == index ? next : 0;
  }
  uint32_t nextSibling(uint32_t index, uint32_t count) const {
    // A leaf's (nearly every element's) next record is the candidate.
    const uint32_t next = index + 1;
    if (index == 0 || next >= count) return 0;
    const ElementRecord& r = (*this)[index];
    if ((*this)[next].start > (r.contentEnd != 0 ? r.contentEnd : r.start)) {
      return parent(next) == parent(index) ? next : 0;
    }
    return nextSiblingPastSubtree(index, count);
  }

  // The verdict of the last index: a problem was met.
  bool notWellFormed() const { return notWellFormed_; }
  void setNotWellFormed(bool on) { notWellFormed_ = on; }

 private:
  // nextSibling of an element with descendants: galloping search.
  uint32_t nextSiblingPastSubtree(uint32_t index, uint32_t count) const;

  std::unique_ptr<std::unique_ptr<ElementRecord[]>[]> segments_;
  uint32_t allocated_ = 0;
  uint32_t capacity_ = 0;  // room in segments_
  bool notWellFormed_ = false;
};

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_ELEMENT_TABLE_H_
