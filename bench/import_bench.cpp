// bench/import_bench: importing an export file of 2,000 patients into
// TALVORN databases that already hold 10,000, 100,000 and 1,000,000
// patients, and the same records through SQLite and LMDB.
//
//   import_bench [--sizes 10000,100000,1000000] [--patients 2000]
//                [--cache FOLDER] [--work FOLDER] [--tvntool PATH] [--cases LIST]
//
// Cases (--cases takes a comma list of these names):
//   program    the program's own path: the five sets opened in shared mode
//              as the start-up opens them, the export file loaded, walked and
//              committed, the form documents stored, through a counting Env
//              and the import ledger (import/ledger.h), as the program does
//   journal    the program's path with the import journal (import/journal.h)
//              as the program keeps it, the end's flushes of the database
//              files included: its writes and flushes per patient, beside
//              the path without it ("program'"), the best of three turns
//              each
//   no-ledger  the program's path without the ledger (no file hash, no
//              ledger line per patient)
//   shared     the same records through the engine in shared mode (records
//              only: no XML, no documents)
//   exclusive  the same records through the engine with the files opened
//              exclusively (mode 2) and 256 node buffers (2 MB, SQLite's
//              default page cache) instead of the program's 50
//   sqlite-off SQLite, five tables with the same 24 indexes, one transaction
//              per patient, synchronous=OFF, journal_mode=MEMORY
//   sqlite-wal SQLite as above with journal_mode=WAL, synchronous=NORMAL
//   lmdb       LMDB, five tables and 24 index tables, one transaction per
//              patient, MDB_NOSYNC
//   importers  (not in the default list) 12,000 patients (--importers-patients)
//              shared by 1, 2, 4 and 8 tvnimport processes at once on one
//              empty database: the wall time of each, all patients present
//
// The databases are made once per size in the cache folder (default
// build/perf-cache below the current folder): engine-N by "tvntool create"
// and "tvntool seed", sqlite-N.db and lmdb-N from the records of engine-N.
// --prepare only makes the databases that are missing. Every case works on
// a fresh copy in the work folder (default: the cache's
// "work" folder; a tmpfs folder such as /dev/shm/... keeps other programs'
// disk write-back out of the figures).
//
// Each case prints patients per second and calls per patient: for the
// engine the calls through the platform layer (each is one system call of
// the backend), for SQLite the calls of its file layer (VFS), and for every
// case the read and write system calls the kernel counted for the process
// (/proc/self/io syscr + syscw). The program case also prints the calls of
// each step of a patient and the time spent inside them.

#include <lmdb.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/database.h"
#include "app/isam_engine.h"
#include "app/run_marks.h"
#include "import/journal.h"
#include "import/import_driver.h"
#include "import/ledger.h"
#include "import/patient_importer.h"
#include "import/record_dump.h"
#include "import/record_store.h"
#include "isam/fcb_tree_file.h"
#include "isam/btree/node_cache.h"
#include "isam/isam.h"
#include "platform/desktop.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"
#include "tests/support/counting_env_test_util.h"

namespace fs = std::filesystem;

