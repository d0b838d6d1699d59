// tvntool seed DIR --patients N [--batch B] [--no-verify] [--write-through]: adds N plausible
// patients to the TALVORN database in DIR (made by "tvntool create"), each
// with its five records (Patient, PatientCase, Condition, Alert, EDocument)
// and so all 24 keys, numbered after the highest patient number already
// there.
//
// Two ways, the same records byte for byte (the EDocument serials too):
//  - Into a database that holds patients, or with --write-through: the
//    records go through the engine's normal add path (ctaddrec) with the
//    files opened exclusively (mode 2): changed nodes wait in the cache
//    until evicted or closed (--write-through writes each at once, as
//    shared mode does), header writes are deferred and the protocol's byte
//    locks are granted in-process. The engine gets one node buffer per 16
//    patients to add, between 256 and kMaxNodeBuffers (the program itself
//    keeps 50).
//  - Into a database without patients (a fresh one): each set's index is
//    first marked for its rebuild ('R', isam/rebuild.h), the records are
//    added to the data files alone (the sets opened exclusively without
//    their indexes), and then every index is made anew from its data file
//    by the rebuild, bulk-built leaf by leaf. EDocument, whose serial key
//    the engine fills in from the index definition, keeps the add path.
//    Random inserts into trees of a million keys are bound by the memory's
//    latency, where the rebuild sorts the keys: a million patients took
//    about five minutes the first way and take under two this way. The old
//    indexes, stale by then, are not kept.
// A set left marked by a run that was stopped (an exclusive writer's 0xFF,
// or the 'R' of the second way) is found at its open (error 14) and its
// index made anew from the data file (tvntool rebuild), whose header
// counters are mended from its slots; the seed then goes on. Every add
// keeps its record lock until the file is closed; the lock tables are
// searched in logarithmic time, but each lock is a few dozen bytes, so the
// database is closed and reopened every B patients (default kBatch) to
// bound their memory.
//
// The EDocument records name no stored file: seeding makes no files in the
// EDocuments folder. Afterwards the database is verified as by
// "tvntool verify" unless --no-verify is given.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isam/btree/errors.h"
#include "isam/engine_state.h"
#include "isam/isam.h"
#include "isam/rebuild.h"
#include "isam/repair_claim.h"
#include "isam/verify_db.h"
#include "platform/platform.h"
#include "schema/day_number.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tools/tvntool/command.h"
#include "tools/tvntool/progress.h"

