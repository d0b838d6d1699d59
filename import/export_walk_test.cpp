// The import's walk against the parser's string-returning calls, over every
// export file kept for testing: the fuzz corpus, the samples and the
// reliability suite's hostile files. For each file:
//   - at every element, mainTagView and mainTextTo (into a reused buffer)
//     give what mainTagName and mainText give;
//   - the walk the import makes (walkExport) hands its sink exactly the
//     FieldName / FieldValue pairs and the Patient boundaries, in order,
//     that a walk with seekChild / descend / mainTagName / mainText gives;
//   - the load and the index give the recorded outcome: the load's result,
//     the encoding bits, the verdict, the result log byte for byte, the
//     text's length and hash, and the walk's events (count and hash).
// The recorded outcomes are in export_walk_expected.txt, one line per file
// and code page. They were taken from the parser as it stood before its walk
// stopped allocating and its load stopped reading twice; a change that moves
// any of them changes what the import reads. TVN_RECORD_EXPORT_WALK=1 writes
// the file anew from the current parser (then compare it with git diff).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "import/import_driver.h"
#include "import/patient_sink.h"
#include "platform/platform.h"
#include "tests/support/hostile_exports_test_util.h"
#include "tests/support/wrappers_test_util.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace import {
namespace {

using platform::Env;

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

char separator(const std::string& dir) { return dir.find('\\') != std::string::npos ? '\\' : '/'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + separator(dir) + name;
}

struct ExportFile {
  std::string name;
  std::string content;
};

// Every file of a source folder (sorted, so that the order is the same on
// every system).
void addFolder(const std::string& folder, const std::string& prefix, std::vector<ExportFile>* out) {
  Env* env = Env::Default();
  const std::string dir = joinPath(variable("TVN_TEST_SOURCE_DIR"), folder);
  std::vector<std::string> names;
  ASSERT_EQ(env->listDirectory(dir, &names), platform::kOk) << dir;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "." || name == ".." || name.find(".py") != std::string::npos) continue;
    ExportFile f{prefix + name, ""};
    ASSERT_TRUE(platform::readWholeFile(env, joinPath(dir, name), &f.content)) << name;
    out->push_back(std::move(f));
  }
}

// Exports larger than the load's blocks (128 KB), made here: accented
// letters of two, three and four bytes at every offset around the 16-byte
// steps of the scans and across the blocks' edges, references of every
// kind, tag names longer than 16 bytes, values with comments and CDATA, a
// byte order mark, and an ill-formed sequence past the first block (from
// which the rest is converted whole).
std::string generatedExport(const std::string& head, const std::string& badByte) {
  static const char* kAccents[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                   "\xC5\x93"};
  static const char* kReferences[] = {"&amp;", "&lt;", "&#233;", "&#x20AC;", "&eacute;",
                                      "&EACUTE;", "&bogus;", "&#;", "&quot;&apos;", "&"};
  std::string doc = head + "<Export>\n";
  bool bad = false;
  for (int p = 0; doc.size() < 150000; ++p) {
    doc += "<Patient>";
    for (int f = 0; f < 12; ++f) {
      const int k = p * 12 + f;
      std::string value(static_cast<size_t>(k % 37), 'v');
      value.insert(static_cast<size_t>(k % 19) % (value.size() + 1), kAccents[k % 4]);
      if (k % 3 == 0) value += kReferences[k % 10];
      if (k % 29 == 0) value += "<!-- c --><![CDATA[&raw\xC3\xA9]]>";
      if (!bad && doc.size() > 132000) {
        value += badByte;  // past the first block
        bad = true;
      }
      const std::string name = k % 5 == 0 ? "FieldNameOfMoreThanSixteenBytes" : "FieldName";
      doc += "<" + name + ">F" + std::to_string(k) + "</" + name + "><FieldValue>" + value +
             "</FieldValue>";
    }
    doc += "</Patient>\n";
  }
  return doc + "</Export>\n";
}

std::vector<ExportFile> exportFiles() {
  std::vector<ExportFile> files;
  addFolder(joinPath(joinPath("fuzz", "corpus"), "xml"), "corpus/", &files);
  addFolder("samples", "samples/", &files);
  for (support::HostileExport& h : support::hostileExports(1)) {
    files.push_back({std::string("hostile/") + h.name, std::move(h.content)});
  }
  const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  files.push_back({"generated/blocks_utf8", generatedExport(declared, "")});
  files.push_back({"generated/blocks_utf8_bom", generatedExport("\xEF\xBB\xBF" + declared, "")});
  files.push_back({"generated/blocks_undeclared", generatedExport("\n", "")});
  files.push_back({"generated/blocks_ill_formed", generatedExport(declared, "\xC3(\xFF)")});
  return files;
}

uint64_t fnv1a(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A walk's events in one string: "C\n" for a commit, "M" name NUL value
// "\n" for a mapped value.
class EventLog : public PatientSink {
 public:
  std::string events;
  size_t count = 0;
  void reset() override {}
  void map(const std::string& name, const std::string& value) override {
    events += 'M';
    events += name;
    events += '\0';
    events += value;
    events += '\n';
    ++count;
  }
  void commit() override {
    events += "C\n";
    ++count;
  }
  int added() const override { return 0; }
  int incomplete() const override { return 0; }
};

// The import's walk as the string-returning calls give it.
void referenceWalk(xml::XmlTextDoc* doc, EventLog* log) {
  std::string name;
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      const std::string tag = doc->mainTagName();
      if (tag == "Patient") {
        log->commit();
      } else if (tag == "FieldName") {
        name = doc->mainText();
      } else if (tag == "FieldValue") {
        log->map(name, doc->mainText());
      }
      continue;
    }
    if (!doc->ascend()) break;
  }
  log->commit();
}

