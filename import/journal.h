// The import journal: what an import run is about to write and has
// written, patient by patient, so that whatever stops the run (a kill, a
// power cut), the next start takes back a patient it left unfinished and
// the ledger (import/ledger.h) names only patients that are there. The
// database files do not change format; only this program reads a journal.
//
// One journal per run, in the data folder beside the run's mark
// (app/run_marks.h): "TVNImport-N.jnl" beside "TVNImport-N.run". A journal
// whose mark is held belongs to a run that goes on; any other is replayed
// (replayJournals) and then removed.
//
// The file is a sequence of entries, integers little-endian:
//
//   offset  size  what
//   0       4     n, the length of the payload
//   4       1     kind (below)
//   5       n     payload
//   5+n     4     CRC-32 (IEEE 802.3, reflected, as zip uses it) of the
//                 bytes 4 .. 5+n-1 (kind and payload)
//
// Reading stops at the first entry that does not fit in the file or fails
// its CRC: the torn tail of a stopped write reads as not written, and what
// follows it is not read either.
//
//   kind 'B'  a patient begins (before its first write):
//             4 place (1, 2, ... among the file's patients with a last name)
//             4 earlier number (0: a new patient; else the number the
//               ledger gave it, whose missing parts this run adds)
//             4 earlier missing (PatientPart bits, with an earlier number)
//             then three texts, each 2 bytes of length and the bytes: the
//             export file's SHA-256 (hex), its name, "LAST, FIRST"
//   kind 'R'  a record is about to be added (before ctaddrec):
//             1 file set (schema::kPatientSet ...), then the record image
//   kind 'S'  the engine chose the slot of that record (before its header
//             write takes it): 8 position
//   kind 'D'  that record is added with all of its keys: 8 position
//   kind 'E'  the patient's commit ended: 4 number, 4 missing parts
//             (PatientPart bits: what the ledger says of it)
//
// Flushes. Every entry is written with one call before the step it
// describes, and is not flushed on its own: a killed process loses no
// write the system was given. Against a power cut, in which only flushed
// bytes survive, the journal is flushed before every flush of a database
// file (isam::WriteObserver::beforeFlush), so that no change of the
// database becomes durable before the entries that describe it. The
// engine flushes the data and index files only as it grows them and as a
// write-through set requires, so this costs a flush now and then, not one
// per record. At the run's end the database files and the ledger are
// flushed before the journal is removed.

#ifndef TVN_IMPORT_JOURNAL_H_
#define TVN_IMPORT_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "import/patient_sink.h"
#include "import/record_store.h"
#include "isam/isam.h"
#include "platform/platform.h"

