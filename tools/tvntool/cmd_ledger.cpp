// tvntool ledger DIR: lists what the import ledger of the data folder DIR
// (import/ledger.h) says was imported when, oldest first, one line per
// ledger line (a patient has one once its Patient record is added and one
// when the rest is stored):
//   2026-12-18 20:55:01 UTC  intake.zlv  patient 2 of the file  DOE, JANE  number 1043  file 1a2b3c4d5e6f
// (the export file's identity shortened to 12 digits), then a count. A line
// of the ledger that cannot be read is named on stderr and the status is 1;
// the ledger is only read. No ledger: "no patient imported through the
// ledger yet".

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "import/ledger.h"
#include "isam/rebuild.h"
#include "platform/platform.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

struct LedgerArgs {
  std::string dir;
};

std::string utcTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* tm = std::gmtime(&t);
  if (tm == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", tm);
  return text;
}

int runLedger(const LedgerArgs& a, Context& c) {
  if (int failed = c.checkFolder(a.dir)) return failed;
  const std::string path = platform::joinPath(a.dir, import::kLedgerName);
  std::string text;
  platform::OsError e = platform::kOk;
  if (!platform::readWholeFile(c.env, path, &text, &e)) {
    if (e == platform::kErrFileNotFound) {
      std::fprintf(c.out, "no patient imported through the ledger yet\n");
      return 0;
    }
    return c.error("%s cannot be read (system error %u)", path.c_str(), static_cast<unsigned>(e));
  }
  const import::LedgerContents contents = import::parseLedger(text);
  std::set<std::string> files;
  for (const import::LedgerEntry& entry : contents.entries) {
    files.insert(entry.hash);
    // Number 0: a replay took back what a stopped run had added of it.
    const std::string number = entry.number == 0 ? std::string("taken back, not imported")
                                                 : "number " + std::to_string(entry.number) +
                                                       (entry.missing ? " (parts missing)" : "");
    std::fprintf(c.out, "%s  %s  patient %u of the file  %s  %s  file %s\n",
                 utcTime(entry.time).c_str(), entry.file.c_str(),
                 static_cast<unsigned>(entry.place), entry.name.c_str(), number.c_str(),
                 entry.hash.substr(0, 12).c_str());
  }
  std::fprintf(c.out, "%llu line(s) of %llu export file(s)\n",
               static_cast<unsigned long long>(contents.entries.size()),
               static_cast<unsigned long long>(files.size()));
  for (size_t line : contents.damagedLines) {
    c.error("%s: line %llu cannot be read", path.c_str(), static_cast<unsigned long long>(line));
  }
  if (contents.tornTail) c.error("%s: the last line was never finished", path.c_str());
  return contents.damagedLines.empty() ? 0 : 1;
}

const Command kLedger{"ledger", "list the patients the import ledger says were imported, and when",
                      [](app::Options& o, LedgerArgs& a) {
                        o.positional("DIR", &a.dir, "the database folder");
                      },
                      &runLedger};

}  // namespace
}  // namespace tool
}  // namespace tvn
