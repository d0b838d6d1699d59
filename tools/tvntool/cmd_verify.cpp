// tvntool verify DIR [--json]: checks every file set of the TALVORN
// database in DIR (data-file counters and slots, every index tree, key
// counts, and that each active record has exactly its keys). Prints "ok"
// and exits 0 when clean; else one line per problem, then the command that
// mends each kind of finding, and exits 1.
//
// The database may be in use: each set is read until two readings agree
// (isam/verify_db.h), and a set that keeps changing is reported as such
// rather than as damage. A copy on read-only media is opened read-only.

#include <cstdio>
#include <string>
#include <vector>

#include "isam/verify_db.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/progress.h"

namespace tvn {
namespace tool {
namespace {

struct VerifyArgs {
  std::string dir;
  bool quiet = false;
  bool json = false;
};

const char kChanged[] = "the database changed while it was checked; run again when no program uses it";

// A word of a command line as the platform's shell takes it.
std::string shellWord(const std::string& s) {
#ifdef _WIN32
  if (!s.empty() && s.find_first_of(" \t\"&|<>^%()") == std::string::npos) return s;
  return "\"" + s + "\"";
#else
  if (!s.empty() && s.find_first_of(" \t'\"\\$`!*?&;|<>()[]{}#~") == std::string::npos) return s;
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
#endif
}

// The command that mends a finding, or "" when tvntool has none. Rebuild
// mends both kinds: it sets a data file's header counters from its slots
// (an add stopped halfway leaves them one off) before it makes the index
// anew. Recover would not do: it replays journals and finishes swaps, and
// leaves a set it has no journal or mark for as it is.
std::string mendingCommand(const isam::Finding& f, const std::string& dir) {
  switch (f.kind) {
    case isam::FindingKind::kIndex:
    case isam::FindingKind::kDataFile:
      return "tvntool rebuild " + shellWord(dir) + " " + f.fileSet;
    default:
      return "";
  }
}

const char* kindName(isam::FindingKind k) {
  switch (k) {
    case isam::FindingKind::kFolder: return "folder";
    case isam::FindingKind::kOpen: return "open";
    case isam::FindingKind::kDataFile: return "dataFile";
    case isam::FindingKind::kIndex: return "index";
  }
  return "";
}

std::string jsonList(platform::Env* env, const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i ? "," : "") + platform::jsonQuote(platform::ansiToUtf8(env, names[i]));
  }
  return out + "]";
}

int runVerify(const VerifyArgs& a, Context& c) {
  std::vector<const isam::IsamFileDef*> sets;
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    sets.push_back(&schema::fileSetDef(set));
  }
  isam::CheckOptions options;
  Progress progress(c.env, c.err, !a.quiet);
  options.progress = [&](uint64_t done, uint64_t total) { progress.update(done, total); };
  progress.begin("verify");
  const isam::CheckReport report = isam::checkDatabase(a.dir, sets, options);
  progress.finish();
  platform::Env* env = c.env;
  if (a.json) {
    std::string out = "{\"folder\":" + platform::jsonQuote(platform::ansiToUtf8(env, a.dir)) +
                      ",\"ok\":" + (report.clean() ? "true" : "false") +
                      ",\"changed\":" + jsonList(env, report.changedSets) +
                      ",\"readOnly\":" + jsonList(env, report.readOnlySets) + ",\"findings\":[";
    for (size_t i = 0; i < report.findings.size(); ++i) {
      const isam::Finding& f = report.findings[i];
      const std::string mend = mendingCommand(f, a.dir);
      out += std::string(i ? "," : "") + "\n{\"fileSet\":" + platform::jsonQuote(f.fileSet) +
             ",\"kind\":\"" + kindName(f.kind) +
             "\",\"text\":" + platform::jsonQuote(platform::ansiToUtf8(env, f.text)) +
             ",\"mend\":" +
             (mend.empty() ? std::string("null")
                           : platform::jsonQuote(platform::ansiToUtf8(env, mend))) +
             "}";
    }
    out += "\n]}\n";
    std::fputs(out.c_str(), c.out);
    return report.clean() ? 0 : 1;
  }
  if (report.clean()) {
    std::fprintf(c.out, "ok\n");
    return 0;
  }
  for (const isam::Finding& f : report.findings) std::fprintf(c.out, "%s\n", f.text.c_str());
  if (!report.changedSets.empty()) {
    std::string names;
    for (const std::string& s : report.changedSets) names += (names.empty() ? "" : ", ") + s;
    std::fprintf(c.out, "%s: %s\n", names.c_str(), kChanged);
  }
  // What mends the findings, each command once, in the order found.
  std::vector<std::string> mends;
  bool unmended = false;
  for (const isam::Finding& f : report.findings) {
    const std::string m = mendingCommand(f, a.dir);
    if (m.empty()) {
      unmended = unmended || f.kind == isam::FindingKind::kDataFile;
      continue;
    }
    bool seen = false;
    for (const std::string& e : mends) seen = seen || e == m;
    if (!seen) mends.push_back(m);
  }
  if (!mends.empty()) {
    std::fprintf(c.out, "to mend:\n");
    for (const std::string& m : mends) std::fprintf(c.out, "  %s\n", m.c_str());
  }
  if (unmended) {
    std::fprintf(c.out,
                 "no tvntool command mends the data-file findings: restore the file set from a "
                 "backup\n");
  }
  return 1;
}

const Command kVerify{"verify",
                      "check every record and index of a TALVORN database; \"ok\" when clean",
                      [](app::Options& o, VerifyArgs& a) {
                        o.positional("DIR", &a.dir, "the database folder");
                        o.flag("--quiet", &a.quiet, "no progress on standard error");
                        o.flag("--json", &a.json, "one JSON document with the findings as a list");
                        o.footer(
                            "The database may be in use: each file set is read until two "
                            "readings agree.\n"
                            "Exit status: 0 clean, 1 findings (or the database kept changing), "
                            "2 usage error.");
                      },
                      &runVerify};

}  // namespace
}  // namespace tool
}  // namespace tvn
