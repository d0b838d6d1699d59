#include "xml/xml_text_doc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/entities.h"
#include "xml/file_loading.h"
#include "xml/tag_scanner.h"

namespace tvn {
namespace xml {
namespace {

// A stack of words in blocks of 4096: it grows without copying what it
// holds, so that a stack of millions costs its words and no more, and keeps
// its blocks when it shrinks.
template <typename T>
class BlockStack {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(T v) {
    if ((size_ & kMask) == 0 && (size_ >> kShift) == blocks_.size()) {
      blocks_.emplace_back(new T[kBlock]);
    }
    blocks_[size_ >> kShift][size_ & kMask] = v;
    ++size_;
  }
  void pop() { --size_; }
  T back() const { return (*this)[size_ - 1]; }
  T operator[](size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  void clear() { size_ = 0; }

 private:
  static constexpr size_t kShift = 12;
  static constexpr size_t kBlock = size_t{1} << kShift;
  static constexpr size_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// The names of the open elements, innermost last.
//
// The open elements are a chain of parent links from the innermost one up,
// and the name of each begins right after the '<' of its start tag, so the
// stack keeps only each name's length, 4 bytes per open element, and reads
// the name in the text at its element's record. Its callers pass the
// innermost open element; an outer one is reached by its parent links.
//
// An end tag closes the innermost open element whose name it matches. The
// match is found by walking outward from the innermost; that is one step in
// a well-formed document, but a deep stack met by many end tags that match
// nothing would cost depth x tags. Past kDeepStack open elements the stack
// therefore also keeps a map from every name an end tag could match (a stack
// name, or the part of it before an '=', '[', ']', ' ' or '/', see
// namesMatch) to the innermost position of a stack name that accepts it, so
// that the search costs one lookup. Below that position, the next one with
// the same key is kept in `links_`, one word per key of every open name,
// pushed and popped with the names. The map is dropped again when the stack
// becomes shallow. Both are BlockStacks, so a deep document costs no more
// than those words.
class OpenStack {
 public:
  OpenStack(const char* text, const ElementTable& table) : text_(text), table_(table) {}

  size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }

  // Opens `element`, whose name is `length` bytes.
  void push(uint32_t element, uint32_t length) {
    lengths_.push(length);
    if (indexed_) {
      addKeys(element, lengths_.size() - 1);
    } else if (lengths_.size() > kDeepStack) {
      indexed_ = true;
      // The open elements, outermost first, from the parent links.
      std::vector<uint32_t> chain(lengths_.size());
      uint32_t e = element;
      for (size_t i = chain.size(); i-- > 0; e = table_.parent(e)) chain[i] = e;
      for (size_t i = 0; i < chain.size(); ++i) addKeys(chain[i], i);
    }
  }

  // Closes `element`, the innermost open one.
  void pop(uint32_t element) {
    if (indexed_) {
      removeKeys(element, lengths_.size() - 1);
      if (lengths_.size() <= kDeepStack / 2) {
        keys_.clear();
        links_.clear();
        indexed_ = false;
      }
    }
    lengths_.pop();
  }

  // The name of `element`, open at position i.
  std::string_view name(uint32_t element, size_t i) const {
    return std::string_view(text_ + table_[element].start + 1, lengths_[i]);
  }

  // Position of the innermost open name that `found` matches, or -1;
  // `innermost` is the innermost open element.
  long innermostMatch(const char* found, size_t length, uint32_t innermost) const {
    if (!lengths_.empty() && lengths_.back() == length &&
        std::memcmp(text_ + table_[innermost].start + 1, found, length) == 0) {
      return static_cast<long>(lengths_.size() - 1);  // the usual case
    }
    if (indexed_) {
      auto it = keys_.find(std::string_view(found, length));
      return it == keys_.end() ? -1 : it->second;
    }
    uint32_t e = innermost;
    for (size_t i = lengths_.size(); i-- > 0; e = table_.parent(e)) {
      std::string_view n = name(e, i);
      if (namesMatch(found, length, n.data(), n.size(), false)) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  static constexpr size_t kDeepStack = 64;

  static bool endsKey(char c) { return c == '=' || c == '[' || c == ']' || c == ' ' || c == '/'; }

  // The keys of position i, each once (they differ in length): every prefix
  // that ends before a key-ending byte, then the whole name.
  void addKeys(uint32_t element, size_t i) {
    std::string_view n = name(element, i);
    auto add = [&](std::string_view key) {
      auto it = keys_.emplace(key, -1L).first;
      links_.push(static_cast<int32_t>(it->second));
      it->second = static_cast<long>(i);
    };
    for (size_t k = 0; k < n.size(); ++k) {
      if (endsKey(n[k])) add(n.substr(0, k));
    }
    add(n);
  }
  // The same keys in the reverse order, each given back the position it
  // had before position i was pushed.
  void removeKeys(uint32_t element, size_t i) {
    std::string_view n = name(element, i);
    auto remove = [&](std::string_view key) {
      auto it = keys_.find(key);
      if (it == keys_.end() || links_.empty()) return;
      it->second = links_.back();
      links_.pop();
    };
    remove(n);
    for (size_t k = n.size(); k-- > 0;) {
      if (endsKey(n[k])) remove(n.substr(0, k));
    }
  }

  const char* text_;
  const ElementTable& table_;
  BlockStack<uint32_t> lengths_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, long> keys_;
  BlockStack<int32_t> links_;
};

// Bytes of a plain tag name: ASCII letters, digits and _ . : -. None of them
// ends a word or a tag, is whitespace or markup, or is a lead byte in any
// code page, so a start tag whose name is made of them alone and followed by
// '>' is "<name>" in every reading: the walk measures such tags (nearly all
// of an export file's) without the scanner.
struct PlainNameBytes {
  bool b[256];
  constexpr PlainNameBytes() : b() {
    for (int c = 'a'; c <= 'z'; ++c) b[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) b[c] = true;
    for (int c = '0'; c <= '9'; ++c) b[c] = true;
    for (const char* p = "_.:-"; *p != '\0'; ++p) b[static_cast<uint8_t>(*p)] = true;
  }
};
constexpr PlainNameBytes kPlainName;

// The first byte at or after `from` that is not a plain name byte (the text
// s[0..size) ends with a NUL, which is not). Where 16 bytes are left, a
// name shorter than that (nearly every one) is measured at once.
inline size_t plainNameEnd(const char* s, size_t from, size_t size) {
#if defined(__SSE2__)
  if (from + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
    // A range test as a signed comparison: the range moved to start at -128.
    auto inRange = [](__m128i x, char lo, int count) {
      return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                            _mm_set1_epi8(static_cast<char>(-128 + count)));
    };
    const __m128i letter = inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i digit = inRange(v, '0', 10);
    const __m128i punct =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('.'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(
                               _mm_or_si128(_mm_or_si128(letter, digit), punct))) &
                           0xFFFFu;
    if (other != 0) return from + static_cast<size_t>(__builtin_ctz(other));
    from += 16;
  }
#else
  (void)size;
#endif
  while (kPlainName.b[static_cast<uint8_t>(s[from])]) ++from;
  return from;
}

// What the character data s[begin..end) hold: markup (a '<': comments,
// CDATA, processing instructions) and references (an '&'). Both questions
// in one pass, 16 bytes at a time, the last bytes in the 16 that end with
// them (the text before a value is its start tag: bytes before `begin` are
// masked off): nearly every field value has neither and is then copied as
// it is. In a value with references (a long form, as a rule) the rest is
// searched for '<' alone, by the C library's faster search.
struct ContentKinds {
  bool markup;
  bool reference;
};

inline ContentKinds scanContent(const char* s, size_t begin, size_t end) {
  size_t i = begin;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= end; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)) != 0) return {true, false};
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)) != 0) {
      return {std::memchr(s + i, '<', end - i) != nullptr, true};
    }
  }
  if (i < end && end >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + end - 16));
    const unsigned mine = (0xFFFFu << (16 - (end - i))) & 0xFFFFu;
    const unsigned lts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt))) & mine;
    const unsigned amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp))) & mine;
    return {lts != 0, amps != 0};
  }
