#include "xml/tag_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/wrappers_test_util.h"

namespace tvn {
namespace xml {
namespace {

// Every token of a text as "kind@start+length" ("/e" for an empty-element
// tag), and the token log they left.
struct Scan {
  std::string tokens;
  std::string log;
};

Scan scanAll(const char* text) {
  TagScanner scanner(text);
  Token token;
  Scan out;
  for (int guard = 0; guard < 1000; ++guard) {
    scanner.readToken(&token);
    if (token.kind == kEndOfText) {
      EXPECT_EQ(token.length, 0u);
      break;
    }
    if (!out.tokens.empty()) out.tokens += " ";
    out.tokens += std::to_string(token.kind) + "@" + std::to_string(token.start) + "+" +
                  std::to_string(token.length);
    if (token.flags & kTokenEmptyElement) out.tokens += "/e";
  }
  out.log = token.log;
  return out;
}

TEST(TagScannerTest, TokenKindsAndLengths) {
  struct Case {
    const char* text;
    const char* tokens;
    const char* log;
  } cases[] = {
      // Quoted '>' does not end a tag; a slash after an unquoted value
      // belongs to the value.
      {"<a x=\"1>2\"/>", "1@0+12/e", ""},
      {"<a x=y/>", "1@0+8", ""},
      {"<a x=y />", "1@0+9/e", ""},
      {"<br />", "1@0+6/e", ""},
      {"<a x=\"1\"/>", "1@0+10/e", ""},
      {"<a x='1'/>", "1@0+10/e", ""},
      {"<a/>", "1@0+4/e", ""},
      {"<a>", "1@0+3", ""},
      {"</a>", "0@0+4", ""},
      {"<a<b>", "1@0+5", ""},
      // Comments, CDATA, processing instructions, DOCTYPE.
      {"<!-->", "32@0+5", ""},
      {"<!-- a > b -->", "32@0+14", ""},
      {"<?>", "16@0+3", ""},
      {"<?xml version=\"1.0\"?>", "16@0+21", ""},
      {"<?a > b ?>", "16@0+10", ""},
      {"<![CDATA[<x> & y]]>", "8@0+19", ""},
      {"<![CDATA[a]>b]]>", "8@0+16", ""},
      {"<!DOCTYPE r [ <!ENTITY e \"a>b\"> ]>", "64@0+34", ""},
      {"<!DOCTYPE r [ <!-- c > --> <!ELEMENT r ANY> ]><r/>", "64@0+46 1@46+4/e", ""},
      {"<!DOCTYPE r>", "64@0+12", ""},
      // Text and whitespace.
      {"a > b", "2@0+3 2@3+2", ""},
      {"  <a/>", "4@0+2 1@2+4/e", ""},
      {" \t\r\n", "4@0+4", ""},
      {"x<a/>y", "2@0+1 1@1+4/e 2@5+1", ""},
      // Syntax errors: an error token ends at the next '>' or before '<'.
      {"<1/>", "-1@0+4", "<first_tag_syntax offset=\"0\"/>"},
      {"< a><b/>", "-1@0+4 1@4+4/e", "<first_tag_syntax offset=\"0\"/>"},
      {"<1 <a/>", "-1@0+3 1@3+4/e", "<first_tag_syntax offset=\"0\"/>"},
      {"<!x>", "-1@0+4", "<exclamation_tag_syntax offset=\"0\"/>"},
      {"<!-x>", "-1@0+5", "<comment_tag_syntax offset=\"0\"/>"},
      {"<![x>", "-1@0+5", "<cdata_section_syntax offset=\"0\"/>"},
      {"<!DOCTYPE r [<!X>]>", "64@0+19", "<doctype_tag_syntax offset=\"0\"/>"},
      // Cut off by the end of the text.
      {"<!-- x", "-1@0+6", "<unterminated_tag_syntax type=\"comment\" offset=\"0\"/>"},
      {"<a/><b x", "1@0+4/e -1@4+4", "<unterminated_tag_syntax type=\"start_tag\" offset=\"4\"/>"},
      {"</b", "-1@0+3", "<unterminated_tag_syntax type=\"end_tag\" offset=\"0\"/>"},
      {"<![CDATA[x", "-1@0+10", "<unterminated_tag_syntax type=\"cdata_section\" offset=\"0\"/>"},
      {"<?x", "-1@0+3",
       "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"0\"/>"},
      {"<!DOCTYPE r [", "-1@0+13", "<unterminated_tag_syntax type=\"document_type\" offset=\"0\"/>"},
      {"  <", "4@0+2 -1@2+1", "<unterminated_tag_syntax type=\"tag\" offset=\"2\"/>"},
      {"<a x=\">", "-1@0+7", "<unterminated_tag_syntax type=\"start_tag\" offset=\"0\"/>"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Scan s = scanAll(c.text);
    EXPECT_EQ(s.tokens, c.tokens) << c.text;
    EXPECT_EQ(s.log, c.log) << c.text;
  }
}

TEST(TagScannerTest, NamesOfTags) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"<abc x='1'>", "abc"}, {"<a/>", "a"},      {"</ab >", "ab"},
      {"<?xml a?>", "xml"},   {"<a:b\t>", "a:b"}, {"<a=b>", "a=b"},
  };
  for (const Case& c : cases) {
    TagScanner scanner(c.text);
    Token token;
    scanner.readToken(&token);
    EXPECT_EQ(scanner.name(), c.name) << c.text;
  }
}

TEST(TagScannerTest, Words) {
  TagScanner scanner("  a;b  c=\"d\" \\x");
  std::vector<std::string> words;
  while (scanner.nextWord()) words.push_back(scanner.name());
  EXPECT_EQ(words, (std::vector<std::string>{"a", ";", "b", "c", "=", "\"", "d", "\"", "\\", "x"}));
  EXPECT_FALSE(scanner.nextWord());
  EXPECT_EQ(scanner.nameLength(), 0u);
}

TEST(TagScannerTest, Attributes) {
  struct Case {
    const char* tag;  // scanned from just after its '<'
    const char* name;
    bool found;
    const char* value;
    bool quoted;
  } cases[] = {
      {"<x id='7' y=2>", "id", true, "7", true},
      {"<x id='7' y=2>", "y", true, "2", false},
      {"<x checked>", "checked", true, "checked", false},
      {"<x checked y=1>", "checked", true, "checked", false},
      {"<x a=1 checked/>", "checked", true, "checked", false},
      {"<x id='7'>", "i", false, "", false},
      {"<x id='7'>", "idx", false, "", false},
      {"<x id>", "x", false, "", false},          // the tag name is passed over
      {"<x a=\"id\" b=2>", "id", false, "", false},  // values are not names
      {"<x a=y/z>", "a", true, "y/z", false},
      {"<x a = \"v w\">", "a", true, "v w", true},
      {"<x a='unterminated", "a", true, "unterminated", true},
      {"<x a=1 / b=2>", "b", false, "", false},  // '/' ends the tag
  };
  for (const Case& c : cases) {
    TagScanner scanner(c.tag, 1);
    EXPECT_EQ(scanner.locateAttribute(c.name), c.found) << c.tag << " " << c.name;
    if (c.found) {
      EXPECT_EQ(scanner.name(), c.value) << c.tag;
      EXPECT_EQ(scanner.quoted(), c.quoted) << c.tag;
    }
  }
  // A failed search stops right after the last attribute.
  TagScanner scanner("<read encoding=\"\" length=\"5\"/>", 1);
  EXPECT_FALSE(scanner.locateAttribute("type"));
  EXPECT_EQ(scanner.offset(), 28u);
}

TEST(TagScannerTest, NameMatching) {
  struct Case {
    const char* found;
    const char* wanted;
    bool ignoreCase;
    bool match;
  } cases[] = {
      {"a", "a", false, true},       {"a", "ab", false, false},
      {"ab", "a", false, false},     {"a", "a b", false, true},
      {"a", "a/", false, true},      {"a", "a=", false, true},
      {"a", "a[", false, true},      {"a", "a]", false, true},
      {"a", "a-", false, false},     {"A", "a", false, false},
      {"A", "a", true, true},        {"XmL", "xml", true, true},
      {"Xx\xC4", "xX\xC4", true, true},
      {"x\xC4X", "X\xC4x", true, false},  // from equal high bytes on, exact
      {"\xC4x", "\xE4X", true, false},
      {"", "", false, true},         {"", "a", false, false},
  };
  for (const Case& c : cases) {
    std::string f(c.found);
    std::string w(c.wanted);
    EXPECT_EQ(namesMatch(f.data(), f.size(), w.data(), w.size(), c.ignoreCase), c.match)
        << c.found << " / " << c.wanted;
  }
}

TEST(ResultLogTest, EntriesAndOptions) {
  struct Case {
    const char* key;
    const char* value;
    unsigned options;
    long long number;
    long long number2;
    const char* entry;
  } cases[] = {
      {"lone_end_tag", "x", 0, 5, -1, "<lone_end_tag tagname=\"x\" offset=\"5\"/>"},
      {"unended_start_tag", "b", 0, 3, 7, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
      {"no_root_element", nullptr, 0, -1, -1, "<no_root_element/>"},
      {"t", "comment", kLogType, 0, -1, "<t type=\"comment\" offset=\"0\"/>"},
      {"read", "", kLogEncoding | kLogLength, 0, -1, "<read encoding=\"\" length=\"0\"/>"},
      {"nulls_removed", nullptr, kLogCount, 3, -1, "<nulls_removed count=\"3\"/>"},
      {"file_error", "gone", kLogMsg | kLogN, 2, -1, "<file_error msg=\"gone\" n=\"2\"/>"},
      {"e", nullptr, kLogLength, -1, -1, "<e length=\"-1\"/>"},
      {"e", nullptr, kLogN, -12, -1, "<e n=\"-12\"/>"},
      {"e", "a<b & \"c\" 'd'>", 0, -1, -1,
       "<e tagname=\"a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;\"/>"},
  };
  for (const Case& c : cases) {
    std::string log;
    addLogEntry(&log, c.key, c.value, c.options, c.number, c.number2);
    EXPECT_EQ(log, c.entry);
  }
}

TEST(ResultLogTest, CapAt1000Bytes) {
  std::string log(999, 'x');
  addLogEntry(&log, "lone_end_tag", "y", 0, 1, -1);
  EXPECT_EQ(log.size(), 999u + std::string("<lone_end_tag tagname=\"y\" offset=\"1\"/>").size());
  const std::string full = log;
  addLogEntry(&log, "no_root_element", nullptr, 0, -1, -1);
  EXPECT_EQ(log, full);
  addLogEntry(&log, "read", "UTF-8", kLogEncoding | kLogUpdate, -1, -1);
  EXPECT_EQ(log, full);
}

TEST(ResultLogTest, UpdateInPlace) {
  std::string log = "<bom/><read encoding=\"\" length=\"12\"/><read encoding=\"\" length=\"1\"/>";
  addLogEntry(&log, "read", "UTF-8", kLogEncoding | kLogUpdate, -1, -1);
  EXPECT_EQ(log, "<bom/><read encoding=\"UTF-8\" length=\"12\"/><read encoding=\"\" length=\"1\"/>");
  // A missing attribute is added after the last one; a missing entry leaves
  // the log as it was.
  log = "<read length=\"4\"/>";
  addLogEntry(&log, "read", "a&b", kLogEncoding | kLogUpdate, -1, -1);
  EXPECT_EQ(log, "<read length=\"4\" encoding=\"a&amp;b\"/>");
  addLogEntry(&log, "bom", "x", kLogEncoding | kLogUpdate, -1, -1);
  EXPECT_EQ(log, "<read length=\"4\" encoding=\"a&amp;b\"/>");
}

// An ANSI code page with lead bytes (0x81..0x9F, as in Shift-JIS).
class DoubleByteEnv : public support::EnvWrapper {
 public:
  DoubleByteEnv() : EnvWrapper(platform::Env::Default()) {}
  unsigned ansiCodePage() override { return 932; }
  bool isLeadByte(uint8_t b) override { return b >= 0x81 && b <= 0x9F; }
};

// Every token of text[0..n) with its name range, as one string.
std::string tokenTrace(const std::string& text, const bool* lead, bool skipText) {
  TagScanner scanner(text.c_str(), 0, 0, lead, text.size());
  Token token;
  std::string out;
  for (;;) {
    if (skipText) scanner.skipText();
    scanner.readToken(&token);
    if (token.kind == kText || token.kind == kWhitespace) {
      if (skipText) out += "text token after skipText\n";
      continue;
    }
    out += std::to_string(token.kind) + "@" + std::to_string(token.start) + "+" +
           std::to_string(token.length) + "/" + std::to_string(token.flags);
    if (token.kind == kStartTag || token.kind == kEndTag) {
      out += " " + scanner.name();
    }
    out += token.log + "\n";
    token.log.clear();
    if (token.kind == kEndOfText) return out;
  }
}

// The straight reading of plain tags and the skipping of text give the
// tokens the character-by-character tokenizer gives (which a lead-byte
// table without lead bytes forces, every byte being one character all the
// same): on tricky tags, and on many random strings of markup characters.
TEST(TagScannerTest, PlainTagsAndSkippedTextAsTheFullTokenizer) {
  static const bool kNoLeadBytes[256] = {};
  std::vector<std::string> texts = {
      "<a>x</a>", "<a/>", "<a />", "<a/ >", "<a x=y/>", "<a x='1'/>", "<ab=c>", "<a\"b>",
      "</a>", "</>", "</a >", "</a/>", "<a>", "<a", "</a", "<a/", "<1/>", "<!--x-->", "< a>",
      "<\xE9t\xE9>text &amp; more</\xE9t\xE9>", "a > b <c>", "  <d>  ", "<a>>>", "<:x/><_y>",
      "<?xml version=\"1.0\"?><r><FieldName>N</FieldName><FieldValue>v</FieldValue></r>",
      "<a><![CDATA[<b>]]></a>", "<!DOCTYPE r [<!ENTITY e \"a>b\">]><r/>"};
  uint32_t seed = 12345;
  const char alphabet[] = "<>/!?-=\"' abAZ[]\xE9;\\\t\nxyz";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int length = 1 + static_cast<int>(seed % 40);
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      t += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::string full = tokenTrace(t, kNoLeadBytes, false);
    EXPECT_EQ(tokenTrace(t, nullptr, false), full) << t;
    // Skipping text passes over every text token and changes nothing else.
    EXPECT_EQ(tokenTrace(t, nullptr, true), full) << t;
    // Words read 16 bytes at a time where the text's length is known.
    for (size_t at = 0; at < t.size(); ++at) {
      TagScanner known(t.c_str(), at, 0, nullptr, t.size());
      TagScanner unknown(t.c_str(), at, 0, kNoLeadBytes);
      const bool a = known.nextWord();
      ASSERT_EQ(a, unknown.nextWord()) << t << " at " << at;
      if (a) {
        EXPECT_EQ(known.name(), unknown.name()) << t << " at " << at;
      }
      EXPECT_EQ(known.offset(), unknown.offset()) << t << " at " << at;
    }
  }
}

TEST(TagScannerTest, LeadBytesMakeTwoByteCharacters) {
  DoubleByteEnv env;
  platform::Env::installDefault(&env);
  // A trail byte that looks like '>' or a quote is part of its character.
  EXPECT_EQ(scanAll("<a x=\x81>y>").tokens, "1@0+9");
  EXPECT_EQ(scanAll("<a x='\x81''>").tokens, "1@0+10");
  EXPECT_EQ(scanAll("t\x81<u<a/>").tokens, "2@0+4 1@4+4/e");
  // A lead byte before the terminating NUL is a character of its own.
  EXPECT_EQ(scanAll("ab\x81").tokens, "2@0+3");
  TagScanner words("\x81; x");
  ASSERT_TRUE(words.nextWord());
  EXPECT_EQ(words.name(), "\x81;");
  platform::Env::installDefault(nullptr);
  // Single-byte: the same bytes split differently.
  EXPECT_EQ(scanAll("<a x=\x81>y>").tokens, "1@0+7 2@7+2");
}

}  // namespace
}  // namespace xml
}  // namespace tvn