// Every element in document order: the in-place calls give what the
// string-returning ones give, the text buffer reused from element to
// element as the import reuses it. Returns the number of differences.
int compareElementCalls(xml::XmlTextDoc* doc, const std::string& what) {
  int differences = 0;
  std::string text = "left over from before";
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      const std::string tag = doc->mainTagName();
      doc->mainTextTo(&text);
      if (doc->mainTagView() != tag || text != doc->mainText()) {
        if (++differences <= 3) {
          ADD_FAILURE() << what << ": element " << doc->mainPos() << " <" << tag << ">";
        }
      }
      continue;
    }
    if (!doc->ascend()) break;
  }
  return differences;
}

// Bytes outside printable ASCII, the backslash and the tab as \xHH.
std::string escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E || c == '\\') {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Where two long strings first differ, for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto around = [i](const std::string& s) {
    const size_t from = i < 40 ? 0 : i - 40;
    return escaped(s.substr(from, 80));
  };
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(i) + ":\n  " + around(a) + "\n  " + around(b);
}

// An ANSI code page with lead bytes 0x81..0x9F, as in Shift-JIS, so that the
// walks step through characters of two bytes.
class DoubleByteEnv : public support::EnvWrapper {
 public:
  DoubleByteEnv() : EnvWrapper(Env::Default()) {}
  unsigned ansiCodePage() override { return 932; }
  bool isLeadByte(uint8_t b) override { return b >= 0x81 && b <= 0x9F; }
};

// One file under the current default Env: loaded and indexed as the import
// does, walked both ways. Returns the outcome line.
std::string runOne(const ExportFile& file, const std::string& path, const std::string& variant) {
  Env* env = Env::Default();
  EXPECT_EQ(platform::writeWholeFile(env, path, file.content), platform::kOk);
  xml::XmlTextDoc doc;
  const bool loaded = doc.loadFile(path);
  // The walks run on any index, well-formed or not, so that both ways
  // agree on what a damaged document yields too.
  const bool verdict = loaded && doc.buildIndex();
  EventLog reference;
  referenceWalk(&doc, &reference);
  EXPECT_EQ(compareElementCalls(&doc, variant + " " + file.name), 0);
  EventLog walked;
  walkExport(&doc, &walked);
  EXPECT_TRUE(reference.events == walked.events)
      << variant << " " << file.name << ": " << firstDifference(reference.events, walked.events);
  env->deleteFile(path);
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%d\t%u\t%d\t%zu\t%016llx\t%zu\t%016llx", loaded ? 1 : 0,
                doc.docFlags(), verdict ? 1 : 0, doc.text().size(),
                static_cast<unsigned long long>(fnv1a(doc.text())), reference.count,
                static_cast<unsigned long long>(fnv1a(reference.events)));
  return variant + "\t" + escaped(file.name) + "\t" + numbers + "\t" + escaped(doc.resultLog());
}

std::string expectedPath() {
  return joinPath(joinPath(variable("TVN_TEST_SOURCE_DIR"), "import"), "export_walk_expected.txt");
}

TEST(ExportWalk, EveryKeptFileWalksAsThePublicCallsAndLoadsAsRecorded) {
  ASSERT_FALSE(variable("TVN_TEST_SOURCE_DIR").empty());
  const std::vector<ExportFile> files = exportFiles();
  ASSERT_GT(files.size(), 30u);
  const std::string tmp = variable("TVN_TEST_TMP");
  std::vector<std::string> lines;
  for (int v = 0; v < 2; ++v) {
    const std::string variant = v == 0 ? "ansi" : "double-byte";
    DoubleByteEnv doubleByte;
    if (v == 1) Env::installDefault(&doubleByte);
    int n = 0;
    for (const ExportFile& f : files) {
      lines.push_back(runOne(f, joinPath(tmp, "walk" + std::to_string(n++) + ".zlv"), variant));
    }
    if (v == 1) Env::installDefault(nullptr);
  }

  if (!variable("TVN_RECORD_EXPORT_WALK").empty()) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    ASSERT_EQ(platform::writeWholeFile(Env::Default(), expectedPath(), out), platform::kOk);
  }
  std::string text;
  ASSERT_TRUE(platform::readWholeFile(Env::Default(), expectedPath(), &text)) << expectedPath();
  std::map<std::string, std::string> expected;  // variant and name -> line
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab2 = line.find('\t', line.find('\t') + 1);
    expected[line.substr(0, tab2)] = line;
    pos = end + 1;
  }
  for (const std::string& line : lines) {
    const std::string key = line.substr(0, line.find('\t', line.find('\t') + 1));
#if defined(_WIN32)
    // The double-byte code page converts through the system's tables there,
    // and this file was recorded on Linux: only the walks are compared.
    if (key.compare(0, 11, "double-byte") == 0) continue;
#endif
    auto it = expected.find(key);
    ASSERT_NE(it, expected.end()) << "no recorded outcome for " << key;
    EXPECT_EQ(it->second, line);
  }
}

}  // namespace
}  // namespace import
}  // namespace tvn
