// xml_bench: speed and memory of the XML document parser on export-like
// files, against pugixml and libxml2, all on the same buffers in one run.
//
//   xml_bench [--accents] [--encodings utf8,utf16le,utf16be] [--runs N]
//             [--profile] [SIZE_MB...]
//   (default: all three encodings, sizes 1 16 128, 512 / SIZE_MB runs but
//   at least 8)
//
// For each size it generates an export-like document (a root, patients each
// with 22 FieldName/FieldValue pairs and one FDF value of a few KB with
// escaped characters) of SIZE_MB of UTF-8, writes it as a file in each
// encoding (UTF-8 with an XML declaration; UTF-16 little- or big-endian with
// its byte order mark and a declaration of UTF-16: twice the bytes) and
// measures (with --accents every field value holds a non-ASCII name, so that
// loading has to convert every field into the ANSI code page):
//   buildIndex          XmlTextDoc::buildIndex on the loaded text (table
//                       reused)
//   import path         loadFileText from the file, buildIndex, the
//                       import's walk (walkExport: the tag name of every
//                       element compared in place, the text of every
//                       FieldName and FieldValue)
//   pugixml inplace     load_buffer_inplace of the file's bytes, default
//                       options (UTF-16 is converted to UTF-8 first, into a
//                       buffer of its own)
//   pugixml load+walk   load_file, then the same walk with child_value of
//                       every FieldName and FieldValue
//   libxml2             xmlReadMemory + xmlFreeDoc of the file's bytes
// and prints MB/s of the document's UTF-8 size (best of several runs, the
// measurements taking turns), the ratios to pugixml, the peak heap bytes of
// each and the allocations made by one buildIndex. With --profile it runs
// only the import path, N times (default 100) on the first size and
// encoding, for a profiler.

#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "import/import_driver.h"
#include "import/patient_sink.h"
#include "platform/platform.h"
#include "xml/file_loading.h"
#include "xml/xml_text_doc.h"

// --- heap accounting: every allocation of the process goes through here -----

namespace {

std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};
std::atomic<long long> gCount{0};

void* countedMalloc(size_t n) {
  // A 16-byte header keeps the size (and the alignment of malloc).
  char* p = static_cast<char*>(std::malloc(n + 16));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  long long live = gLive += static_cast<long long>(n);
  long long peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  ++gCount;
  return p + 16;
}

void countedFree(void* q) {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - 16;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  gLive -= static_cast<long long>(n);
  std::free(p);
}

void* countedRealloc(void* q, size_t n) {
  if (q == nullptr) return countedMalloc(n);
  size_t old;
  std::memcpy(&old, static_cast<char*>(q) - 16, sizeof old);
  void* fresh = countedMalloc(n);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, q, std::min(old, n));
  countedFree(q);
  return fresh;
}

char* countedStrdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(countedMalloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

}  // namespace

