// XmlTextDoc: one XML (or loosely written HTML) document held as a single
// 8-bit text in the ANSI code page plus an index of its elements.
//
// No tree of node objects is built and no names are copied out of the text:
// the index is an ElementTable of 12-byte records pointing into the text,
// and tag names and character data are read back from the text on demand.
// buildIndex is one forward pass of the TagScanner; it never stops on bad
// markup: each problem is written to resultLog, the document is marked as not
// well-formed, and the index is repaired so that navigation still works:
//   - an end tag closes the innermost open element whose name it matches;
//     the elements still open inside it are closed as "unended" (their
//     length is their start tag; their children become their following
//     siblings);
//   - an end tag that matches no open element is ignored ("lone");
//   - elements open at the end of the text are closed as unended.
//
// Navigation uses three positions (element indexes, 0 = none or top level):
// parentPos, mainPos (the current element) and childPos (a child of
// mainPos). The import walks every element below the root with:
//   rewindPositions();
//   for (;;) {
//     if (seekChild()) { descend(); ...mainTagView(), mainTextTo(&value)...; continue; }
//     if (!ascend()) break;
//   }
//
// A document belongs to one thread at a time.

#ifndef TVN_XML_XML_TEXT_DOC_H_
#define TVN_XML_XML_TEXT_DOC_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "xml/element_table.h"
#include "xml/lead_bytes.h"

namespace tvn {
namespace xml {

class XmlTextDoc {
 public:
  // An empty, indexed document (a table of 8 records, no elements).
  XmlTextDoc();
  XmlTextDoc(const XmlTextDoc&) = delete;
  XmlTextDoc& operator=(const XmlTextDoc&) = delete;

  // Replaces the text (null empties it and releases the table's segments),
  // empties resultLog, indexes the text and returns the verdict.
  bool assignText(const char* text);

  // Indexes the current text, appending problems to resultLog (which it does
  // not empty), and returns the verdict of checkStructure. Leaves all
  // positions at 0.
  bool buildIndex();

  // Well-formed: no problem was met, a root element exists and it has no
  // following top-level sibling.
  bool checkStructure() const;

  // Loads a file as the import does: loadFileText(path, text, &docFlags,
  // &resultLog) on this document's own fields (file_loading.h). The index is
  // stale until buildIndex is called.
  bool loadFile(const std::string& path);

  // --- navigation (never changes the text, the index or the log) ---------
  void rewindPositions();
  // Moves mainPos to the next element among the children of parentPos
  // (from the first when mainPos is 0), with tag `name` if given.
  bool seekSibling(const char* name = nullptr);
  // Moves childPos to the next child of mainPos (from the first when childPos
  // is 0), with tag `name` if given. With mainPos 0, seekSibling() first.
  bool seekChild(const char* name = nullptr) {
    if (name != nullptr || mainPos_ == 0) return seekChildNamed(name);
    // Any next child: nearly every step of a walk.
    const ElementTable& t = *table_;
    const uint32_t count = static_cast<uint32_t>(recordCount_);
    const uint32_t candidate = childPos_ != 0
                                   ? t.nextSibling(static_cast<uint32_t>(childPos_), count)
                                   : t.firstChild(static_cast<uint32_t>(mainPos_), count);
    if (candidate == 0) return false;
    childPos_ = static_cast<int32_t>(candidate);
    parentPos_ = static_cast<int32_t>(t.parent(static_cast<uint32_t>(mainPos_)));
    mainKind_ = 1;
    return true;
  }
  // parentPos = mainPos, mainPos = childPos, childPos = 0.
  bool descend() {
    if (mainPos_ == 0 || mainKind_ != 1) return false;
    parentPos_ = mainPos_;
    mainPos_ = childPos_;
    childPos_ = 0;
    mainKind_ = mainPos_ != 0 ? 1 : 0;
    return true;
  }
  // childPos = mainPos, mainPos = parentPos, parentPos = its parent.
  bool ascend() {
    if (parentPos_ == 0) return false;
    childPos_ = mainPos_;
    mainPos_ = parentPos_;
    parentPos_ = static_cast<int32_t>(table_->parent(static_cast<uint32_t>(mainPos_)));
    mainKind_ = 1;
    return true;
  }
  // Tag name of the element at mainPos; empty when there is none.
  std::string mainTagName() const;
  // The same as a view of the text, valid until the text changes: a walk
  // compares names in place.
  std::string_view mainTagView() const;
  // Character data of the element at mainPos with references expanded;
  // empty when there is none, for <x/> and unended elements, and for an
  // element with child elements. Comments, processing instructions and
  // whitespace-only runs between markup contribute nothing; CDATA sections
  // are copied without expansion.
  std::string mainText() const;
  // The same into *out (replaced), whose capacity a walk reuses from one
  // element to the next, so that reading a value allocates nothing.
  void mainTextTo(std::string* out) const;

