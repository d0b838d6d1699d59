// The hostile export files of the reliability suite, as data: whatever
// arrives as a .zlv file must be imported correctly or reported, never
// crash the program and never damage the database. The reliability scenario
// runs the program on each; the walk's tests compare the parser's calls on
// them.
//
// Header only; depends on the standard library alone.

#ifndef TVN_TESTS_SUPPORT_HOSTILE_EXPORTS_TEST_UTIL_H_
#define TVN_TESTS_SUPPORT_HOSTILE_EXPORTS_TEST_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

namespace tvn {
namespace support {

struct HostileExport {
  const char* name;
  std::string content;
  const char* lastName = nullptr;  // when imported: the patient it adds
};

namespace hostile {

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZelvoraExport>\n";

inline std::string field(const std::string& name, const std::string& value) {
  return "<Field><FieldName>" + name + "</FieldName><FieldValue>" + value +
         "</FieldValue></Field>";
}

inline std::string patient(const std::string& body) { return "<Patient>" + body + "</Patient>\n"; }

inline std::string oneNamed(const std::string& last, const std::string& extra = "") {
  return std::string(kHead) + patient(field("Patient_LastName", last) + extra) +
         "</ZelvoraExport>\n";
}

}  // namespace hostile

// The files, the one of blanks `blanksMb` megabytes long.
inline std::vector<HostileExport> hostileExports(int blanksMb) {
  using hostile::field;
  using hostile::kHead;
  using hostile::oneNamed;
  using hostile::patient;
  std::vector<HostileExport> files;
  files.push_back({"ten megabytes in one text node",
                   oneNamed("Bigtext", field("Patient_Address", std::string(10 << 20, 'a'))), "Bigtext"});
  {
    std::string deep = kHead;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    for (int i = 0; i < 200000; ++i) deep += "</a>";
    deep += patient(field("Patient_LastName", "Deepnest")) + "</ZelvoraExport>\n";
    files.push_back({"200,000 nested elements", deep, "Deepnest"});
  }
  {
    std::string deep = kHead;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    files.push_back({"200,000 elements never closed", deep});
  }
  files.push_back({"a file of blanks", std::string(static_cast<size_t>(blanksMb) << 20, ' ')});
  {
    std::string valid = oneNamed("Nulls");
    std::string nuls;
    for (char c : valid) {
      nuls += c;
      nuls += '\0';
    }
    files.push_back({"NUL bytes everywhere", nuls, "Nulls"});
  }
  files.push_back({"a NUL inside a value", oneNamed(std::string("Nul\0byte", 8))});
  files.push_back({"invalid UTF-8",
                   oneNamed("Bad\xC3\x28utf\xE2\x82\xFF\xF0\x9F\x98", field("Patient_City", "\x80\xBF\xFE"))});
  {
    // UTF-16 little-endian with a byte order mark: a lone high surrogate,
    // a lone low one, and a file that ends inside a surrogate pair.
    const std::string text = oneNamed("Surrogate@@x##y");
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@') {
        utf16 += std::string("\x00\xD8", 2);
      } else if (text[i] == '#') {
        utf16 += std::string("\x00\xDC", 2);
      } else {
        utf16 += text[i];
        utf16 += '\0';
      }
    }
    files.push_back({"UTF-16 with unpaired surrogates", utf16});
    files.push_back({"UTF-16 ending inside a pair", utf16 + std::string("\x3D\xD8", 2)});
  }
  files.push_back({"a five-megabyte field name",
                   std::string(kHead) +
                       patient(field("Patient_LastName", "Longname") +
                               field(std::string(5 << 20, 'N'), "v")) +
                       "</ZelvoraExport>\n",
                   "Longname"});
  {
    std::string refs;
    for (int i = 0; i < 100000; ++i) refs += "&amp;&#x41;&#66;&lt;";
    files.push_back({"thousands of references", oneNamed("Refs", field("Patient_Address", refs)), "Refs"});
    std::string unknown;
    for (int i = 0; i < 50000; ++i) unknown += "&nosuch;&#xFFFFFFFF;&#;&";
    files.push_back({"thousands of bad references", oneNamed("Badrefs", field("Patient_City", unknown)), "Badrefs"});
  }
  files.push_back({"cut off inside a tag", std::string(kHead) + "<Patient><Field><FieldNa"});
  files.push_back({"empty", ""});
  files.push_back({"only a byte order mark", "\xEF\xBB\xBF"});
  return files;
}

}  // namespace support
}  // namespace tvn

#endif  // TVN_TESTS_SUPPORT_HOSTILE_EXPORTS_TEST_UTIL_H_
