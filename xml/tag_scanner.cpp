#include "xml/tag_scanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/lead_bytes.h"

namespace tvn {
namespace xml {
namespace {

// Character classes, one table lookup per byte.
enum : uint8_t {
  kWs = 0x01,         // tab, line feed, carriage return, space
  kWordStop = 0x02,   // ends a word: NUL, whitespace, ! " ' / ; < = > ? backslash
  kTextStop = 0x04,   // stops a run of plain characters: NUL < >
  kNameFirst = 0x08,  // may begin a start tag's name
  kItemStop = 0x10,   // ends an unquoted attribute item: NUL, ws, / = > ?
  kValueStop = 0x20,  // ends an unquoted attribute value: NUL, ws, >
  kNameStop = 0x40,   // ends a tag name: NUL, ws, / >
  kNamePlain = 0x80,  // inside a start tag's name, a byte the tokenizer only
                      // shifts into prev: none of NUL ws / > = " '
};

struct ClassTable {
  uint8_t c[256];
  ClassTable() : c() {
    const uint8_t ws[] = {9, 10, 13, 32};
    for (uint8_t b : ws) c[b] |= kWs | kWordStop | kItemStop | kValueStop;
    for (const char* p = "!\"'/;<=>?\\"; *p; ++p) c[static_cast<uint8_t>(*p)] |= kWordStop;
    for (const char* p = "/=>?"; *p; ++p) c[static_cast<uint8_t>(*p)] |= kItemStop;
    c[static_cast<uint8_t>('>')] |= kValueStop;
    for (uint8_t b : ws) c[b] |= kNameStop;
    for (const char* p = "/>"; *p; ++p) c[static_cast<uint8_t>(*p)] |= kNameStop;
    c[0] |= kNameStop;
    for (int b = 0; b < 256; ++b) c[b] |= kNamePlain;
    for (uint8_t b : ws) c[b] &= static_cast<uint8_t>(~kNamePlain);
    for (const char* p = "/>=\"'"; *p; ++p) c[static_cast<uint8_t>(*p)] &= static_cast<uint8_t>(~kNamePlain);
    c[0] &= static_cast<uint8_t>(~kNamePlain);
    c[0] |= kWordStop | kTextStop | kItemStop | kValueStop;
    c[static_cast<uint8_t>('<')] |= kTextStop;
    c[static_cast<uint8_t>('>')] |= kTextStop;
    for (int b = 'A'; b <= 'Z'; ++b) c[b] |= kNameFirst;
    c[static_cast<uint8_t>('_')] |= kNameFirst;
    c[static_cast<uint8_t>(':')] |= kNameFirst;
    for (int b = 0x61; b <= 0xFF; ++b) c[b] |= kNameFirst;
  }
};

const ClassTable kClasses;

inline uint8_t cls(char ch) { return kClasses.c[static_cast<uint8_t>(ch)]; }
inline bool isWs(int ch) { return ch >= 0 && (kClasses.c[ch & 0xFF] & kWs) != 0; }

inline uint8_t asciiLower(uint8_t b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + 32) : b;
}

// The end delimiter a construct waits for.
enum Delim { kNoDelim, kDelimGt, kDelimLt, kDelimComment, kDelimCdata, kDelimPi };

// What the tokenizer has seen while no delimiter is set.
enum State {
  kNothing,
  kWsRun,
  kAfterLt,
  kAfterBang,
  kAfterBangDash,
  kAfterBangBracket,
  kInDoctype,
};

const char* unterminatedType(int kind) {
  switch (kind) {
    case kDoctype: return "document_type";
    case kStartTag: return "start_tag";
    case kEndTag: return "end_tag";
    case kCdata: return "cdata_section";
    case kProcessingInstruction: return "processing_instruction";
    case kComment: return "comment";
    default: return "tag";
  }
}

// The offset of the first NUL, '<' or (with stopAtGt) '>' at or after pos.
// `length` is the number of bytes before the text's terminating NUL when
// known (else SIZE_MAX): whole 16-byte blocks are then compared at once,
// reading nothing beyond the text.
template <bool stopAtGt>
inline size_t skipTo(const char* s, size_t pos, size_t length) {
#if defined(__SSE2__)
  if (length != static_cast<size_t>(-1)) {
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i nul = _mm_setzero_si128();
    while (pos + 16 <= length) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, nul));
      if (stopAtGt) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      pos += 16;
    }
  }
