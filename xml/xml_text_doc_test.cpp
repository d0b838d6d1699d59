#include "xml/xml_text_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "xml/tag_scanner.h"

namespace tvn {
namespace xml {
namespace {

// The import walk: every element below the root, "depth:name" in document
// order (depth 1 = a child of the root).
std::vector<std::string> walk(XmlTextDoc* doc) {
  std::vector<std::string> out;
  int depth = 0;
  doc->rewindPositions();
  for (int guard = 0; guard < 10000; ++guard) {
    if (doc->seekChild()) {
      doc->descend();
      ++depth;
      out.push_back(std::to_string(depth) + ":" + doc->mainTagName());
      continue;
    }
    if (!doc->ascend()) break;
    --depth;
  }
  return out;
}

// Checks the links of the index: every child names its parent, children
// come in document order, and the records of a subtree are consecutive
// (the links that are not stored are found that way).
void expectConsistent(const XmlTextDoc& doc) {
  int32_t seen = 0;
  for (int32_t p = 0; p < doc.recordCount(); ++p) {
    int32_t previous = p;
    for (int32_t c = doc.firstChildOf(p); c != 0; c = doc.nextSiblingOf(c)) {
      EXPECT_EQ(doc.parentOf(c), p) << c;
      EXPECT_GT(c, previous) << c;
      if (previous != 0) {
        EXPECT_GT(doc.record(c).start, doc.record(previous).start) << c;
      }
      EXPECT_EQ(doc.depthOf(c), p == 0 ? 0 : doc.depthOf(p) + 1) << c;
      previous = c;
      ++seen;
    }
  }
  EXPECT_EQ(seen, doc.recordCount() - 1) << "every element is some element's child";
}

TEST(XmlTextDocTest, IndexVerdictsAndLogs) {
  struct Case {
    const char* text;
    bool wellFormed;
    const char* log;
  } cases[] = {
      {"", false, ""},
      {"<r/>", true, ""},
      {"<?xml version=\"1.0\"?>\n<r a='1'>\n <x>1</x>\n</r>\n", true, ""},
      {"<!-- only a comment -->", false, "<no_root_element/>"},
      {"just text", false, "<no_root_element/>"},
      {"<a/><b/>", false, "<root_has_sibling/>"},
      {"<a><b></a>", false, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
      {"<a>", false, "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"3\"/>"},
      {"</x><a/>", false, "<lone_end_tag tagname=\"x\" offset=\"0\"/>"},
      {"<A></a>", false,
       "<lone_end_tag tagname=\"a\" offset=\"3\"/>"
       "<unended_start_tag tagname=\"A\" offset=\"0\" offset2=\"7\"/>"},
      {"<ab></a></ab>", false, "<lone_end_tag tagname=\"a\" offset=\"4\"/>"},
      {"<a></ab></a>", false, "<lone_end_tag tagname=\"ab\" offset=\"3\"/>"},
      {"<a x=y/>", false, "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"8\"/>"},
      {"<a/><!-- x", false, "<unterminated_tag_syntax type=\"comment\" offset=\"4\"/>"},
      {"<1/>", false, "<first_tag_syntax offset=\"0\"/><no_root_element/>"},
      {"<!DOCTYPE r [ <!ENTITY e \"a>b\"> ]><r/>", true, ""},
      {"<r><!x></r>", false, "<exclamation_tag_syntax offset=\"3\"/>"},
      // An end tag name matches a stack name up to its '=', '[' or ']'.
      {"<a=b></a>", true, ""},
      {"<a><b><c></a>", false,
       "<unended_start_tag tagname=\"c\" offset=\"6\" offset2=\"10\"/>"
       "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"10\"/>"},
  };
  for (const Case& c : cases) {
    XmlTextDoc doc;
    EXPECT_EQ(doc.assignText(c.text), c.wellFormed) << c.text;
    EXPECT_EQ(doc.resultLog(), c.log) << c.text;
    EXPECT_EQ(doc.checkStructure(), c.wellFormed) << c.text;
    expectConsistent(doc);
  }
}

TEST(XmlTextDocTest, RecordsOfAWellFormedDocument) {
  XmlTextDoc doc;
  const char* text = "<r><a x='1'>t</a><b/></r>";
  ASSERT_TRUE(doc.assignText(text));
  ASSERT_EQ(doc.recordCount(), 4);
  EXPECT_EQ(doc.elementLength(0), std::string(text).size());
  EXPECT_EQ(doc.firstChildOf(0), 1);
  EXPECT_EQ(doc.record(1).start, 0u);
  EXPECT_EQ(doc.record(1).contentEnd, 21u);
  EXPECT_EQ(doc.elementLength(1), 25u);
  EXPECT_EQ(doc.startTagLength(1), 3u);
  EXPECT_EQ(doc.endTagLength(1), 4u);
  EXPECT_EQ(doc.depthOf(1), 0);
  EXPECT_EQ(doc.nextSiblingOf(1), 0);
  EXPECT_EQ(doc.record(2).start, 3u);
  EXPECT_EQ(doc.elementLength(2), 14u);
  EXPECT_EQ(doc.startTagLength(2), 9u);
  EXPECT_EQ(doc.depthOf(2), 1);
  EXPECT_EQ(doc.parentOf(2), 1);
  EXPECT_EQ(doc.firstChildOf(2), 0);
  EXPECT_EQ(doc.nextSiblingOf(2), 3);
  EXPECT_EQ(doc.record(3).contentEnd, 0u);
  EXPECT_EQ(doc.elementLength(3), 4u);
  EXPECT_EQ(doc.endTagLength(3), 0u);
  EXPECT_FALSE(doc.isUnended(3));
  EXPECT_EQ(doc.nextSiblingOf(3), 0);
  EXPECT_FALSE(doc.hasErrorMark(1));
  // A sibling found past a large subtree (the galloping search), and none
  // past the last one.
  std::string wide = "<r><a>";
  for (int i = 0; i < 1000; ++i) wide += i % 7 == 0 ? "<b><c/></b>" : "<b/>";
  wide += "</a><d/><e><f/></e></r>";
  ASSERT_TRUE(doc.assignText(wide.c_str()));
  expectConsistent(doc);
  const int32_t a = 2;
  const int32_t d = doc.nextSiblingOf(a);
  ASSERT_GT(d, a);
  EXPECT_EQ(doc.tagName(d), "d");
  EXPECT_EQ(doc.tagName(doc.nextSiblingOf(d)), "e");
  EXPECT_EQ(doc.nextSiblingOf(doc.nextSiblingOf(d)), 0);
  EXPECT_EQ(doc.nextSiblingOf(doc.recordCount() - 1), 0);
}

TEST(XmlTextDocTest, RepairOfUnendedAndLoneTags) {
  XmlTextDoc doc;
  // b is closed implicitly by </a>: its child c becomes its next sibling.
  EXPECT_FALSE(doc.assignText("<a><b><c/></a>"));
  expectConsistent(doc);
  EXPECT_EQ(walk(&doc), (std::vector<std::string>{"1:b", "1:c"}));
  EXPECT_TRUE(doc.isUnended(2));
  EXPECT_FALSE(doc.isUnended(3));  // <c/>
  EXPECT_EQ(doc.elementLength(2), 3u);
  EXPECT_EQ(doc.firstChildOf(2), 0);
  EXPECT_EQ(doc.parentOf(3), 1);
  EXPECT_EQ(doc.nextSiblingOf(2), 3);
  EXPECT_TRUE(doc.table().notWellFormed());

  // Nested unended elements hand their children to the nearest ended one.
  EXPECT_FALSE(doc.assignText("<r><a><b><c/><d/></r>"));
  expectConsistent(doc);
  EXPECT_EQ(walk(&doc), (std::vector<std::string>{"1:a", "1:b", "1:c", "1:d"}));

  // Elements left open at the end follow their parent at top level.
  EXPECT_FALSE(doc.assignText("<r><x/>"));
  expectConsistent(doc);
  EXPECT_EQ(doc.parentOf(2), 0);
  EXPECT_EQ(doc.resultLog(),
            "<unended_start_tag tagname=\"r\" offset=\"0\" offset2=\"7\"/><root_has_sibling/>");

  // The error mark of an unended element passes to its parent.
  EXPECT_FALSE(doc.assignText("<r><a><1></r>"));
  EXPECT_FALSE(doc.hasErrorMark(2));
  EXPECT_TRUE(doc.hasErrorMark(1));

  // A lone end tag marks the open element.
  EXPECT_FALSE(doc.assignText("<r></q></r>"));
  EXPECT_TRUE(doc.hasErrorMark(1));
  EXPECT_EQ(doc.elementLength(1), 11u);
}

// The tag lengths are not stored but read again from the text: they must be
// the tokens the index pass met, on texts whose tags a scan that started
// elsewhere could read otherwise; and tag names measured without the
// scanner must be the scanner's words.
// Plain names (measured 16 bytes at once where 16 are left) of every
// length around 16, of every kind of plain byte, and names in which a byte
// next to a plain range stands at each of those places: their names must
// be what the scanner reads, at the end of the text too.
std::string namesAroundSixteenBytes() {
  const std::string plain = "aZz0A9_.:-Mm";
  const std::string others = "@[`{/;,\x7F\xC1\xE1\xDA";
  std::string text = "<r>";
  for (size_t length = 1; length <= 34; ++length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += plain[(i + length) % plain.size()];
    text += "<" + name + ">x</" + name + ">";
    const char other = others[length % others.size()];
    text += "<" + name + other + "tail>y</" + name + other + "tail>";
  }
  return text + "</r><ab><abcdefghijklmnop><abcdefghijklmnopq>";
}

TEST(XmlTextDocTest, TagLengthsReadAgainAreTheIndexedTokens) {
  const std::string longName(5000, 'n');
  const std::string texts[] = {
      namesAroundSixteenBytes(),
      "<r a='x>y' b=\"<\"><c d=e/><f g=h/ ></f></r>",
      "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e \"a>b\">]><r><!-- <x> --><![CDATA[<y>]]><z/></r >",
      "<a x=y/>",
      "<r><a><b></r><c></c ></d>",
      "<r><" + longName + " k='v'>t</" + longName + "  ></r>",
      "<r>\n  <s\tq = \"1\"\n/>\n</r\n>",
      "<r><a;b>x</a;b><a:b-c.d_1>y</a:b-c.d_1><\xE9t\xE9>z</\xE9t\xE9><n#1/><m|k></m|k></r>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    XmlTextDoc doc;
    doc.assignText(text.c_str());
    expectConsistent(doc);
    TagScanner scanner(text.c_str());
    Token token;
    int32_t element = 0;
    std::vector<std::pair<size_t, size_t>> endTags;
    for (scanner.readToken(&token); token.kind != kEndOfText; scanner.readToken(&token)) {
      if (token.kind == kEndTag) endTags.push_back({token.start, token.length});
      if (token.kind != kStartTag) continue;
      ++element;
      ASSERT_LT(element, doc.recordCount());
      EXPECT_EQ(doc.record(element).start, token.start);
      EXPECT_EQ(doc.startTagLength(element), token.length) << element;
      TagScanner word(text.c_str(), token.start + 1);
      ASSERT_TRUE(word.nextWord());
      EXPECT_EQ(doc.tagName(element), word.name()) << element;
      const bool empty = (token.flags & kTokenEmptyElement) != 0;
      EXPECT_EQ(doc.isUnended(element), !empty && doc.record(element).contentEnd == 0) << element;
    }
    EXPECT_EQ(element, doc.recordCount() - 1);
    for (int32_t e = 1; e < doc.recordCount(); ++e) {
      const uint32_t at = doc.record(e).contentEnd;
      if (at == 0) continue;
      size_t length = 0;
      for (const auto& t : endTags) {
        if (t.first == at) length = t.second;
      }
      EXPECT_EQ(doc.endTagLength(e), length) << e;
      EXPECT_EQ(doc.elementLength(e), at + length - doc.record(e).start) << e;
    }
  }
}

// The walk's name measured by mainTagView serves mainText of that element
// only, and only while the text stays as it was.
TEST(XmlTextDocTest, AMeasuredNameServesOnlyItsElementAndText) {
  XmlTextDoc doc;
  auto first = [&doc] {
    doc.rewindPositions();
    ASSERT_TRUE(doc.seekChild());
    ASSERT_TRUE(doc.descend());
  };
  ASSERT_TRUE(doc.assignText("<r><abc>one</abc><d>two</d></r>"));
  first();
  EXPECT_EQ(doc.mainTagView(), "abc");
  EXPECT_EQ(doc.mainText(), "one");
  EXPECT_EQ(doc.tagView(3), "d");  // another element measured meanwhile
  EXPECT_EQ(doc.mainText(), "one");
  // A new text whose element 2 has a '>' where the old name ended.
  ASSERT_TRUE(doc.assignText("<r><a>x>yz</a></r>"));
  first();
  EXPECT_EQ(doc.mainText(), "x>yz");
  EXPECT_EQ(doc.mainTagView(), "a");
  ASSERT_TRUE(doc.putAttribute(2, "k", "v"));
  EXPECT_EQ(doc.mainText(), "x>yz");
}

TEST(XmlTextDocTest, LogStopsAt1000BytesButVerdictStaysFalse) {
  std::string text = "<r>";
  for (int i = 0; i < 100; ++i) text += "</nope>";
  text += "</r>";
  XmlTextDoc doc;
  EXPECT_FALSE(doc.assignText(text.c_str()));
  EXPECT_GE(doc.resultLog().size(), 1000u);
  EXPECT_LT(doc.resultLog().size(), 1100u);
  EXPECT_EQ(doc.resultLog().compare(doc.resultLog().size() - 2, 2, "/>"), 0);
}

TEST(XmlTextDocTest, DeepNestingAndManyLoneEndTagsStayLinear) {
  // 100000 open elements met by 100000 end tags that match none of them:
  // a walk outward for each would take 10^10 steps.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  for (int i = 0; i < 100000; ++i) text += "</b>";
  XmlTextDoc doc;
  EXPECT_FALSE(doc.assignText(text.c_str()));
  EXPECT_EQ(doc.recordCount(), 100001);
  EXPECT_EQ(doc.resultLog().compare(0, 38, "<lone_end_tag tagname=\"b\" offset=\"300000\"/>", 38), 0);
  // Matching still finds the innermost name through the map.
  text.clear();
  for (int i = 0; i < 200; ++i) text += "<a><b=x>";
  for (int i = 0; i < 200; ++i) text += "</b></a>";
  text += "</a>";
  EXPECT_FALSE(doc.assignText(text.c_str()));  // one </a> too many at the end
  EXPECT_EQ(doc.resultLog(), "<lone_end_tag tagname=\"a\" offset=\"" +
                                 std::to_string(text.size() - 4) + "\"/>");
  expectConsistent(doc);
  // An end tag that matches far out closes everything inside as unended.
  text.clear();
  for (int i = 0; i < 100; ++i) text += "<q>";
  for (int i = 0; i < 100; ++i) text += "<a>";
  text += "</q>";
  EXPECT_FALSE(doc.assignText(text.c_str()));
  expectConsistent(doc);
  EXPECT_EQ(doc.elementLength(100), 3u + 100 * 3 + 4);  // the innermost q
  // The unended q's end at top level, the innermost q keeps the a's.
  int top = 0;
  doc.rewindPositions();
  while (doc.seekSibling("q")) ++top;
  EXPECT_EQ(top, 100);
  int children = 0;
  while (doc.seekChild("a")) ++children;
  EXPECT_EQ(children, 100);
}

TEST(XmlTextDocTest, TableGrowth) {
  ElementTable table;
  table.grow(8);
  EXPECT_EQ(table.allocated(), 8u);
  EXPECT_EQ(table.segmentCapacity(), 4u);
  table.grow(12);
  EXPECT_EQ(table.allocated(), 12u);
  table[11].start = 77;
  // Never skips a segment: a request three segments ahead gets one.
  table.grow(5 * 65536);
  EXPECT_EQ(table.allocated(), 2u * 65536);
  EXPECT_EQ(table[11].start, 77u);
  table[65536 + 5].start = 88;
  table.grow(2 * 65536 + 10);
  EXPECT_EQ(table.allocated(), 2u * 65536 + 10);
  EXPECT_EQ(table.segmentCapacity(), 4u);
  table.grow(10 * 65536);
  table.grow(10 * 65536);
  EXPECT_EQ(table.allocated(), 5u * 65536);
  EXPECT_EQ(table.segmentCapacity(), 2u * 4 + 4);
  EXPECT_EQ(table[65536 + 5].start, 88u);

  // A document of many elements grows its table by half as it goes.
  std::string text = "<r>";
  for (int i = 0; i < 70000; ++i) text += "<x/>";
  text += "</r>";
  XmlTextDoc doc;
  EXPECT_TRUE(doc.assignText(text.c_str()));
  EXPECT_EQ(doc.recordCount(), 70002);
  EXPECT_EQ(doc.record(70001).start, text.size() - 8);
  EXPECT_EQ(doc.parentOf(70001), 1);
  expectConsistent(doc);
  // A null text releases the segments; the empty one keeps 8 records.
  doc.assignText(nullptr);
  EXPECT_EQ(doc.table().allocated(), 8u);
}

TEST(XmlTextDocTest, LongTags) {
  std::string name(2000, 'n');
  std::string text = "<r><" + name + ">v</" + name + "></r>";
  XmlTextDoc doc;
  ASSERT_TRUE(doc.assignText(text.c_str()));
  EXPECT_EQ(doc.endTagLength(2), 2003u);
  EXPECT_EQ(doc.startTagLength(2), 2002u);
  ASSERT_TRUE(doc.seekChild());
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainText(), "v");
}

TEST(NavigationTest, Sequences) {
  XmlTextDoc doc;
  EXPECT_FALSE(doc.assignText("text only"));
  EXPECT_FALSE(doc.seekChild());
  EXPECT_EQ(doc.parentPos() | doc.mainPos() | doc.childPos() | doc.mainKind(), 0);

  ASSERT_TRUE(doc.assignText("<r><a/><b>x</b></r>"));
  ASSERT_TRUE(doc.seekChild());
  EXPECT_EQ(doc.mainTagName(), "r");
  EXPECT_EQ(doc.childPos(), 2);
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainTagName(), "a");
  EXPECT_EQ(doc.parentPos(), 1);
  EXPECT_FALSE(doc.seekChild());
  ASSERT_TRUE(doc.ascend());
  EXPECT_EQ(doc.mainTagName(), "r");
  EXPECT_EQ(doc.childPos(), 2);
  EXPECT_EQ(doc.parentPos(), 0);
  ASSERT_TRUE(doc.seekChild());
  EXPECT_EQ(doc.childPos(), 3);
  EXPECT_FALSE(doc.ascend());  // at the top level

