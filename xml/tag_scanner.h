// TagScanner: the lexical layer of the XML document parser.
//
// It reads 8-bit text (ANSI code page, ending at its first NUL byte) one
// markup token at a time, and reads single words and the attributes of a
// start tag. It is lenient: bad markup never stops it; the construct is ended
// at a sensible place, the token gets kind kMarkupError and the problem is
// written into the token's log (a result log, see below).
//
// Whitespace is exactly tab, line feed, carriage return and space. A
// character is two bytes when its first byte is a lead byte of the ANSI code
// page and the next byte is not NUL (lead_bytes.h), one byte otherwise.
//
// Result log: an 8-bit string of empty elements, one per event, with no
// separator: <key attr="value" .../>. Values are escaped with
// escapeSpecials; numbers are decimal. A log stops growing once it is 1000
// bytes long (the entry that crosses the mark is still written whole).
// Other tools read these logs, so the keys, attribute names and their order
// are fixed.

#ifndef TVN_XML_TAG_SCANNER_H_
#define TVN_XML_TAG_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvn {
namespace xml {

// Token kinds. DO NOT CHANGE: the values are part of the parser's contract.
enum TokenKind : int {
  kEndTag = 0,              // </name>
  kStartTag = 1,            // <name ...> or <name .../>
  kText = 2,                // text containing non-whitespace
  kWhitespace = 4,          // whitespace-only text
  kCdata = 8,               // <![C...]]>
  kProcessingInstruction = 16,  // <?...?>
  kComment = 32,            // <!--...-->
  kDoctype = 64,            // <!D...> with its internal subset
  kMarkupError = -1,        // failed a syntax check, or cut off by the end
  kEndOfText = -2,          // nothing left
};

// Token flag: the start tag is an empty-element tag (<x/>).
constexpr uint32_t kTokenEmptyElement = 0x10000;

// Scanner flag: compare names without regard to ASCII case.
constexpr uint32_t kScanIgnoreCase = 0x08;

struct Token {
  int kind = kEndOfText;
  size_t start = 0;
  size_t length = 0;
  uint32_t flags = 0;
  std::string log;  // syntax problems; never cleared by the scanner
};

// Name matching: a name found in the text (`found`, `length` bytes) matches a
// wanted name when the wanted name's first `length` bytes equal it and the
// wanted name's next byte is NUL or one of space / = [ ]. `wanted` holds
// `wantedLength` bytes, an implicit NUL following them. With ignoreCase,
// ASCII letters compare without regard to case up to the first position at
// which both bytes are equal and 0x80 or above; from there bytes compare
// exactly.
bool namesMatch(const char* found, size_t length, const char* wanted,
                size_t wantedLength, bool ignoreCase);

class TagScanner {
 public:
  // `text` must stay alive and unchanged while the scanner is used.
  TagScanner(const char* text, size_t offset = 0, uint32_t flags = 0);
  // With a given lead-byte table (nullptr: every byte is one character) and,
  // when known, the number of bytes before the text's terminating NUL.
  TagScanner(const char* text, size_t offset, uint32_t flags, const bool* leadBytes,
             size_t length = static_cast<size_t>(-1))
      : text_(text), offset_(offset), flags_(flags), lead_(leadBytes), length_(length) {}

  // Reads one token from the current offset and leaves the offset just after
  // it. For start tags, end tags and processing instructions also sets the
  // name range to the name.
  void readToken(Token* token);

  // Moves the offset over text and whitespace to the next '<' or the end of
  // the text, where readToken would have read tokens of kinds kText and
  // kWhitespace only (nothing when the code page has lead bytes, where a
  // '<' may be the second byte of a character). For callers that ignore
  // those tokens.
  void skipText();

  // Skips whitespace and sets the name range to the next word: a run of
  // characters up to NUL, whitespace or one of ! " ' / ; < = > ? \, or a lone
  // such delimiter. False at the end of the text.
  bool nextWord();

  // With the offset just after the '<' of a start tag, finds attribute
  // `name` and sets the name range to its value (a valueless attribute's
  // value is its own name). On failure the offset is where the search
  // stopped: right after the last attribute, or the tag name.
  bool locateAttribute(const char* name);

  // Whether the current name range matches `wanted` (name matching above,
  // with the scanner's ignore-case flag).
  bool nameIs(const char* wanted) const;

  const char* text() const { return text_; }
  size_t offset() const { return offset_; }
  void setOffset(size_t offset) { offset_ = offset; }
  uint32_t flags() const { return flags_; }
  // Name range: [nameStart, nameStart + nameLength).
  size_t nameStart() const { return nameStart_; }
  size_t nameLength() const { return nameEnd_ + 1 - nameStart_; }
  std::string name() const { return std::string(text_ + nameStart_, nameLength()); }
  // Whether the last attribute item read was quoted.
  bool quoted() const { return quoted_; }
  // Whether the last successful locateAttribute found a valueless attribute.
  bool valueless() const { return valueless_; }

 private:
  // readToken for a plain <name>, <name/> or </name> when every byte is
  // one character; false (nothing changed) for anything else.
  bool readPlainTag(Token* token);
  // Reads one attribute item; false at the end of the text.
  bool readItem(bool afterEquals, size_t* itemStart, size_t* itemEnd);

  const char* text_;
  size_t offset_;
  size_t nameStart_ = 0;
  size_t nameEnd_ = static_cast<size_t>(-1);  // inclusive; start - 1 if empty
  uint32_t flags_;
  bool quoted_ = false;
  bool valueless_ = false;
  const bool* lead_;
  size_t length_ = static_cast<size_t>(-1);
};

// --- result log -------------------------------------------------------------

// Options of addLogEntry, choosing the attribute names.
// DO NOT CHANGE: the resulting entries are read by other tools.
enum LogOption : unsigned {
  kLogCount = 0x01,     // number as "count"
  kLogType = 0x02,      // value as "type"
  kLogN = 0x04,         // number as "n"
  kLogEncoding = 0x08,  // value as "encoding"
  kLogLength = 0x10,    // number as "length"
  kLogUpdate = 0x20,    // update the first entry named key instead
  kLogMsg = 0x40,       // value as "msg"
};

constexpr size_t kLogCap = 1000;

// Appends <key .../> to `log`: the value (absent when null; otherwise
// "type", "encoding", "msg" or by default "tagname"), the number (-1 for none
// unless an option names it: "n", "count", "length", else "offset"), and
// number2 as "offset2" unless -1. Nothing happens once the log is kLogCap
// bytes or longer. With kLogUpdate the first top-level entry named key gets
// these attributes set in place (added when missing) instead; when there is
// no such entry the log is left unchanged.
void addLogEntry(std::string* log, const char* key, const char* value,
                 unsigned options, long long number, long long number2);

}  // namespace xml
}  // namespace tvn

#endif  // TVN_XML_TAG_SCANNER_H_