#else
  (void)length;
#endif
  if (stopAtGt) {
    while ((cls(s[pos]) & kTextStop) == 0) ++pos;
  } else {
    while (s[pos] != '\0' && s[pos] != '<') ++pos;
  }
  return pos;
}

inline size_t skipPlain(const char* s, size_t pos, size_t length) {
  return skipTo<true>(s, pos, length);
}

}  // namespace

bool namesMatch(const char* found, size_t length, const char* wanted,
                size_t wantedLength, bool ignoreCase) {
  if (length > wantedLength) return false;
  bool exact = !ignoreCase;
  for (size_t i = 0; i < length; ++i) {
    uint8_t a = static_cast<uint8_t>(found[i]);
    uint8_t b = static_cast<uint8_t>(wanted[i]);
    if (!exact && a == b && a >= 0x80) exact = true;
    if (exact ? a != b : asciiLower(a) != asciiLower(b)) return false;
  }
  if (length == wantedLength) return true;
  char next = wanted[length];
  return next == '\0' || next == ' ' || next == '/' || next == '=' ||
         next == '[' || next == ']';
}

TagScanner::TagScanner(const char* text, size_t offset, uint32_t flags)
    : text_(text), offset_(offset), flags_(flags), lead_(leadByteTable()) {}

bool TagScanner::nameIs(const char* wanted) const {
  return namesMatch(text_ + nameStart_, nameLength(), wanted, std::strlen(wanted),
                    (flags_ & kScanIgnoreCase) != 0);
}

// The offset of the first byte at or after pos that ends a tag name: with
// endTag, NUL, whitespace, '/' or '>' (kNameStop); otherwise also '=' and
// the quotes (the bytes that are not kNamePlain). The 16 bytes from pos are
// compared at once when they lie within the text's `length` bytes: the
// names of most tags end there, without the branch that ends a loop over
// their bytes, which names of many lengths make unpredictable.
// Which bytes end the run nameEnd looks for.
enum RunEnd {
  kEndTagName,    // kNameStop: NUL, whitespace, / >
  kStartTagName,  // not kNamePlain: those and = " '
  kWord,          // kWordStop: NUL, whitespace, ! " ' / ; < = > ? backslash
};

template <RunEnd kind>
inline bool endsRun(char c) {
  if (kind == kEndTagName) return (cls(c) & kNameStop) != 0;
  if (kind == kStartTagName) return (cls(c) & kNamePlain) == 0;
  return (cls(c) & kWordStop) != 0;
}

// The offset of the first byte at or after pos that ends a name or word.
// The 16 bytes from pos are compared at once when they lie within the
// text's `length` bytes: most names end there, without the branch that
// ends a loop over their bytes, which names of many lengths make
// unpredictable. Every byte is one character.
template <RunEnd kind>
inline size_t nameEnd(const char* s, size_t pos, size_t length) {
#if defined(__SSE2__)
  if (length != static_cast<size_t>(-1) && pos + 16 <= length) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i stop = _mm_or_si128(_mm_or_si128(is('\0'), is(' ')), _mm_or_si128(is('\t'), is('\n')));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(is('\r'), is('/')), is('>')));
    if (kind != kEndTagName) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(is('='), is('"')), is('\'')));
    }
    if (kind == kWord) {
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_or_si128(is('!'), is(';')),
                                             _mm_or_si128(is('<'), is('?'))));
      stop = _mm_or_si128(stop, is('\\'));
    }
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#else
  (void)length;
#endif
  while (!endsRun<kind>(s[pos])) ++pos;
  return pos;
}

void TagScanner::skipText() {
  if (lead_ == nullptr && text_[offset_] != '<') offset_ = skipTo<false>(text_, offset_, length_);
}

