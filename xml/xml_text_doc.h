// XmlTextDoc: one XML (or loosely written HTML) document held as a single
// 8-bit text in the ANSI code page plus an index of its elements.
//
// No tree of node objects is built and no names are copied out of the text:
// the index is an ElementTable of fixed-size records pointing into the text,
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
//     if (seekChild()) { descend(); ...mainTagName(), mainText()...; continue; }
//     if (!ascend()) break;
//   }
//
// A document belongs to one thread at a time.

#ifndef TVN_XML_XML_TEXT_DOC_H_
#define TVN_XML_XML_TEXT_DOC_H_

#include <cstdint>
#include <memory>
#include <string>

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
  bool seekChild(const char* name = nullptr);
  // parentPos = mainPos, mainPos = childPos, childPos = 0.
  bool descend();
  // childPos = mainPos, mainPos = parentPos, parentPos = its parent.
  bool ascend();
  // Tag name of the element at mainPos; empty when there is none.
  std::string mainTagName() const;
  // Character data of the element at mainPos with references expanded;
  // empty when there is none, for <x/> and unended elements, and for an
  // element with child elements. Comments, processing instructions and
  // whitespace-only runs between markup contribute nothing; CDATA sections
  // are copied without expansion.
  std::string mainText() const;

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
  // Tag name of any element (empty for 0).
  std::string tagName(int32_t element) const;

 private:
  uint32_t indexPass();
  bool nameMatches(uint32_t element, const char* name) const;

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
