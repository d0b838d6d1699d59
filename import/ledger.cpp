/*
 * Keeps a text record of imported patients and uses it to decide, patient by patient, whether to
 * skip, complete or add. importThroughLedger hashes the export file, claims that hash, loads the
 * ledger and then runs the import through a LedgerSink. For a patient with a last name,
 * LedgerSink::commit looks up the hash and the patient's running number, lets the inner importer
 * do what is left and appends what changed. Ledger holds the entries in memory with an index to
 * the latest one per patient. ledgerLine and parseLine are two halves of one line format and have
 * to change together.
 */
#include "import/ledger.h"

#include <memory>
#include <utility>

#include "import/sha256.h"
#include "isam/engine_state.h"
#include "isam/rebuild.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace import {

const char kLedgerName[] = "TVNImport.ledger";

namespace {

// Changing this makes the lines already on disk fail their check, because parseLine compares the
// whole last field.
constexpr size_t kCheckDigits = 8;
// No line is longer: a torn tail is searched for its start within this.
constexpr uint32_t kLongestLine = 1024;

std::string check(const std::string& body) {
  Sha256 sha;
  sha.update(body.data(), body.size());
  return sha.hexDigest().substr(0, kCheckDigits);
}

// Tabs and line ends would break the line apart.
std::string field(const std::string& text, size_t width) {
  // The cut bounds the line: with widths 260 and 100, a 64-digit hash, the longest decimal
  // numbers, 8 check digits, 7 tabs and the LF, a line stays below 500 bytes and so within
  // kLongestLine.
  std::string out = text.substr(0, width);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The length limit lets parseLine convert without a range error: 9 digits reach at most 999999999,
// which fits int32_t, and 18 digits fit int64_t. A sign is refused too.
bool allDigits(const std::string& s, size_t most) {
  if (s.empty() || s.size() > most) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Hashes are looked up as text, so only the lower-case spelling is accepted.
bool isHash(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One line without its LF; false when it is not a good entry.
bool parseLine(const std::string& line, LedgerEntry* out) {
  // Empty fields are kept, so a line with an empty name still splits into 8 parts at its 7 tabs.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (parts.size() != 8) return false;
  // The check covers the same bytes that ledgerLine hashed as its body, taken from the raw line
  // and not rebuilt from the parts.
  if (parts[7] != check(line.substr(0, line.rfind('\t')))) return false;
  if (!isHash(parts[0]) || !allDigits(parts[1], 9) || !allDigits(parts[2], 18) ||
      !allDigits(parts[3], 9) || !allDigits(parts[4], 2)) {
    return false;
  }
  // Nothing can be refused from here on, so a bad line leaves *out untouched.
  out->hash = parts[0];
  out->place = static_cast<uint32_t>(std::stoul(parts[1]));
  out->time = std::stoll(parts[2]);
  out->number = static_cast<int32_t>(std::stol(parts[3]));
  out->missing = static_cast<unsigned>(std::stoul(parts[4])) & kAllParts;
  out->file = parts[5];
  out->name = parts[6];
  return true;
}

std::string key(const std::string& hash, uint32_t place) {
  return hash + ":" + std::to_string(place);
}

// Sharing is wide open because one Ledger can hold a claim handle and an append handle on the file
// at once, while other importers have theirs; the byte locks do the excluding.
platform::OsError openLedger(platform::Env* env, const std::string& path,
                             platform::Disposition how, std::unique_ptr<platform::File>* f) {
  return env->openFile(path, platform::kAccessReadWrite,
                       platform::kShareReadWrite | platform::kShareDelete, how, f);
}

platform::OsError readAll(platform::File* f, std::string* text) {
  uint64_t size = 0;
  platform::OsError e = f->size(&size);
  if (e != platform::kOk) return e;
  text->assign(static_cast<size_t>(size), '\0');
  uint32_t done = 0;
  if (size == 0) return platform::kOk;
  e = f->readAt(0, &(*text)[0], static_cast<uint32_t>(size), &done);
  // After a short read the text ends where the read did, so the zero filling never reaches the
  // parser.
  text->resize(done);
  return e;
}

// Holds the ledger's append lock for as long as it lives.
class LedgerLock {
 public:
  // Callers have to ask held(), since even a waiting lock can fail. The file must outlive this
  // object, which keeps only a bare pointer.
  explicit LedgerLock(platform::File* f) : f_(f) {
    held_ = f_->lock(kLedgerLockOffset, 1, platform::LockKind::kExclusive,
                     platform::LockWait::kWait) == platform::kOk;
  }
  ~LedgerLock() {
    if (held_) f_->unlock(kLedgerLockOffset, 1);
  }
  bool held() const { return held_; }

 private:
  platform::File* f_;
  bool held_ = false;
};

}  // namespace

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ledgerLine(const LedgerEntry& e) {
  const std::string body = e.hash + "\t" + std::to_string(e.place) + "\t" +
                           std::to_string(e.time) + "\t" + std::to_string(e.number) + "\t" +
                           std::to_string(e.missing) + "\t" + field(e.file, 260) + "\t" +
                           field(e.name, 100);
  return body + "\t" + check(body) + "\n";
}

LedgerContents parseLedger(const std::string& text) {
  LedgerContents out;
  size_t start = 0, number = 0;
  while (start < text.size()) {
    ++number;
    const size_t end = text.find('\n', start);
    LedgerEntry entry;
    const bool ended = end != std::string::npos;
    const bool good = ended && parseLine(text.substr(start, end - start), &entry);
    const bool last = !ended || end + 1 == text.size();
    if (good) {
      out.entries.push_back(std::move(entry));
    } else if (last) {
      out.tornTail = true;
    } else {
      out.damagedLines.push_back(number);
    }
    if (!ended) break;
    start = end + 1;
  }
  return out;
}

void Ledger::load(platform::Env* env, const std::string& dir) {
  env_ = env;
  path_ = platform::joinPath(dir, kLedgerName);
  entries_.clear();
  last_.clear();
  std::unique_ptr<platform::File> f;
  if (openLedger(env, path_, platform::Disposition::kOpenExisting, &f) != platform::kOk) return;
  std::string text;
  if (readAll(f.get(), &text) != platform::kOk) return;
  LedgerContents contents = parseLedger(text);
  if (!contents.damagedLines.empty()) {
    // Looked at again under the lock: an append or a repair of another
    // importer may have been under way.
    LedgerLock lock(f.get());
    // The second read replaces text as well, so the copy set aside and the lines written back come
    // from the same locked state.
    if (lock.held() && readAll(f.get(), &text) == platform::kOk) {
      contents = parseLedger(text);
    }
    if (lock.held() && !contents.damagedLines.empty()) {
      std::string aside = path_ + ".bad";
      // With .bad and .bad2 already there, the loop stops at .bad3.
      for (int n = 2; env->pathExists(aside) && n < 1000; ++n) {
        aside = path_ + ".bad" + std::to_string(n);
      }
      // Written from what was read rather than copied: on Windows a copy
      // cannot open a file that other importers hold open for writing.
      if (platform::writeWholeFile(env, aside, text) == platform::kOk) {
        std::string good;
        // The ledger is overwritten only once the copy is written. A torn last line is dropped
        // here too, as entries holds good lines only.
        for (const LedgerEntry& e : contents.entries) good += ledgerLine(e);
        uint32_t done = 0;
        if (f->writeAt(0, good.data(), static_cast<uint32_t>(good.size()), &done) ==
            platform::kOk) {
          // The good lines are shorter than the damaged text, so the old end must go: 300 bytes
          // with a bad line of 100 become 200.
          f->truncate(good.size());
        }
        isam::logStatus("Import ledger damaged (" + std::to_string(contents.damagedLines.size()) +
                            " line(s) unreadable, first line " +
                            std::to_string(contents.damagedLines[0]) +
                            "); it is kept as " + aside +
                            " and its readable lines go on...",
                        0);
        isam::logStatus(path_, isam::kLogMessageOnly);
      }
    }
  }
  entries_ = std::move(contents.entries);
  // Later lines overwrite earlier ones in the index, which is how the last line of a patient comes
  // to count.
  for (size_t i = 0; i < entries_.size(); ++i) last_[key(entries_[i].hash, entries_[i].place)] = i;
}

platform::OsError Ledger::claimFile(platform::Env* env, const std::string& dir,
                                   const std::string& hash) {
  if (hash.size() < 8) return platform::kErrInvalidParameter;
  // The highest claim byte, for a hash beginning ffffffff, is 0x7FFFFFFEFFFFFFFF. That is below
  // kLedgerLockOffset, so a claim never blocks an append.
  const uint64_t offset = kLedgerFileLockBase + std::stoull(hash.substr(0, 8), nullptr, 16);
  std::unique_ptr<platform::File> f;
  platform::OsError e =
      openLedger(env, platform::joinPath(dir, kLedgerName), platform::Disposition::kOpenAlways, &f);
  if (e == platform::kOk) {
    e = f->lock(offset, 1, platform::LockKind::kExclusive, platform::LockWait::kFailAtOnce);
  }
  if (e == platform::kOk) claim_ = std::move(f);  // the lock goes with the handle
  return e;
}

const LedgerEntry* Ledger::find(const std::string& hash, uint32_t place) const {
  auto it = last_.find(key(hash, place));
  return it == last_.end() ? nullptr : &entries_[it->second];
}

platform::OsError Ledger::append(const LedgerEntry& entry) {
  if (env_ == nullptr) return platform::kErrInvalidHandle;
  // Kept open for the run: the ledger is never renamed or replaced, only
  // appended to (and written back in place after damage), all under its
  // lock.
  if (file_ == nullptr) {
    platform::OsError e = openLedger(env_, path_, platform::Disposition::kOpenAlways, &file_);
    if (e != platform::kOk) return e;
  }
  platform::File* f = file_.get();
  LedgerLock lock(f);
  if (!lock.held()) return platform::kErrLockViolation;
  // The size is read under the lock; read earlier, it could miss another importer's new line,
  // which this write would then overwrite.
  uint64_t size = 0;
  platform::OsError e = f->size(&size);
  if (e != platform::kOk) return e;
  char last = '\n';
  uint32_t done = 0;
  if (size > 0) {
    e = f->readAt(size - 1, &last, 1, &done);
    if (e != platform::kOk || done != 1) return e != platform::kOk ? e : platform::kErrReadFault;
  }
  if (last != '\n') {
    // A line a stopped append left unfinished is cut off, so that this one
    // begins a line of its own.
    const uint32_t tail = static_cast<uint32_t>(size < kLongestLine ? size : kLongestLine);
    std::string bytes(tail, '\0');
    e = f->readAt(size - tail, &bytes[0], tail, &done);
    if (e != platform::kOk || done != tail) return e != platform::kOk ? e : platform::kErrReadFault;
    const size_t lf = bytes.rfind('\n');
    // With size 5000 the last 1024 bytes start at 3976; an LF at index 1000 gives 4977, cutting 23
    // bytes. A file under 1024 bytes without an LF is cut to nothing.
    size = lf == std::string::npos ? size - tail : size - tail + lf + 1;
    e = f->truncate(size);
    if (e != platform::kOk) return e;
  }
  const std::string line = ledgerLine(entry);
  e = f->writeAt(size, line.data(), static_cast<uint32_t>(line.size()), &done);
  // A partly written line lacks its LF, so the next append cuts it off.
  if (e == platform::kOk && done != line.size()) e = platform::kErrDiskFull;
  if (e == platform::kOk) {
    // The index is taken before push_back, when the old size is the new entry's position. Memory
    // changes only after a full write, so find() does not report a line that failed.
    last_[key(entry.hash, entry.place)] = entries_.size();
    entries_.push_back(entry);
  }
  return e;
}

platform::OsError Ledger::flush() {
  return file_ == nullptr ? platform::kOk : file_->flush();
}

// The pointers are borrowed: the importer, ledger, environment and any journal must outlive the
// sink.
LedgerSink::LedgerSink(PatientImporter* inner, Ledger* ledger, platform::Env* env,
                       std::string hash, std::string fileName, Journal* journal)
    : inner_(inner), ledger_(ledger), env_(env), hash_(std::move(hash)),
      fileName_(std::move(fileName)), journal_(journal) {}

void LedgerSink::commit() {
  const uint8_t* patient = inner_->records().patient;
  const std::string lastName = schema::getText(patient, schema::patient::kLastName);
  if (lastName.empty()) {
    inner_->commit();  // nothing to add
    return;
  }
  // Patients that are then skipped count too, so the same bytes give the same places in every run.
  ++place_;
  LedgerEntry entry;
  entry.hash = hash_;
  entry.place = place_;
  entry.file = fileName_;
  entry.name = lastName + ", " + schema::getText(patient, schema::patient::kFirstName);
  // A failed append costs only the protection of this patient.
  auto record = [&](int32_t number, unsigned missing) {
    entry.number = number;
    entry.missing = missing;
    entry.time = env_->unixTime();
    ledger_->append(entry);
  };
  // Asked once, so that beginPatient and endPatient are decided by the same answer.
  const bool journaled = journal_ != nullptr && journal_->open();
  const LedgerEntry* known = ledger_->find(hash_, place_);
  if (known != nullptr && known->number == 0) known = nullptr;  // taken back: not imported
  if (known != nullptr && known->missing == 0) {
    ++already_;
    inner_->reset();
    return;
  }
  if (journaled && !journal_->beginPatient(hash_, place_, known ? known->number : 0,
                                           known ? known->missing : 0, fileName_, entry.name)) {
    // Unjournaled, a stop in the middle could not be taken back.
    if (known != nullptr) ++already_;
    ++unjournaled_;
    inner_->reset();
    return;
  }
  if (known != nullptr) {
    ++already_;
    // Copied out because known points into the ledger's entries, and the append in record() may
    // move them.
    const int32_t number = known->number;
    const unsigned missing = known->missing;
    const unsigned still = inner_->completePatient(number, missing);
    // An unchanged result adds no line; the earlier one still holds.
    if (still != missing) record(number, still);
    if (still != 0) ++stillMissing_;
    if (journaled) journal_->endPatient(number, still);
    return;
  }
  // The Patient record's line comes first, so that a run stopped in the
  // middle of the other parts leaves the patient to be completed, not added
  // again.
  inner_->setPatientAddedHook([&](int32_t number) { record(number, kAllParts); });
  inner_->commit();
  // The hook refers to locals of this call and must not outlive it.
  inner_->setPatientAddedHook(nullptr);
  const CommitOutcome& done = inner_->lastCommit();
  // With all parts still missing, the hook's line already says so. If only one part failed, a
  // second line with just that bit replaces it in the index.
  if (done.patientAdded && done.missing != kAllParts) record(done.number, done.missing);
  if (journaled) {
    journal_->endPatient(done.patientAdded ? done.number : 0,
                         done.patientAdded ? done.missing : unsigned{kAllParts});
  }
}

LedgerRun importThroughLedger(const std::string& path, const std::string& givenPath,
                              const std::string& dir, PatientImporter* importer,
                              platform::Env* env, platform::Desktop* desktop,
                              ImportOutcome* outcome, Journal* journal) {
  ImportOutcome ignored;
  if (outcome == nullptr) outcome = &ignored;
  std::string hash;
  if (!hashFile(env, givenPath, &hash)) {
    *outcome = importFile(path, givenPath, *importer, env, desktop);
    return LedgerRun::kImported;
  }
  Ledger ledger;
  // Claiming before loading matters: a list read first could lack patients that another run added
  // before it released the claim. The claim lasts until ledger goes out of scope, after the
  // import.
  if (ledger.claimFile(env, dir, hash) == platform::kErrLockViolation) {
    return LedgerRun::kClaimedElsewhere;
  }
  ledger.load(env, dir);
  LedgerSink sink(importer, &ledger, env, hash, baseName(givenPath), journal);
  *outcome = importFile(path, givenPath, sink, env, desktop);
  if (journal != nullptr) ledger.flush();  // before the journal goes (import/journal.h)
  return LedgerRun::kImported;
}

}  // namespace import
}  // namespace tvn