// The tags of nearly every element, <name>, <name/> and </name> with a name
// of plain bytes, read straight; anything else (attributes, a name with
// '=' or a quote in it, other markup) is left to the tokenizer. The tokens
// are the tokenizer's: same kind, length, flags and name range.
bool TagScanner::readPlainTag(Token* token) {
  const char* s = text_;
  const size_t start = offset_;
  size_t pos = start + 1;
  if (s[pos] == '/') {
    const size_t name = pos + 1;
    pos = nameEnd<kEndTagName>(s, name, length_);
    if (s[pos] != '>') return false;
    nameStart_ = name;
    nameEnd_ = pos - 1;
    token->kind = kEndTag;
    token->flags = 0;
  } else {
    if ((cls(s[pos]) & kNameFirst) == 0) return false;
    const size_t name = pos++;
    pos = nameEnd<kStartTagName>(s, pos, length_);
    uint32_t flags = 0;
    if (s[pos] != '>') {
      if (s[pos] != '/' || s[pos + 1] != '>') return false;
      flags = kTokenEmptyElement;
    }
    nameStart_ = name;
    nameEnd_ = pos - 1;
    if (flags != 0) ++pos;
    token->kind = kStartTag;
    token->flags = flags;
  }
  ++pos;  // the '>'
  token->start = start;
  token->length = pos - start;
  offset_ = pos;
  return true;
}

