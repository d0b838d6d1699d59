// Hostile export files: whatever arrives as a .zlv file, the program either
// imports it correctly or says "Unable to load " with the path and keeps
// the file; it never crashes, never leaves the database damaged, and its
// memory stays within four times the file's size (plus the program's own
// start-up footprint), measured on Linux.
//
// The file of blanks is 256 MB; TVN_REL_BLANKS_MB sets another size. Each
// file is deleted once it has been checked (the blanks would fill the
// scratch folder of every CI run).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/reliability/child_mode.h"
#include "tests/reliability/rel_util.h"

namespace tvn {
namespace rel {
namespace {

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZelvoraExport>\n";

std::string field(const std::string& name, const std::string& value) {
  return "<Field><FieldName>" + name + "</FieldName><FieldValue>" + value +
         "</FieldValue></Field>";
}

std::string patient(const std::string& body) { return "<Patient>" + body + "</Patient>\n"; }

std::string oneNamed(const std::string& last, const std::string& extra = "") {
  return std::string(kHead) + patient(field("Patient_LastName", last) + extra) +
         "</ZelvoraExport>\n";
}

struct HostileFile {
  const char* name;
  std::string content;
  const char* lastName = nullptr;  // when imported: the patient it adds
};

std::vector<HostileFile> hostileFiles() {
  std::vector<HostileFile> files;
  const int blanksMb = setting("BLANKS_MB", 256);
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

// Runs the program on `path` through a helper that reports the peak memory
// of the program (Linux; 0 elsewhere) in kilobytes.
struct Outcome {
  uint32_t exitCode = 0xFFFFFFFF;
  long peakKb = 0;
};

TEST(BadExportTest, EachIsImportedOrReportedAndKept) {
  Env* env = Env::Default();
  Scene scene("badexport");
  ASSERT_TRUE(scene.create(scene.db));
  ASSERT_TRUE(Scene::use(scene.db));
  int run = 0;
  for (const HostileFile& file : hostileFiles()) {
    SCOPED_TRACE(file.name);
    const std::string path = scene.writeExport("hostile" + std::to_string(run) + ".zlv", file.content);
    const std::string log = join(scene.folder, "hostile" + std::to_string(run++) + ".jsonl");
    Outcome outcome;
#if defined(__linux__)
    // The helper's only child is the program, so its children's peak is
    // the program's.
    const std::string report = log + ".rss";
    env->deleteFile(report);
    std::unique_ptr<platform::Process> helper =
        startHelper("rss|" + report + "|" + Programs::path(kImportProgram) + "|" + path,
                    {"TVN_MESSAGE_LOG=" + log, "TALVORNPATH=", "TALVORNREMOTEDRIVE=",
                     "TMPDIR=" + scene.temp});
    ASSERT_NE(helper, nullptr);
    uint32_t code = 1;
    EXPECT_EQ(helper->wait(&code), platform::kOk);
    EXPECT_EQ(code, 0u);
    std::string text;
    ASSERT_TRUE(platform::readWholeFile(env, report, &text));
    unsigned long exitCode = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lu %ld", &exitCode, &outcome.peakKb), 2) << text;
    outcome.exitCode = static_cast<uint32_t>(exitCode);
#else
    outcome.exitCode = scene.programs.run(kImportProgram, {path}, log, scene.temp);
#endif
    // 33 on every path: anything else is a crash.
    EXPECT_EQ(outcome.exitCode, 33u);
    const std::vector<std::string> lines = e2e::fileLines(log);
    const bool unable = logHas(lines, "Unable to load ");
    const int added = reportedAdded(lines);
    if (unable) {
      EXPECT_TRUE(env->pathExists(path)) << "a file that could not be loaded is kept";
      EXPECT_EQ(added, -1) << joinLines(lines);
    } else {
      EXPECT_GE(added, 0) << "neither imported nor reported:\n" << joinLines(lines);
      EXPECT_EQ(env->pathExists(path), logHas(lines, "could not be added")) << joinLines(lines);
      if (file.lastName != nullptr) {
        EXPECT_EQ(readPatients(scene.db).numberOf.count(file.lastName), 1u) << file.lastName;
      }
    }
    // The program's own footprint comes on top (a few MB; much more with
    // the sanitizers' shadow memory).
#if defined(__SANITIZE_ADDRESS__)
    const long baseKb = 160 * 1024;
#else
    const long baseKb = 16 * 1024;
#endif
    const long limitKb = static_cast<long>(file.content.size() / 1024 * 4) + baseKb;
    if (outcome.peakKb > 0) {
      EXPECT_LE(outcome.peakKb, limitKb) << file.content.size() << " bytes";
    }
    std::printf("bad export: %-36s %10zu bytes: %s, peak %ld KB\n", file.name, file.content.size(),
                unable ? "Unable to load" : (std::to_string(added) + " added").c_str(),
                outcome.peakKb);
    env->deleteFile(path);
  }
  const std::vector<std::string> problems = verifyDb(scene.db);
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
  const PatientTable t = readPatients(scene.db);
  EXPECT_EQ(t.duplicateNumbers, 0);
}

}  // namespace
}  // namespace rel
}  // namespace tvn
