// bench/engine_bench: adding Patient records (11 keys each) to a Patient
// file set that already holds 0, 10,000 and 100,000 records, in shared mode
// (as the program opens the TALVORN files) and in exclusive mode. Reports
// records per second, platform file calls per record (each is one system
// call: positioned read or write, lock, unlock, flush, size) and the depth
// of the patient-number tree. Then, in shared mode, reads by key of the
// records held: ctequalkey on PatientIDKey and ctgreatereqkey on
// PatientLNameKey (the first patient of a name), with lookups per second,
// file calls per record read and the lock protocol's minimum for a read
// (see bench/README.md).
//
//   engine_bench [--records N] [--sizes 0,10000,100000] [--dir FOLDER]
//
// The files are created in FOLDER (default: the temporary folder) and
// deleted afterwards.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "isam/fcb_tree_file.h"
#include "isam/btree/node_cache.h"
#include "isam/create.h"
#include "isam/instance.h"
#include "isam/fcb.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tests/support/counting_env_test_util.h"
#include "schema/record_layouts.h"

namespace tvn {
namespace {

using platform::Env;

// The file calls the figures count: positioned reads and writes, locks,
// unlocks, flushes and size queries, over every kind of file.
uint64_t fileCalls(const support::Counts& c) {
  uint64_t n = 0;
  for (const support::FileCounts& f : c.file) {
    n += f.reads + f.writes + f.allLocks() + f.allUnlocks() + f.flushes + f.sizes;
  }
  return n;
}

uint64_t fileReads(const support::Counts& c) {
  uint64_t n = 0;
  for (const support::FileCounts& f : c.file) n += f.reads;
  return n;
}

std::vector<uint8_t> patientRecord(int32_t number) {
  namespace p = schema::patient;
  std::vector<uint8_t> rec(schema::kPatientLength, 0);
  uint8_t* r = rec.data();
  schema::setNumber(r, p::kNumber, number);
  static const char* kLast[] = {"SMITH", "MILLER", "O'BRIEN", "NGUYEN", "DUPONT", "GARCIA"};
  schema::setText(r, p::kLastName, kLast[number % 6] + std::to_string(number % 997));
  schema::setText(r, p::kFirstName, "FIRST" + std::to_string(number % 101));
  schema::setText(r, p::kNameKeyPart3, "Q");
  schema::setText(r, p::kUserDefined, "U" + std::to_string(number % 13));
  schema::setNumber(r, p::kBirthDate, 100000 + number % 30000);
  schema::setNumber(r, p::kSsn, static_cast<uint32_t>(number) * 2654435761u);
  schema::setNumber(r, p::kAmrId, number % 7);
  schema::setText(r, p::kCellPhone, "555" + std::to_string(number % 100000));
  schema::setText(r, p::kEmail, "p" + std::to_string(number) + "@example.org");
  return rec;
}

int openPatient(const std::string& base, int mode) {
  static std::vector<char> name;
  name.assign(base.begin(), base.end());
  name.push_back('\0');
  static isam::IsamFileDef def;
  def = schema::patientDef();
  def.fileName = name.data();
  def.dataFileMode = static_cast<int16_t>(mode);
  def.indexFileMode = static_cast<int16_t>(mode);
  if (isam::ctisamopen(&def) != 0) return -1;
  return def.assignedFileNumber;
}

bool startEngine() { return isam::ctinstreg(0, 3) == 0 && isam::ctisaminit(50, 500, 64) == 0; }
void stopEngine() {
  isam::ctisamclose();
  isam::ctinstunreg();
}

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

// Adds records first..last-1; false on the first failure.
bool addRange(int dataNo, int first, int last) {
  for (int n = first; n < last; ++n) {
    std::vector<uint8_t> rec = patientRecord(n);
    isam::ErrorNumber e = isam::ctaddrec(static_cast<int16_t>(dataNo), rec.data());
    if (e) {
      std::fprintf(stderr, "ctaddrec of %d failed: %d\n", n, e);
      return false;
    }
  }
  return true;
}

// One kind of lookup: the index (its place in the Patient definition), the
// read, and how many leading segments the target has.
struct Lookup {
  const char* name;
  int index;
  isam::ErrorNumber (*read)(int16_t, const void*, void*, void*);
  int segments;
};
const Lookup kLookups[] = {
    {"PatientIDKey equal", 0, isam::ctequalkey, 1},
    {"PatientLNameKey >=", 1, isam::ctgreatereqkey, 2},
};

struct LookupFigures {
  double perSecond = 0, callsPerRead = 0;
  int levels = 0;
  bool ok = false;
};

// `count` reads of records 1..total spread over the file, through `l`.
LookupFigures measureLookups(support::CountingEnv& counting, int dataNo, const Lookup& l,
                             int total, int count) {
  LookupFigures f;
  const int16_t keyno = static_cast<int16_t>(dataNo + 1 + l.index);
  f.levels = treeLevels(keyno);
  std::vector<std::vector<uint8_t>> targets;
  for (int i = 0; i < count; ++i) {
    const int n = 1 + static_cast<int>((static_cast<uint64_t>(i) * 7919u) % total);
    std::vector<uint8_t> fields = patientRecord(n), target(isam::kLongestKey);
    if (isam::cttargetkey(keyno, fields.data(), l.segments, -1, target.data(), nullptr) != 0) {
      return f;
    }
    targets.push_back(std::move(target));
  }
  std::vector<uint8_t> rec(schema::kPatientLength);
  const support::Counts before = counting.counts;
  auto t0 = std::chrono::steady_clock::now();
  for (const std::vector<uint8_t>& t : targets) {
    if (l.read(keyno, t.data(), rec.data(), nullptr) != 0) {
      std::fprintf(stderr, "%s failed\n", l.name);
      return f;
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  const support::Counts after = counting.counts;
  f.perSecond = count / std::chrono::duration<double>(t1 - t0).count();
  f.callsPerRead = static_cast<double>(fileCalls(after) - fileCalls(before)) / count;
  f.ok = true;
  return f;
}

void removeSet(Env* env, const std::string& base) {
  env->deleteFile(base + ".dat");
  env->deleteFile(base + ".idx");
}

}  // namespace
}  // namespace tvn

int main(int argc, char** argv) {
  using namespace tvn;
  int records = 2000;
  std::vector<int> sizes = {0, 10000, 100000};
  Env* real = Env::Default();
  std::string dir;
  real->tempPath(&dir);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string s = argv[++i];
      size_t at = 0;
      while (at <= s.size()) {
        size_t comma = s.find(',', at);
        sizes.push_back(std::atoi(s.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: engine_bench [--records N] [--sizes A,B,...] [--dir FOLDER]\n");
      return 2;
    }
  }
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  support::CountingEnv counting(real);
  Env::installDefault(&counting);

  struct LookupLine {
    int holds;
    const char* name;
    int reads;
    double perSecond, microseconds, calls;
    int model, levels;
  };
  std::vector<LookupLine> lookupLines;
  std::printf("%-8s %-9s %8s %10s %12s %10s %8s %8s\n", "holds", "mode", "added", "rec/s",
              "calls/rec", "reads/rec", "levels", "after");
  for (int held : sizes) {
    for (int mode : {3, 2}) {
      const std::string base = dir + "engine_bench_" + std::to_string(held) + "_" +
                               std::to_string(mode) + "_Patient";
      removeSet(&counting, base);
      isam::IsamFileDef def = schema::patientDef();
      std::vector<char> name(base.begin(), base.end());
      name.push_back('\0');
      def.fileName = name.data();
      isam::CreateOptions options;
      options.indexForm = isam::HeaderForm::kHuge;
      if (isam::createFileSet(def, options) != 0) {
        std::fprintf(stderr, "cannot create %s\n", base.c_str());
        return 1;
      }
      // Fill in exclusive mode, in one open (every add keeps its record
      // lock until the close; the lock tables take that in their stride).
      if (held > 0) {
        if (!startEngine()) return 1;
        int dataNo = openPatient(base, 2);
        if (dataNo < 0 || !addRange(dataNo, 1, held + 1)) return 1;
        stopEngine();
      }
      if (!startEngine()) return 1;
      int dataNo = openPatient(base, mode);
      if (dataNo < 0) return 1;
      const int levelsBefore = treeLevels(dataNo + 1);
      support::Counts before = counting.counts;
      auto t0 = std::chrono::steady_clock::now();
      if (!addRange(dataNo, held + 1, held + records + 1)) return 1;
      auto t1 = std::chrono::steady_clock::now();
      support::Counts after = counting.counts;
      const int levelsAfter = treeLevels(dataNo + 1);
      stopEngine();
      const double seconds = std::chrono::duration<double>(t1 - t0).count();
      std::printf("%-8d %-9s %8d %10.0f %12.1f %10.1f %8d %8d\n", held,
                  mode == 3 ? "shared" : "exclusive", records, records / seconds,
                  static_cast<double>(fileCalls(after) - fileCalls(before)) / records,
                  static_cast<double>(fileReads(after) - fileReads(before)) / records, levelsBefore,
                  levelsAfter);
      std::fflush(stdout);
      if (mode == 3) {
        // Reads by key of every record now held, in shared mode.
        if (!startEngine()) return 1;
        dataNo = openPatient(base, 3);
        if (dataNo < 0) return 1;
        for (const Lookup& l : kLookups) {
          LookupFigures f = measureLookups(counting, dataNo, l, held + records, records);
          if (!f.ok) return 1;
          // The protocol's minimum: the index header (2 transfers, huge),
          // one node per level, the record; each transfer range-locked.
          lookupLines.push_back(
              {held + records, l.name, records, f.perSecond, 1e6 / f.perSecond, f.callsPerRead,
               3 * (2 + f.levels + 1), f.levels});
        }
        stopEngine();
      }
      removeSet(&counting, base);
    }
  }
  std::printf("\n%-8s %-20s %8s %10s %10s %11s %6s %7s\n", "holds", "lookup", "reads",
              "reads/s", "us/read", "calls/read", "model", "levels");
  for (const LookupLine& l : lookupLines) {
    std::printf("%-8d %-20s %8d %10.0f %10.1f %11.1f %6d %7d\n", l.holds, l.name, l.reads,
                l.perSecond, l.microseconds, l.calls, l.model, l.levels);
  }
  Env::installDefault(nullptr);
  return 0;
}