namespace tvn {
namespace {

using support::Counts;
using support::CountingEnv;
using support::FileCounts;
using Clock = std::chrono::steady_clock;

int32_t patientNumber(const uint8_t* patient) {
  return static_cast<int32_t>(schema::getNumber(patient, schema::patient::kNumber));
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Read and write system calls of this process, as the kernel counts them.
uint64_t kernelReadWrites() {
  std::ifstream in("/proc/self/io");
  std::string name;
  uint64_t value = 0, sum = 0;
  while (in >> name >> value) {
    if (name == "syscr:" || name == "syscw:") sum += value;
  }
  return sum;
}

void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// The export file

std::string exportFile(int count, int32_t salt) {
  static const char* kLast[] = {"Hartmann", "Okafor", "Lindqvist", "Moreau", "Castillo",
                                "Fischer",  "Ivanova", "Brennan",  "Sato",   "Abbott"};
  static const char* kFirst[] = {"Anna", "Ben", "Clara", "David", "Elena", "Farid", "Greta"};
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<ZelvoraExport version=\"2\" clinic=\"4711\">\n";
  for (int i = 0; i < count; ++i) {
    const int v = i + salt;
    const std::string last = std::string(kLast[v % 10]) + std::to_string(v % 89);
    const std::string first = kFirst[v % 7];
    std::vector<std::pair<std::string, std::string>> f = {
        {"Form_Date", "12/17/2026 09:14 AM"},
        {"Patient_LastName", last},
        {"Patient_FirstName", first},
        {"Patient_Address", std::to_string(10 + v % 900) + " Lake Road"},
        {"Patient_City", "Springfield"},
        {"Patient_State", "IL"},
        {"Patient_Zip", std::to_string(60000 + v % 9000)},
        {"Patient_HomePhone", "217-555-" + std::to_string(1000 + v % 9000)},
        {"Patient_WorkPhone", "217-555-" + std::to_string(1000 + (v * 7) % 9000)},
        {"Patient_Email", "p" + std::to_string(v) + "@example.org"},
        {"Patient_BirthDate", std::to_string(1 + v % 12) + "/" + std::to_string(1 + v % 28) +
                                  "/" + std::to_string(1940 + v % 70)},
        {"Patient_SSN", std::to_string(100 + v % 800) + "-" + std::to_string(10 + v % 89) + "-" +
                            std::to_string(1000 + v % 9000)},
        {"Patient_MaritalStatus", v % 2 ? "Married" : "Single"},
        {"Spouses_Name", v % 2 ? "Sam " + last : ""},
        {"Patient_Occupation", "Cabinet maker"},
        {"Emergency_Contact", "Kim " + last},
        {"Emergency_Contact_Phone", "217-555-0143"},
        {"Patient_CondAuto", v % 3 ? "No" : "Yes"},
        {"Patient_CondEmployment", "No"},
        {"Patient_InjuryDate", "12/02/2026"},
        {"Same_Condition", "No"},
        {"Same_Condition_When", ""},
    };
    std::string fdf =
        "%FDF-1.2\n1 0 obj\n&lt;&lt; /FDF &lt;&lt; /F "
        "(https://forms.zelvora.example/clinic/4711/general_patient_form.pdf)\n/Fields [\n";
    for (const auto& kv : f) {
      fdf += "&lt;&lt; /T (" + kv.first + ") /V (" + kv.second + ") &gt;&gt;\n";
    }
    fdf += "] &gt;&gt; &gt;&gt;\nendobj\ntrailer\n&lt;&lt; /Root 1 0 R &gt;&gt;\n%%EOF\n";
    f.push_back({"zelvora_fdf", fdf});
    x += "  <Patient submission=\"" + std::to_string(90000 + i) + "\">\n";
    for (const auto& kv : f) {
      x += "    <Field>\n      <FieldName>" + kv.first + "</FieldName>\n      <FieldValue>" +
           kv.second + "</FieldValue>\n    </Field>\n";
    }
    x += "  </Patient>\n";
  }
  x += "</ZelvoraExport>\n";
  return x;
}

// ---------------------------------------------------------------------------
// The records of the imported patients, as the engine stored them.

struct Patient {
  std::vector<uint8_t> rec[schema::kFileSetCount];
};

const schema::RecordLayout* layoutOf(int set) { return schema::kRecordLayouts[set]; }

// ---------------------------------------------------------------------------
// Steps of one patient as the program commits it.

enum Step : int {
  kLastKeyStep = 0,
  kDuplicateCheck,  // the look-ups by name and birth date, SSN, e-mail
  kAddPatient,
  kAddCase,
  kAddCondition,
  kAddAlert,
  kDocumentFiles,  // temporary file, name reservation, copy, delete
  kAddEDocument,
  kOtherStep,  // load and index the export file, walk, messages
  kSteps
};

const char* const kStepNames[kSteps] = {
    "ctlastkey PatientIDKey", "duplicate check (3 look-ups)", "ctaddrec Patient (11 keys)", "ctaddrec PatientCase (2 keys)",
    "ctaddrec Condition (1 key)", "ctaddrec Alert (6 keys)", "document files",
    "ctaddrec EDocument (4 keys)", "load, walk, summary"};

struct StepTotals {
  Counts counts;
  double seconds = 0;
};

void addCounts(Counts* sum, const Counts& d) {
  for (int k = 0; k < support::kFileKinds; ++k) {
    FileCounts& s = sum->file[k];
    const FileCounts& a = d.file[k];
    s.opens += a.opens;
    s.closes += a.closes;
    s.reads += a.reads;
    s.writes += a.writes;
    s.flushes += a.flushes;
    s.sizes += a.sizes;
    s.truncates += a.truncates;
    s.nanos += a.nanos;
    for (int l = 0; l < support::kLockClasses; ++l) {
      s.locks[l] += a.locks[l];
      s.unlocks[l] += a.unlocks[l];
    }
  }
  sum->deletes += d.deletes;
  sum->copies += d.copies;
  sum->renames += d.renames;
  sum->tempNames += d.tempNames;
  sum->lookups += d.lookups;
  sum->makeDirs += d.makeDirs;
  sum->listings += d.listings;
  sum->pathNanos += d.pathNanos;
}

// The engine's record store with every call's counts and time booked to its
// step, and the records captured for the other cases.
class StepStore : public import::RecordStore {
 public:
  StepStore(CountingEnv* env, const import::ImportDatabase& db)
      : env_(env), db_(db), mark_(env->counts), markTime_(Clock::now()) {}

  isam::ErrorNumber lastKey(int16_t keyNumber, void* record) override {
    book();
    isam::ErrorNumber e = import::engineRecordStore()->lastKey(keyNumber, record);
    bookTo(kLastKeyStep);
    return e;
  }

  isam::ErrorNumber targetKey(int16_t keyNumber, const void* fields, int segments,
                              int lastSegmentBytes, void* target, int* significant) override {
    book();
    isam::ErrorNumber e = import::engineRecordStore()->targetKey(
        keyNumber, fields, segments, lastSegmentBytes, target, significant);
    bookTo(kDuplicateCheck);
    return e;
  }

  isam::ErrorNumber findRecords(int16_t keyNumber, const uint8_t* target, int significant,
                                int recordLength, const import::RecordVisitor& visit) override {
    book();
    isam::ErrorNumber e = import::engineRecordStore()->findRecords(keyNumber, target,
                                                                   significant, recordLength, visit);
    bookTo(kDuplicateCheck);
    return e;
  }

  isam::ErrorNumber addRecord(int16_t file, void* record) override {
    const int set = setOf(file);
    book();
    isam::ErrorNumber e = import::engineRecordStore()->addRecord(file, record);
    static const Step kAdd[] = {kAddPatient, kAddCase, kAddCondition, kAddAlert, kAddEDocument};
    bookTo(set >= 0 ? kAdd[set] : kOtherStep);
    if (e == 0 && set >= 0) {
      if (set == schema::kPatientSet) patients.emplace_back();
      if (!patients.empty()) {
        const uint8_t* r = static_cast<const uint8_t*>(record);
        patients.back().rec[set].assign(r, r + layoutOf(set)->length);
      }
    }
    return e;
  }

  // Books what happened since the last call.
  void finish() { book(); }

  StepTotals steps[kSteps];
  std::vector<Patient> patients;

 private:
  int setOf(int16_t file) const {
    if (file == db_.patientFile) return schema::kPatientSet;
    if (file == db_.caseFile) return schema::kPatientCaseSet;
    if (file == db_.conditionFile) return schema::kConditionSet;
    if (file == db_.alertFile) return schema::kAlertSet;
    if (file == db_.edocumentFile) return schema::kEDocumentSet;
    return -1;
  }
  // Time and calls between two engine calls: after the Alert add they are
  // the document's files, else the driver's own work.
  void book() { bookTo(last_ == kAddAlert ? kDocumentFiles : kOtherStep, false); }
  void bookTo(Step step, bool isCall = true) {
    Counts now = env_->counts;
    Clock::time_point t = Clock::now();
    addCounts(&steps[step].counts, now - mark_);
    steps[step].seconds += std::chrono::duration<double>(t - markTime_).count();
    mark_ = now;
    markTime_ = t;
    if (isCall) last_ = step;
  }

  CountingEnv* env_;
  import::ImportDatabase db_;
  Counts mark_;
  Clock::time_point markTime_;
  Step last_ = kOtherStep;
};

// ---------------------------------------------------------------------------
// Results

struct Result {
  std::string name;
  int patients = 0;
  double seconds = 0;
  double calls = -1;       // calls per patient of the file layer, -1: none
  double callSeconds = -1; // time inside those calls, per patient
  double kernelRw = 0;     // kernel read+write calls per patient
  std::string detail;      // calls by kind
  double journalWrites = 0, journalFlushes = 0;  // per patient (the journal case)
};

std::string breakdown(const Counts& c, int patients) {
  uint64_t reads = 0, writes = 0, range = 0, header = 0, byteLocks = 0, unlocks = 0, other = 0;
  for (const FileCounts& f : c.file) {
    reads += f.reads;
    writes += f.writes;
    range += f.locks[support::kRangeLock];
    header += f.locks[support::kHeaderLock];
    byteLocks += f.locks[support::kRecordLock] + f.locks[support::kNodeLock];
    unlocks += f.allUnlocks();
    other += f.opens + f.closes + f.flushes + f.sizes + f.truncates;
  }
  char line[256];
  const double p = patients;
  std::snprintf(line, sizeof line,
                "reads %.1f, writes %.1f, range locks %.1f, header locks %.1f, record/node "
                "locks %.1f, unlocks %.1f, other %.1f",
                reads / p, writes / p, range / p, header / p, byteLocks / p, unlocks / p,
                other / p);
  return line;
}

void printResult(long held, const Result& r) {
  std::printf("%-8ld %-11s %8.0f %10s %9.1f %9.0f %10s\n", held, r.name.c_str(),
              r.patients / r.seconds,
              r.calls < 0 ? "-" : std::to_string(static_cast<int>(r.calls + 0.5)).c_str(),
              r.kernelRw, 1e6 * r.seconds / r.patients,
              r.callSeconds < 0
                  ? "-"
                  : std::to_string(static_cast<int>(1e6 * r.callSeconds + 0.5)).c_str());
  if (!r.detail.empty()) std::printf("         %s\n", r.detail.c_str());
  std::fflush(stdout);
}

using Depths = std::vector<std::vector<int>>;
double modelLastKey(const Depths& d);
double modelCheck(const Depths& d);
double modelAdd(int set, const Depths& d);

void printSteps(const StepTotals* steps, int patients, const Depths& depths) {
  std::printf("\n  per patient, by step (program case):\n");
  std::printf("  %-29s %6s %6s %6s %6s %6s %6s %6s %6s %6s %6s %8s %7s %12s\n", "step", "reads",
              "writes", "rlock", "hlock", "rec/nd", "unlck", "open", "close", "fl/sz", "path",
              "calls", "model", "us (in calls)");
  double modelAll = 0;
  double all = 0;
  for (int s = 0; s < kSteps; ++s) {
    const Counts& c = steps[s].counts;
    uint64_t reads = 0, writes = 0, range = 0, header = 0, byteLocks = 0, unlocks = 0, opens = 0,
             closes = 0, other = 0;
    for (const FileCounts& f : c.file) {
      reads += f.reads;
      writes += f.writes;
      range += f.locks[support::kRangeLock];
      header += f.locks[support::kHeaderLock];
      byteLocks += f.locks[support::kRecordLock] + f.locks[support::kNodeLock];
      unlocks += f.allUnlocks();
      opens += f.opens;
      closes += f.closes;
      other += f.flushes + f.sizes + f.truncates;
    }
    const double p = patients;
    all += c.total() / p;
    double model = -1;
    if (s == kLastKeyStep) model = modelLastKey(depths);
    if (s == kDuplicateCheck) model = modelCheck(depths);
    if (s >= kAddPatient && s <= kAddAlert) model = modelAdd(s - kAddPatient, depths);
    if (s == kAddEDocument) model = modelAdd(schema::kEDocumentSet, depths);
    if (model >= 0) modelAll += model;
    std::printf("  %-29s %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %8.1f %7s %6.0f (%.0f)\n",
                kStepNames[s], reads / p, writes / p, range / p, header / p, byteLocks / p,
                unlocks / p, opens / p, closes / p, other / p, c.pathCalls() / p, c.total() / p,
                model < 0 ? "-" : std::to_string(static_cast<int>(model)).c_str(),
                1e6 * steps[s].seconds / p, 1e-3 * c.nanos() / p);
    if (s == kDocumentFiles) {
      std::printf("  %-29s temp names %.1f, deletes %.1f, copies %.1f, look-ups %.1f, folders made %.1f\n",
                  "", c.tempNames / p, c.deletes / p, c.copies / p, c.lookups / p, c.makeDirs / p);
    }
  }
  std::printf("  %-29s %80.1f %7.0f (engine steps)\n", "all", all, modelAll);
  const double check = steps[kDuplicateCheck].counts.total() / static_cast<double>(patients);
  std::printf("  %-29s %80.1f %7.0f (engine steps without the duplicate check)\n", "",
              all - check, modelAll - modelCheck(depths));
}

// ---------------------------------------------------------------------------
// Engine cases

int treeLevels(int keyno) {
  isam::ErrorNumber e = 0;
  isam::FcbTreeFile* tree = isam::treeFor(keyno, &e);
  if (!tree) return -1;
  tree->refreshHeader();
  uint64_t pos = tree->rootNode();
  int levels = 0;
  while (pos) {
    isam::btree::NodeBuffer* b =
        isam::engineCache()->ctgetnod(isam::btree::GetMode::kNormal, pos, tree, &e);
    if (!b) return -1;
    ++levels;
    if (b->leaf()) break;
    const uint8_t* k = isam::btree::entpos(*b, 1, &e);
    pos = k ? isam::btree::readPointer(k - b->entryPointer(), b->shape.huge) : 0;
  }
  return levels;
}

// The five sets of `dir` opened with `mode`; their data file numbers.
struct OpenSets {
  std::string names[schema::kFileSetCount];
  isam::IsamFileDef defs[schema::kFileSetCount];
  int16_t files[schema::kFileSetCount];
};

// The program's node cache: 50 buffers of 8 KB (ctisaminit(50, 500, 64)).
constexpr int kProgramNodeBuffers = 50;
// The exclusive case's: 256 buffers of 8 KB, 2 MB, the size of SQLite's
// default page cache that the sqlite cases run with.
constexpr int kExclusiveNodeBuffers = 256;

bool openSets(const std::string& dir, int mode, OpenSets* s,
              int nodeBuffers = kProgramNodeBuffers) {
  if (isam::ctinstreg(0, 3) != 0 || isam::ctisaminit(nodeBuffers, 500, 64) != 0) return false;
  schema::resetFileSetDefs();
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    s->names[set] = dir + "/" + schema::fileSetName(set);
    s->defs[set] = schema::fileSetDef(set);
    s->defs[set].fileName = &s->names[set][0];
    s->defs[set].dataFileMode = static_cast<int16_t>(mode);
    s->defs[set].indexFileMode = static_cast<int16_t>(mode);
    if (isam::ctisamopen(&s->defs[set]) != 0) return false;
    s->files[set] = s->defs[set].assignedFileNumber;
  }
  return true;
}

void closeSets() {
  isam::ctisamclose();
  isam::ctinstunreg();
}

// Depths of the 24 trees, per set in index order.
Depths treeDepths(const OpenSets& s) {
  Depths out(schema::kFileSetCount);
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    for (int k = 0; k < s.defs[set].indexCount; ++k) {
      out[set].push_back(treeLevels(s.files[set] + 1 + k));
    }
  }
  return out;
}

std::string depthText(const Depths& d) {
  std::string out;
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    out += std::string(schema::fileSetName(set)) + ":";
    for (int v : d[set]) out += " " + std::to_string(v);
    out += set + 1 < schema::kFileSetCount ? "; " : "";
  }
  return out;
}

