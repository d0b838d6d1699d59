// libFuzzer target for damaged database files: a valid small Patient file
// set (data file and index file, a few hundred patients, so the index has
// several levels of nodes) is copied (into the temporary folder: TMPDIR on
// a memory file system keeps the engine's flushes cheap), the fuzzer's bytes are applied to the
// copy as overwrites of its headers and nodes, and then the engine opens it,
// reads the last key of two indexes, adds one patient and closes. Whatever
// the damage, the engine must answer with an error number: any crash, hang
// (every walk of the engine is bounded), leak or sanitizer report is a
// fault.
//
// Input: a sequence of patches, each
//
//   off  width  meaning
//   0    u8     bit 0: 0 the data file, 1 the index file;
//               bit 1: the offset counts within the first 512 bytes (the
//               header) instead of the whole file
//   1    u24    offset, little-endian, taken modulo the area's size
//   4    u8     length - 1 of the bytes that follow (low 5 bits: 1 to 32)
//   5    ...    the bytes written at the offset
//
// A patch cut short by the end of the input writes what there is.
//
// TVN_ISAM_FUZZ_SKIP names known faults whose header words the patches must
// leave alone, so that a run can look past them until the engine checks
// those words (tests/reliability/README.md); a comma-separated list of
//   serial   the data header's serial-segment words (offsets 256 to 259)
//   extent   phyrec and numrec (0, 8, 128, 136) of the data header and of
//            the index file's host header
//   reclng   the data header's record length (44)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "isam/header_layout.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "schema/record_layouts.h"

