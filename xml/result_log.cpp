// Result logs: addLogEntry (declared in tag_scanner.h).

#include <string>
#include <utility>
#include <vector>

#include "xml/entities.h"
#include "xml/tag_scanner.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace xml {
namespace {

// The attributes of an entry, in the order they are written.
std::vector<std::pair<const char*, std::string>> entryAttributes(
    const char* value, unsigned options, long long number, long long number2) {
  std::vector<std::pair<const char*, std::string>> attributes;
  if (value != nullptr) {
    const char* name = (options & kLogType)       ? "type"
                       : (options & kLogEncoding) ? "encoding"
                       : (options & kLogMsg)      ? "msg"
                                                  : "tagname";
    attributes.emplace_back(name, value);
  }
  if (options & kLogN) {
    attributes.emplace_back("n", std::to_string(number));
  } else if (options & kLogCount) {
    attributes.emplace_back("count", std::to_string(number));
  } else if (options & kLogLength) {
    attributes.emplace_back("length", std::to_string(number));
  } else if (number != -1) {
    attributes.emplace_back("offset", std::to_string(number));
  }
  if (number2 != -1) attributes.emplace_back("offset2", std::to_string(number2));
  return attributes;
}

}  // namespace

void addLogEntry(std::string* log, const char* key, const char* value,
                 unsigned options, long long number, long long number2) {
  if (log->size() >= kLogCap) return;
  auto attributes = entryAttributes(value, options, number, number2);
  if (options & kLogUpdate) {
    // The log is itself a small document of empty elements: find the first
    // top-level entry named key and set its attributes in place.
    XmlTextDoc scratch;
    scratch.assignText(log->c_str());
    if (!scratch.seekSibling(key)) return;
    for (const auto& a : attributes) {
      scratch.putAttribute(scratch.mainPos(), a.first, a.second.c_str());
    }
    *log = scratch.text();
    return;
  }
  log->push_back('<');
  log->append(key);
  for (const auto& a : attributes) {
    log->push_back(' ');
    log->append(a.first);
    log->append("=\"");
    log->append(escapeSpecials(a.second.c_str()));
    log->push_back('"');
  }
  log->append("/>");
}

}  // namespace xml
}  // namespace tvn