void* operator new(size_t n) {
  void* p = countedMalloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

using Clock = std::chrono::steady_clock;

// Peak heap bytes above the level at the start of a measurement.
struct PeakScope {
  long long base;
  PeakScope() : base(gLive.load()) { gPeak.store(base); }
  long long peak() const { return gPeak.load() - base; }
};

enum class Encoding { kUtf8, kUtf16Le, kUtf16Be };

const char* encodingName(Encoding e) {
  switch (e) {
    case Encoding::kUtf8: return "UTF-8";
    case Encoding::kUtf16Le: return "UTF-16LE";
    case Encoding::kUtf16Be: return "UTF-16BE";
  }
  return "?";
}

std::string generate(size_t targetBytes, bool accents, const char* declared) {
  static const char* kFields[] = {
      "LastName", "FirstName", "MiddleInitial", "Address1", "Address2", "City",
      "State", "Zip", "HomePhone", "WorkPhone", "CellPhone", "Email", "BirthDate",
      "SSN", "Sex", "MaritalStatus", "Employer", "AccidentRelated", "AccidentDate",
      "AccidentState", "Referral", "Insurance"};
  std::string fdf;
  fdf += "%FDF-1.2\n1 0 obj &lt;&lt; /FDF &lt;&lt; /Fields [\n";
  for (int i = 0; fdf.size() < 3000; ++i) {
    fdf += "&lt;&lt; /T (field" + std::to_string(i) + ") /V (value &amp; &quot;" +
           std::to_string(i * 7) + "&quot;) &gt;&gt;\n";
  }
  fdf += "] &gt;&gt; &gt;&gt;\nendobj\ntrailer\n&lt;&lt; /Root 1 0 R &gt;&gt;\n%%EOF";
  std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>\n<Export>\n";
  for (int p = 0; doc.size() < targetBytes; ++p) {
    doc += "<Patient>" + std::to_string(p) + "</Patient>\n";
    for (int f = 0; f < 22; ++f) {
      doc += "  <FieldName>";
      doc += kFields[f];
      doc += "</FieldName><FieldValue>";
      doc += accents ? "M\xC3\xBCller " : "Value ";
      doc += std::to_string(p * 31 + f) + " of the form</FieldValue>\n";
    }
    doc += "  <FieldName>IntakeForm</FieldName><FieldValue>" + fdf + "</FieldValue>\n";
  }
  doc += "</Export>\n";
  return doc;
}

// The file's bytes: UTF-8 as generated, or UTF-16 with its byte order mark
// (the generated text is well-formed UTF-8).
std::string encodeFile(const std::string& utf8, Encoding e) {
  if (e == Encoding::kUtf8) return utf8;
  const bool be = e == Encoding::kUtf16Be;
  std::string out;
  out.reserve(2 * utf8.size() + 2);
  auto put = [&](uint32_t unit) {
    const char lo = static_cast<char>(unit & 0xFF);
    const char hi = static_cast<char>(unit >> 8);
    out.push_back(be ? hi : lo);
    out.push_back(be ? lo : hi);
  };
  put(0xFEFF);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = s[i];
    size_t len = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
    if (len > 1) cp &= 0xFFu >> (len + 1);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

struct Result {
  double seconds = 1e30;
  long long peak = 0;
  size_t check = 0;  // bytes of field data read, so nothing is optimised away
};

// Runs one measurement once, keeping the best time and the highest peak.
template <typename F>
void measure(Result* r, F f) {
  PeakScope scope;
  Clock::time_point t0 = Clock::now();
  size_t check = f();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  r->seconds = std::min(r->seconds, s);
  r->peak = std::max(r->peak, scope.peak());
  r->check = check;
}

// The import's own walk (walkExport), its sink counting the bytes of the
// field values it is handed.
class ByteCounter : public tvn::import::PatientSink {
 public:
  size_t bytes = 0;
  void reset() override {}
  void map(const std::string&, const std::string& value) override { bytes += value.size(); }
  void commit() override {}
  int added() const override { return 0; }
  int incomplete() const override { return 0; }
};

size_t walkDoc(tvn::xml::XmlTextDoc* doc) {
  ByteCounter counter;
  tvn::import::walkExport(doc, &counter);
  return counter.bytes;
}

size_t walkPugi(const pugi::xml_node& root, size_t* nameBytes) {
  size_t bytes = 0;
  // Document order below the root, as the import walks.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      // As the import reads them: the name of every element, the text of
      // each FieldName and FieldValue.
      const char* name = n.name();
      if (std::strcmp(name, "FieldValue") == 0) {
        bytes += std::strlen(n.child_value());
      } else if (std::strcmp(name, "FieldName") == 0) {
        *nameBytes += std::strlen(n.child_value());
      }
    }
    if (n.first_child()) {
      n = n.first_child();
    } else {
      while (n && !n.next_sibling() && n != root) n = n.parent();
      if (!n || n == root) break;
      n = n.next_sibling();
    }
  }
  return bytes;
}

void row(const char* name, double mb, const Result& r, double pugiSeconds, const char* against) {
  std::printf("  %-20s %9.1f MB/s   %6.2fx %-18s peak %8.1f MB\n", name, mb / r.seconds,
              pugiSeconds / r.seconds, against, static_cast<double>(r.peak) / (1 << 20));
}

