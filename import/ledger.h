// The import ledger: which patients of which export file were imported, so
// that a file opened again (kept after a failure, or simply the same
// download twice) adds nobody twice.
//
// The file "TVNImport.ledger" in the data folder, text in the ANSI code
// page. A patient gets a line once its Patient record is added (all other
// parts missing) and another when the rest is stored; the last line of a
// patient counts:
//
//   HASH TAB PLACE TAB TIME TAB NUMBER TAB MISSING TAB FILE TAB NAME TAB CHECK LF
//
//   HASH   the export file's identity: the SHA-256 of its bytes, 64
//          lower-case hexadecimal digits (the same bytes under another
//          name or in another folder are the same file);
//   PLACE  the patient's place among the file's patients that have a last
//          name: 1, 2, ... (decimal);
//   TIME   when it was added, seconds since 1970-01-01 UTC (decimal);
//   NUMBER the patient number its Patient record got (decimal);
//   MISSING the parts not stored yet, PatientPart bits (decimal): 0 for a
//          patient stored completely;
//   FILE   the export file's name without its folder;
//   NAME   "LAST, FIRST" (in FILE and NAME, tabs and line ends become
//          blanks);
//   CHECK  the first 8 hexadecimal digits of the SHA-256 of the line up to
//          its last tab (the tab excluded).
//
// NUMBER 0 says that the patient is not imported: a replay of a journal
// (import/journal.h) took back what a stopped run had added of it.
//
// A line whose CHECK does not match reads as not written. Several importers
// append at once: an append takes an exclusive lock of one byte far beyond
// the file's end (kLedgerLockOffset, waiting), cuts off a torn last line
// that a stopped program left, and writes its line in one call. A bad line
// before the last is damage: the ledger is copied aside as
// TVNImport.ledger.bad (.bad2, ...), its good lines are written back in its
// place, and the status log says so; the import goes on.
//
// Two runs on the same bytes (two copies of one download opened at once)
// would both find a patient missing and both add it: a run therefore
// claims the identity for its whole import, as an exclusive lock of the
// byte kLedgerFileLockBase + the first 32 bits of HASH (another file may
// share the byte: the two are then imported one after the other), taken
// before it reads the ledger.
//
// Lines are written through to the system after each patient's last record
// and are not flushed: a killed program loses no line. After a power cut
// the ledger keeps what the disk kept, like the database files themselves,
// which the engine does not flush either.

#ifndef TVN_IMPORT_LEDGER_H_
#define TVN_IMPORT_LEDGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "import/import_driver.h"
#include "import/journal.h"
#include "import/patient_importer.h"
#include "import/patient_sink.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

extern const char kLedgerName[];  // "TVNImport.ledger"
constexpr uint64_t kLedgerLockOffset = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t kLedgerFileLockBase = 0x7FFFFFFE00000000ull;

struct LedgerEntry {
  std::string hash;
  uint32_t place = 0;
  int64_t time = 0;
  int32_t number = 0;
  unsigned missing = 0;  // PatientPart bits
  std::string file;
  std::string name;
};

// The name of the file at `path` without its folder.
std::string baseName(const std::string& path);

// The text of one entry's line, LF included.
std::string ledgerLine(const LedgerEntry& entry);

// Ledger text read: the good entries in order, the 1-based numbers of the
// damaged lines before the last, and whether the last line is torn (not
// ended, or failing its check: an append that was stopped).
struct LedgerContents {
  std::vector<LedgerEntry> entries;
  std::vector<size_t> damagedLines;
  bool tornTail = false;
};
LedgerContents parseLedger(const std::string& text);

class Ledger {
 public:
  // Reads the ledger of the data folder `dir` ("" the current directory).
  // Never fails: a missing or unreadable ledger is empty; a damaged one is
  // set aside as described above.
  void load(platform::Env* env, const std::string& dir);
  // Claims the export file `hash` in the ledger of `dir` for as long as
  // this object lives (call before load). 0 when held; 33 when another run
  // holds it; another system error when the ledger cannot be opened (the
  // import then goes on unclaimed).
  platform::OsError claimFile(platform::Env* env, const std::string& dir, const std::string& hash);
  // The last entry of the patient at `place` of the file `hash`, or null.
  const LedgerEntry* find(const std::string& hash, uint32_t place) const;
  const std::vector<LedgerEntry>& entries() const { return entries_; }
  // Appends one entry; 0 or the system error (the import goes on).
  platform::OsError append(const LedgerEntry& entry);
  // Flushes what was appended (0 when nothing was); 0 or the system error.
  platform::OsError flush();

 private:
  platform::Env* env_ = nullptr;
  std::string path_;
  std::vector<LedgerEntry> entries_;
  std::unordered_map<std::string, size_t> last_;  // HASH + ":" + PLACE -> entry
  std::unique_ptr<platform::File> claim_;
  std::unique_ptr<platform::File> file_;  // for appends, once the first is made
};

// The import through the ledger. A patient whose place in the file `hash`
// the ledger names as complete is not added again, and one it names with
// parts missing gets only those (completePatient, under its number); both
// count in alreadyImported(), the second also in incomplete() while a part
// is still missing. Every other patient goes to `inner` and into the
// ledger.
class LedgerSink : public PatientSink {
 public:
  // With `journal` (not owned; may be null or closed) each patient's
  // commit is journaled (import/journal.h); a patient whose first entry
  // cannot be written is not added and counts as incomplete.
  LedgerSink(PatientImporter* inner, Ledger* ledger, platform::Env* env, std::string hash,
             std::string fileName, Journal* journal = nullptr);
  void reset() override { inner_->reset(); }
  void map(const std::string& name, const std::string& value) override { inner_->map(name, value); }
  void commit() override;
  int added() const override { return inner_->added(); }
  int incomplete() const override { return inner_->incomplete() + stillMissing_ + unjournaled_; }
  int alreadyImported() const override { return already_; }
  int suspected() const override { return inner_->suspected(); }
  std::string damagedFileSet() const override { return inner_->damagedFileSet(); }

 private:
  PatientImporter* inner_;
  Ledger* ledger_;
  platform::Env* env_;
  std::string hash_, fileName_;
  uint32_t place_ = 0;
  int already_ = 0;
  int stillMissing_ = 0;
  int unjournaled_ = 0;
  Journal* journal_;
};

enum class LedgerRun { kImported, kClaimedElsewhere };

// The import of the export file at `path` through the ledger of the data
// folder `dir`: the file's identity is claimed, the ledger read, and the
// file imported (import/import_driver.h) passing over the patients the
// ledger names. kClaimedElsewhere, with nothing done, when another run
// holds the same bytes. A file that cannot be read is imported without the
// ledger, so that the import's own load reports it.
// `path` is the one messages show, `givenPath` the spelling the file is read
// and deleted through (import/import_driver.h).
// With a `journal` (import/journal.h), whose store `importer` adds
// through, the ledger is flushed at the end.
LedgerRun importThroughLedger(const std::string& path, const std::string& givenPath,
                              const std::string& dir, PatientImporter* importer,
                              platform::Env* env, platform::Desktop* desktop,
                              ImportOutcome* outcome = nullptr, Journal* journal = nullptr);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_LEDGER_H_