  // Sets attribute `name` of the element's start tag to `value` (escaped),
  // replacing its old value or inserting it after the last attribute, and
  // moves the records after it. False (and nothing changes) for element 0.
  bool putAttribute(int32_t element, const char* name, const char* value);

  // --- access --------------------------------------------------------------
  const std::string& text() const { return text_; }
  const std::string& resultLog() const { return resultLog_; }
  uint32_t docFlags() const { return docFlags_; }
  int32_t parentPos() const { return parentPos_; }
  int32_t mainPos() const { return mainPos_; }
  int32_t childPos() const { return childPos_; }
  int32_t mainKind() const { return mainKind_; }
  int32_t recordCount() const { return recordCount_; }
  const ElementTable& table() const { return *table_; }
  const ElementRecord& record(int32_t index) const {
    return (*table_)[static_cast<uint32_t>(index)];
  }
  // What the records do not store, found from their neighbours and the
  // text (element_table.h): 0 / false for element 0 and indexes out of
  // range, except that element 0's length is the text's.
  int32_t parentOf(int32_t element) const;
  int32_t firstChildOf(int32_t element) const;
  int32_t nextSiblingOf(int32_t element) const;
  // The root element has depth 0.
  int32_t depthOf(int32_t element) const;
  uint32_t startTagLength(int32_t element) const;
  // 0 for <x/> and for an element whose end tag is missing.
  uint32_t endTagLength(int32_t element) const;
  // From the '<' of the start tag through the '>' of the end tag, or the
  // start tag alone when there is no end tag.
  uint32_t elementLength(int32_t element) const;
  // Closed by an outer end tag or the end of the text.
  bool isUnended(int32_t element) const;
  bool hasErrorMark(int32_t element) const { return table_->errorMark(static_cast<uint32_t>(element)); }

  // Tag name of any element (empty for 0).
  std::string tagName(int32_t element) const;
  std::string_view tagView(int32_t element) const;

 private:
  uint32_t indexPass();
  bool seekChildNamed(const char* name);
  // Length of the token at `offset` (a tag's '<'), as the index read it.
  size_t tagLengthAt(size_t offset, uint32_t* tokenFlags) const;
  bool nameMatches(uint32_t element, const char* name) const;

  // The element whose plain name tagView measured last, and where that name
  // ends, so that reading the element's text next does not measure it
  // again. Only a cache: any element may be asked for at any time.
  mutable int32_t measuredElement_ = 0;
  mutable uint32_t measuredNameEnd_ = 0;

  // The fields of the document, in this order.
  std::string text_;
  std::string resultLog_;
  int32_t parentPos_ = 0;
  int32_t mainPos_ = 0;
  int32_t childPos_ = 0;
  int32_t recordCount_ = 0;
  int32_t mainKind_ = 0;
  uint32_t docFlags_ = 0;
  std::unique_ptr<ElementTable> table_;

  // The ANSI code page's facts at the time of indexing (lead bytes for the
  // scanner, conversions for references), so that navigation asks the
  // platform nothing per element.
  AnsiCharset charset_;
};

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_XML_TEXT_DOC_H_