void TagScanner::readToken(Token* token) {
  if (lead_ == nullptr && text_[offset_] == '<' && readPlainTag(token)) return;
  const char* s = text_;
  const size_t start = offset_;
  size_t pos = start;
  token->start = start;
  token->flags = 0;

  int kind = kMarkupError;
  Delim delim = kNoDelim;
  State state = kNothing;
  bool namePending = false;
  size_t pendingStart = 0;
  int prev = -1;   // last two characters seen inside a tag; -1 = none
  int prev2 = -1;
  bool inDoctype = false;
  bool waitValue = false;  // after '=', waiting for an attribute value
  bool inDq = false;       // inside a double-quoted value
  bool inSq = false;       // inside a single-quoted value
  bool inUnq = false;      // inside an unquoted value

  for (;;) {
    // Fast path: in constructs that track nothing, only NUL, '<' and '>' can
    // change anything. Exact only when every byte is one character.
    if (lead_ == nullptr && delim != kNoDelim) {
      if (!namePending) {
        if (kind == kText || kind == kEndTag || kind == kCdata ||
            kind == kProcessingInstruction || kind == kComment) {
          pos = skipPlain(s, pos, length_);
        }
      } else if (kind == kEndTag) {
        while ((cls(s[pos]) & kNameStop) == 0) ++pos;
      } else if (kind == kStartTag && !waitValue && !inDq && !inSq && !inUnq) {
        // The rest of a start tag's name: each byte only becomes prev.
        const size_t from = pos;
        while ((cls(s[pos]) & kNamePlain) != 0) ++pos;
        if (pos > from) {
          prev2 = pos - from >= 2 ? static_cast<uint8_t>(s[pos - 2]) : prev;
          prev = static_cast<uint8_t>(s[pos - 1]);
        }
      }
    }
    const uint8_t c = static_cast<uint8_t>(s[pos]);

    // 1. End of text.
    if (c == 0) {
      if (pos == start) {
        kind = kEndOfText;
      } else if (kind != kText && kind != kWhitespace) {
        addLogEntry(&token->log, "unterminated_tag_syntax",
                    inDoctype ? "document_type" : unterminatedType(kind), kLogType,
                    static_cast<long long>(start), -1);
        kind = kMarkupError;
      }
      break;
    }

    // 2. A pending name ends before whitespace, '/' or '>'.
    if (namePending && (isWs(c) || c == '/' || c == '>')) {
      nameStart_ = pendingStart;
      nameEnd_ = pos - 1;
      prev = prev2 = -1;
      namePending = false;
    }

    if (delim != kNoDelim) {
      // 3. Looking for the end delimiter.
      if (c == '>' && !inDq && !inSq) {
        ++pos;
        bool closed = false;
        switch (delim) {
          case kDelimGt:
          case kDelimLt:
            closed = true;
            if (kind == kStartTag && prev == '/' &&
                (prev2 < 0 || !inUnq || isWs(prev2) || prev2 == '"' || prev2 == '\'')) {
              token->flags |= kTokenEmptyElement;
            }
            break;
          case kDelimComment:
            closed = pos - start >= 3 && s[pos - 3] == '-' && s[pos - 2] == '-';
            break;
          case kDelimCdata:
            closed = pos - start >= 3 && s[pos - 3] == ']' && s[pos - 2] == ']';
            break;
          case kDelimPi:
            closed = pos - start >= 2 && s[pos - 2] == '?';
            break;
          case kNoDelim:
            break;
        }
        inUnq = false;
        if (closed) {
          if (!inDoctype) break;
          // A declaration of the internal subset ended; the DOCTYPE goes on.
          delim = kNoDelim;
          state = kInDoctype;
        }
        continue;
      }
      if (c == '<' && (kind == kText || kind == kMarkupError)) break;
      if (kind == kStartTag || kind == kMarkupError) {
        if (inDq) {
          if (c == '"') inDq = false;
        } else if (inSq) {
          if (c == '\'') inSq = false;
        } else if (inUnq) {
          if (isWs(c)) inUnq = false;
        } else if ((c == '"' || c == '\'') && waitValue) {
          (c == '"' ? inDq : inSq) = true;
          waitValue = false;
        } else if (c == '=' && prev != '=') {
          waitValue = true;
        } else if (waitValue && !isWs(c)) {
          inUnq = true;
          waitValue = false;
        }
        prev2 = prev;
        prev = c;
      } else if (kind == kDoctype) {
        if (c == '"' && !inSq) inDq = !inDq;
        else if (c == '\'' && !inDq) inSq = !inSq;
      }
    } else {
      // 4. No delimiter yet: by state.
      switch (state) {
        case kNothing:
          if (c == '<') {
            state = kAfterLt;
          } else if (isWs(c)) {
            state = kWsRun;
            kind = kWhitespace;
          } else {
            kind = kText;
            delim = kDelimLt;
          }
          break;
        case kWsRun:
          if (c == '<') {
            kind = kWhitespace;
            goto done;
          }
          if (!isWs(c)) {
            kind = kText;
            delim = kDelimLt;
          } else if (lead_ == nullptr) {
            while (isWs(static_cast<uint8_t>(s[pos + 1]))) ++pos;
          }
          break;
        case kAfterLt:
          if ((cls(static_cast<char>(c)) & kNameFirst) != 0) {
            kind = kStartTag;
            delim = kDelimGt;
            namePending = true;
            pendingStart = pos;
          } else if (c == '/') {
            kind = kEndTag;
            delim = kDelimGt;
            namePending = true;
            pendingStart = pos + 1;
          } else if (c == '!') {
            state = kAfterBang;
          } else if (c == '?') {
            kind = kProcessingInstruction;
            delim = kDelimPi;
            namePending = true;
            pendingStart = pos + 1;
          } else {
            addLogEntry(&token->log, "first_tag_syntax", nullptr, 0,
                        static_cast<long long>(start), -1);
            kind = kMarkupError;
            delim = kDelimGt;
          }
          break;
        case kAfterBang:
          if (c == '-') {
            state = kAfterBangDash;
          } else if (inDoctype) {
            if (c == 'A' || c == 'E' || c == 'N') {
              kind = kDoctype;
            } else {
              addLogEntry(&token->log, "doctype_tag_syntax", nullptr, 0,
                          static_cast<long long>(start), -1);
              kind = kMarkupError;
            }
            delim = kDelimGt;
          } else if (c == '[') {
            state = kAfterBangBracket;
          } else if (c == 'D') {
            inDoctype = true;
            state = kInDoctype;
          } else {
            addLogEntry(&token->log, "exclamation_tag_syntax", nullptr, 0,
                        static_cast<long long>(start), -1);
            kind = kMarkupError;
            delim = kDelimGt;
          }
          break;
        case kAfterBangDash:
          if (c == '-') {
            kind = kComment;
            delim = kDelimComment;
          } else {
            addLogEntry(&token->log, "comment_tag_syntax", nullptr, 0,
                        static_cast<long long>(start), -1);
            kind = kMarkupError;
            delim = kDelimGt;
          }
          break;
        case kAfterBangBracket:
          if (c == 'C') {
            kind = kCdata;
            delim = kDelimCdata;
          } else {
            addLogEntry(&token->log, "cdata_section_syntax", nullptr, 0,
                        static_cast<long long>(start), -1);
            kind = kMarkupError;
            delim = kDelimGt;
          }
          break;
        case kInDoctype:
          if (c == '<') {
            state = kAfterLt;
          } else if (c == '>') {
            ++pos;
            kind = kDoctype;
            goto done;
          }
          break;
      }
    }
    // 5. Advance one character.
    pos += charLength(lead_, s + pos);
  }
done:
  offset_ = pos;
  token->kind = kind;
  token->length = pos - start;
}