// One document size in one file encoding: every measurement, one table.
// Returns a non-zero exit status on failure.
int benchOne(tvn::platform::Env* env, const std::string& dir, int sizeMb, Encoding encoding,
             bool accents, int runsWanted) {
  const bool utf16 = encoding != Encoding::kUtf8;
  // The UTF-8 text whose size names the case; the file holds it in the
  // encoding measured.
  const std::string text =
      generate(static_cast<size_t>(sizeMb) << 20, accents, utf16 ? "UTF-16" : "UTF-8");
  const std::string file = encodeFile(text, encoding);
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  const int runs =
      runsWanted > 0 ? runsWanted : std::max(8, static_cast<int>(512 / std::max(1, sizeMb)));
  const std::string path = dir + "tvn_xml_bench_" + std::to_string(sizeMb) + ".zlv";
  if (tvn::platform::writeWholeFile(env, path, file) != tvn::platform::kOk) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("%d MB document, %s file: %zu bytes of UTF-8, %zu in the file, best of %d runs\n",
              sizeMb, encodingName(encoding), text.size(), file.size(), runs);

  // buildIndex on a document that has been indexed once (its table sized),
  // over the text as the load leaves it (in the ANSI code page).
  tvn::xml::XmlTextDoc doc;
  {
    std::string loaded;
    if (!tvn::xml::loadFileText(path, &loaded, nullptr, nullptr).ok()) {
      std::fprintf(stderr, "cannot load %s\n", path.c_str());
      return 1;
    }
    doc.assignText(loaded.c_str());
  }
  long long allocations = gCount.load();
  doc.buildIndex();
  allocations = gCount.load() - allocations;
  const int32_t elements = doc.recordCount() - 1;
  // The measurements take turns, so that a busy machine slows all of them
  // alike; each keeps its best run.
  Result index, import, pugiInplace, memcpyOnly, pugiWalk, libxml;
  size_t pugiNameBytes = 0;  // of the FieldName elements, read as the import reads them
  double bestImport = 1e30;
  double phases[3] = {0, 0, 0};  // of the best import run: load, index, walk
  long long loadPeak = 0;        // heap after the load, highest of all runs
  std::vector<char> copy(file.size());
  for (int run = 0; run < runs; ++run) {
    measure(&index, [&] { return doc.buildIndex() ? size_t(1) : size_t(0); });
    measure(&import, [&] {
      const long long base = gLive.load();
      Clock::time_point t0 = Clock::now();
      tvn::xml::XmlTextDoc d;
      if (!d.loadFile(path)) return size_t(0);
      Clock::time_point t1 = Clock::now();
      loadPeak = std::max(loadPeak, gPeak.load() - base);
      if (!d.buildIndex()) return size_t(0);
      Clock::time_point t2 = Clock::now();
      size_t bytes = walkDoc(&d);
      Clock::time_point t3 = Clock::now();
      const double total = std::chrono::duration<double>(t3 - t0).count();
      if (total < bestImport) {
        bestImport = total;
        phases[0] = std::chrono::duration<double>(t1 - t0).count();
        phases[1] = std::chrono::duration<double>(t2 - t1).count();
        phases[2] = std::chrono::duration<double>(t3 - t2).count();
      }
      return bytes;
    });
    // In-place parsing destroys its buffer: a fresh copy each time, whose
    // cost is measured alone and subtracted.
    measure(&memcpyOnly, [&] {
      std::memcpy(copy.data(), file.data(), file.size());
      return size_t(copy[0]);
    });
    measure(&pugiInplace, [&] {
      std::memcpy(copy.data(), file.data(), file.size());
      pugi::xml_document pd;
      return pd.load_buffer_inplace(copy.data(), copy.size()) ? size_t(1) : size_t(0);
    });
    measure(&pugiWalk, [&] {
      pugi::xml_document pd;
      if (!pd.load_file(path.c_str())) return size_t(0);
      return walkPugi(pd.document_element(), &pugiNameBytes);
    });
    measure(&libxml, [&] {
      xmlDocPtr x = xmlReadMemory(file.data(), static_cast<int>(file.size()), "bench.xml",
                                  nullptr, 0);
      size_t ok = x != nullptr;
      xmlFreeDoc(x);
      return ok;
    });
  }
  index.peak += static_cast<long long>(doc.table().allocated()) * 32;  // the reused table
  pugiInplace.seconds = std::max(1e-9, pugiInplace.seconds - memcpyOnly.seconds);

  if (import.check != pugiWalk.check && !accents) {
    std::fprintf(stderr, "field data differ: %zu vs %zu bytes\n", import.check, pugiWalk.check);
    return 1;
  }
  std::printf("  elements %d, field data %zu bytes, allocations in one buildIndex: %lld\n",
              elements, import.check, allocations);
  row("buildIndex", mb, index, pugiInplace.seconds, "pugixml inplace");
  row("pugixml inplace", mb, pugiInplace, pugiInplace.seconds, "pugixml inplace");
  row("libxml2 ReadMemory", mb, libxml, pugiInplace.seconds, "pugixml inplace");
  row("import path", mb, import, pugiWalk.seconds, "pugixml load+walk");
  row("pugixml load+walk", mb, pugiWalk, pugiWalk.seconds, "pugixml load+walk");
  std::printf("  import path phases: load %.1f ms, buildIndex %.1f ms, walk %.1f ms;"
              " peak of the load alone %.1f MB\n",
              phases[0] * 1e3, phases[1] * 1e3, phases[2] * 1e3,
              static_cast<double>(loadPeak) / (1 << 20));
  env->deleteFile(path);
  return 0;
}

