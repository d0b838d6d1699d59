// A small JSON reader for tests that parse the admin tool's --json output
// back: objects, arrays, strings (with \" \\ \/ \b \f \n \r \t and \uXXXX,
// surrogate pairs included, decoded to UTF-8), numbers, true, false, null.
// A syntax error gives a null value and sets `ok` false.

#ifndef TVN_TESTS_SUPPORT_JSON_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_JSON_TEST_UTIL_H_

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvn {
namespace support {

// Turns JSON text into a tree of Json values that tests index by name or position. parseJson()
// puts a JsonReader over the caller's text and calls parse(), whose value() descends recursively
// through objects and arrays while one cursor, i_, moves forward. Syntax errors don't throw: they
// clear `ok`, which nothing sets again, so the loops stop and parse() hands back a null value
// instead of a partial tree.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A member of an object (a null value when there is none).
  const Json& operator[](const std::string& name) const {
    // One null value shared by all lookups, so the returned reference stays valid and lookups can
    // be chained: j["a"]["b"] is null when "a" is missing.
    static const Json none;
    auto it = members.find(name);
    return it == members.end() ? none : it->second;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return kind == Kind::kArray ? items.size() : members.size(); }
  // Numbers are kept as double, so whole values are exact up to 2^53; a fraction is cut towards
  // zero (2.9 gives 2).
  long long integer() const { return static_cast<long long>(number); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  Json parse() {
    Json v = value();
    space();
    // Anything but blanks after the first value is an error, so "1 2" gives null.
    if (i_ != s_.size()) ok = false;
    return ok ? v : Json();
  }
  bool ok = true;

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const std::string ws(w);
    if (s_.compare(i_, ws.size(), ws) != 0) return false;
    i_ += ws.size();
    return true;
  }
  static void utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  unsigned hex4() {
    if (i_ + 4 > s_.size()) {
      ok = false;
      return 0;
    }
    const unsigned v = static_cast<unsigned>(std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16));
    i_ += 4;
    return v;
  }
  // Entered with the opening quote already consumed; the closing one is consumed here, and text
  // that ends before it clears `ok`.
  std::string string() {
    std::string out;
    while (ok && i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      c = s_[i_++];
      switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
            // Joins the two halves, ten bits each: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          utf8(cp, &out);
          break;
        }
        default: out += c;
      }
    }
    if (!eat('"')) ok = false;
    return out;
  }
  Json value() {
    Json v;
    space();
    if (i_ >= s_.size()) {
      ok = false;
      return v;
    }
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.kind = Json::Kind::kObject;
      if (eat('}')) return v;
      do {
        if (!eat('"')) {
          ok = false;
          return v;
        }
        std::string name = string();
        if (!eat(':')) ok = false;
        // A repeated name keeps its last value.
        v.members[name] = value();
      } while (ok && eat(','));
      if (!eat('}')) ok = false;
    } else if (c == '[') {
      ++i_;
      v.kind = Json::Kind::kArray;
      if (eat(']')) return v;
      do {
        // After a trailing comma, as in "[1,]", value() meets the bracket, finds no number there
        // and clears `ok`.
        v.items.push_back(value());
      } while (ok && eat(','));
      if (!eat(']')) ok = false;
    } else if (c == '"') {
      ++i_;
      v.kind = Json::Kind::kString;
      v.text = string();
    } else if (word("true") || word("false")) {
      v.kind = Json::Kind::kBool;
      // Both words end in 'e'; the letter before it tells "true" from "false".
      v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
    } else if (word("null")) {
    } else {
      char* end = nullptr;
      v.kind = Json::Kind::kNumber;
      // Whatever matched nothing above is tried as a number; strtod leaves `end` at the start when
      // it finds none.
      v.number = std::strtod(s_.c_str() + i_, &end);
      if (end == s_.c_str() + i_) ok = false;
      i_ = static_cast<size_t>(end - s_.c_str());
    }
    return v;
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& s_;
  size_t i_ = 0;
};

inline Json parseJson(const std::string& text, bool* ok = nullptr) {
  JsonReader r(text);
  Json v = r.parse();
  if (ok) *ok = r.ok;
  return v;
}

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_JSON_TEST_UTIL_H_