#endif
  for (; i < end; ++i) {
    if (s[i] == '<') return {true, false};
    if (s[i] == '&') return {std::memchr(s + i, '<', end - i) != nullptr, true};
  }
  return {false, false};
}

// Appends the entries of a token log to the document log, each subject to
// the log's cap. Entries end with "/>", which cannot occur inside an escaped
// value.
void moveEntries(std::string* tokenLog, std::string* log) {
  size_t pos = 0;
  while (pos < tokenLog->size()) {
    size_t end = tokenLog->find("/>", pos);
    end = end == std::string::npos ? tokenLog->size() : end + 2;
    if (log->size() < kLogCap) log->append(*tokenLog, pos, end - pos);
    pos = end;
  }
  tokenLog->clear();
}

}  // namespace

XmlTextDoc::XmlTextDoc() : table_(new ElementTable) { assignText(""); }

bool XmlTextDoc::assignText(const char* text) {
  if (text == nullptr) {
    text_.clear();
    table_->release();
  } else {
    text_.assign(text);
  }
  resultLog_.clear();
  return buildIndex();
}

bool XmlTextDoc::checkStructure() const {
  const ElementTable& t = *table_;
  const uint32_t count = static_cast<uint32_t>(recordCount_);
  const uint32_t root = t.firstChild(0, count);
  if (t.notWellFormed() || root == 0) return false;
  return t.nextSibling(root, count) == 0;
}