namespace tvn {
namespace import {

extern const char kJournalSuffix[];  // ".jnl"

// CRC-32 of `length` bytes (starting value `crc`, 0 for a new one).
uint32_t crc32(const void* data, size_t length, uint32_t crc = 0);

// One patient as its journal tells it.
struct JournalRecord {
  int set = -1;                 // schema::kPatientSet ...
  std::vector<uint8_t> image;
  uint64_t position = 0;        // 0: no slot chosen
  bool done = false;
};
struct JournalPatient {
  uint32_t place = 0;
  int32_t earlierNumber = 0;
  unsigned earlierMissing = 0;
  std::string hash, file, name;
  std::vector<JournalRecord> records;
  bool ended = false;
  int32_t number = 0;
  unsigned missing = 0;
};
struct JournalContents {
  std::vector<JournalPatient> patients;
  bool tornTail = false;  // bytes after the last good entry
};
JournalContents parseJournal(const std::string& bytes);

// The journal a run writes. Threads: the import's.
class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates the journal beside the run mark `runMarkPath` ("X.run" gives
  // "X.jnl") and has the engine tell it of slots and flushes. 0 or the
  // system error (the run then goes on without one: its patients are not
  // protected).
  platform::OsError begin(platform::Env* env, const std::string& runMarkPath);
  bool open() const { return file_ != nullptr; }
  // The file numbers of the open database, for the file set of a record.
  void setDatabase(const ImportDatabase& database) { database_ = database; }

  // The entries; false when the write failed (the step must not be taken).
  bool beginPatient(const std::string& hash, uint32_t place, int32_t earlierNumber,
                    unsigned earlierMissing, const std::string& file, const std::string& name);
  bool recordIntent(int16_t dataFileNumber, const void* image);  // the record length
  void slotTaken(uint64_t position);
  void recordDone();
  void endPatient(int32_t number, unsigned missing);
  // Flushes what was written since the last flush (before the engine
  // flushes a database file).
  void flushIfNeeded();
  // The write calls and flushes made (the benchmark's figures).
  uint64_t writes() const { return writes_; }
  uint64_t flushes() const { return flushes_; }

  // The run's end: the engine no longer tells it anything; with `durable`
  // (the database files and the ledger were flushed) the journal is
  // removed, else it stays for the next start's replay.
  void end(bool durable);

 private:
  bool put(char kind, const std::vector<uint8_t>& payload);

  platform::Env* env_ = nullptr;
  std::unique_ptr<platform::File> file_;
  std::string path_;
  uint64_t size_ = 0;
  bool dirty_ = false;
  bool failed_ = false;
  bool inRecord_ = false;
  uint64_t lastSlot_ = 0;
  uint64_t writes_ = 0, flushes_ = 0;
  ImportDatabase database_;
  isam::WriteObserver observer_;
};

// A record store that journals each add of `inner` (not owned) in
// `journal` (not owned): 'R' before it, 'S' from the engine, 'D' after a
// success. An add whose intent cannot be written is not made (112, disk
// full).
class JournalStore : public RecordStore {
 public:
  JournalStore(RecordStore* inner, Journal* journal) : inner_(inner), journal_(journal) {}
  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override {
    return inner_->lastKey(keyNumber, record);
  }
  isam::ErrorNumber addRecord(int16_t dataFileNumber, void* record) override;
  isam::ErrorNumber targetKey(int16_t keyNumber, const void* fields, int segments,
                              int lastSegmentBytes, void* target, int* significant) override {
    return inner_->targetKey(keyNumber, fields, segments, lastSegmentBytes, target, significant);
  }
  isam::ErrorNumber findRecords(int16_t keyNumber, const uint8_t* target, int significant,
                                int recordLength, const RecordVisitor& visit) override {
    return inner_->findRecords(keyNumber, target, significant, recordLength, visit);
  }

 private:
  RecordStore* inner_;
  Journal* journal_;
};

// Flushes the ten files of the database in `dir` (each opened for the
// flush alone); false when one could not be opened or flushed.
bool flushDatabaseFiles(platform::Env* env, const std::string& dir);

// What a replay did.
struct ReplayReport {
  int journals = 0;     // journals of stopped runs replayed and removed
  int kept = 0;         // patients found complete (the ledger set right)
  int takenBack = 0;    // unfinished patients taken back
  int left = 0;         // journals left for the next start (busy, failed)
  std::vector<std::string> notes;  // status-log lines
};

// Replays every journal in `dir` whose run is gone, with the five file
// sets opened shared through the engine of this thread (as an import opens
// them, beside the other programs), under the caller's repair claim.
//
// The rule, per patient of a journal:
//  - ended ('E'), and every record it added ('D') is there with all of its
//    keys: kept. The ledger gets the journal's last word on it (number and
//    missing parts) when its own last line says otherwise (a power cut
//    may have lost the ledger's line).
//  - otherwise (not ended, or something of it lost): taken back entirely,
//    record by record, the last first (isam::cttakeback: its keys deleted,
//    its slot returned to the delete stack, actcnt set right; a slot
//    taken and never written returned too). Only slots that hold this
//    journal's image are touched (whole, or its first bytes as a kill in
//    the middle of its write leaves them: isam/record_undo.h). Before anything is taken back, the
//    ledger gets a line saying so: number 0 (not imported) for a new
//    patient, its earlier number and missing parts for one this run was
//    completing, so that an import of the file again adds it once. A form
//    document file copied into EDocuments for it stays there, named by no
//    record.
// Completing instead would need the form document's bytes, which the
// journal does not keep; taking back is the same whatever was left.
// A journal is removed once every patient is settled and the database
// files and the ledger are flushed; otherwise it stays. Replaying a
// journal twice does what replaying it once does.
ReplayReport replayJournals(platform::Env* env, const std::string& dir);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_JOURNAL_H_