// --profile: only the import path, `runs` times, of the first size and
// encoding, so that a profiler sees nothing else.
int profileImport(tvn::platform::Env* env, const std::string& dir, int sizeMb, Encoding encoding,
                  bool accents, int runs) {
  const std::string text = generate(static_cast<size_t>(sizeMb) << 20, accents,
                                    encoding != Encoding::kUtf8 ? "UTF-16" : "UTF-8");
  const std::string path = dir + "tvn_xml_bench_profile.zlv";
  if (tvn::platform::writeWholeFile(env, path, encodeFile(text, encoding)) != tvn::platform::kOk) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  size_t bytes = 0;
  long long walkAllocations = 0;  // of the last run's walk
  for (int run = 0; run < runs; ++run) {
    tvn::xml::XmlTextDoc d;
    if (!d.loadFile(path) || !d.buildIndex()) continue;
    const long long before = gCount.load();
    bytes += walkDoc(&d);
    walkAllocations = gCount.load() - before;
  }
  std::printf("%d import path runs, %zu bytes of field data, %lld allocations in one walk\n",
              runs, bytes, walkAllocations);
  env->deleteFile(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  pugi::set_memory_management_functions(countedMalloc, countedFree);
  xmlMemSetup(countedFree, countedMalloc, countedRealloc, countedStrdup);
  xmlInitParser();

  std::vector<int> sizes;
  std::vector<Encoding> encodings;
  bool accents = false;
  bool profile = false;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accents") == 0) {
      accents = true;
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      profile = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--encodings") == 0 && i + 1 < argc) {
      std::string list = std::string(argv[++i]) + ",";
      for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
           start = comma + 1) {
        const std::string name = list.substr(start, comma - start);
        if (name == "utf8") encodings.push_back(Encoding::kUtf8);
        else if (name == "utf16le") encodings.push_back(Encoding::kUtf16Le);
        else if (name == "utf16be") encodings.push_back(Encoding::kUtf16Be);
        else if (!name.empty()) {
          std::fprintf(stderr, "unknown encoding %s (utf8, utf16le, utf16be)\n", name.c_str());
          return 2;
        }
      }
    } else if (std::atoi(argv[i]) > 0) {
      sizes.push_back(std::atoi(argv[i]));
    } else {
      std::fprintf(stderr,
                   "usage: xml_bench [--accents] [--encodings utf8,utf16le,utf16be] [--runs N] "
                   "[--profile] [SIZE_MB...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1, 16, 128};
  if (encodings.empty()) encodings = {Encoding::kUtf8, Encoding::kUtf16Le, Encoding::kUtf16Be};

  tvn::platform::Env* env = tvn::platform::Env::Default();
  std::string dir;
  env->tempPath(&dir);

  if (profile) {
    return profileImport(env, dir, sizes[0], encodings[0], accents, runs > 0 ? runs : 100);
  }
  for (int sizeMb : sizes) {
    for (Encoding encoding : encodings) {
      if (int status = benchOne(env, dir, sizeMb, encoding, accents, runs)) return status;
    }
  }
  xmlCleanupParser();
  return 0;
}