bool XmlTextDoc::buildIndex() {
  parentPos_ = mainPos_ = childPos_ = mainKind_ = 0;
  measuredElement_ = 0;
  recordCount_ = 1;
  charset_ = currentAnsiCharset();
  const size_t n = text_.size();
  // Offsets are 32-bit words; a larger text cannot be indexed.
  const bool tooLarge = n >= 0xFFFFFFFFull;
  table_->grow(static_cast<uint32_t>(std::min<size_t>(n / 64 + 8, 0x7FFFFFFF)));
  ElementTable& t = *table_;
  t[0] = ElementRecord{0, tooLarge ? 0 : static_cast<uint32_t>(n), 0};
  t.setNotWellFormed(tooLarge);
  if (!tooLarge && n > 0) {
    uint32_t first = indexPass();
    if (first == 0) {
      addLogEntry(&resultLog_, "no_root_element", nullptr, 0, -1, -1);
    } else if (t.nextSibling(first, static_cast<uint32_t>(recordCount_)) != 0) {
      addLogEntry(&resultLog_, "root_has_sibling", nullptr, 0, -1, -1);
    }
  }
  parentPos_ = mainPos_ = childPos_ = mainKind_ = 0;
  return checkStructure();
}

// Marks an unended element that handed its children on, during the pass.
constexpr uint32_t kHandedOn = 1;