Depths depthsOf(const std::string& dir) {
  OpenSets s;
  if (!openSets(dir, 3, &s)) die("cannot open " + dir);
  Depths d = treeDepths(s);
  closeSets();
  return d;
}

// The cost model of one patient in shared mode on a local drive: every
// transfer is one call between a range lock and its release (3 calls).
//   header re-read: 1 transfer (128-byte header) or 2 (512-byte extended
//     header: 128 bytes, then the 384 behind them);
//   header write: 1 transfer (whole header; the tree part of a huge
//     index file is written as the whole header too); a standard header's
//     tree part is 1 transfer (bytes 12..127);
//   ctlastkey: index header re-read (getroot), one node per level, the
//     data record;
//   ctaddrec: data header lock, re-read, record lock (kept), header write,
//     header unlock, record write; per key: index header re-read (getroot),
//     one node per level, leaf lock, leaf re-read, leaf write, leaf unlock,
//     then the key count: header lock, re-read, tree-part write, unlock.
// Not in the model: leaf splits and file extensions (rare, see README).
struct SetShape {
  int dataHeaderReads, indexHeaderReads, treeWrites;
};
SetShape shapeOf(int set) {
  // The Patient set has extended (512-byte, huge) headers, the others
  // standard 128-byte headers (schema/file_defs.h).
  if (set == schema::kPatientSet) return SetShape{2, 2, 1};
  return SetShape{1, 1, 1};
}
double modelLastKey(const Depths& d) {
  return 3.0 * (shapeOf(0).indexHeaderReads + d[0][0] + 1);
}
// The duplicate check when it finds no candidate: three reads by key
// (PatientLNameKey, PatientSocSecKey, PatientHomeEmailKey), each the index
// header, one node per level and the record of the next key; a candidate
// found adds the leaf and its record again (6), and a next key that
// ends the run its record (3).
double modelCheck(const Depths& d) {
  double calls = 0;
  for (int index : {1, 3, 10}) calls += 3.0 * (shapeOf(0).indexHeaderReads + d[0][index] + 1);
  return calls;
}
double modelAdd(int set, const Depths& d) {
  const SetShape s = shapeOf(set);
  double calls = 1 + 3.0 * s.dataHeaderReads + 1 + 3 + 1 + 3;
  for (int depth : d[set]) {
    calls += 3.0 * s.indexHeaderReads + 3.0 * depth + 1 + 3 + 3 + 1;
    calls += 1 + 3.0 * s.indexHeaderReads + 3.0 * s.treeWrites + 1;
  }
  return calls;
}

