#include "app/run_marks.h"

#include <cstring>
#include <memory>

#include "isam/compact.h"
#include "isam/create.h"
#include "isam/engine_state.h"
#include "isam/rebuild.h"
#include "isam/repair_claim.h"
#include "isam/verify_db.h"
#include "platform/platform.h"
#include "schema/file_defs.h"

namespace tvn {
namespace app {

using platform::joinPath;
using isam::probeExclusive;
using schema::fileSetName;
using schema::kFileSetCount;

namespace {

platform::Env* env() { return platform::Env::Default(); }

// The definition of `set` named by its plain file name.
struct NamedDef {
  explicit NamedDef(int set)
      : def(schema::fileSetDef(set)),
        name(fileSetName(set), fileSetName(set) + std::strlen(fileSetName(set))) {
    name.push_back('\0');
    def.fileName = name.data();
  }
  isam::IsamFileDef def;
  std::vector<char> name;
};

const char kRunMarkPrefix[] = "TVNImport-";
const char kRunMarkSuffix[] = ".run";
// Written into a mark when its run ends normally, just before the removal.
const char kRunEnded[] = "ended";

bool isRunMarkName(const std::string& name) {
  const size_t p = sizeof kRunMarkPrefix - 1, q = sizeof kRunMarkSuffix - 1;
  return name.size() > p + q && name.compare(0, p, kRunMarkPrefix) == 0 &&
         name.compare(name.size() - q, q, kRunMarkSuffix) == 0;
}

// Whether nobody else has `set`'s data or index file open.
bool setIsFree(const std::string& dir, int set) {
  const std::string base = joinPath(dir, fileSetName(set));
  return probeExclusive(base + ".dat") == 0 && probeExclusive(base + ".idx") == 0;
}

// Rebuilds `set`, saying so in the status log; false when refused.
bool rebuildAndLog(const std::string& dir, int set, const std::string& reason) {
  const std::string file = std::string(fileSetName(set)) + ".idx";
  const NamedDef named(set);
  isam::RebuildReport r;
  const platform::Status status =
      isam::rebuildIndex(dir, named.def, schema::fileSetCreateOptions(set), &r);
  if (status.ok()) {
    isam::logStatus("Index file " + reason + " was made anew from its data file (" +
                        std::to_string(r.records) + " records, " + std::to_string(r.keys) +
                        " keys; the old one is kept as " + r.keptAs + ")...",
                    0);
    isam::logStatus(file, isam::kLogMessageOnly);
    for (const std::string& w : r.warnings) {
      isam::logStatus("Data file counters differ from its records: " + w, 0);
    }
  } else {
    isam::logStatus("Index file " + reason + " could not be made anew: " + status.message() + "...", 0);
    isam::logStatus(file, isam::kLogMessageOnly);
  }
  return status.ok();
}

// Finishes the index swap of a rebuild that was stopped half way, saying
// so in the status log; false when it must wait for the next start.
bool finishSwapAndLog(const std::string& dir, int set, const isam::IsamFileDef& def) {
  const std::string file = std::string(fileSetName(set)) + ".idx";
  bool finished = false;
  isam::RebuildReport r;
  const platform::Status status = isam::finishIndexSwap(dir, def, &finished, &r);
  if (finished) {
    isam::logStatus("Index file made anew by a run that was stopped was put in place (the "
                    "old one is kept as " + r.keptAs + ")...",
                    0);
    isam::logStatus(file, isam::kLogMessageOnly);
  } else if (!status.ok()) {
    isam::logStatus("Index file made anew by a run that was stopped could not be put in "
                    "place: " + status.message() + "...",
                    0);
    isam::logStatus(file, isam::kLogMessageOnly);
  }
  return status.ok();
}

}  // namespace

bool RunMark::begin(const std::string& dir) {
  end();
  platform::Env* e = env();
  const uint32_t pid = e->processId();
  for (uint32_t n = 0; n < 100; ++n) {
    const std::string path = joinPath(dir, kRunMarkPrefix + std::to_string(pid) +
                                               (n ? "-" + std::to_string(n) : "") +
                                               kRunMarkSuffix);
    std::unique_ptr<platform::File> f;
    const platform::OsError err = e->openFile(path, platform::kAccessReadWrite,
                                              platform::kShareNone,
                                              platform::Disposition::kCreateNew, &f);
    if (err == 0) {
      file_ = std::move(f);
      path_ = path;
      return true;
    }
    if (err != platform::kErrFileExists && err != platform::kErrAlreadyExists &&
        err != platform::kErrSharingViolation) {
      return false;
    }
  }
  return false;
}

void RunMark::end() {
  if (file_ == nullptr) return;
  // Between the close and the removal another run could take the mark for
  // one whose program was stopped; the word tells it otherwise.
  uint32_t done = 0;
  file_->writeAt(0, kRunEnded, sizeof kRunEnded - 1, &done);
  file_->close();
  file_.reset();
  env()->deleteFile(path_);
  path_.clear();
}

void RunMark::leave() {
  if (file_ == nullptr) return;
  file_->close();
  file_.reset();
  path_.clear();
}

std::vector<std::string> abandonedRunMarks(const std::string& dir) {
  std::vector<std::string> names, abandoned;
  if (env()->listDirectory(dir.empty() ? "." : dir, &names) != 0) return abandoned;
  for (const std::string& name : names) {
    if (!isRunMarkName(name)) continue;
    const std::string path = joinPath(dir, name);
    if (probeExclusive(path) != 0) continue;  // its run goes on
    std::string content;
    if (platform::readWholeFile(env(), path, &content) && content == kRunEnded) {
      env()->deleteFile(path);  // its run ended and was about to remove it
      continue;
    }
    abandoned.push_back(path);
  }
  return abandoned;
}

namespace {

void addReplay(const import::ReplayReport& r, import::ReplayReport* to) {
  for (const std::string& n : r.notes) isam::logStatus(n, 0);
  to->journals += r.journals;
  to->kept += r.kept;
  to->takenBack += r.takenBack;
  to->left = r.left;
  to->notes.insert(to->notes.end(), r.notes.begin(), r.notes.end());
}

}  // namespace

int repairDatabase(const std::string& dir, import::ReplayReport* replay) {
  import::ReplayReport ignored;
  if (replay == nullptr) replay = &ignored;
  isam::RepairClaim claim;
  bool waited = false;
  const platform::OsError claimed = claim.take(dir, isam::kRepairWaitMs, &waited);
  if (claimed == platform::kErrLockViolation) {
    // Another program's repair did not end in time: not ours to mend now;
    // the open reports what it finds.
    isam::logStatus("The database was not checked: another program is still repairing it...", 0);
    isam::logStatus(isam::kRepairClaimName, isam::kLogMessageOnly);
    return 0;
  }  // a folder that cannot hold the claim is checked as before
  const std::vector<std::string> abandoned = abandonedRunMarks(dir);
  addReplay(import::replayJournals(env(), dir), replay);
  if (!abandoned.empty()) {
    isam::logStatus("An import run ended without closing the database; the files are "
                    "checked...",
                    0);
    for (const std::string& m : abandoned) isam::logStatus(m, isam::kLogMessageOnly);
  }
  int rebuilt = 0;
  bool settled = true;
  for (int set = 0; set < kFileSetCount; ++set) {
    const NamedDef named(set);
    // A decided index swap first: a compaction stopped after it began
    // writes its own index over the set's in any case.
    if (!finishSwapAndLog(dir, set, named.def)) {
      settled = false;
      continue;
    }
    std::string finished;
    const platform::Status compaction = isam::finishCompaction(dir, named.def, &finished);
    if (!finished.empty()) isam::logStatus("File set: " + finished, 0);
    if (!compaction.ok()) {
      isam::logStatus("A stopped compaction could not be finished: " + compaction.message(), 0);
      settled = false;
      continue;
    }
    if (isam::indexMarkedForRebuild(dir, named.def)) {
      if (rebuildAndLog(dir, set, "marked damaged")) {
        ++rebuilt;
      } else {
        settled = false;
      }
      continue;
    }
    if (abandoned.empty()) continue;
    if (!setIsFree(dir, set)) {
      // A set that another program changes meanwhile cannot be checked
      // with certainty; the next run tries again.
      isam::logStatus("File set in use by another program, not checked...", 0);
      isam::logStatus(fileSetName(set), isam::kLogMessageOnly);
      settled = false;
      continue;
    }
    std::vector<std::string> problems;
    isam::verifyDatabase(dir, {&named.def}, &problems);
    // A split whose parent entry a stopped run never wrote is no damage
    // (searches move right past it, the next parent update completes it),
    // but a stopped run leaves the set whole: that index is made anew too.
    auto calls = [](const std::string& p) {
      return isam::lineCallsForRebuild(p) || isam::lineIsUnfinishedSplit(p);
    };
    bool damaged = false;
    for (const std::string& p : problems) damaged = damaged || calls(p);
    if (!damaged) continue;
    for (const std::string& p : problems) {
      if (calls(p)) isam::logStatus(p, isam::kLogMessageOnly);
    }
    if (rebuildAndLog(dir, set, "found damaged")) {
      ++rebuilt;
    } else {
      settled = false;
    }
  }
  if (settled) {
    for (const std::string& m : abandoned) env()->deleteFile(m);
  }
  if (replay->left > 0) addReplay(import::replayJournals(env(), dir), replay);
  return rebuilt;
}

}  // namespace app
}  // namespace tvn