uint32_t XmlTextDoc::indexPass() {
  ElementTable& t = *table_;
  const char* s = text_.c_str();
  TagScanner scanner(s, 0, docFlags_, charset_.leadTable(), text_.size());
  OpenStack stack(s, t);
  Token token;
  uint32_t open = 0;   // the innermost open element, 0 at top level
  uint32_t first = 0;  // the first element created
  bool moved = false;  // some unended element handed its children on

  // Closes the innermost open element as unended. Its children, if any,
  // become the siblings that follow it; until the end of the pass they
  // still name it as their parent, and it is marked (contentEnd
  // kHandedOn, which no end tag can have: one lies behind a start tag) so
  // that the pass can give them its parent.
  auto closeUnended = [&](long long offset2) {
    const uint32_t u = open;
    ElementRecord& r = t[u];
    t.setNotWellFormed(true);
    if (t.firstChild(u, static_cast<uint32_t>(recordCount_)) != 0) {
      r.contentEnd = kHandedOn;
      moved = true;
    }
    const uint32_t parent = r.link & kParentMask;
    if ((r.link & kErrorMark) != 0) {
      r.link = parent;
      t[parent].link |= kErrorMark;
    }
    std::string tag(stack.name(u, stack.size() - 1));
    addLogEntry(&resultLog_, "unended_start_tag", tag.c_str(), 0, r.start, offset2);
    stack.pop(u);
    open = parent;
  };

  for (;;) {
    scanner.skipText();  // text and whitespace tokens mean nothing here
    scanner.readToken(&token);
    switch (token.kind) {
      case kStartTag: {
        if (static_cast<uint32_t>(recordCount_) >= t.allocated()) {
          uint32_t count = static_cast<uint32_t>(recordCount_);
          t.grow(std::max(count + count / 2, count + 1));
        }
        const uint32_t idx = static_cast<uint32_t>(recordCount_++);
        t[idx] = ElementRecord{static_cast<uint32_t>(token.start), 0, open};
        if ((token.flags & kTokenEmptyElement) == 0) {
          // A start tag's name begins right after its '<'.
          stack.push(idx, static_cast<uint32_t>(scanner.nameLength()));
          open = idx;
        }
        if (first == 0) first = idx;
        break;
      }
      case kEndTag: {
        const char* name = s + scanner.nameStart();
        const size_t length = scanner.nameLength();
        long match = stack.innermostMatch(name, length, open);
        if (match < 0) {
          t.setNotWellFormed(true);
          t[open].link |= kErrorMark;
          std::string tag(name, length);
          addLogEntry(&resultLog_, "lone_end_tag", tag.c_str(), 0,
                      static_cast<long long>(token.start), -1);
          break;
        }
        const long long offset2 = static_cast<long long>(scanner.nameStart()) - 1;
        while (stack.size() > static_cast<size_t>(match) + 1) closeUnended(offset2);
        t[open].contentEnd = static_cast<uint32_t>(token.start);
        stack.pop(open);
        open = t.parent(open);
        break;
      }
      case kMarkupError:
        t.setNotWellFormed(true);
        t[open].link |= kErrorMark;
        moveEntries(&token.log, &resultLog_);
        break;
      case kEndOfText:
        while (!stack.empty()) closeUnended(static_cast<long long>(text_.size()));
        if (moved) {
          // Children handed on by an unended element still name it as their
          // parent; their parent is now its parent. Parents come before their
          // children, so one pass in index order settles chains of them.
          const uint32_t count = static_cast<uint32_t>(recordCount_);
          for (uint32_t i = 1; i < count; ++i) {
            ElementRecord& r = t[i];
            const uint32_t p = r.link & kParentMask;
            if (p != 0 && t[p].contentEnd == kHandedOn) {
              r.link = (r.link & kErrorMark) | t.parent(p);
            }
          }
          for (uint32_t i = 1; i < count; ++i) {
            if (t[i].contentEnd == kHandedOn) t[i].contentEnd = 0;
          }
        }
        return first;
      default:
        break;
    }
    if (!token.log.empty()) token.log.clear();
  }
}

// --- navigation ---------------------------------------------------------------

void XmlTextDoc::rewindPositions() { parentPos_ = mainPos_ = childPos_ = mainKind_ = 0; }

std::string XmlTextDoc::tagName(int32_t element) const { return std::string(tagView(element)); }

std::string_view XmlTextDoc::tagView(int32_t element) const {
  if (element <= 0 || element >= recordCount_) return std::string_view();
  const char* s = text_.c_str();
  const size_t from = record(element).start + 1;
  const size_t end = plainNameEnd(s, from, text_.size());
  const char stop = s[end];
  if (end > from && (stop == '>' || stop == '/' || stop == ' ' || stop == '\t' || stop == '\n' ||
                     stop == '\r')) {
    measuredElement_ = element;
    measuredNameEnd_ = static_cast<uint32_t>(end);
    return std::string_view(s + from, end - from);  // what nextWord reads there
  }
  TagScanner scanner(s, from, 0, charset_.leadTable(), text_.size());
  if (!scanner.nextWord()) return std::string_view();
  return std::string_view(text_.data() + scanner.nameStart(), scanner.nameLength());
}

bool XmlTextDoc::nameMatches(uint32_t element, const char* name) const {
  if (name == nullptr || name[0] == '\0') return true;
  TagScanner scanner(text_.c_str(), (*table_)[element].start + 1, 0, charset_.leadTable());
  if (!scanner.nextWord()) return false;
  return scanner.nameIs(name);
}