Result replayEngine(const std::string& dir, int mode, const std::vector<Patient>& patients,
                    CountingEnv* env) {
  OpenSets s;
  if (!openSets(dir, mode, &s, mode == 2 ? kExclusiveNodeBuffers : kProgramNodeBuffers)) {
    die("cannot open " + dir);
  }
  std::vector<uint8_t> scratch(schema::kPatientLength);
  Result r;
  r.name = mode == 2 ? "exclusive" : "shared";
  r.patients = static_cast<int>(patients.size());
  const Counts c0 = env->counts;
  const uint64_t k0 = kernelReadWrites();
  const Clock::time_point t0 = Clock::now();
  for (const Patient& p : patients) {
    if (isam::ctlastkey(static_cast<int16_t>(s.files[schema::kPatientSet] + 1), scratch.data()))
      die("ctlastkey failed");
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      std::vector<uint8_t> rec = p.rec[set];
      isam::ErrorNumber e = isam::ctaddrec(s.files[set], rec.data());
      if (e) die("ctaddrec " + std::string(schema::fileSetName(set)) + ": " + std::to_string(e));
    }
  }
  r.seconds = secondsSince(t0);
  const Counts d = env->counts - c0;
  r.kernelRw = static_cast<double>(kernelReadWrites() - k0) / r.patients;
  r.calls = static_cast<double>(d.total()) / r.patients;
  r.callSeconds = 1e-9 * d.nanos() / r.patients;
  r.detail = breakdown(d, r.patients);
  closeSets();
  return r;
}

// How much of the program's bookkeeping runs beside the import.
enum class Keeping { kNone, kLedger, kJournal };

Result runProgram(const std::string& dir, const std::string& exportPath, CountingEnv* env,
                  StepStore** storeOut, std::vector<Patient>* captured,
                  Keeping keeping = Keeping::kLedger) {
  platform::Env* real = env->target();
  std::string saved;
  real->getCurrentDirectory(&saved);
  if (env->setCurrentDirectory(dir) != 0) die("cannot enter " + dir);
  static app::IsamEngine engine;
  app::FileSetDefs defs;
  schema::resetFileSetDefs();
  defs.patient = &schema::patientDef();
  defs.patientCase = &schema::patientCaseDef();
  defs.condition = &schema::conditionDef();
  defs.alert = &schema::alertDef();
  defs.edocument = &schema::eDocumentDef();
  import::ImportDatabase db;
  const Counts c0 = env->counts;
  const uint64_t k0 = kernelReadWrites();
  platform::Desktop* desktop = platform::Desktop::Default();
  if (!app::openDatabase(env, desktop, platform::Registry::Default(), &engine, defs, &db)) {
    die("cannot open the database in " + dir);
  }
  Result r;
  r.name = keeping == Keeping::kJournal  ? "journal"
           : keeping == Keeping::kLedger ? "program"
                                         : "no-ledger";
  static StepStore* store = nullptr;
  delete store;
  store = new StepStore(env, db);
  // The journal as the program keeps it: beside the run's mark, every add
  // journaled, removed once the files are flushed at the end.
  app::RunMark mark;
  import::Journal journal;
  if (keeping == Keeping::kJournal) {
    if (!mark.begin("") || journal.begin(env, mark.path()) != 0) die("cannot begin a journal");
    journal.setDatabase(db);
  }
  import::JournalStore journaled(store, &journal);
  import::PatientImporter importer(db, env, desktop, &journaled);
  const Clock::time_point t0 = Clock::now();
  if (keeping != Keeping::kNone) {
    import::importThroughLedger(exportPath, exportPath, "", &importer, env, desktop, nullptr,
                                keeping == Keeping::kJournal ? &journal : nullptr);
  } else {
    import::importFile(exportPath, importer, env, desktop);
  }
  r.seconds = secondsSince(t0);
  store->finish();
  app::closeDatabase(&engine);
  if (keeping == Keeping::kJournal) {
    // The end's flushes belong to the journal's cost.
    const Clock::time_point t1 = Clock::now();
    journal.end(import::flushDatabaseFiles(env, ""));
    r.seconds += secondsSince(t1);
    r.journalWrites = static_cast<double>(journal.writes()) / importer.added();
    r.journalFlushes = static_cast<double>(journal.flushes() + 10) / importer.added();
  }
  mark.end();
  const Counts d = env->counts - c0;
  r.patients = importer.added();
  if (r.patients <= 0) die("the import added no patient");
  r.kernelRw = static_cast<double>(kernelReadWrites() - k0) / r.patients;
  r.calls = static_cast<double>(d.total()) / r.patients;
  r.callSeconds = 1e-9 * d.nanos() / r.patients;
  r.detail = breakdown(d, r.patients);
  env->setCurrentDirectory(saved);
  *storeOut = store;
  *captured = store->patients;
  return r;
}

// ---------------------------------------------------------------------------
// Key columns shared by SQLite and LMDB: each distinct segment of a set's
// indexes becomes one column (SQLite) or one piece of an index key (LMDB).

struct Column {
  int16_t offset, length, mode;
  std::string name() const { return "c" + std::to_string(offset) + "_" + std::to_string(length); }
  bool text() const { return (mode & 0x0F) == 2; }
};

std::vector<Column> columnsOf(const isam::IsamFileDef& def) {
  std::vector<Column> cols;
  for (int k = 0; k < def.indexCount; ++k) {
    const isam::IsamIndexDef& x = def.indexes[k];
    for (int s = 0; s < x.segmentCount; ++s) {
      const isam::IsamSegmentDef& g = x.segments[s];
      bool seen = false;
      for (const Column& c : cols) seen = seen || (c.offset == g.offset && c.length == g.length);
      if (!seen) cols.push_back(Column{g.offset, g.length, g.mode});
    }
  }
  return cols;
}

int64_t intValue(const uint8_t* rec, const Column& c) {
  const uint8_t* p = rec + c.offset;
  const bool isSigned = (c.mode & 0x0F) == 8;
  switch (c.length) {
    case 1: return isSigned ? static_cast<int8_t>(p[0]) : p[0];
    case 2: {
      uint16_t v = get16le(p);
      return isSigned ? static_cast<int16_t>(v) : v;
    }
    default: {
      uint32_t v = get32le(p);
      return isSigned ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
    }
  }
}

std::string textValue(const uint8_t* rec, const Column& c) {
  std::string s;
  for (int i = 0; i < c.length && rec[c.offset + i]; ++i) {
    char ch = static_cast<char>(rec[c.offset + i]);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    s += ch;
  }
  return s;
}

// The bytes of one segment in an ordered key: integers big-endian with the
// sign bit inverted when signed, texts upper-cased and zero-padded.
void appendSegment(const uint8_t* rec, const Column& c, std::string* key) {
  if (c.text()) {
    std::string t = textValue(rec, c);
    t.resize(c.length, '\0');
    *key += t;
    return;
  }
  int64_t v = intValue(rec, c);
  uint64_t u = static_cast<uint64_t>(v);
  if ((c.mode & 0x0F) == 8) u ^= uint64_t{1} << (8 * c.length - 1);
  for (int i = c.length - 1; i >= 0; --i) key->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// ---------------------------------------------------------------------------
// SQLite, with a file layer that counts its calls.

struct VfsCounts {
  uint64_t calls = 0;
};
VfsCounts g_vfs;

struct CountingFileHeader {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* g_realVfs = nullptr;
sqlite3_io_methods g_countingIo;

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<CountingFileHeader*>(f)->real; }

int cClose(sqlite3_file* f) {
  ++g_vfs.calls;
  sqlite3_file* r = realOf(f);
  int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
  sqlite3_free(r);
  return rc;
}
int cRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int cWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int cTruncate(sqlite3_file* f, sqlite3_int64 n) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xTruncate(realOf(f), n);
}
int cSync(sqlite3_file* f, int flags) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int cFileSize(sqlite3_file* f, sqlite3_int64* n) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xFileSize(realOf(f), n);
}
int cLock(sqlite3_file* f, int l) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xLock(realOf(f), l);
}
int cUnlock(sqlite3_file* f, int l) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xUnlock(realOf(f), l);
}
int cCheckReserved(sqlite3_file* f, int* out) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int cFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int cSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int cDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int cShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xShmMap(realOf(f), pg, sz, extend, pp);
}
int cShmLock(sqlite3_file* f, int offset, int n, int flags) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void cShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int cShmUnmap(sqlite3_file* f, int del) {
  ++g_vfs.calls;
  return realOf(f)->pMethods->xShmUnmap(realOf(f), del);
}
int cFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
  return realOf(f)->pMethods->xFetch(realOf(f), o, n, pp);
}
int cUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

int cOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  (void)vfs;
  ++g_vfs.calls;
  CountingFileHeader* h = reinterpret_cast<CountingFileHeader*>(f);
  h->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_realVfs->szOsFile));
  if (!h->real) return SQLITE_NOMEM;
  std::memset(h->real, 0, g_realVfs->szOsFile);
  int rc = g_realVfs->xOpen(g_realVfs, name, h->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(h->real);
    h->real = nullptr;
    h->base.pMethods = nullptr;
    return rc;
  }
  g_countingIo = *h->real->pMethods;
  g_countingIo.xClose = cClose;
  g_countingIo.xRead = cRead;
  g_countingIo.xWrite = cWrite;
  g_countingIo.xTruncate = cTruncate;
  g_countingIo.xSync = cSync;
  g_countingIo.xFileSize = cFileSize;
  g_countingIo.xLock = cLock;
  g_countingIo.xUnlock = cUnlock;
  g_countingIo.xCheckReservedLock = cCheckReserved;
  g_countingIo.xFileControl = cFileControl;
  g_countingIo.xSectorSize = cSectorSize;
  g_countingIo.xDeviceCharacteristics = cDeviceCharacteristics;
  if (g_countingIo.iVersion >= 2) {
    g_countingIo.xShmMap = cShmMap;
    g_countingIo.xShmLock = cShmLock;
    g_countingIo.xShmBarrier = cShmBarrier;
    g_countingIo.xShmUnmap = cShmUnmap;
  }
  if (g_countingIo.iVersion >= 3) {
    g_countingIo.xFetch = cFetch;
    g_countingIo.xUnfetch = cUnfetch;
  }
  h->base.pMethods = &g_countingIo;
  return rc;
}
int cDelete(sqlite3_vfs*, const char* name, int syncDir) {
  ++g_vfs.calls;
  return g_realVfs->xDelete(g_realVfs, name, syncDir);
}
int cAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  ++g_vfs.calls;
  return g_realVfs->xAccess(g_realVfs, name, flags, out);
}
int cFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_realVfs->xFullPathname(g_realVfs, name, n, out);
}
void* cDlOpen(sqlite3_vfs*, const char* f) { return g_realVfs->xDlOpen(g_realVfs, f); }
void cDlError(sqlite3_vfs*, int n, char* m) { g_realVfs->xDlError(g_realVfs, n, m); }
void (*cDlSym(sqlite3_vfs*, void* h, const char* s))(void) {
  return g_realVfs->xDlSym(g_realVfs, h, s);
}
void cDlClose(sqlite3_vfs*, void* h) { g_realVfs->xDlClose(g_realVfs, h); }
int cRandomness(sqlite3_vfs*, int n, char* out) { return g_realVfs->xRandomness(g_realVfs, n, out); }
int cSleep(sqlite3_vfs*, int us) { return g_realVfs->xSleep(g_realVfs, us); }
int cCurrentTime(sqlite3_vfs*, double* t) { return g_realVfs->xCurrentTime(g_realVfs, t); }
int cGetLastError(sqlite3_vfs*, int n, char* m) { return g_realVfs->xGetLastError(g_realVfs, n, m); }
int cCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
  return g_realVfs->xCurrentTimeInt64(g_realVfs, t);
}

sqlite3_vfs g_countingVfs;

void registerCountingVfs() {
  g_realVfs = sqlite3_vfs_find(nullptr);
  g_countingVfs = *g_realVfs;
  g_countingVfs.iVersion = std::min(g_realVfs->iVersion, 2);
  g_countingVfs.szOsFile = sizeof(CountingFileHeader);
  g_countingVfs.zName = "counting";
  g_countingVfs.pNext = nullptr;
  g_countingVfs.xOpen = cOpen;
  g_countingVfs.xDelete = cDelete;
  g_countingVfs.xAccess = cAccess;
  g_countingVfs.xFullPathname = cFullPathname;
  g_countingVfs.xDlOpen = cDlOpen;
  g_countingVfs.xDlError = cDlError;
  g_countingVfs.xDlSym = cDlSym;
  g_countingVfs.xDlClose = cDlClose;
  g_countingVfs.xRandomness = cRandomness;
  g_countingVfs.xSleep = cSleep;
  g_countingVfs.xCurrentTime = cCurrentTime;
  g_countingVfs.xGetLastError = cGetLastError;
  g_countingVfs.xCurrentTimeInt64 = cCurrentTimeInt64;
  sqlite3_vfs_register(&g_countingVfs, 0);
}

void sqlOk(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    die("sqlite: " + m + " in " + sql.substr(0, 80));
  }
}

class SqliteTables {
 public:
  explicit SqliteTables(sqlite3* db) : db_(db) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      const isam::IsamFileDef& def = schema::fileSetDef(set);
      cols_[set] = columnsOf(def);
      std::string sql = "INSERT INTO " + std::string(schema::fileSetName(set)) + "(";
      std::string q;
      for (const Column& c : cols_[set]) {
        sql += c.name() + ",";
        q += "?,";
      }
      sql += "rec) VALUES(" + q + "?)";
      sqlOk(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_[set], nullptr), "prepare");
    }
    sqlOk(db_,
          sqlite3_prepare_v2(db_, "SELECT rec FROM Patient ORDER BY c4_4 DESC LIMIT 1", -1,
                             &last_, nullptr),
          "prepare");
  }
  ~SqliteTables() {
    for (sqlite3_stmt* s : insert_) sqlite3_finalize(s);
    sqlite3_finalize(last_);
  }

  static void createTables(sqlite3* db) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      const isam::IsamFileDef& def = schema::fileSetDef(set);
      const std::string table = schema::fileSetName(set);
      std::string sql = "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY";
      for (const Column& c : columnsOf(def)) sql += "," + c.name() + (c.text() ? " TEXT" : " INTEGER");
      exec(db, sql + ",rec BLOB)");
    }
  }

  // The 24 indexes, made after the bulk load (sorted builds are faster).
  static void createIndexes(sqlite3* db) {
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      const isam::IsamFileDef& def = schema::fileSetDef(set);
      const std::string table = schema::fileSetName(set);
      for (int k = 0; k < def.indexCount; ++k) {
        const isam::IsamIndexDef& x = def.indexes[k];
        std::string idx = std::string(x.duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ") +
                          x.indexName + " ON " + table + "(";
        for (int s = 0; s < x.segmentCount; ++s) {
          idx += (s ? "," : "") + Column{x.segments[s].offset, x.segments[s].length,
                                         x.segments[s].mode}.name();
        }
        exec(db, idx + ")");
      }
    }
  }

  void add(int set, const uint8_t* rec) {
    sqlite3_stmt* st = insert_[set];
    int i = 1;
    for (const Column& c : cols_[set]) {
      if (c.text()) {
        std::string t = textValue(rec, c);
        sqlite3_bind_text(st, i++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(st, i++, intValue(rec, c));
      }
    }
    sqlite3_bind_blob(st, i, rec, layoutOf(set)->length, SQLITE_STATIC);
    sqlOk(db_, sqlite3_step(st), "insert");
    sqlite3_reset(st);
  }

  int32_t lastPatientNumber() {
    int32_t n = 0;
    if (sqlite3_step(last_) == SQLITE_ROW) {
      const uint8_t* b = static_cast<const uint8_t*>(sqlite3_column_blob(last_, 0));
      if (b && sqlite3_column_bytes(last_, 0) >= 8) n = patientNumber(b);
    }
    sqlite3_reset(last_);
    return n;
  }

 private:
  sqlite3* db_;
  std::vector<Column> cols_[schema::kFileSetCount];
  sqlite3_stmt* insert_[schema::kFileSetCount] = {};
  sqlite3_stmt* last_ = nullptr;
};

