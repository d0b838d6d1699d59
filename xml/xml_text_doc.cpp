#include "xml/xml_text_doc.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xml/entities.h"
#include "xml/file_loading.h"
#include "xml/tag_scanner.h"

namespace tvn {
namespace xml {
namespace {

// The names of the open elements, innermost last, as ranges of the text.
//
// An end tag closes the innermost open element whose name it matches. The
// match is found by walking outward from the innermost; that is one step in
// a well-formed document, but a deep stack met by many end tags that match
// nothing would cost depth x tags. Past kDeepStack open elements the stack
// therefore also keeps a map from every name an end tag could match (a stack
// name, or the part of it before an '=', '[' or ']', see namesMatch) to the
// positions of the stack names that accept it, so that the search costs one
// lookup. The map is dropped again when the stack becomes shallow.
class OpenStack {
 public:
  explicit OpenStack(const char* text) : text_(text) { names_.reserve(8); }

  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }

  void push(uint32_t start, uint32_t length) {
    names_.push_back({start, length});
    if (indexed_) {
      addKeys(names_.size() - 1);
    } else if (names_.size() > kDeepStack) {
      indexed_ = true;
      for (size_t i = 0; i < names_.size(); ++i) addKeys(i);
    }
  }

  void pop() {
    if (indexed_) {
      removeKeys(names_.size() - 1);
      if (names_.size() <= kDeepStack / 2) {
        keys_.clear();
        indexed_ = false;
      }
    }
    names_.pop_back();
  }

  std::string_view name(size_t i) const {
    return std::string_view(text_ + names_[i].first, names_[i].second);
  }