bool TagScanner::nextWord() {
  const char* s = text_;
  while (isWs(static_cast<uint8_t>(s[offset_]))) ++offset_;
  nameStart_ = offset_;
  nameEnd_ = offset_ - 1;
  if (s[offset_] == '\0') return false;
  size_t p = offset_;
  if (lead_ == nullptr) {
    p = nameEnd<kWord>(s, p, length_);
  } else {
    while ((cls(s[p]) & kWordStop) == 0) p += charLength(lead_, s + p);
  }
  if (p == offset_) ++p;
  offset_ = p;
  nameEnd_ = p - 1;
  return true;
}

bool TagScanner::readItem(bool afterEquals, size_t* itemStart, size_t* itemEnd) {
  const char* s = text_;
  while (isWs(static_cast<uint8_t>(s[offset_]))) ++offset_;
  if (s[offset_] == '\0') return false;
  char c = s[offset_];
  if (c == '"' || c == '\'') {
    size_t p = offset_ + 1;
    while (s[p] != '\0' && s[p] != c) p += charLength(lead_, s + p);
    *itemStart = offset_ + 1;
    *itemEnd = p;  // exclusive
    offset_ = s[p] == '\0' ? p : p + 1;
    quoted_ = true;
    return true;
  }
  quoted_ = false;
  const uint8_t stop = afterEquals ? kValueStop : kItemStop;
  size_t p = offset_;
  while ((cls(s[p]) & stop) == 0) p += charLength(lead_, s + p);
  if (p == offset_) p += charLength(lead_, s + p);
  *itemStart = offset_;
  *itemEnd = p;
  offset_ = p;
  return true;
}

bool TagScanner::locateAttribute(const char* name) {
  const char* s = text_;
  const size_t wantedLength = std::strlen(name);
  const bool ignoreCase = (flags_ & kScanIgnoreCase) != 0;
  bool afterEquals = false;
  bool matched = false;  // the last word item was the wanted attribute
  bool sawTagName = false;
  size_t matchStart = 0;
  size_t matchEnd = 0;
  valueless_ = false;

  auto succeed = [&](size_t b, size_t e, bool valueless) {
    nameStart_ = b;
    nameEnd_ = e - 1;
    valueless_ = valueless;
    return true;
  };

  for (;;) {
    const size_t itemBegin = offset_;
    size_t b = 0;
    size_t e = 0;
    if (!readItem(afterEquals, &b, &e)) break;
    const bool single = e == b + 1 && !quoted_;
    if (quoted_ || afterEquals) {
      if (afterEquals && single && s[b] == '>') {
        // "x=>": the tag ends where its value should have been.
        offset_ = itemBegin;
        break;
      }
      if (matched) {
        return afterEquals ? succeed(b, e, false) : succeed(matchStart, matchEnd, true);
      }
      afterEquals = false;
      continue;
    }
    if (single && s[b] == '=') {
      afterEquals = true;
      continue;
    }
    if (single && (s[b] == '>' || s[b] == '/' || s[b] == '?')) {
      offset_ = itemBegin;
      break;
    }
    if (matched) return succeed(matchStart, matchEnd, true);
    if (!sawTagName) {
      sawTagName = true;
    } else if (namesMatch(s + b, e - b, name, wantedLength, ignoreCase)) {
      matched = true;
      matchStart = b;
      matchEnd = e;
    }
  }
  if (matched) return succeed(matchStart, matchEnd, true);
  return false;
}

}  // namespace xml
}  // namespace tvn
