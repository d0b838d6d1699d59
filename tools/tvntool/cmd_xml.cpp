// tvntool xml FILE: loads and indexes an export file exactly as the import
// does and prints what it found as one JSON object:
//
//   {"loaded": bool, "wellFormed": bool, "docFlags": n, "log": "...",
//    "elements": [{"depth": d, "name": "...", "text": "..."}, ...]}
//
// "elements" lists every element below the root in the order of the
// import's walk; depth 1 is a child of the root; "text" is the element's
// character data as the import reads it. A file that does not load lists no
// elements. Strings are converted from the ANSI code page to UTF-8. This is
// how a user finds out why a file was reported as "Unable to load ".
//
// Exit status: 0 loaded and well-formed, 1 otherwise, 2 usage error.

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "tools/tvntool/command.h"
#include "xml/xml_text_doc.h"

namespace tvn {
namespace tool {
namespace {

struct XmlArgs {
  std::string file;
};

int runXml(const XmlArgs& a, Context& c) {
  if (a.file.empty()) return c.usageError("FILE is empty");
  platform::Env* env = c.env;
  auto quote = [env](const std::string& ansi) {
    return platform::jsonQuote(platform::ansiToUtf8(env, ansi));
  };

  xml::XmlTextDoc doc;
  const bool loaded = doc.loadFile(a.file);
  const bool wellFormed = loaded && doc.buildIndex();

  std::string out = "{\"loaded\": ";
  out += loaded ? "true" : "false";
  out += ", \"wellFormed\": ";
  out += wellFormed ? "true" : "false";
  out += ", \"docFlags\": " + std::to_string(doc.docFlags());
  out += ", \"log\": " + quote(doc.resultLog());
  out += ", \"elements\": [";
  if (loaded) {
    // The import's walk (see xml_text_doc.h).
    int depth = 0;
    bool first = true;
    doc.rewindPositions();
    for (;;) {
      if (doc.seekChild()) {
        doc.descend();
        ++depth;
        if (!first) out += ", ";
        first = false;
        out += "{\"depth\": " + std::to_string(depth) + ", \"name\": " + quote(doc.mainTagName()) +
               ", \"text\": " + quote(doc.mainText()) + "}";
        continue;
      }
      if (!doc.ascend()) break;
      --depth;
    }
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), c.out);
  return loaded && wellFormed ? 0 : 1;
}

const Command kXml{"xml", "load and index an export file as the import does, print JSON",
                   [](app::Options& o, XmlArgs& a) {
                     o.positional("FILE", &a.file, "the export file (.zlv)");
                   },
                   &runXml};

}  // namespace
}  // namespace tool
}  // namespace tvn