bool XmlTextDoc::seekSibling(const char* name) {
  const ElementTable& t = *table_;
  const uint32_t count = static_cast<uint32_t>(recordCount_);
  uint32_t candidate = mainPos_ != 0 ? t.nextSibling(static_cast<uint32_t>(mainPos_), count)
                                     : t.firstChild(static_cast<uint32_t>(parentPos_), count);
  for (; candidate != 0; candidate = t.nextSibling(candidate, count)) {
    if (nameMatches(candidate, name)) {
      mainPos_ = static_cast<int32_t>(candidate);
      parentPos_ = static_cast<int32_t>(t.parent(candidate));
      childPos_ = 0;
      mainKind_ = 1;
      return true;
    }
  }
  return false;
}

bool XmlTextDoc::seekChildNamed(const char* name) {
  if (mainPos_ == 0) seekSibling(nullptr);
  const ElementTable& t = *table_;
  const uint32_t count = static_cast<uint32_t>(recordCount_);
  uint32_t candidate = childPos_ != 0 ? t.nextSibling(static_cast<uint32_t>(childPos_), count)
                                      : t.firstChild(static_cast<uint32_t>(mainPos_), count);
  for (; candidate != 0; candidate = t.nextSibling(candidate, count)) {
    if (nameMatches(candidate, name)) {
      childPos_ = static_cast<int32_t>(candidate);
      parentPos_ = static_cast<int32_t>(t.parent(static_cast<uint32_t>(mainPos_)));
      if (mainPos_ != 0) mainKind_ = 1;
      return true;
    }
  }
  return false;
}

std::string XmlTextDoc::mainTagName() const { return tagName(mainPos_); }

std::string_view XmlTextDoc::mainTagView() const { return tagView(mainPos_); }

std::string XmlTextDoc::mainText() const {
  std::string out;
  mainTextTo(&out);
  return out;
}

void XmlTextDoc::mainTextTo(std::string* out) const {
  if (mainPos_ == 0) return out->clear();
  const uint32_t e = static_cast<uint32_t>(mainPos_);
  const ElementRecord& r = (*table_)[e];
  if (r.contentEnd == 0 || table_->firstChild(e, static_cast<uint32_t>(recordCount_)) != 0) {
    return out->clear();
  }
  const char* s = text_.c_str();
  const size_t nameEnd =
      mainPos_ == measuredElement_ ? measuredNameEnd_ : plainNameEnd(s, r.start + 1, text_.size());
  const size_t begin = nameEnd > r.start + 1 && s[nameEnd] == '>'
                           ? nameEnd + 1
                           : static_cast<size_t>(r.start) + startTagLength(mainPos_);
  const size_t end = r.contentEnd;
  if (end <= begin || end > text_.size()) return out->clear();
  const ContentKinds kinds = scanContent(s, begin, end);
  if (!kinds.markup) {
    // Written over what the buffer holds from the element before.
    if (kinds.reference) {
      expandAt(out, 0, s + begin, end - begin, charset_);
    } else {
      out->assign(s + begin, end - begin);
    }
    return;
  }
  out->clear();
  // Markup other than elements: text runs are expanded, CDATA copied raw,
  // everything else contributes nothing.
  TagScanner scanner(s, begin, 0, charset_.leadTable(), text_.size());
  Token token;
  while (scanner.offset() < end) {
    scanner.readToken(&token);
    if (token.kind == kEndOfText) break;
    const size_t tokenEnd = std::min(token.start + token.length, end);
    if (token.kind == kText) {
      appendExpanded(out, s + token.start, tokenEnd - token.start, charset_);
    } else if (token.kind == kCdata && token.start + token.length <= end &&
               token.length > 12) {
      out->append(s + token.start + 9, token.length - 12);
    }
    token.log.clear();
  }
}

// --- editing ------------------------------------------------------------------