  // descend without a child position leaves no main position.
  doc.rewindPositions();
  ASSERT_TRUE(doc.seekSibling());
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainPos(), 0);
  EXPECT_EQ(doc.mainKind(), 0);
  EXPECT_EQ(doc.mainTagName(), "");
  EXPECT_EQ(doc.mainText(), "");
  EXPECT_FALSE(doc.descend());
}

TEST(NavigationTest, SeekByName) {
  XmlTextDoc doc;
  ASSERT_TRUE(doc.assignText("<r><a/><abc/><ab x='1'/><ab/><a;b/></r>"));
  ASSERT_TRUE(doc.seekChild());
  ASSERT_TRUE(doc.descend());  // at a
  EXPECT_TRUE(doc.seekSibling("ab"));
  EXPECT_EQ(doc.mainPos(), 4);
  EXPECT_TRUE(doc.seekSibling("ab"));
  EXPECT_EQ(doc.mainPos(), 5);
  EXPECT_FALSE(doc.seekSibling("ab"));
  EXPECT_EQ(doc.mainPos(), 5);  // a failed seek changes nothing
  EXPECT_TRUE(doc.seekSibling(""));
  EXPECT_EQ(doc.mainTagName(), "a");  // <a;b> is named a
  doc.rewindPositions();
  EXPECT_TRUE(doc.seekChild("abc"));
  EXPECT_EQ(doc.childPos(), 3);
  EXPECT_FALSE(doc.seekChild("abc"));
  EXPECT_EQ(doc.childPos(), 3);
}

TEST(NavigationTest, WalkOrder) {
  XmlTextDoc doc;
  ASSERT_TRUE(doc.assignText(
      "<root><Patient/><FieldName>a</FieldName><FieldValue>1</FieldValue>"
      "<g><h><i/></h></g><Patient/></root>"));
  EXPECT_EQ(walk(&doc), (std::vector<std::string>{"1:Patient", "1:FieldName", "1:FieldValue",
                                                  "1:g", "2:h", "3:i", "1:Patient"}));
}

TEST(NavigationTest, MainText) {
  struct Case {
    const char* text;  // the first child of <r> is read
    const char* value;
  } cases[] = {
      {"<r><a>x &amp; y</a></r>", "x & y"},
      {"<r><a>1<b/>2</a></r>", ""},
      {"<r><a/></r>", ""},
      {"<r><a></a></r>", ""},
      {"<r><a>p<!--c-->q</a></r>", "pq"},
      {"<r><a> <!--c--> </a></r>", ""},
      {"<r><a>x <!--c--> y</a></r>", "x  y"},
      {"<r><a><![CDATA[<x> & y]]></a></r>", "<x> & y"},
      {"<r><a>&lt;<![CDATA[&lt;]]>&gt;</a></r>", "<&lt;>"},
      {"<r><a><?pi x?>v<![x></a></r>", "v"},
      {"<r><a><![CDATA[]]></a></r>", ""},
      {"<r><a>  spaced  </a></r>", "  spaced  "},
      {"<r><a>a > b</a></r>", "a > b"},
  };
  for (const Case& c : cases) {
    XmlTextDoc doc;
    doc.assignText(c.text);
    ASSERT_TRUE(doc.seekChild()) << c.text;
    ASSERT_TRUE(doc.descend()) << c.text;
    EXPECT_EQ(doc.mainText(), c.value) << c.text;
  }
  // An element whose end tag was missing has no text; its former children
  // follow it.
  XmlTextDoc doc;
  doc.assignText("<r><a>x<b>y</b></r>");
  ASSERT_TRUE(doc.seekChild());
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainTagName(), "a");
  EXPECT_EQ(doc.mainText(), "");
  ASSERT_TRUE(doc.seekSibling());
  EXPECT_EQ(doc.mainTagName(), "b");
  EXPECT_EQ(doc.mainText(), "y");
}

