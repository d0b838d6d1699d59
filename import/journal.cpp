/*
 * Keeps a journal of an import run, from which a later start can settle what a stopped run left
 * half done. During the run, JournalStore puts an 'R' entry with the record's image before each
 * add and a 'D' entry after it; in between, the engine's write observer reports slots as 'S'
 * entries, and 'B' and 'E' entries bracket a patient. parseJournal reads these back up to the
 * first entry that is torn or out of place. replayJournals then keeps the patients whose end and
 * finished records are confirmed, takes the records of the others back and brings the ledger in
 * line. A journal is deleted last, once the files it speaks of are flushed.
 */
#include "import/journal.h"

#include <cstring>
#include <map>

#include "import/ledger.h"
#include "import/lookup.h"
#include "import/patient_importer.h"
#include "isam/engine_state.h"
#include "isam/rebuild.h"
#include "platform/byte_order.h"
#include "schema/file_defs.h"

namespace tvn {
namespace import {

// Journal and run mark share their stem: "TVNImport-7.run" goes with "TVNImport-7.jnl". begin()
// and replayJournals swap the two suffixes in opposite directions, so both must change together.
const char kJournalSuffix[] = ".jnl";

namespace {

// An entry is the payload length (4 bytes, little-endian), the kind (1 byte), the payload and a
// CRC over kind and payload. An 'S' entry with its 8-byte position takes 5 + 8 + 4 = 17 bytes.
constexpr size_t kEntryHead = 5;   // length and kind
constexpr size_t kEntryCheck = 4;  // the CRC
// 1048576 bytes; parseJournal takes a greater length as the end of the journal.
constexpr uint32_t kLongestPayload = 1u << 20;

const char kRunSuffix[] = ".run";

// Entry i is the result of eight shift steps on the byte i with the reflected CRC-32 polynomial.
// For 128, seven shifts bring it down to 1 and the eighth gives 0xEDB88320.
struct Crc32Table {
  uint32_t t[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};

void put32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  put32le(b, v);
  out->insert(out->end(), b, b + 4);
}

void put64(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[8];
  put64le(b, v);
  out->insert(out->end(), b, b + 8);
}

// The length goes first in two bytes, so a text is cut at 65535 bytes, the most they can state.
// "abc" becomes 03 00 61 62 63.
void putText(std::vector<uint8_t>* out, const std::string& text) {
  const size_t n = text.size() < 0xFFFF ? text.size() : 0xFFFF;
  uint8_t b[2];
  put16le(b, static_cast<uint16_t>(n));
  out->insert(out->end(), b, b + 2);
  out->insert(out->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads a payload front to back; `ok` stays true while every read fitted.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  // A failed read is sticky: from then on each read gives 0 or an empty text and moves nothing. A
  // caller can therefore read several fields in a row and look at `ok` once.
  bool take(size_t n) {
    if (!ok || left < n) return ok = false;
    return true;
  }
  uint32_t u32() {
    if (!take(4)) return 0;
    const uint32_t v = get32le(p);
    p += 4, left -= 4;
    return v;
  }
  uint64_t u64() {
    if (!take(8)) return 0;
    const uint64_t v = get64le(p);
    p += 8, left -= 8;
    return v;
  }
  uint8_t u8() {
    if (!take(1)) return 0;
    const uint8_t v = *p;
    ++p, --left;
    return v;
  }
  std::string text() {
    if (!take(2)) return std::string();
    const size_t n = get16le(p);
    p += 2, left -= 2;
    if (!take(n)) return std::string();
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n, left -= n;
    return s;
  }
};

// Gives -1 for a file outside the five sets; recordIntent then refuses, and the add is not made.
int setOfFile(const ImportDatabase& db, int16_t dataFileNumber) {
  if (dataFileNumber == db.patientFile) return schema::kPatientSet;
  if (dataFileNumber == db.caseFile) return schema::kPatientCaseSet;
  if (dataFileNumber == db.conditionFile) return schema::kConditionSet;
  if (dataFileNumber == db.alertFile) return schema::kAlertSet;
  if (dataFileNumber == db.edocumentFile) return schema::kEDocumentSet;
  return -1;
}

// The file number is dropped: slotTaken counts the position towards whichever record has its
// intent open.
void heardSlot(int16_t, uint64_t position, void* context) {
  static_cast<Journal*>(context)->slotTaken(position);
}

void heardFlush(void* context);

}  // namespace

// Inverting on the way in and out lets a checksum go on over pieces: passing the result for one
// piece as `crc` with the next gives the checksum of both together. A start value of 0 gives the
// usual CRC-32.
uint32_t crc32(const void* data, size_t length, uint32_t crc) {
  static const Crc32Table table;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The result is what the entries say up to the first one that is cut short, fails its CRC or does
// not fit the entries before it. Nothing after that point is used, even if it would read well.
JournalContents parseJournal(const std::string& bytes) {
  JournalContents out;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  // Null until the first 'B', which is how entries without a patient are refused. It points into
  // out.patients and must be set again after each push_back, as growing the vector moves its
  // elements.
  JournalPatient* patient = nullptr;
  while (at < bytes.size()) {
    if (bytes.size() - at < kEntryHead + kEntryCheck) break;
    const uint32_t n = get32le(b + at);
    // The check above guarantees at least 9 bytes, so these unsigned subtractions cannot wrap.
    if (n > kLongestPayload || bytes.size() - at - kEntryHead - kEntryCheck < n) break;
    if (crc32(b + at + 4, 1 + n) != get32le(b + at + kEntryHead + n)) break;
    const char kind = static_cast<char>(b[at + 4]);
    Reader r{b + at + kEntryHead, n};
    bool good = true;
    switch (kind) {
      // The fields are read in the order beginPatient writes them; a change to one needs the same
      // change in the other.
      case 'B': {
        JournalPatient p;
        p.place = r.u32();
        p.earlierNumber = static_cast<int32_t>(r.u32());
        p.earlierMissing = r.u32();
        p.hash = r.text();
        p.file = r.text();
        p.name = r.text();
        good = r.ok;
        if (good) {
          out.patients.push_back(std::move(p));
          patient = &out.patients.back();
        }
        break;
      }
      case 'R': {
        JournalRecord rec;
        rec.set = r.u8();
        good = r.ok && patient != nullptr && rec.set < schema::kFileSetCount;
        if (good) {
          // The image has no length of its own: it is whatever the payload holds after the set
          // byte.
          rec.image.assign(r.p, r.p + r.left);
          patient->records.push_back(std::move(rec));
        }
        break;
      }
      // Both kinds belong to the latest record, and a later position replaces an earlier one: 'S'
      // 4096 followed by 'S' 8192 leaves 8192. 'D' also marks the add as finished.
      case 'S':
      case 'D': {
        const uint64_t position = r.u64();
        good = r.ok && patient != nullptr && !patient->records.empty();
        if (good) {
          JournalRecord& rec = patient->records.back();
          rec.position = position;
          if (kind == 'D') rec.done = true;
        }
        break;
      }
      case 'E':
        good = patient != nullptr;
        if (good) {
          patient->number = static_cast<int32_t>(r.u32());
          // The mask drops bits that stand for no known part.
          patient->missing = r.u32() & kAllParts;
          patient->ended = r.ok;
          good = r.ok;
        }
        break;
      default:
        good = false;
    }
    if (!good) break;  // an entry this reader cannot place: taken as the end
    at += kEntryHead + n + kEntryCheck;
  }
  // True when reading stopped before the last byte, whatever the reason.
  out.tornTail = at < bytes.size();
  return out;
}

namespace {
void heardFlush(void* context) {
  static_cast<Journal*>(context)->flushIfNeeded();
}
}  // namespace

// The engine holds a pointer to observer_, so it must be withdrawn before this object goes.
// Passing false keeps a journal with entries for a later replay.
Journal::~Journal() { end(false); }

platform::OsError Journal::begin(platform::Env* env, const std::string& runMarkPath) {
  end(false);
  env_ = env;
  const size_t q = sizeof kRunSuffix - 1;
  // The name needs something before ".run"; the bare suffix is refused too.
  if (runMarkPath.size() <= q || runMarkPath.compare(runMarkPath.size() - q, q, kRunSuffix) != 0) {
    return platform::kErrInvalidParameter;
  }
  path_ = runMarkPath.substr(0, runMarkPath.size() - q) + kJournalSuffix;
  std::unique_ptr<platform::File> f;
  // A journal of this name is one a stopped run left unreplayed only if
  // the start-up could not replay it; it is replaced by this run's, which
  // holds the same run mark name, only after that replay removed it.
  const platform::OsError e = env->openFile(path_, platform::kAccessReadWrite,
                                            platform::kShareRead, platform::Disposition::kCreateNew,
                                            &f);
  if (e != platform::kOk) {
    path_.clear();
    return e;
  }
  file_ = std::move(f);
  size_ = 0;
  failed_ = false;
  // Installed only once the file is open, so a failed begin() leaves no observer pointing here.
  observer_.slotTaken = &heardSlot;
  observer_.beforeFlush = &heardFlush;
  observer_.context = this;
  isam::setWriteObserver(&observer_);
  return platform::kOk;
}

// Appends one entry with a single write at the known end. The first failure is final: failed_
// makes later calls return false until begin() opens a new journal.
bool Journal::put(char kind, const std::vector<uint8_t>& payload) {
  if (file_ == nullptr || failed_) return false;
  std::vector<uint8_t> entry;
  entry.reserve(kEntryHead + payload.size() + kEntryCheck);
  put32(&entry, static_cast<uint32_t>(payload.size()));
  entry.push_back(static_cast<uint8_t>(kind));
  entry.insert(entry.end(), payload.begin(), payload.end());
  // Starts at offset 4, so kind and payload are covered and the length is not, just as
  // parseJournal checks it.
  put32(&entry, crc32(entry.data() + 4, entry.size() - 4));
  uint32_t done = 0;
  ++writes_;
  const platform::OsError e =
      file_->writeAt(size_, entry.data(), static_cast<uint32_t>(entry.size()), &done);
  if (e != platform::kOk || done != entry.size()) {
    // A torn entry ends what the journal says; nothing after it may be
    // written, or it would not be read.
    failed_ = true;
    return false;
  }
  size_ += entry.size();
  dirty_ = true;
  return true;
}

void Journal::flushIfNeeded() {
  if (file_ == nullptr || !dirty_) return;
  ++flushes_;
  // After a failed flush dirty_ stays set, and the next call tries again.
  if (file_->flush() == platform::kOk) dirty_ = false;
}

// earlierNumber and earlierMissing are what the replay writes back to the ledger if this patient
// has to be taken back.
bool Journal::beginPatient(const std::string& hash, uint32_t place, int32_t earlierNumber,
                           unsigned earlierMissing, const std::string& file,
                           const std::string& name) {
  std::vector<uint8_t> p;
  put32(&p, place);
  put32(&p, static_cast<uint32_t>(earlierNumber));
  put32(&p, earlierMissing);
  putText(&p, hash);
  putText(&p, file);
  putText(&p, name);
  return put('B', p);
}

// Must come before the add. The length is taken from the set's definition, so `image` must hold a
// whole record of that set. Resetting lastSlot_ keeps the slot of the record before from being
// credited to this one.
bool Journal::recordIntent(int16_t dataFileNumber, const void* image) {
  const int set = setOfFile(database_, dataFileNumber);
  if (set < 0) return false;
  const size_t length = schema::fileSetDef(set).recordLength;
  std::vector<uint8_t> p;
  p.reserve(1 + length);
  p.push_back(static_cast<uint8_t>(set));
  const uint8_t* b = static_cast<const uint8_t*>(image);
  p.insert(p.end(), b, b + length);
  inRecord_ = put('R', p);
  lastSlot_ = 0;
  return inRecord_;
}

// Reports outside an intent are ignored. An add may report more than one slot; the last one
// counts, here and in parseJournal.
void Journal::slotTaken(uint64_t position) {
  if (!inRecord_) return;
  lastSlot_ = position;
  std::vector<uint8_t> p;
  put64(&p, position);
  put('S', p);
}

// Repeats the last slot with the 'D'. It is called only after a successful add, so a failed one
// stays unfinished in the journal and the replay takes back what it left at its slot.
void Journal::recordDone() {
  if (!inRecord_) return;
  inRecord_ = false;
  std::vector<uint8_t> p;
  put64(&p, lastSlot_);
  put('D', p);
}

// Closes a record left open by a failed add, so that later slot reports are not counted towards
// it.
void Journal::endPatient(int32_t number, unsigned missing) {
  inRecord_ = false;
  std::vector<uint8_t> p;
  put32(&p, static_cast<uint32_t>(number));
  put32(&p, missing);
  put('E', p);
}

// `durable` says that the run's files need the journal no more. The file is then deleted, unless a
// write to it failed; otherwise a journal with entries stays for replayJournals. A second call
// finds no file and does nothing.
void Journal::end(bool durable) {
  if (file_ == nullptr) return;
  isam::setWriteObserver(nullptr);
  flushIfNeeded();
  file_->close();
  file_.reset();
  // A journal with no entry tells nothing, whatever became of the files.
  if ((durable && !failed_) || size_ == 0) env_->deleteFile(path_);
  path_.clear();
}

isam::ErrorNumber JournalStore::addRecord(int16_t dataFileNumber, void* record) {
  // Without an open journal the add goes straight to the inner store.
  if (journal_ == nullptr || !journal_->open()) return inner_->addRecord(dataFileNumber, record);
  // Without its intent on record, an add could not be taken back.
  if (!journal_->recordIntent(dataFileNumber, record)) return isam::error::kWriteFailed;
  const isam::ErrorNumber e = inner_->addRecord(dataFileNumber, record);
  if (e == 0) journal_->recordDone();
  return e;
}

// Goes on after a failure so that the remaining files are still flushed, and gives true only if
// each .dat and .idx file was opened and flushed. The wide sharing lets the open succeed beside
// programs that have the files open and share them.
bool flushDatabaseFiles(platform::Env* env, const std::string& dir) {
  bool all = true;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    for (const char* ext : {".dat", ".idx"}) {
      const std::string path = platform::joinPath(dir, std::string(schema::fileSetName(set)) + ext);
      std::unique_ptr<platform::File> f;
      if (env->openFile(path, platform::kAccessReadWrite,
                        platform::kShareRead | platform::kShareWrite | platform::kShareDelete,
                        platform::Disposition::kOpenExisting, &f) != platform::kOk ||
          f->flush() != platform::kOk) {
        all = false;
      }
      if (f) f->close();
    }
  }
  return all;
}

namespace {

bool isJournalName(const std::string& name) {
  static const char prefix[] = "TVNImport-";
  const size_t p = sizeof prefix - 1, q = sizeof kJournalSuffix - 1;
  // Strictly longer than both parts together: "TVNImport-7.jnl" passes, "TVNImport-.jnl" does not.
  return name.size() > p + q && name.compare(0, p, prefix) == 0 &&
         name.compare(name.size() - q, q, kJournalSuffix) == 0;
}

// The ledger's last word on a patient, as (number, missing); (0, all) when
// it has none.
bool ledgerSays(const Ledger& ledger, const JournalPatient& p, int32_t number, unsigned missing) {
  const LedgerEntry* e = ledger.find(p.hash, p.place);
  if (e == nullptr) return number == 0;
  return e->number == number && (number == 0 || e->missing == missing);
}

// Writes nothing when the ledger already says the same, so a journal replayed a second time adds
// no repeated entry. Number 0 stands for a patient not in the database and is stored with all
// parts missing.
bool appendLedger(platform::Env* env, Ledger* ledger, const JournalPatient& p, int32_t number,
                  unsigned missing) {
  if (ledgerSays(*ledger, p, number, missing)) return true;
  LedgerEntry e;
  e.hash = p.hash;
  e.place = p.place;
  e.time = env->unixTime();
  e.number = number;
  e.missing = number == 0 ? unsigned{kAllParts} : missing;
  e.file = p.file;
  e.name = p.name;
  return ledger->append(e) == platform::kOk;
}

}  // namespace

// Settles the journals of stopped runs found in `dir`. A journal counts in `left` when it could
// not be read or settled, and stays for the next start; one whose run still goes on is passed over
// without being counted.
ReplayReport replayJournals(platform::Env* env, const std::string& dir) {
  ReplayReport report;
  std::vector<std::string> names;
  if (env->listDirectory(dir.empty() ? "." : dir, &names) != platform::kOk) return report;
  std::unique_ptr<DatabaseReader> db;
  std::unique_ptr<Ledger> ledger;
  // The sets nobody else has open, looked at just before this replay opens
  // them: only their key counts may be set by counting.
  bool free[schema::kFileSetCount] = {};
  for (const std::string& name : names) {
    if (!isJournalName(name)) continue;
    const std::string path = platform::joinPath(dir, name);
    const std::string mark =
        path.substr(0, path.size() - (sizeof kJournalSuffix - 1)) + kRunSuffix;
    // A run that goes on holds its mark sharing nothing.
    if (env->pathExists(mark) && isam::probeExclusive(mark) != 0) continue;
    // Its run may have ended between the look at the mark and now, and
    // removed the journal: then there is nothing to do.
    std::string bytes;
    // A file that is there but cannot be read is counted as left.
    if (!platform::readWholeFile(env, path, &bytes)) {
      if (env->pathExists(path)) ++report.left;
      continue;
    }
    const JournalContents contents = parseJournal(bytes);
    bool settled = true;
    if (!contents.patients.empty()) {
      // Database and ledger are opened at the first journal with patients and stay open until one
      // is settled. The next such journal opens them again and looks at the sets anew.
      if (db == nullptr) {
        // The look is an open that shares nothing, for a moment: another
        // program opening the file just then is refused. So it is taken
        // only when a stopped run left patients to replay, never at an
        // ordinary start.
        for (int set = 0; set < schema::kFileSetCount; ++set) {
          const std::string base = platform::joinPath(dir, schema::fileSetName(set));
          free[set] =
              isam::probeExclusive(base + ".dat") == 0 && isam::probeExclusive(base + ".idx") == 0;
        }
        db.reset(new DatabaseReader);
        const platform::Status opened = db->open(dir);
        if (!opened.ok()) {
          report.notes.push_back("The journal " + path + " could not be replayed: " +
                                 opened.message());
          ++report.left;
          db.reset();
          continue;
        }
        ledger.reset(new Ledger);
        ledger->load(env, dir);
      }
      for (const JournalPatient& p : contents.patients) {
        // A patient is kept if its end was journaled and each finished record is found complete at
        // its slot. An unfinished record does not change this; it is taken back on its own below.
        bool keep = p.ended;
        for (const JournalRecord& r : p.records) {
          if (!r.done || !keep) continue;
          isam::AddedRecord state = isam::AddedRecord::kNotThere;
          if (isam::ctaddedrecord(db->dataFile(r.set), r.position, r.image.data(), &state) != 0 ||
              state != isam::AddedRecord::kComplete) {
            keep = false;
          }
        }
        if (keep) {
          // An ended patient with number 0 gets no ledger entry but still counts as kept.
          if (p.number != 0 && !appendLedger(env, ledger.get(), p, p.number, p.missing)) {
            settled = false;
          }
          ++report.kept;
        } else if (!appendLedger(env, ledger.get(), p, p.earlierNumber, p.earlierMissing)) {
          // Taken back while the ledger names it, the patient would be
          // completed under a number nobody holds: it waits.
          settled = false;
          continue;
        }
        bool all = true;
        // Backwards, so the records added last go first.
        for (auto it = p.records.rbegin(); it != p.records.rend(); ++it) {
          // Position 0 means no slot was journaled, so there is nothing to take back. Finished
          // records of a kept patient stay.
          if (it->position == 0 || (keep && it->done)) continue;
          int16_t lastKey = -1;
          isam::ErrorNumber e =
              isam::cttakeback(db->dataFile(it->set), it->position, it->image.data(), &lastKey);
          // Its add may have stopped between that key and the index's count.
          int64_t change = 0;
          // Counting is right only for an unfinished add that had reached a key, and only in a set
          // nobody else had open.
          if (e == 0 && lastKey >= 0 && !it->done && free[it->set]) {
            e = isam::ctrecountkeys(lastKey, &change);
          }
          if (change != 0) {
            report.notes.push_back("The key count of an index of " +
                                   std::string(schema::fileSetName(it->set)) + " was set right (" +
                                   std::to_string(change) + ")");
          }
          if (e != 0) {
            all = false;
            report.notes.push_back("A record of " + p.name + " in " +
                                   schema::fileSetName(it->set) + " at " +
                                   std::to_string(it->position) +
                                   " could not be taken back (error " + std::to_string(e) + ")");
          }
        }
        // One record that cannot be taken back keeps the whole journal, though the remaining
        // records are still worked through.
        if (!all) settled = false;
        if (!keep && all) {
          ++report.takenBack;
          report.notes.push_back("Taken back: " + p.name + " (place " + std::to_string(p.place) +
                                 " of " + p.file + "), left unfinished by a stopped import");
        }
      }
    }
    if (!settled) {
      ++report.left;
      continue;
    }
    if (db != nullptr) {
      // The engine's files are closed before the flush below opens them by name.
      db->close();
      db.reset();
    }
    // What the replay wrote must be durable before the journal goes.
    const bool durable = flushDatabaseFiles(env, dir) && (ledger == nullptr || ledger->flush() == 0);
    // If the flush or the deletion fails, the journal stays and the next start replays it again.
    if (!durable || env->deleteFile(path) != platform::kOk) {
      ++report.left;
      continue;
    }
    ++report.journals;
  }
  return report;
}

}  // namespace import
}  // namespace tvn