namespace {

using tvn::platform::Env;
using tvn::platform::joinPath;
namespace isam = tvn::isam;
namespace schema = tvn::schema;

constexpr int kPatients = 300;
constexpr int kMaxPatches = 64;

std::vector<uint8_t> patientRecord(int32_t number) {
  namespace p = schema::patient;
  std::vector<uint8_t> rec(schema::kPatientLength, 0);
  uint8_t* r = rec.data();
  schema::setNumber(r, p::kNumber, number);
  schema::setText(r, p::kLastName, "Name" + std::to_string(number % 41));
  schema::setText(r, p::kFirstName, "First" + std::to_string(number % 13));
  schema::setText(r, p::kEmail, "p" + std::to_string(number) + "@example.org");
  schema::setNumber(r, p::kBirthDate, 100000 + number % 5000);
  schema::setNumber(r, p::kSsn, static_cast<uint32_t>(number) * 7919u);
  return rec;
}

// Opens the Patient set of `dir`: the data file number, or -1.
int openPatients(const std::string& dir) {
  schema::resetFileSetDefs();
  const std::string base = joinPath(dir, schema::fileSetName(schema::kPatientSet));
  schema::setFileSetName(schema::kPatientSet, base.c_str());
  if (isam::ctisamopen(&schema::fileSetDef(schema::kPatientSet)) != 0) return -1;
  return schema::fileSetDef(schema::kPatientSet).assignedFileNumber;
}

struct Template {
  std::string root;  // this process's folder, removed at exit
  std::string work;  // the folder every input's copy is written to
  std::string data;  // the two files as created
  std::string index;
  bool ok = false;
};

void removeWork();

const Template& sample() {
  static Template t = [] {
    Template s;
    Env* env = Env::Default();
    std::string tmp;
    env->tempPath(&tmp);
    const std::string root = joinPath(tmp, ("tvn_isam_fuzz_" + std::to_string(env->processId())).c_str());
    const std::string made = joinPath(root, "made");
    s.root = root;
    s.work = joinPath(root, "work");
    env->createDirectory(root);
    env->createDirectory(made);
    env->createDirectory(s.work);
    isam::engineSettings().statusLogPath = joinPath(root, "CTSTATUS.FCS");
    isam::engineSettings().silenceWriteErrLog = true;
    isam::engineSettings().lockRetries = 20;
    if (schema::createDatabase(made) != 0) return s;
    if (isam::ctinstreg(0, 3) != 0 || isam::ctisaminit(50, 500, 64) != 0) return s;
    const int no = openPatients(made);
    if (no < 0) return s;
    for (int i = 1; i <= kPatients; ++i) {
      std::vector<uint8_t> rec = patientRecord(i);
      if (isam::ctaddrec(static_cast<int16_t>(no), rec.data()) != 0) return s;
    }
    isam::ctisamclose();
    isam::ctinstunreg();
    s.ok = tvn::platform::readWholeFile(env, joinPath(made, "Patient.dat"), &s.data) &&
           tvn::platform::readWholeFile(env, joinPath(made, "Patient.idx"), &s.index);
    return s;
  }();
  static const bool registered = std::atexit(removeWork) == 0;
  (void)registered;
  return t;
}

void removeFolder(Env* env, const std::string& dir) {
  std::vector<std::string> names;
  env->listDirectory(dir, &names);
  for (const std::string& n : names) {
    const std::string path = joinPath(dir, n.c_str());
    if (env->isDirectory(path)) {
      removeFolder(env, path);
    } else {
      env->deleteFile(path);
    }
  }
  env->removeDirectory(dir);
}

void removeWork() {
  const Template& t = sample();
  if (!t.root.empty()) removeFolder(Env::Default(), t.root);
}

bool skipped(const char* fault) {
  static const std::string list = [] {
    std::string value;
    Env::Default()->getEnv("TVN_ISAM_FUZZ_SKIP", &value);
    return "," + value + ",";
  }();
  return list.find("," + std::string(fault) + ",") != std::string::npos;
}

// Puts back the words of the known faults being skipped.
void restoreSkipped(const std::string& sound, const std::string& soundIndex, std::string* data,
                    std::string* index) {
  namespace hdr = isam::hdr;
  if (skipped("serial")) {
    // The serial segment's two words: offset plus one, and length.
    data->replace(hdr::kSerialOffsetPlusOne, 4, sound, hdr::kSerialOffsetPlusOne, 4);
  }
  if (skipped("reclng")) data->replace(hdr::kReclng, 2, sound, hdr::kReclng, 2);
  if (skipped("extent")) {
    for (size_t at : {hdr::kPhyrec, hdr::kNumrec, hdr::kPhyrecHigh, hdr::kNumrecHigh}) {
      data->replace(at, 4, sound, at, 4);
      index->replace(at, 4, soundIndex, at, 4);
    }
  }
}

void applyPatches(const uint8_t* in, size_t size, std::string* data, std::string* index) {
  const std::string sound = data->substr(0, isam::kHeaderImageSize);
  const std::string soundIndex = index->substr(0, isam::kHeaderImageSize);
  size_t at = 0;
  for (int n = 0; n < kMaxPatches && at + 5 <= size; ++n) {
    const uint8_t target = in[at];
    std::string& file = (target & 1) ? *index : *data;
    const size_t area =
        (target & 2) ? std::min<size_t>(isam::kHeaderImageSize, file.size()) : file.size();
    const size_t offset = tvn::getLe(in + at + 1, 3) % area;
    size_t length = (in[at + 4] & 31) + 1;
    at += 5;
    length = std::min(length, size - at);
    length = std::min(length, file.size() - offset);
    std::memcpy(&file[offset], in + at, length);
    at += length;
  }
  restoreSkipped(sound, soundIndex, data, index);
}

}  // namespace

// The sound sample is made once, before the first input (its few hundred
// adds would otherwise count against that input's time limit).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sample();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  const Template& t = sample();
  if (!t.ok) std::abort();  // the sound sample could not be made: a fault too
  std::string data = t.data;
  std::string index = t.index;
  applyPatches(in, size, &data, &index);
  Env* env = Env::Default();
  if (tvn::platform::writeWholeFile(env, joinPath(t.work, "Patient.dat"), data) != 0 ||
      tvn::platform::writeWholeFile(env, joinPath(t.work, "Patient.idx"), index) != 0) {
    std::abort();
  }

  if (isam::ctinstreg(0, 3) != 0 || isam::ctisaminit(50, 500, 64) != 0) std::abort();
  const int no = openPatients(t.work);
  if (no >= 0) {
    std::vector<uint8_t> buffer(896);
    // PatientIDKey (the first index) and PatientHomeEmailKey (the last).
    isam::ctlastkey(static_cast<int16_t>(no + 1), buffer.data());
    isam::ctlastkey(static_cast<int16_t>(no + 11), buffer.data());
    std::vector<uint8_t> rec = patientRecord(kPatients + 1);
    isam::ctaddrec(static_cast<int16_t>(no), rec.data());
    isam::ctlastkey(static_cast<int16_t>(no + 1), buffer.data());
  }
  isam::ctisamclose();
  isam::ctinstunreg();
  return 0;
}