TEST(XmlTextDocTest, PutAttributeMovesTheRecords) {
  XmlTextDoc doc;
  ASSERT_TRUE(doc.assignText("<r><a x=\"1\"/><b y=''>t</b></r>"));
  ASSERT_TRUE(doc.putAttribute(2, "x", "long<value"));
  EXPECT_EQ(doc.text(), "<r><a x=\"long&lt;value\"/><b y=''>t</b></r>");
  ASSERT_TRUE(doc.putAttribute(3, "z", "2"));
  ASSERT_TRUE(doc.putAttribute(3, "y", "v"));
  EXPECT_EQ(doc.text(), "<r><a x=\"long&lt;value\"/><b y=\"v\" z=\"2\">t</b></r>");
  EXPECT_EQ(doc.elementLength(0), doc.text().size());
  EXPECT_EQ(doc.elementLength(1), doc.text().size());
  EXPECT_EQ(doc.startTagLength(2), 22u);
  EXPECT_EQ(doc.startTagLength(3), 15u);
  EXPECT_EQ(doc.elementLength(3), 20u);
  expectConsistent(doc);
  doc.rewindPositions();
  ASSERT_TRUE(doc.seekChild("b"));
  ASSERT_TRUE(doc.descend());
  EXPECT_EQ(doc.mainText(), "t");
  EXPECT_FALSE(doc.putAttribute(0, "x", "y"));
}

}  // namespace
}  // namespace xml
}  // namespace tvn