// Reads every record of engine-N's five data files, set by set.
template <typename Fn>
void forEachSeededRecord(const std::string& engineDir, Fn fn) {
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    import::DataFileContents contents;
    const platform::Status read = import::readDataFile(
        platform::Env::Default(), import::dataFilePath(engineDir, schema::fileSetName(set)),
        *layoutOf(set), &contents);
    if (!read.ok()) die(read.message());
    for (const import::DataFileRecord& r : contents.records) fn(set, r.bytes.data());
  }
}

void makeSqlite(const std::string& engineDir, const std::string& path) {
  const std::string tmp = path + ".tmp";
  fs::remove(tmp);
  sqlite3* db = nullptr;
  sqlOk(db, sqlite3_open(tmp.c_str(), &db), "open");
  exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA cache_size=-262144");
  SqliteTables::createTables(db);
  {
    SqliteTables t(db);
    exec(db, "BEGIN");
    forEachSeededRecord(engineDir, [&](int set, const uint8_t* rec) { t.add(set, rec); });
    exec(db, "COMMIT");
  }
  SqliteTables::createIndexes(db);
  sqlite3_close(db);
  fs::rename(tmp, path);
}

Result runSqlite(const std::string& path, bool wal, const std::vector<Patient>& patients) {
  sqlite3* db = nullptr;
  sqlOk(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "counting"), "open");
  exec(db, wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
               : "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
  Result r;
  r.name = wal ? "sqlite-wal" : "sqlite-off";
  r.patients = static_cast<int>(patients.size());
  {
    SqliteTables t(db);
    const uint64_t v0 = g_vfs.calls;
    const uint64_t k0 = kernelReadWrites();
    const Clock::time_point t0 = Clock::now();
    for (const Patient& p : patients) {
      exec(db, "BEGIN");
      const int32_t n = t.lastPatientNumber() + 1;
      if (n != patientNumber(p.rec[0].data())) die("sqlite: numbering");
      for (int set = 0; set < schema::kFileSetCount; ++set) t.add(set, p.rec[set].data());
      exec(db, "COMMIT");
    }
    r.seconds = secondsSince(t0);
    r.calls = static_cast<double>(g_vfs.calls - v0) / r.patients;
    r.kernelRw = static_cast<double>(kernelReadWrites() - k0) / r.patients;
  }
  sqlite3_close(db);
  return r;
}

// ---------------------------------------------------------------------------
// LMDB: a table per set keyed by an 8-byte big-endian row number, and a
// table per index keyed by the index's key bytes (+ the row number where
// the index allows duplicates), holding the row number.

