// xml_bench: speed and memory of the XML document parser on export-like
// files, against pugixml and libxml2, all on the same buffers in one run.
//
//   xml_bench [--accents] [SIZE_MB...]      (default: 1 16 128)
//
// For each size it generates an export-like document (a root, patients each
// with 22 FieldName/FieldValue pairs and one FDF value of a few KB with
// escaped characters), writes it as a UTF-8 file and measures (with
// --accents every field value holds a non-ASCII name, so that loading has to
// convert the whole text into the ANSI code page):
//   buildIndex          XmlTextDoc::buildIndex on the text (table reused)
//   import path         loadFileText from the file, buildIndex, the walk,
//                       mainText of every FieldValue
//   pugixml inplace     load_buffer_inplace, default options
//   pugixml load+walk   load_file, then the walk with child_value of every
//                       FieldValue
//   libxml2             xmlReadMemory + xmlFreeDoc
// and prints MB/s (best of several runs, the measurements taking turns), the
// ratios to pugixml, the peak
// heap bytes of each and the allocations made by one buildIndex.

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

std::string generate(size_t targetBytes, bool accents) {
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
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Export>\n";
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

size_t walkDoc(tvn::xml::XmlTextDoc* doc) {
  size_t bytes = 0;
  doc->rewindPositions();
  for (;;) {
    if (doc->seekChild()) {
      doc->descend();
      if (doc->mainTagName() == "FieldValue") bytes += doc->mainText().size();
      continue;
    }
    if (!doc->ascend()) break;
  }
  return bytes;
}

size_t walkPugi(const pugi::xml_node& root) {
  size_t bytes = 0;
  // Document order below the root, as the import walks.
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element && std::strcmp(n.name(), "FieldValue") == 0) {
      bytes += std::strlen(n.child_value());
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

}  // namespace

int main(int argc, char** argv) {
  pugi::set_memory_management_functions(countedMalloc, countedFree);
  xmlMemSetup(countedFree, countedMalloc, countedRealloc, countedStrdup);
  xmlInitParser();

  std::vector<int> sizes;
  bool accents = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accents") == 0) accents = true;
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {1, 16, 128};

  tvn::platform::Env* env = tvn::platform::Env::Default();
  std::string dir;
  env->tempPath(&dir);

  for (int sizeMb : sizes) {
    const std::string text = generate(static_cast<size_t>(sizeMb) << 20, accents);
    const double mb = static_cast<double>(text.size()) / (1 << 20);
    const int runs = std::max(8, static_cast<int>(512 / std::max(1, sizeMb)));
    const std::string path = dir + "tvn_xml_bench_" + std::to_string(sizeMb) + ".zlv";
    if (tvn::platform::writeWholeFile(env, path, text) != tvn::platform::kOk) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%d MB document: %zu bytes, best of %d runs\n", sizeMb, text.size(), runs);

    // buildIndex on a document that has been indexed once (its table sized).
    tvn::xml::XmlTextDoc doc;
    doc.assignText(text.c_str());
    long long allocations = gCount.load();
    doc.buildIndex();
    allocations = gCount.load() - allocations;
    const int32_t elements = doc.recordCount() - 1;
    // The measurements take turns, so that a busy machine slows all of them
    // alike; each keeps its best run.
    Result index, import, pugiInplace, memcpyOnly, pugiWalk, libxml;
    double bestImport = 1e30;
    double phases[3] = {0, 0, 0};  // of the best import run: load, index, walk
    std::vector<char> copy(text.size());
    for (int run = 0; run < runs; ++run) {
      measure(&index, [&] { return doc.buildIndex() ? size_t(1) : size_t(0); });
      measure(&import, [&] {
        Clock::time_point t0 = Clock::now();
        tvn::xml::XmlTextDoc d;
        if (!d.loadFile(path)) return size_t(0);
        Clock::time_point t1 = Clock::now();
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
        std::memcpy(copy.data(), text.data(), text.size());
        return size_t(copy[0]);
      });
      measure(&pugiInplace, [&] {
        std::memcpy(copy.data(), text.data(), text.size());
        pugi::xml_document pd;
        return pd.load_buffer_inplace(copy.data(), copy.size()) ? size_t(1) : size_t(0);
      });
      measure(&pugiWalk, [&] {
        pugi::xml_document pd;
        if (!pd.load_file(path.c_str())) return size_t(0);
        return walkPugi(pd.document_element());
      });
      measure(&libxml, [&] {
        xmlDocPtr x = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml",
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
    std::printf("  import path phases: load %.1f ms, buildIndex %.1f ms, walk %.1f ms\n",
                phases[0] * 1e3, phases[1] * 1e3, phases[2] * 1e3);
    env->deleteFile(path);
  }
  xmlCleanupParser();
  return 0;
}