  // Position of the innermost open name that `found` matches, or -1.
  long innermostMatch(const char* found, size_t length) const {
    if (!names_.empty() && names_.back().second == length &&
        std::memcmp(text_ + names_.back().first, found, length) == 0) {
      return static_cast<long>(names_.size() - 1);  // the usual case
    }
    if (indexed_) {
      auto it = keys_.find(std::string_view(found, length));
      if (it == keys_.end() || it->second.empty()) return -1;
      return static_cast<long>(it->second.back());
    }
    for (size_t i = names_.size(); i-- > 0;) {
      std::string_view n = name(i);
      if (namesMatch(found, length, n.data(), n.size(), false)) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  static constexpr size_t kDeepStack = 64;

  template <typename F>
  void forEachKey(size_t i, F f) {
    std::string_view n = name(i);
    for (size_t k = 0; k < n.size(); ++k) {
      char c = n[k];
      if (c == '=' || c == '[' || c == ']' || c == ' ' || c == '/') f(n.substr(0, k));
    }
    f(n);
  }
  void addKeys(size_t i) {
    forEachKey(i, [&](std::string_view key) {
      std::vector<uint32_t>& v = keys_[key];
      if (v.empty() || v.back() != i) v.push_back(static_cast<uint32_t>(i));
    });
  }
  void removeKeys(size_t i) {
    forEachKey(i, [&](std::string_view key) {
      auto it = keys_.find(key);
      if (it != keys_.end() && !it->second.empty() && it->second.back() == i) it->second.pop_back();
    });
  }

  const char* text_;
  std::vector<std::pair<uint32_t, uint32_t>> names_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, std::vector<uint32_t>> keys_;
};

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
  const ElementRecord& holder = (*table_)[0];
  if ((holder.flags & kNotWellFormed) != 0 || holder.firstChild == 0) return false;
  return (*table_)[holder.firstChild].nextSibling == 0;
}

bool XmlTextDoc::buildIndex() {
  parentPos_ = mainPos_ = childPos_ = mainKind_ = 0;
  recordCount_ = 1;
  charset_ = currentAnsiCharset();
  const size_t n = text_.size();
  // Offsets are 32-bit words; a larger text cannot be indexed.
  const bool tooLarge = n >= 0xFFFFFFFFull;
  table_->grow(static_cast<uint32_t>(std::min<size_t>(n / 64 + 8, 0x7FFFFFFF)));
  table_->clearLongTags();
  std::memset(&(*table_)[0], 0, sizeof(ElementRecord));
  if (tooLarge) {
    (*table_)[0].flags = kNotWellFormed;
  } else if (n > 0) {
    uint32_t first = indexPass();
    (*table_)[0].length = static_cast<uint32_t>(n);
    if (first == 0) {
      addLogEntry(&resultLog_, "no_root_element", nullptr, 0, -1, -1);
    } else {
      (*table_)[0].firstChild = first;
      if ((*table_)[first].nextSibling != 0) {
        addLogEntry(&resultLog_, "root_has_sibling", nullptr, 0, -1, -1);
      }
    }
  }
  parentPos_ = mainPos_ = childPos_ = mainKind_ = 0;
  return checkStructure();
}

uint32_t XmlTextDoc::indexPass() {
  ElementTable& t = *table_;
  const char* s = text_.c_str();
  TagScanner scanner(s, 0, docFlags_, charset_.leadTable(), text_.size());
  OpenStack stack(s);
  Token token;
  uint32_t open = 0;   // the innermost open element, 0 at top level
  uint32_t first = 0;  // the first element created
  bool moved = false;  // some unended element handed its children on

  // Closes the innermost open element as unended.
  auto closeUnended = [&](long long offset2) {
    const uint32_t u = open;
    ElementRecord& r = t[u];
    t[0].flags |= kNotWellFormed;
    const uint32_t startTag = t.startTagLength(u);
    t.setTagLengths(u, startTag, 0);
    r.length = startTag;
    r.flags |= kUnended;
    if (r.firstChild != 0) {
      // u is the last child of its parent: its children follow it there.
      const uint32_t c1 = r.firstChild;
      const uint32_t last = t[c1].previousSibling;
      r.nextSibling = c1;
      t[c1].previousSibling = u;
      t[c1].flags &= ~kFirstChild;
      t[t[r.parent].firstChild].previousSibling = last;
      r.firstChild = 0;
      moved = true;
    }
    if ((r.flags & kErrorMark) != 0) {
      r.flags &= ~kErrorMark;
      t[r.parent].flags |= kErrorMark;
    }
    std::string_view name = stack.name(stack.size() - 1);
    std::string tag(name);
    addLogEntry(&resultLog_, "unended_start_tag", tag.c_str(), 0, r.start, offset2);
    stack.pop();
    open = r.parent;
  };

  for (;;) {
    scanner.readToken(&token);
    switch (token.kind) {
      case kStartTag: {
        if (static_cast<uint32_t>(recordCount_) >= t.allocated()) {
          uint32_t count = static_cast<uint32_t>(recordCount_);
          t.grow(std::max(count + count / 2, count + 1));
        }
        const uint32_t idx = static_cast<uint32_t>(recordCount_++);
        ElementRecord& r = t[idx];
        ElementRecord& parent = t[open];
        r.parent = open;
        r.nextSibling = 0;
        if (parent.firstChild != 0) {
          ElementRecord& f = t[parent.firstChild];
          r.previousSibling = f.previousSibling;
          t[f.previousSibling].nextSibling = idx;
          f.previousSibling = idx;
          r.flags = 0;
        } else {
          parent.firstChild = idx;
          r.previousSibling = idx;
          r.flags = kFirstChild;
        }
        r.flags |= static_cast<uint32_t>(std::min<size_t>(stack.size(), kDepthMask));
        r.firstChild = 0;
        r.start = static_cast<uint32_t>(token.start);
        r.length = static_cast<uint32_t>(token.length);
        t.setTagLengths(idx, static_cast<uint32_t>(token.length), 0);
        if ((token.flags & kTokenEmptyElement) == 0) {
          stack.push(static_cast<uint32_t>(scanner.nameStart()),
                     static_cast<uint32_t>(scanner.nameLength()));
          open = idx;
        }
        if (first == 0) first = idx;
        break;
      }
      case kEndTag: {
        const char* name = s + scanner.nameStart();
        const size_t length = scanner.nameLength();
        long match = stack.innermostMatch(name, length);
        if (match < 0) {
          t[0].flags |= kNotWellFormed;
          t[open].flags |= kErrorMark;
          std::string tag(name, length);
          addLogEntry(&resultLog_, "lone_end_tag", tag.c_str(), 0,
                      static_cast<long long>(token.start), -1);
          break;
        }
        const long long offset2 = static_cast<long long>(scanner.nameStart()) - 1;
        while (stack.size() > static_cast<size_t>(match) + 1) closeUnended(offset2);
        ElementRecord& m = t[open];
        m.length = static_cast<uint32_t>(token.start + token.length - m.start);
        t.setTagLengths(open, t.startTagLength(open), static_cast<uint32_t>(token.length));
        stack.pop();
        open = m.parent;
        break;
      }
      case kMarkupError:
        t[0].flags |= kNotWellFormed;
        t[open].flags |= kErrorMark;
        moveEntries(&token.log, &resultLog_);
        break;
      case kEndOfText:
        while (!stack.empty()) closeUnended(static_cast<long long>(text_.size()));
        if (moved) {
          // Children handed on by an unended element still name it as their
          // parent; their parent is now its parent. Parents come before their
          // children, so one pass in index order settles chains of them.
          for (uint32_t i = 1; i < static_cast<uint32_t>(recordCount_); ++i) {
            ElementRecord& r = t[i];
            if (r.parent != 0 && (t[r.parent].flags & kUnended) != 0 &&
                t[r.parent].firstChild == 0) {
              r.parent = t[r.parent].parent;
            }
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

std::string XmlTextDoc::tagName(int32_t element) const {
  if (element <= 0 || element >= recordCount_) return std::string();
  TagScanner scanner(text_.c_str(), record(element).start + 1, 0, charset_.leadTable());
  if (!scanner.nextWord()) return std::string();
  return scanner.name();
}

bool XmlTextDoc::nameMatches(uint32_t element, const char* name) const {
  if (name == nullptr || name[0] == '\0') return true;
  TagScanner scanner(text_.c_str(), (*table_)[element].start + 1, 0, charset_.leadTable());
  if (!scanner.nextWord()) return false;
  return scanner.nameIs(name);
}

bool XmlTextDoc::seekSibling(const char* name) {
  const ElementTable& t = *table_;
  uint32_t candidate = mainPos_ != 0 ? t[mainPos_].nextSibling
                                     : t[static_cast<uint32_t>(parentPos_)].firstChild;
  for (; candidate != 0; candidate = t[candidate].nextSibling) {
    if (nameMatches(candidate, name)) {
      mainPos_ = static_cast<int32_t>(candidate);
      parentPos_ = static_cast<int32_t>(t[candidate].parent);
      childPos_ = 0;
      mainKind_ = 1;
      return true;
    }
  }
  return false;
}

bool XmlTextDoc::seekChild(const char* name) {
  if (mainPos_ == 0) seekSibling(nullptr);
  const ElementTable& t = *table_;
  uint32_t candidate = childPos_ != 0 ? t[childPos_].nextSibling
                                      : t[static_cast<uint32_t>(mainPos_)].firstChild;
  for (; candidate != 0; candidate = t[candidate].nextSibling) {
    if (nameMatches(candidate, name)) {
      childPos_ = static_cast<int32_t>(candidate);
      parentPos_ = static_cast<int32_t>(t[static_cast<uint32_t>(mainPos_)].parent);
      if (mainPos_ != 0) mainKind_ = 1;
      return true;
    }
  }
  return false;
}

bool XmlTextDoc::descend() {
  if (mainPos_ == 0 || mainKind_ != 1) return false;
  parentPos_ = mainPos_;
  mainPos_ = childPos_;
  childPos_ = 0;
  mainKind_ = mainPos_ != 0 ? 1 : 0;
  return true;
}

bool XmlTextDoc::ascend() {
  if (parentPos_ == 0) return false;
  childPos_ = mainPos_;
  mainPos_ = parentPos_;
  parentPos_ = static_cast<int32_t>((*table_)[static_cast<uint32_t>(mainPos_)].parent);
  mainKind_ = 1;
  return true;
}

std::string XmlTextDoc::mainTagName() const { return tagName(mainPos_); }

std::string XmlTextDoc::mainText() const {
  if (mainPos_ == 0) return std::string();
  const uint32_t e = static_cast<uint32_t>(mainPos_);
  const ElementRecord& r = (*table_)[e];
  const uint32_t startTag = table_->startTagLength(e);
  const uint32_t endTag = table_->endTagLength(e);
  if (r.length == startTag || r.firstChild != 0) return std::string();
  const size_t begin = static_cast<size_t>(r.start) + startTag;
  const size_t end = static_cast<size_t>(r.start) + r.length - endTag;
  if (end <= begin || end > text_.size()) return std::string();
  const char* s = text_.c_str();
  if (std::memchr(s + begin, '<', end - begin) == nullptr) {
    return expandReferences(s + begin, end - begin, charset_);
  }
  // Markup other than elements: text runs are expanded, CDATA copied raw,
  // everything else contributes nothing.
  std::string out;
  TagScanner scanner(s, begin, 0, charset_.leadTable(), text_.size());
  Token token;
  while (scanner.offset() < end) {
    scanner.readToken(&token);
    if (token.kind == kEndOfText) break;
    const size_t tokenEnd = std::min(token.start + token.length, end);
    if (token.kind == kText) {
      out += expandReferences(s + token.start, tokenEnd - token.start, charset_);
    } else if (token.kind == kCdata && token.start + token.length <= end &&
               token.length > 12) {
      out.append(s + token.start + 9, token.length - 12);
    }
    token.log.clear();
  }
  return out;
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
  const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
  if (delta == 0) return true;
  auto move = [delta](uint32_t v) { return static_cast<uint32_t>(static_cast<int64_t>(v) + delta); };
  const uint32_t start = t[e].start;
  t.setTagLengths(e, move(t.startTagLength(e)), t.endTagLength(e));
  t[e].length = move(t[e].length);
  for (uint32_t i = 1; i < static_cast<uint32_t>(recordCount_); ++i) {
    if (t[i].start > start) t[i].start = move(t[i].start);
  }
  for (uint32_t p = t[e].parent;; p = t[p].parent) {
    t[p].length = move(t[p].length);
    if (p == 0) break;
  }
  return true;
}

bool XmlTextDoc::loadFile(const std::string& path) {
  return loadFileText(path, &text_, &docFlags_, &resultLog_);
}

}  // namespace xml
}  // namespace tvn