bool XmlTextDoc::putAttribute(int32_t element, const char* name, const char* value) {
  if (element <= 0 || element >= recordCount_) return false;
  ElementTable& t = *table_;
  const uint32_t e = static_cast<uint32_t>(element);
  const std::string escaped = escapeSpecials(value);
  TagScanner scanner(text_.c_str(), t[e].start + 1, 0);
  size_t at;
  size_t removed;
  std::string insert;
  if (scanner.locateAttribute(name)) {
    const size_t b = scanner.nameStart();
    const size_t len = scanner.nameLength();
    if (scanner.valueless()) {
      at = b + len;
      removed = 0;
      insert = "=\"" + escaped + "\"";
    } else if (scanner.quoted()) {
      at = b - 1;
      const char quote = text_[b - 1];
      removed = len + 1 + (b + len < text_.size() && text_[b + len] == quote ? 1 : 0);
      insert = "\"" + escaped + "\"";
    } else {
      at = b;
      removed = len;
      insert = "\"" + escaped + "\"";
    }
  } else {
    at = scanner.offset();
    removed = 0;
    insert = std::string(" ") + name + "=\"" + escaped + "\"";
  }
  text_.replace(at, removed, insert);
  measuredElement_ = 0;
  const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
  if (delta == 0) return true;
  // Everything behind the change moves: the starts of later elements and
  // the end tags of this one, its ancestors' and the document's (record 0).
  auto move = [delta](uint32_t v) { return static_cast<uint32_t>(static_cast<int64_t>(v) + delta); };
  for (uint32_t i = 0; i < static_cast<uint32_t>(recordCount_); ++i) {
    ElementRecord& r = t[i];
    if (r.start > at) r.start = move(r.start);
    if (r.contentEnd > at) r.contentEnd = move(r.contentEnd);
  }
  return true;
}

// --- what the records do not store ---------------------------------------------

size_t XmlTextDoc::tagLengthAt(size_t offset, uint32_t* tokenFlags) const {
  // The scanner that indexed the text reads a token the same way wherever it
  // starts, so reading it again at a tag's '<' gives the tag the index met.
  TagScanner scanner(text_.c_str(), offset, docFlags_, charset_.leadTable(), text_.size());
  Token token;
  scanner.readToken(&token);
  if (tokenFlags != nullptr) *tokenFlags = token.flags;
  return token.length;
}

uint32_t XmlTextDoc::startTagLength(int32_t element) const {
  if (element <= 0 || element >= recordCount_) return 0;
  return static_cast<uint32_t>(tagLengthAt(record(element).start, nullptr));
}

uint32_t XmlTextDoc::endTagLength(int32_t element) const {
  if (element <= 0 || element >= recordCount_) return 0;
  const uint32_t at = record(element).contentEnd;
  return at == 0 ? 0 : static_cast<uint32_t>(tagLengthAt(at, nullptr));
}

uint32_t XmlTextDoc::elementLength(int32_t element) const {
  if (element <= 0 || element >= recordCount_) return element == 0 ? record(0).contentEnd : 0;
  const ElementRecord& r = record(element);
  if (r.contentEnd == 0) return startTagLength(element);
  return r.contentEnd + endTagLength(element) - r.start;
}

bool XmlTextDoc::isUnended(int32_t element) const {
  if (element <= 0 || element >= recordCount_ || record(element).contentEnd != 0) return false;
  uint32_t flags = 0;
  tagLengthAt(record(element).start, &flags);
  return (flags & kTokenEmptyElement) == 0;
}

int32_t XmlTextDoc::parentOf(int32_t element) const {
  return static_cast<int32_t>(table_->parent(static_cast<uint32_t>(element)));
}

int32_t XmlTextDoc::firstChildOf(int32_t element) const {
  return static_cast<int32_t>(
      table_->firstChild(static_cast<uint32_t>(element), static_cast<uint32_t>(recordCount_)));
}

int32_t XmlTextDoc::nextSiblingOf(int32_t element) const {
  return static_cast<int32_t>(
      table_->nextSibling(static_cast<uint32_t>(element), static_cast<uint32_t>(recordCount_)));
}

int32_t XmlTextDoc::depthOf(int32_t element) const {
  int32_t depth = -1;
  for (uint32_t e = static_cast<uint32_t>(element); e != 0; e = table_->parent(e)) ++depth;
  return depth;
}

bool XmlTextDoc::loadFile(const std::string& path) {
  measuredElement_ = 0;
  return loadFileText(path, &text_, &docFlags_, &resultLog_).ok();
}

}  // namespace xml
}  // namespace tvn