namespace tvn {
namespace tool {
namespace {

constexpr long long kBatch = 100000;
// 8 KB each (64 sectors): 32768 buffers are about 270 MB.
constexpr int kMaxNodeBuffers = 32768;
constexpr int kMinNodeBuffers = 256;

const char* const kLastNames[] = {
    "Smith",  "Johnson", "Williams", "Brown",    "Jones",  "Garcia",    "Miller",  "Davis",
    "Muller", "Nguyen",  "O'Brien",  "Kowalski", "Dupont", "Rodriguez", "Schmidt", "Tanaka",
    "Rossi",  "Novak",   "Larsen",   "Cohen",    "Patel",  "Kim",       "Silva",   "Baker"};
const char* const kFirstNames[] = {"James", "Mary",   "Robert", "Patricia", "John",  "Jennifer",
                                   "Ahmed", "Sofia",  "Lukas",  "Mia",      "Chen",  "Aisha",
                                   "Pedro", "Hannah", "Jurgen", "Olga",     "Tomas", "Grace"};
const char* const kCities[] = {"Springfield", "Riverton", "Lakeside", "Fairview", "Georgetown",
                               "Salem",       "Madison",  "Clinton",  "Ashland",  "Dover"};
const char* const kStates[] = {"IL", "OH", "WI", "MI", "IN", "IA", "MN", "MO"};
const char* const kStreets[] = {"Main St", "Oak Ave", "Maple Dr", "Cedar Ln", "Elm St",
                                "Park Rd", "Lake Blvd", "Hill St"};
const char* const kOccupations[] = {"Teacher", "Nurse", "Engineer", "Retired", "Student",
                                    "Driver",  "Clerk", "Farmer",   "Chef",    "Carpenter"};

template <size_t N>
const char* pick(const char* const (&list)[N], uint32_t v) {
  return list[v % N];
}

// A fixed pseudo-random stream per patient number: the same N patients on
// every run, spread over the key space.
uint32_t mix(uint32_t n, uint32_t salt) {
  uint32_t x = n * 2654435761u ^ (salt * 40503u + 0x9E3779B9u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

struct Images {
  std::vector<uint8_t> patient, patientCase, condition, alert, edocument;
};

std::string digits(uint32_t v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s.substr(s.size() - width);
}

void fillImages(int32_t n, uint32_t today, Images* im) {
  namespace p = schema::patient;
  namespace pc = schema::patient_case;
  namespace cd = schema::condition;
  namespace al = schema::alert;
  namespace ed = schema::edocument;
  const uint32_t u = static_cast<uint32_t>(n);
  im->patient.assign(schema::kPatientLength, 0);
  im->patientCase.assign(schema::kPatientCaseLength, 0);
  im->condition.assign(schema::kConditionLength, 0);
  im->alert.assign(schema::kAlertLength, 0);
  im->edocument.assign(schema::kEDocumentLength, 0);

  const std::string last = pick(kLastNames, mix(u, 1));
  const std::string first = pick(kFirstNames, mix(u, 2));
  const std::string phone = digits(200 + mix(u, 3) % 800, 3) + "-555-" + digits(mix(u, 4), 4);
  uint8_t* pr = im->patient.data();
  schema::setNumber(pr, p::kNumber, n);
  schema::setNumber(pr, p::kAmrId, 100000 + u);
  // Born between 1 January 1930 and 31 December 2019.
  static const uint32_t kBornFrom = schema::dayNumber(1, 1, 1930);
  static const uint32_t kBornDays = schema::dayNumber(1, 1, 2020) - kBornFrom;
  schema::setNumber(pr, p::kBirthDate, kBornFrom + mix(u, 5) % kBornDays);
  schema::setNumber(pr, p::kSsn, 100000000u + mix(u, 6) % 800000000u);
  schema::setNumber(pr, p::kFormDate, today - mix(u, 7) % 3650);
  schema::setNumber(pr, p::kMaritalStatus, mix(u, 8) % 6);
  schema::setText(pr, p::kUserDefined, "U" + digits(mix(u, 9), 5));
  schema::setText(pr, p::kLastName, last);
  schema::setText(pr, p::kFirstName, first);
  schema::setText(pr, p::kNameKeyPart3, std::string(1, static_cast<char>('A' + mix(u, 10) % 26)));
  schema::setText(pr, p::kAddress,
                  std::to_string(1 + mix(u, 11) % 9999) + " " + pick(kStreets, mix(u, 12)));
  schema::setText(pr, p::kCity, pick(kCities, mix(u, 13)));
  schema::setText(pr, p::kState, pick(kStates, mix(u, 14)));
  schema::setText(pr, p::kZip, digits(10000 + mix(u, 15) % 89999, 5));
  schema::setText(pr, p::kHomePhone, phone);
  schema::setText(pr, p::kWorkPhone, digits(200 + mix(u, 16) % 800, 3) + "-555-0" +
                                         digits(mix(u, 17), 3));
  schema::setText(pr, p::kCellPhone, digits(200 + mix(u, 18) % 800, 3) + "-555-" +
                                         digits(mix(u, 19), 4));
  std::string mail = first + "." + last + std::to_string(n) + "@example.org";
  for (char& c : mail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\'') c = '-';
  }
  schema::setText(pr, p::kEmail, mail);
  if (mix(u, 20) % 2) schema::setText(pr, p::kSpouseName, std::string(pick(kFirstNames, mix(u, 21))) + " " + last);
  schema::setText(pr, p::kEmergencyContact,
                  std::string(pick(kFirstNames, mix(u, 22))) + " " + last + " " + phone);

  uint8_t* cr = im->patientCase.data();
  schema::setNumber(cr, pc::kPatientNumber, n);
  schema::setNumber(cr, pc::kGuarantor, n);
  schema::setNumber(cr, pc::kCaseNumber, 1);
  schema::setText(cr, pc::kOccupation, pick(kOccupations, mix(u, 23)));

  uint8_t* kr = im->condition.data();
  schema::setNumber(kr, cd::kPatientNumber, n);
  schema::setNumber(kr, cd::kInjuryDate, today - mix(u, 24) % 400);
  schema::setNumber(kr, cd::kCaseNumber, 1);
  schema::setNumber(kr, cd::kConditionNumber, 1);
  schema::setNumber(kr, cd::kFixed1, -1);
  schema::setNumber(kr, cd::kFixed2, -1);
  schema::setNumber(kr, cd::kFixed3, -1);
  schema::setNumber(kr, cd::kAutoAccident, mix(u, 25) % 2);
  schema::setNumber(kr, cd::kEmploymentRelated, mix(u, 26) % 2);
  schema::setNumber(kr, cd::kSameCondition, mix(u, 27) % 2);

  const uint32_t alertDate = today - mix(u, 28) % 3650;
  uint8_t* ar = im->alert.data();
  schema::setNumber(ar, al::kAlertDate, alertDate);
  schema::setNumber(ar, al::kSecondDate, alertDate + 7);
  schema::setNumber(ar, al::kPatientNumber, n);
  schema::setNumber(ar, al::kActiveKey, mix(u, 29) % 4 ? n : 0);
  schema::setNumber(ar, al::kPatientKeyPart2, 1);
  schema::setNumber(ar, al::kFixed, 1);
  schema::setText(ar, al::kAlertType, "Wendelfarix");
  schema::setText(ar, al::kText,
                  last + ", " + first + " ID# " + std::to_string(n) + " imported via intake form");

  uint8_t* er = im->edocument.data();
  schema::setNumber(er, ed::kPatientNumber, n);
  schema::setNumber(er, ed::kKind, 11);
  schema::setNumber(er, ed::kCaseNumber, 1);
  schema::setText(er, ed::kSource, "Zelvora");
  schema::setText(er, ed::kDescription, "Patient intake form: automatic web import");
  schema::setText(er, ed::kFormName, "general_patient_form.pdf");
  schema::setText(er, ed::kSource2, "Zelvora");
  schema::setNumber(er, ed::kPending, mix(u, 30) % 8 == 0 ? 1 : 0);
  schema::setNumber(er, ed::kDocumentDate, alertDate);
  schema::setNumber(er, ed::kDateKeyPart2, mix(u, 31) % 86400);
}

// Whether the records of a set can be added to its data file alone and
// its index built afterwards: not when a key has a serial segment (mode 3),
// which the engine fills in from its index definitions (EDocument's
// document number): such a set keeps its indexes and takes the add path.
bool bulkBuilt(const isam::IsamFileDef& def) {
  for (int i = 0; i < def.indexCount; ++i) {
    const isam::IsamIndexDef& index = def.indexes[i];
    for (int k = 0; k < index.segmentCount; ++k) {
      if (index.segments[k].mode == 3) return false;
    }
  }
  return true;
}

// Makes the index of `set` in `dir` anew from its data file under the
// repair claim, as tvntool rebuild does; *keptAs (when given) is where the
// old index was put.
bool rebuildSet(const std::string& dir, int set, std::string* keptAs,
                const isam::BuildProgress& progress = nullptr) {
  // Under the repair claim, as every rebuild: no other program repairs
  // the folder meanwhile.
  isam::RepairClaim claim;
  bool waited = false;
  if (claim.take(dir, isam::kRepairWaitMs, &waited) == platform::kErrLockViolation) {
    std::fprintf(stderr, "tvntool seed: %s: another program is repairing the database\n",
                 schema::fileSetName(set));
    return false;
  }
  isam::RebuildReport r;
  const platform::Status s = isam::rebuildIndex(dir, schema::fileSetDef(set),
                                                schema::fileSetCreateOptions(set), &r, progress);
  for (const std::string& w : r.warnings) std::fprintf(stderr, "warning (data file): %s\n", w.c_str());
  if (!s.ok()) {
    std::fprintf(stderr, "tvntool seed: %s: %s\n", schema::fileSetName(set), s.message().c_str());
  }
  if (keptAs != nullptr) *keptAs = r.keptAs;
  return s.ok();
}

// The five sets opened exclusively from copies of their definitions.
class SeedDatabase {
 public:
  // dataOnly: the data files alone, without their indexes.
  SeedDatabase(const std::string& dir, int nodeBuffers, bool dataOnly = false)
      : dir_(dir), nodeBuffers_(nodeBuffers), dataOnly_(dataOnly) {}
  ~SeedDatabase() { close(); }

  bool open() {
    if (isam::ErrorNumber r = isam::ctinstreg(0, 3)) return fail("registering the engine", r);
    started_ = true;
    isam::ErrorNumber e = isam::ctisaminit(nodeBuffers_, 500, 64);
    if (e) return fail("starting the engine", e);
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      names_[set] = dir_ + "/" + schema::fileSetName(set);
      defs_[set] = schema::fileSetDef(set);
      defs_[set].fileName = &names_[set][0];
      defs_[set].fileNumber = -1;
      defs_[set].dataFileMode = 2;
      defs_[set].indexFileMode = 2;
      if (dataOnly_ && bulkBuilt(defs_[set])) defs_[set].indexCount = 0;
      e = isam::ctisamopen(&defs_[set]);
      if (e == isam::error::kFileDamaged && !repaired_[set]) {
        // Left marked by an exclusive run that was stopped (or found
        // damaged): made anew from the data file, then opened again.
        repaired_[set] = true;
        close();
        if (!repair(set)) return false;
        return open();
      }
      if (e) return fail((std::string("opening ") + schema::fileSetName(set)).c_str(), e);
      files_[set] = defs_[set].assignedFileNumber;
    }
    return true;
  }

  void close() {
    if (!started_) return;
    isam::ctisamclose();
    isam::ctinstunreg();
    started_ = false;
  }

  // The highest patient number, 0 when there is none.
  int32_t lastPatientNumber() {
    std::vector<uint8_t> buffer(schema::kPatientLength, 0);
    if (isam::ctlastkey(static_cast<int16_t>(files_[schema::kPatientSet] + 1), buffer.data()) != 0)
      return 0;
    return static_cast<int32_t>(schema::getNumber(buffer.data(), schema::patient::kNumber));
  }

  bool add(int set, std::vector<uint8_t>* image, int32_t n) {
    isam::ErrorNumber e = isam::ctaddrec(files_[set], image->data());
    if (e == 0) return true;
    std::fprintf(stderr, "tvntool seed: patient %d: the %s record cannot be added (%s)\n", n,
                 schema::fileSetName(set), isam::engineErrorWords(e).c_str());
    return false;
  }

 private:
  bool fail(const char* what, isam::ErrorNumber e) {
    const uint32_t os = static_cast<uint16_t>(isam::sysioCod());
    std::fprintf(stderr, "tvntool seed: %s: %s failed (%s%s%s)\n", dir_.c_str(), what,
                 isam::engineErrorWords(e).c_str(), os != 0 ? "; " : "",
                 os != 0 ? platform::systemErrorWords(os).c_str() : "");
    return false;
  }

  bool repair(int set) {
    std::fprintf(stderr, "tvntool seed: %s was not closed by its last writer; its index is made "
                         "anew\n", schema::fileSetName(set));
    return rebuildSet(dir_, set, nullptr);
  }

  std::string dir_;
  bool repaired_[schema::kFileSetCount] = {};
  int nodeBuffers_;
  bool dataOnly_;
  std::string names_[schema::kFileSetCount];
  isam::IsamFileDef defs_[schema::kFileSetCount];
  int16_t files_[schema::kFileSetCount] = {-1, -1, -1, -1, -1};
  bool started_ = false;
};

struct SeedArgs {
  std::string dir;
  long long patients = 0;
  long long batch = kBatch;
  bool noVerify = false;
  bool writeThrough = false;
  bool quiet = false;
};

int runSeed(const SeedArgs& a, Context& c) {
  const std::string& dir = a.dir;
  const long long count = a.patients;
  FILE* out = c.out;
  if (int failed = c.checkFolder(dir)) return failed;
  platform::Env* env = c.env;
  if (a.writeThrough) isam::engineSettings().writeBackExclusive = false;
  const uint32_t today = schema::today(env);
  schema::resetFileSetDefs();
  Images images;
  int32_t first = 0;
  long long done = 0;
  const int nodeBuffers = static_cast<int>(
      std::min<long long>(kMaxNodeBuffers, std::max<long long>(kMinNodeBuffers, count / 16)));
  {
    // The numbering goes on after the highest patient number there.
    SeedDatabase db(dir, kMinNodeBuffers);
    if (!db.open()) return 1;
    first = db.lastPatientNumber() + 1;
  }
  // Bulk: the data files first, then every index built from them.
  const bool bulk = !a.writeThrough && count > 0 && first == 1;
  if (bulk) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      if (!bulkBuilt(schema::fileSetDef(set))) continue;
      const platform::Status s = isam::markIndexForRebuild(dir, schema::fileSetDef(set));
      if (!s.ok()) {
        std::fprintf(c.err, "tvntool seed: %s: %s\n", schema::fileSetName(set), s.message().c_str());
        return 1;
      }
    }
  }
  const long long batch = a.batch;
  // Adding to the data files alone, only EDocument's four trees go through
  // the cache.
  const int bulkNodeBuffers = static_cast<int>(
      std::min<long long>(kMaxNodeBuffers / 4, std::max<long long>(kMinNodeBuffers, count / 128)));
  Progress progress(env, c.err, !a.quiet);
  progress.begin("seed");
  while (done < count) {
    SeedDatabase db(dir, bulk ? bulkNodeBuffers : nodeBuffers, bulk);
    if (!db.open()) return 1;
    const long long end = std::min<long long>(count, done + batch);
    for (; done < end; ++done) {
      const int32_t n = static_cast<int32_t>(first + done);
      fillImages(n, today, &images);
      if (!db.add(schema::kPatientSet, &images.patient, n) ||
          !db.add(schema::kPatientCaseSet, &images.patientCase, n) ||
          !db.add(schema::kConditionSet, &images.condition, n) ||
          !db.add(schema::kAlertSet, &images.alert, n) ||
          !db.add(schema::kEDocumentSet, &images.edocument, n)) {
        return 1;
      }
      if (done % 256 == 0) progress.update(static_cast<uint64_t>(done), static_cast<uint64_t>(count));
    }
    db.close();
  }
  progress.finish();
  if (bulk) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      if (!bulkBuilt(schema::fileSetDef(set))) continue;
      std::string keptAs;
      progress.begin(std::string("index ") + schema::fileSetName(set));
      const bool built = rebuildSet(
          dir, set, &keptAs,
          [&](uint64_t at, uint64_t total) { progress.update(at, total); });
      progress.finish();
      if (!built) return 1;
      // The index this run marked stale: it holds none of this run's keys.
      if (!keptAs.empty()) env->deleteFile(keptAs);
    }
  }
  std::fprintf(out, "seeded %lld patients", count);
  if (count > 0) std::fprintf(out, ", numbers %d to %lld", first, first + count - 1);
  std::fprintf(out, "\n");
  std::fflush(out);
  if (a.noVerify) return 0;
  std::vector<const isam::IsamFileDef*> sets;
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) sets.push_back(&schema::fileSetDef(set));
  std::vector<std::string> problems;
  if (isam::verifyDatabase(dir, sets, &problems)) {
    std::fprintf(out, "verify: ok\n");
    return 0;
  }
  for (const std::string& p : problems) std::fprintf(out, "%s\n", p.c_str());
  return 1;
}

const Command kSeed{"seed", "add N plausible patients (all five records) exclusively, then verify",
                    [](app::Options& o, SeedArgs& a) {
                      o.positional("DIR", &a.dir, "a database made by tvntool create");
                      o.number("--patients", "N", &a.patients, 0, 100000000,
                               "the number of patients to add", true);
                      o.number("--batch", "B", &a.batch, 1, 100000000,
                               "close and reopen the database every B patients", false);
                      o.flag("--no-verify", &a.noVerify, "do not verify afterwards");
                      o.flag("--write-through", &a.writeThrough,
                             "write each changed index node at once instead of when it "
                             "leaves the cache");
                      o.flag("--quiet", &a.quiet, "no progress on standard error");
                    },
                    &runSeed};

}  // namespace
}  // namespace tool
}  // namespace tvn
