// libFuzzer target for the XML document parser: arbitrary bytes as a file
// through loadFileText and buildIndex, then the import's walk with mainText
// of every element (mainTagView and mainTextTo, the import's in-place
// calls, must agree with it), then the same bytes as text through the
// reference expander, the charset sniffer and the log updater. Any crash,
// hang, leak or sanitizer report is a fault: a file of any content must
// load or fail cleanly, in memory proportional to its size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "xml/entities.h"
#include "xml/file_loading.h"
#include "xml/tag_scanner.h"
#include "xml/xml_text_doc.h"

namespace {

void removeScratchFile();

const std::string& scratchFile() {
  static const std::string path = [] {
    tvn::platform::Env* env = tvn::platform::Env::Default();
    std::string dir;
    env->tempPath(&dir);
    return dir + "tvn_xml_fuzz_" + std::to_string(env->processId()) + ".zlv";
  }();
  // Registered after the path exists, so it runs before the path goes.
  static const bool registered = std::atexit(removeScratchFile) == 0;
  (void)registered;
  return path;
}

void removeScratchFile() { tvn::platform::Env::Default()->deleteFile(scratchFile()); }

void walk(tvn::xml::XmlTextDoc* doc) {
  size_t bytes = 0;
  std::string reused;
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      const std::string tag = doc->mainTagName();
      const std::string text = doc->mainText();
      bytes += tag.size() + text.size();
      // The import's in-place calls give the same, into a reused buffer.
      doc->mainTextTo(&reused);
      if (doc->mainTagView() != tag || reused != text) __builtin_trap();
      continue;
    }
    if (!doc->ascend()) break;
  }
  // The text of an element is never longer than the document.
  if (bytes > 0 && doc->text().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tvn;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  platform::Env* env = platform::Env::Default();

  if (platform::writeWholeFile(env, scratchFile(), bytes) == platform::kOk) {
    xml::XmlTextDoc doc;
    if (doc.loadFile(scratchFile())) {
      doc.buildIndex();
      walk(&doc);
      doc.rewindPositions();
      doc.seekChild("FieldValue");
      doc.seekSibling("Patient");
    }
  }

  // The same bytes as a document text (up to the first NUL) and as data.
  xml::XmlTextDoc doc;
  doc.assignText(bytes.c_str());
  walk(&doc);
  std::string expanded = xml::expandReferences(bytes.data(), static_cast<long long>(size));
  if (expanded.size() > size) __builtin_trap();  // never longer than the input
  xml::sniffCharset(bytes);
  size_t sequences = 0;
  xml::looksLikeUtf8(bytes.data(), bytes.size(), &sequences);
  std::string log = bytes.c_str();
  xml::addLogEntry(&log, "read", "UTF-8", xml::kLogEncoding | xml::kLogUpdate, -1, -1);
  return 0;
}
