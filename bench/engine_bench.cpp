// bench/engine_bench: adding Patient records (11 keys each) to a Patient
// file set that already holds 0, 10,000 and 100,000 records, in shared mode
// (as the program opens the TALVORN files) and in exclusive mode. Reports
// records per second, platform file calls per record (each is one system
// call: positioned read or write, lock, unlock, flush, size) and the depth
// of the patient-number tree.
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

#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/node_cache.h"
#include "isam/create.h"
#include "isam/endian.h"
#include "isam/engine.h"
#include "isam/fcb.h"
#include "isam/isam.h"
#include "platform/platform.h"
#include "schema/file_defs.h"

namespace tvn {
namespace {

using platform::Env;
using platform::File;
using platform::OsError;

// Counts the calls that reach the operating system through File objects.
struct Counts {
  uint64_t reads = 0, writes = 0, locks = 0, unlocks = 0, flushes = 0, sizes = 0;
  uint64_t total() const { return reads + writes + locks + unlocks + flushes + sizes; }
};

class CountingFile : public File {
 public:
  CountingFile(std::unique_ptr<File> inner, Counts* c) : inner_(std::move(inner)), c_(c) {}
  OsError readAt(uint64_t p, void* b, uint32_t n, uint32_t* d) override {
    ++c_->reads;
    return inner_->readAt(p, b, n, d);
  }
  OsError writeAt(uint64_t p, const void* b, uint32_t n, uint32_t* d) override {
    ++c_->writes;
    return inner_->writeAt(p, b, n, d);
  }
  OsError size(uint64_t* out) override {
    ++c_->sizes;
    return inner_->size(out);
  }
  OsError flush() override {
    ++c_->flushes;
    return inner_->flush();
  }
  OsError truncate(uint64_t length) override { return inner_->truncate(length); }
  OsError lock(uint64_t o, uint64_t n, platform::LockKind k, platform::LockWait w) override {
    ++c_->locks;
    return inner_->lock(o, n, k, w);
  }
  OsError unlock(uint64_t o, uint64_t n) override {
    ++c_->unlocks;
    return inner_->unlock(o, n);
  }
  OsError close() override { return inner_->close(); }
  int64_t handleNumber() const override { return inner_->handleNumber(); }

 private:
  std::unique_ptr<File> inner_;
  Counts* c_;
};

class CountingEnv : public platform::EnvWrapper {
 public:
  explicit CountingEnv(Env* target) : EnvWrapper(target) {}
  OsError openFile(const std::string& path, unsigned access, unsigned share,
                   platform::Disposition disposition, std::unique_ptr<File>* out) override {
    std::unique_ptr<File> f;
    OsError e = target()->openFile(path, access, share, disposition, &f);
    if (e == 0) out->reset(new CountingFile(std::move(f), &counts));
    return e;
  }
  Counts counts;
};

std::vector<uint8_t> patientRecord(int32_t number) {
  std::vector<uint8_t> rec(896, 0);
  isam::put32le(rec.data() + 4, static_cast<uint32_t>(number));
  static const char* kLast[] = {"SMITH", "MILLER", "O'BRIEN", "NGUYEN", "DUPONT", "GARCIA"};
  auto text = [&](int off, int width, const std::string& s) {
    std::memcpy(rec.data() + off, s.data(), std::min<size_t>(s.size(), width - 1));
  };
  text(96, 26, kLast[number % 6] + std::to_string(number % 997));
  text(122, 16, "FIRST" + std::to_string(number % 101));
  text(138, 2, "Q");
  text(84, 12, "U" + std::to_string(number % 13));
  isam::put32le(rec.data() + 36, 100000 + static_cast<uint32_t>(number % 30000));
  isam::put32le(rec.data() + 40, static_cast<uint32_t>(number) * 2654435761u);
  isam::put32le(rec.data() + 32, static_cast<uint32_t>(number % 7));
  text(430, 13, "555" + std::to_string(number % 100000));
  text(482, 62, "p" + std::to_string(number) + "@example.org");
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
  isam::btree::FcbTreeFile* tree = isam::btree::treeFor(keyno, &e);
  if (!tree) return -1;
  tree->refreshHeader();
  uint64_t pos = tree->rootNode();
  int levels = 0;
  while (pos) {
    isam::btree::NodeBuffer* b =
        isam::btree::engineCache()->ctgetnod(isam::btree::GetMode::kNormal, pos, tree, &e);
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
  CountingEnv counting(real);
  Env::setDefaultForTesting(&counting);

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
      Counts before = counting.counts;
      auto t0 = std::chrono::steady_clock::now();
      if (!addRange(dataNo, held + 1, held + records + 1)) return 1;
      auto t1 = std::chrono::steady_clock::now();
      Counts after = counting.counts;
      const int levelsAfter = treeLevels(dataNo + 1);
      stopEngine();
      const double seconds = std::chrono::duration<double>(t1 - t0).count();
      std::printf("%-8d %-9s %8d %10.0f %12.1f %10.1f %8d %8d\n", held,
                  mode == 3 ? "shared" : "exclusive", records, records / seconds,
                  static_cast<double>(after.total() - before.total()) / records,
                  static_cast<double>(after.reads - before.reads) / records, levelsBefore,
                  levelsAfter);
      std::fflush(stdout);
      removeSet(&counting, base);
    }
  }
  Env::setDefaultForTesting(nullptr);
  return 0;
}