void lmdbOk(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

std::string rowKey(uint64_t row) {
  uint8_t k[8];
  put64be(k, row);
  return std::string(reinterpret_cast<const char*>(k), sizeof k);
}

MDB_val val(const std::string& s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

class LmdbTables {
 public:
  explicit LmdbTables(const std::string& dir, bool create) {
    lmdbOk(mdb_env_create(&env_), "env");
    mdb_env_set_maxdbs(env_, 64);
    mdb_env_set_mapsize(env_, size_t{64} << 30);
    if (create) fs::create_directories(dir);
    lmdbOk(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "open");
    MDB_txn* txn = nullptr;
    lmdbOk(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (int set = 0; set < schema::kFileSetCount; ++set) {
      const isam::IsamFileDef& def = schema::fileSetDef(set);
      lmdbOk(mdb_dbi_open(txn, schema::fileSetName(set), MDB_CREATE, &table_[set]), "dbi");
      for (int k = 0; k < def.indexCount; ++k) {
        MDB_dbi d;
        lmdbOk(mdb_dbi_open(txn, def.indexes[k].indexName, MDB_CREATE, &d), "dbi");
        index_[set].push_back(d);
      }
    }
    lmdbOk(mdb_txn_commit(txn), "commit");
  }
  ~LmdbTables() { mdb_env_close(env_); }

  MDB_txn* begin() {
    MDB_txn* txn = nullptr;
    lmdbOk(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    return txn;
  }

  void add(MDB_txn* txn, int set, const uint8_t* rec) {
    // The next row number: one past the table's last.
    MDB_cursor* cur = nullptr;
    lmdbOk(mdb_cursor_open(txn, table_[set], &cur), "cursor");
    MDB_val k, v;
    uint64_t row = 1;
    if (mdb_cursor_get(cur, &k, &v, MDB_LAST) == MDB_SUCCESS && k.mv_size == 8) {
      const uint8_t* b = static_cast<const uint8_t*>(k.mv_data);
      row = get64be(b) + 1;
    }
    mdb_cursor_close(cur);
    const std::string rk = rowKey(row);
    MDB_val key = val(rk);
    MDB_val data{layoutOf(set)->length, const_cast<uint8_t*>(rec)};
    lmdbOk(mdb_put(txn, table_[set], &key, &data, MDB_APPEND), "put record");
    const isam::IsamFileDef& def = schema::fileSetDef(set);
    for (int i = 0; i < def.indexCount; ++i) {
      const isam::IsamIndexDef& x = def.indexes[i];
      std::string ik;
      for (int s = 0; s < x.segmentCount; ++s) {
        appendSegment(rec, Column{x.segments[s].offset, x.segments[s].length, x.segments[s].mode},
                      &ik);
      }
      if (x.duplicates) ik += rk;
      MDB_val ikv = val(ik), rv = val(rk);
      lmdbOk(mdb_put(txn, index_[set][i], &ikv, &rv, MDB_NOOVERWRITE), x.indexName);
    }
  }

  int32_t lastPatientNumber(MDB_txn* txn) {
    MDB_cursor* cur = nullptr;
    lmdbOk(mdb_cursor_open(txn, index_[schema::kPatientSet][0], &cur), "cursor");
    MDB_val k, v;
    int32_t n = 0;
    if (mdb_cursor_get(cur, &k, &v, MDB_LAST) == MDB_SUCCESS) {
      MDB_val rec;
      if (mdb_get(txn, table_[schema::kPatientSet], &v, &rec) == MDB_SUCCESS && rec.mv_size >= 8) {
        n = patientNumber(static_cast<const uint8_t*>(rec.mv_data));
      }
    }
    mdb_cursor_close(cur);
    return n;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi table_[schema::kFileSetCount];
  std::vector<MDB_dbi> index_[schema::kFileSetCount];
};

void makeLmdb(const std::string& engineDir, const std::string& dir) {
  const std::string tmp = dir + ".tmp";
  fs::remove_all(tmp);
  {
    LmdbTables t(tmp, true);
    MDB_txn* txn = t.begin();
    long added = 0;
    forEachSeededRecord(engineDir, [&](int set, const uint8_t* rec) {
      t.add(txn, set, rec);
      if (++added % 20000 == 0) {  // keeps the dirty page list short
        lmdbOk(mdb_txn_commit(txn), "commit");
        txn = t.begin();
      }
    });
    lmdbOk(mdb_txn_commit(txn), "commit");
  }
  fs::rename(tmp, dir);
}

Result runLmdb(const std::string& dir, const std::vector<Patient>& patients) {
  LmdbTables t(dir, false);
  Result r;
  r.name = "lmdb";
  r.patients = static_cast<int>(patients.size());
  const uint64_t k0 = kernelReadWrites();
  const Clock::time_point t0 = Clock::now();
  for (const Patient& p : patients) {
    MDB_txn* txn = t.begin();
    const int32_t n = t.lastPatientNumber(txn) + 1;
    if (n != patientNumber(p.rec[0].data())) die("lmdb: numbering");
    for (int set = 0; set < schema::kFileSetCount; ++set) t.add(txn, set, p.rec[set].data());
    lmdbOk(mdb_txn_commit(txn), "commit");
  }
  r.seconds = secondsSince(t0);
  r.kernelRw = static_cast<double>(kernelReadWrites() - k0) / r.patients;
  return r;
}

// ---------------------------------------------------------------------------
// Importers at once: `total` patients shared by 1, 2, 4 and 8 tvnimport
// processes started together on one empty database, each importing its
// part from its own export file. Prints the wall time of each run and its
// ratio to the single importer's; every run must add all patients (the sum
// of the programs' counts) and leave a database that `tvntool verify`
// passes.

int addedIn(const std::string& messageLog) {
  std::ifstream in(messageLog);
  std::string line;
  int added = -1;
  while (std::getline(in, line)) {
    const size_t at = line.find(" patient(s) added");
    if (at == std::string::npos) continue;
    size_t from = line.find("\"text\":\"");
    if (from == std::string::npos) continue;
    added = std::atoi(line.c_str() + from + 8);
  }
  return added;
}

void runImporters(const std::string& tool, const std::string& work, int total) {
  platform::Env* env = platform::Env::Default();
  const std::string program = (fs::path(tool).parent_path() / "tvnimport").string();
  const std::string registry = work + "/importers-registry";
  setenv("TVN_REGISTRY_DIR", registry.c_str(), 1);
  std::printf("importers at once, %d patients in all:\n", total);
  std::printf("  %-9s %9s %9s %10s\n", "importers", "seconds", "pat/s", "x one");
  double one = 0;
  for (int n : {1, 2, 4, 8}) {
    const std::string db = work + "/importers-db";
    fs::remove_all(db);
    fs::create_directories(db);
    const std::string create = "\"" + tool + "\" create \"" + db + "\" >/dev/null";
    if (std::system(create.c_str()) != 0) die("importers: tvntool create");
    platform::RegKey key = 0;
    platform::Registry* r = platform::Registry::Default();
    if (r->createKey(platform::kHKeyLocalMachine, "SOFTWARE\\KVD Software Systems\\TALVORN",
                     &key) != 0 ||
        r->setString(key, "MainPath", db + "/") != 0) {
      die("importers: MainPath");
    }
    r->closeKey(key);
    std::vector<std::string> exports, logs;
    for (int i = 0; i < n; ++i) {
      exports.push_back(work + "/importer-" + std::to_string(i) + ".zlv");
      logs.push_back(work + "/importer-" + std::to_string(i) + ".jsonl");
      fs::remove(logs.back());
      std::ofstream out(exports.back(), std::ios::binary);
      out << exportFile(total / n + (i < total % n ? 1 : 0), i * 7919);
    }
    std::vector<std::unique_ptr<platform::Process>> children(n);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (env->startProcess({program, exports[i]},
                            {"TVN_MESSAGE_LOG=" + logs[i], "TALVORNPATH=", "TALVORNREMOTEDRIVE=",
                             "TVN_REGISTRY_DIR=" + registry},
                            &children[i]) != platform::kOk) {
        die("importers: start");
      }
    }
    for (auto& child : children) {
      uint32_t code = 0;
      child->wait(&code);
      if (code != 33) die("importers: exit code " + std::to_string(code));
    }
    const double seconds = secondsSince(t0);
    int added = 0;
    for (const std::string& log : logs) added += std::max(0, addedIn(log));
    if (added != total) die("importers: " + std::to_string(added) + " of " + std::to_string(total) + " added");
    const std::string verify = "\"" + tool + "\" verify \"" + db + "\" >/dev/null";
    if (std::system(verify.c_str()) != 0) die("importers: tvntool verify failed");
    if (n == 1) one = seconds;
    std::printf("  %-9d %9.2f %9.0f %10.2f\n", n, seconds, total / seconds, seconds / one);
    std::fflush(stdout);
  }
  fs::remove_all(work + "/importers-db");
  fs::remove_all(registry);
}

void copyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

std::vector<long> parseList(const std::string& s) {
  std::vector<long> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atol(item.c_str()));
  return out;
}

std::string uptime() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace
}  // namespace tvn

namespace tvn {
namespace {

// Maintenance: one run of `args` as a child process, its wall time and
// peak resident memory. The peak is the child's own VmHWM, read from
// /proc every 2 ms while it runs (the last reading stands): wait4's
// ru_maxrss would not do, as it keeps the high-water mark of the memory
// the child was started from (posix_spawn's child runs in this process's
// memory until its exec), so every child would show this bench's peak.
struct ChildRun {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

long highWaterKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

ChildRun runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildRun r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return r;
    r.peakKb = std::max(r.peakKb, highWaterKb(pid));
    usleep(2000);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

double sqliteSeconds(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return t;
}

// tvntool compact and rebuild --all of a copy of the engine database beside
// SQLite's VACUUM and REINDEX of a copy of the same records.
void runMaintenance(long held, const std::string& engineDb, const std::string& sqliteDb,
                    const std::string& work, const std::string& tool) {
  const std::string caseDir = work + "/maintenance";
  for (const char* what : {"compact", "rebuild"}) {
    copyTree(engineDb, caseDir);
    std::vector<std::string> args = {tool, what, caseDir};
    if (what[0] == 'r') args.push_back("--all");
    args.push_back("--quiet");
    const ChildRun r = runChild(args);
    if (r.status != 0) die((std::string("tvntool ") + what + " failed").c_str());
    std::printf("%-8ld %-11s %8.2f s  peak %6.1f MB (%5.0f MB per million records)\n", held,
                what[0] == 'c' ? "compact" : "rebuild-all", r.seconds, r.peakKb / 1024.0,
                held ? r.peakKb / 1024.0 * 1e6 / held : 0.0);
    fs::remove_all(caseDir);
  }
  for (const char* sql : {"VACUUM", "REINDEX"}) {
    const std::string copy = work + "/maintenance.db";
    fs::copy_file(sqliteDb, copy, fs::copy_options::overwrite_existing);
    std::printf("%-8ld %-11s %8.2f s\n", held, sql[0] == 'V' ? "sql-vacuum" : "sql-reindex",
                sqliteSeconds(copy, sql));
    fs::remove(copy);
  }
}

}  // namespace
}  // namespace tvn

int main(int argc, char** argv) {
  using namespace tvn;
  std::vector<long> sizes = {10000, 100000, 1000000};
  int count = 2000;
  std::string cache = "build/perf-cache";
  std::string work;
  bool prepareOnly = false;
  std::string tool = (fs::path(argv[0]).parent_path() / "tvntool").string();
  std::set<std::string> cases = {"program",    "journal",    "no-ledger",  "shared",    "exclusive",
                                 "sqlite-off", "sqlite-wal", "lmdb",      "maintenance"};
  int importersTotal = 12000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes = parseList(argv[++i]);
    } else if (a == "--patients" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (a == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else if (a == "--prepare") {
      prepareOnly = true;
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--importers-patients" && i + 1 < argc) {
      importersTotal = std::atoi(argv[++i]);
    } else if (a == "--tvntool" && i + 1 < argc) {
      tool = argv[++i];
    } else if (a == "--cases" && i + 1 < argc) {
      std::stringstream in(argv[++i]);
      std::string item;
      cases.clear();
      while (std::getline(in, item, ',')) cases.insert(item);
    } else {
      std::fprintf(stderr,
                   "usage: import_bench [--sizes A,B,...] [--patients N] [--cache FOLDER]\n"
                   "                    [--work FOLDER] [--tvntool PATH] [--prepare]\n"
                   "                    [--cases program,no-ledger,shared,exclusive,sqlite-off,sqlite-wal,lmdb,\n"
                   "                             importers,maintenance]\n"
                   "                    [--importers-patients N]\n");
      return 2;
    }
  }
  cache = fs::absolute(cache).string();
  fs::create_directories(cache);
  if (work.empty()) work = cache + "/work";
  work = fs::absolute(work).string();
  fs::create_directories(work);
  setenv("TVN_MESSAGE_LOG", (work + "/messages.log").c_str(), 1);
  registerCountingVfs();

  platform::Env* real = platform::Env::Default();
  CountingEnv counting(real);
  platform::Env::installDefault(&counting);

  std::printf("load average at start: %s\n", uptime().c_str());
  if (cases.count("importers") && !prepareOnly) {
    platform::Env::installDefault(nullptr);
    runImporters(tool, work, importersTotal);
    platform::Env::installDefault(&counting);
    cases.erase("importers");
    if (cases.empty()) return 0;
  }
  std::printf("%-8s %-11s %8s %10s %9s %9s %10s\n", "holds", "case", "pat/s", "calls/pat",
              "k-rw/pat", "us/pat", "us-in-calls");
  for (long held : sizes) {
    const std::string engineDb = cache + "/engine-" + std::to_string(held);
    if (!fs::exists(engineDb)) {
      const std::string tmp = engineDb + ".tmp";
      fs::remove_all(tmp);
      fs::create_directories(tmp);
      const std::string cmd = "\"" + tool + "\" create \"" + tmp + "\" && \"" + tool +
                              "\" seed \"" + tmp + "\" --patients " + std::to_string(held);
      std::fprintf(stderr, "seeding: %s\n", cmd.c_str());
      if (std::system(cmd.c_str()) != 0) die("seeding failed");
      fs::rename(tmp, engineDb);
    }
    if (prepareOnly) {
      for (const char* kind : {"sqlite", "lmdb"}) {
        const bool isSqlite = kind[0] == 's';
        if (!cases.count(isSqlite ? "sqlite-off" : "lmdb") &&
            !(isSqlite && cases.count("sqlite-wal"))) {
          continue;
        }
        const std::string cached = cache + "/" + kind + "-" + std::to_string(held) +
                                   (isSqlite ? ".db" : "");
        if (fs::exists(cached)) continue;
        std::fprintf(stderr, "loading %s\n", cached.c_str());
        if (isSqlite) {
          makeSqlite(engineDb, cached);
        } else {
          makeLmdb(engineDb, cached);
        }
      }
      continue;
    }
    // The export file and the program case come first: its records are the
    // ones every other case adds.
    const std::string exportPath = work + "/export.zlv";
    {
      std::ofstream out(exportPath, std::ios::binary);
      out << exportFile(count, static_cast<int32_t>(held % 1000));
    }
    const std::string caseDir = work + "/case";
    copyTree(engineDb, caseDir);
    const Depths depths = depthsOf(caseDir);
    StepStore* steps = nullptr;
    std::vector<Patient> patients;
    Result program = runProgram(caseDir, exportPath, &counting, &steps, &patients);
    const Depths after = depthsOf(caseDir);
    fs::remove_all(caseDir);
    if (cases.count("program")) printResult(held, program);

    if (static_cast<int>(patients.size()) != count) {
      std::fprintf(stderr, "import_bench: %zu of %d patients captured completely\n",
                   patients.size(), count);
    }
    for (int mode : {3, 2}) {
      const char* name = mode == 3 ? "shared" : "exclusive";
      if (!cases.count(name)) continue;
      copyTree(engineDb, caseDir);
      Result r = replayEngine(caseDir, mode, patients, &counting);
      printResult(held, r);
    }
    fs::remove_all(caseDir);
    for (bool wal : {false, true}) {
      if (!cases.count(wal ? "sqlite-wal" : "sqlite-off")) continue;
      const std::string cached = cache + "/sqlite-" + std::to_string(held) + ".db";
      if (!fs::exists(cached)) {
        std::fprintf(stderr, "loading %s\n", cached.c_str());
        makeSqlite(engineDb, cached);
      }
      const std::string copy = work + "/case.db";
      fs::remove(copy + "-wal");
      fs::remove(copy + "-shm");
      fs::copy_file(cached, copy, fs::copy_options::overwrite_existing);
      printResult(held, runSqlite(copy, wal, patients));
      fs::remove(copy);
      fs::remove(copy + "-wal");
      fs::remove(copy + "-shm");
    }
    if (cases.count("lmdb")) {
      const std::string cached = cache + "/lmdb-" + std::to_string(held);
      if (!fs::exists(cached)) {
        std::fprintf(stderr, "loading %s\n", cached.c_str());
        makeLmdb(engineDb, cached);
      }
      const std::string copy = work + "/case.lmdb";
      copyTree(cached, copy);
      printResult(held, runLmdb(copy, patients));
      fs::remove_all(copy);
    }
    if (cases.count("maintenance")) {
      const std::string cached = cache + "/sqlite-" + std::to_string(held) + ".db";
      if (!fs::exists(cached)) {
        std::fprintf(stderr, "loading %s\n", cached.c_str());
        makeSqlite(engineDb, cached);
      }
      runMaintenance(held, engineDb, cached, work, tool);
    }
    if (cases.count("program")) printSteps(steps->steps, program.patients, depths);
    if (cases.count("journal")) {
      // The program's path with the journal beside the same path without
      // it, taking turns three times each on fresh copies (the first run of
      // a process is slower, and the machine is shared): the best of each.
      Result j, plain;
      for (int turn = 0; turn < 6; ++turn) {
        const bool journaled = turn % 2 == 1;
        std::ofstream(exportPath, std::ios::binary)
            << exportFile(count, static_cast<int32_t>(held % 1000));
        copyTree(engineDb, caseDir);
        StepStore* steps = nullptr;
        std::vector<Patient> ignored;
        const Result r = runProgram(caseDir, exportPath, &counting, &steps, &ignored,
                                    journaled ? Keeping::kJournal : Keeping::kLedger);
        Result& best = journaled ? j : plain;
        if (best.patients == 0 || r.seconds < best.seconds) best = r;
        fs::remove_all(caseDir);
      }
      plain.name = "program'";
      printResult(held, plain);
      printResult(held, j);
      std::printf("  journal: %+.1f %% time per patient against program'\n",
                  100.0 * (j.seconds / j.patients - plain.seconds / plain.patients) /
                      (plain.seconds / plain.patients));
      std::printf("  journal: %.1f writes and %.3f flushes per patient (the ten flushes of the "
                  "database files at the end included)\n",
                  j.journalWrites,
                  j.journalFlushes);
      fs::remove_all(caseDir);
    }
    if (cases.count("no-ledger")) {
      // Last: a second program run replaces the step store printed above.
      std::ofstream(exportPath, std::ios::binary)
          << exportFile(count, static_cast<int32_t>(held % 1000));
      copyTree(engineDb, caseDir);
      StepStore* plain = nullptr;
      std::vector<Patient> ignored;
      printResult(held,
                  runProgram(caseDir, exportPath, &counting, &plain, &ignored, Keeping::kNone));
      fs::remove_all(caseDir);
    }
    std::printf("  tree depths before: %s\n", depthText(depths).c_str());
    std::printf("  tree depths after:  %s\n", depthText(after).c_str());
    std::printf("  load average: %s\n\n", uptime().c_str());
  }
  platform::Env::installDefault(nullptr);
  return 0;
}
