#include "isam/rebuild.h"

#include <cstring>
#include <memory>

#include "isam/data_mend.h"
#include "isam/fcb.h"
#include "isam/file_set.h"
#include "isam/index_build.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/slot_scan.h"
#include "isam/verify_db.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace {

platform::Env* env() { return platform::Env::Default(); }

// The working names of a rebuild carry the process id, so that two programs
// never share them even beside the repair claim: NAME.rebuild-PID (a
// scratch folder) and NAME.idx.new-PID (the new index while it is made).
const char kScratchSuffix[] = ".rebuild";
const char kNewSuffix[] = ".new";
// The names of the index swap (below).
const char kOldSuffix[] = ".old";
const char kReadySuffix[] = ".ready";

std::string processTag() { return "-" + std::to_string(env()->processId()); }

// Removes what createFileSet made in `scratch`, then the folder.
void removeScratch(const std::string& scratch, const std::string& name) {
  const std::string base = platform::joinPath(scratch, name);
  env()->deleteFile(base + ".dat");
  env()->deleteFile(base + ".idx");
  env()->removeDirectory(scratch);
}

// Removes the working files of every earlier rebuild of the set `name` in
// `dir`: NAME.idx.new*, NAME.idx.old, NAME.rebuild* (whoever made them).
void removeLeftovers(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  if (env()->listDirectory(dir.empty() ? "." : dir, &names) != 0) return;
  const std::string newIndex = name + ".idx" + kNewSuffix, scratch = name + kScratchSuffix;
  for (const std::string& n : names) {
    if (n.compare(0, scratch.size(), scratch) == 0) {
      removeScratch(platform::joinPath(dir, n), name);
    } else if (n.compare(0, newIndex.size(), newIndex) == 0 || n == name + ".idx" + kOldSuffix) {
      env()->deleteFile(platform::joinPath(dir, n));
    }
  }
}

// A fresh empty index file of the set at `target`, laid out exactly as the
// set's files were created.
bool createEmptyIndex(const std::string& dir, const IsamFileDef& def, const CreateOptions& create,
                      const std::string& target, std::string* why) {
  const std::string name = setName(def);
  const std::string scratch = platform::joinPath(dir, name + kScratchSuffix + processTag());
  platform::OsError os = env()->createDirectory(scratch);
  if (os != 0) {
    *why = "cannot create folder " + scratch + " (system error " + std::to_string(os) + ")";
    return false;
  }
  IsamFileDef scratchDef = def;
  std::string path = platform::joinPath(scratch, name);
  scratchDef.fileName = &path[0];
  ErrorNumber e = createFileSet(scratchDef, create, &os);
  if (e == 0) {
    os = env()->renameFile(platform::joinPath(scratch, name + ".idx"), target);
    if (os != 0) {
      *why = "cannot move the new index to " + target + " (system error " +
             std::to_string(os) + ")";
    }
  } else {
    *why = "cannot create an empty index: error " + std::to_string(e) + " (system error " +
           std::to_string(os) + ")";
  }
  removeScratch(scratch, name);
  return e == 0 && os == 0;
}

// The definition `def` with `indexFile` as its index file and the data
// file named by `path`; `name` and `indexes` keep what it points to.
IsamFileDef defWithIndex(const IsamFileDef& set, const std::string& path,
                         const std::string& indexFile, std::vector<char>* name,
                         std::vector<IsamIndexDef>* indexes) {
  IsamFileDef def = set;
  indexes->assign(def.indexes, def.indexes + def.indexCount);
  if (!indexes->empty()) (*indexes)[0].indexFileName = indexFile.c_str();
  def.indexes = indexes->data();
  name->assign(path.begin(), path.end());
  name->push_back('\0');
  def.fileName = name->data();
  def.fileNumber = -1;
  def.assignedFileNumber = -1;
  return def;
}

// The data file's header made to agree with its slots (data_mend.h) as the
// build's first pass reads them, its update mark cleared and the header
// written before the first tree is laid down (the close writes it again
// with the counters).
class HeaderMend : public SlotWatcher {
 public:
  HeaderMend(FCB& data, std::vector<std::string>* warnings)
      : data_(data), mend_(data), warnings_(warnings) {}
  void slot(uint64_t position, const uint8_t* bytes) override { mend_.add(position, bytes); }
  bool passed(std::string* why) override {
    if (!mend_.mend(data_, warnings_, why)) return false;
    if (data_.updmark() != kUpdMarkClean) {
      warnings_->push_back(data_.name + ": update mark cleared (the file was not closed)");
      data_.setUpdmark(kUpdMarkClean);
    }
    const ErrorNumber e = writeHeader(data_);
    if (e) *why = data_.name + ": the header cannot be written (error " + std::to_string(e) + ")";
    return e == 0;
  }

 private:
  FCB& data_;
  DataMend mend_;
  std::vector<std::string>* warnings_;
};

}  // namespace

platform::Status fillIndex(const std::string& dir, const IsamFileDef& set,
                           const std::string& newIndex, const BuildProgress& progress,
                           RebuildReport* out) {
  if (ctinstreg(0, 3) != 0) return platform::Status::Failed("engine registration failed");
  platform::Status status;
  ErrorNumber e = ctisaminit(256, 500, 64);
  if (e) {
    status = platform::Status::Failed("engine initialisation failed: error " + std::to_string(e), e);
  } else {
    const std::string name = setName(set);
    const std::string path = platform::joinPath(dir, name);
    std::vector<char> nameBuffer;
    std::vector<IsamIndexDef> indexes;
    IsamFileDef def = defWithIndex(set, path, newIndex, &nameBuffer, &indexes);
    // Exclusive (no shared bit); a data file left marked by a program that held it
    // exclusively (or found so) opens, to be mended from its slots.
    def.dataFileMode = static_cast<int16_t>(kModePermanent | kModeOpenDamaged);
    def.indexFileMode = kModePermanent;
    e = ctisamopen(&def);
    if (e == 0) {
      std::string why;
      IndexBuildCounts counts;
      FCB* data = fcbFor(def.assignedFileNumber);
      if (data == nullptr) {
        status = platform::Status::Failed("the data file is not open");
      } else {
        HeaderMend mend(*data, &out->warnings);
        if (!buildIndexes(def.assignedFileNumber, progress, &counts, &why, &mend)) {
          status = platform::Status::Failed(why);
        }
      }
      out->records = counts.records;
      out->keys = counts.keys;
    } else if (sysioCod() == platform::kErrSharingViolation) {
      status = platform::Status::InUse(name + " is in use by another program",
                                       platform::kErrSharingViolation, path);
    } else {
      // The data file is named when the engine's error concerns it.
      const uint32_t os = static_cast<uint16_t>(sysioCod());
      status = platform::Status::Failed(
          path + " cannot be opened (" + engineErrorWords(e) +
              (os != 0 ? "; " + platform::systemErrorWords(os) : std::string()) + ")",
          e, path);
    }
    e = ctisamclose();
    if (status.ok() && e != 0) {
      status = platform::Status::Failed("closing the file set failed (" + engineErrorWords(e) + ")", e);
    }
  }
  ctinstunreg();
  return status;
}

namespace {

// Whether a problem line of the check concerns only the data file's own
// counters and delete stack ("FILE: actcnt N, active records M", "FILE: N
// deleted slots are not on the delete stack", "FILE: delete stack ...").
bool concernsDataFileOnly(const std::string& line) {
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return false;
  const std::string rest = line.substr(colon + 2);
  if (rest.find(": ") != std::string::npos) return false;  // names an index
  if (rest.compare(0, 7, "actcnt ") == 0) return true;
  if (rest.compare(0, 13, "delete stack ") == 0) return true;
  return !rest.empty() && rest[0] >= '0' && rest[0] <= '9' &&
         rest.find(" deleted slots are not on the delete stack") != std::string::npos;
}

// The update mark (header byte 56) of the header at `position`; -1 when it
// cannot be read.
int markAt(platform::File* file, uint64_t position, FCB* header) {
  uint32_t done = 0;
  std::memset(header->image, 0, sizeof header->image);
  if (file->readAt(position, header->image, 128, &done) != 0 || done != 128) return -1;
  return header->updmark();
}

bool answersRebuild(int mark) {
  return mark == kUpdMarkDamaged || mark == kUpdMarkExclusive;
}

// The swap of a checked new index into the set's place. Each step is one
// call that a stop leaves either done or not done, and the files there tell
// how far it came:
//  1. a copy of the old index, NAME.idx.old, and the new one,
//     NAME.idx.new-PID, are flushed to the disk;
//  2. the new one is renamed NAME.idx.ready: from here on the swap is
//     decided, and the next start finishes it (finishIndexSwap);
//  3. NAME.idx.old is renamed to the first free NAME.idx.bad, .bad2, ...;
//  4. NAME.idx.ready replaces NAME.idx in one step.
// Before step 2 NAME.idx is the old index, untouched, and the next rebuild
// removes what is left. At no moment is the set without an index file
// (unless it had none: then steps 1 and 3 keep nothing and keptAs is "").

platform::Status moveFailed(const std::string& from, const std::string& to, platform::OsError os) {
  return platform::Status::Failed("cannot move " + from + " to " + to + " (system error " +
                                      std::to_string(os) + ")",
                                  static_cast<int>(os), from);
}

// Asks the system to write the file's content to the disk.
platform::OsError flushToDisk(const std::string& path) {
  std::unique_ptr<platform::File> f;
  platform::OsError os = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                         platform::Disposition::kOpenExisting, &f);
  if (os == 0) os = f->flush();
  if (f != nullptr) {
    const platform::OsError closed = f->close();
    if (os == 0) os = closed;
  }
  return os;
}

// The name of the k-th kept old index: NAME.idx.bad, .bad2, .bad3, ...
std::string keptName(const std::string& indexPath, int k) {
  return indexPath + ".bad" + (k > 1 ? std::to_string(k) : std::string());
}

// Steps 3 and 4 of the swap, also when a stop came between them.
platform::Status completeSwap(const std::string& indexPath, RebuildReport* report) {
  const std::string oldPath = indexPath + kOldSuffix;
  int free = 1;
  while (free < 1000 && env()->pathExists(keptName(indexPath, free))) ++free;
  std::string keptAs = keptName(indexPath, free);
  if (env()->pathExists(oldPath)) {
    const platform::OsError os = env()->renameFile(oldPath, keptAs);
    if (os != 0) return moveFailed(oldPath, keptAs, os);
  } else if (free > 1 && env()->pathExists(indexPath)) {
    keptAs = keptName(indexPath, free - 1);  // kept before a stop
  } else {
    keptAs.clear();  // the set had no index file: nothing is kept
  }
  const platform::OsError os = env()->replaceFile(indexPath + kReadySuffix, indexPath);
  if (os != 0) return moveFailed(indexPath + kReadySuffix, indexPath, os);
  report->keptAs = keptAs;
  return platform::Status();
}

// The whole swap of the checked index `newPath` into the set.
platform::Status swapInNewIndex(const std::string& indexPath, const std::string& newPath,
                                RebuildReport* report) {
  const std::string oldPath = indexPath + kOldSuffix;
  // A set whose index file was missing has no old index to keep.
  const bool hadOld = env()->pathExists(indexPath);
  platform::OsError os = hadOld ? env()->copyFile(indexPath, oldPath, false) : 0;
  if (os == 0 && hadOld) os = flushToDisk(oldPath);
  if (os == 0) os = flushToDisk(newPath);
  if (os != 0) {
    env()->deleteFile(oldPath);
    return platform::Status::Failed("cannot keep a copy of " + indexPath + " (system error " +
                                        std::to_string(os) + ")",
                                    static_cast<int>(os), indexPath);
  }
  os = env()->renameFile(newPath, indexPath + kReadySuffix);
  if (os != 0) {
    env()->deleteFile(oldPath);
    return moveFailed(newPath, indexPath + kReadySuffix, os);
  }
  return completeSwap(indexPath, report);
}

// Checks the set with the index file `newIndex` as the database checker
// does; problems of the data file alone become warnings of the report.
platform::Status checkNewIndex(const std::string& dir, const IsamFileDef& set,
                               const std::string& newIndex, RebuildReport* report) {
  std::vector<char> nameBuffer;
  std::vector<IsamIndexDef> indexes;
  const IsamFileDef def = defWithIndex(set, platform::joinPath(dir, setName(set)), newIndex, &nameBuffer,
                                       &indexes);
  std::vector<std::string> problems, blocking;
  if (verifyDatabase(dir, {&def}, &problems)) return platform::Status();
  for (const std::string& p : problems) {
    (concernsDataFileOnly(p) ? report->warnings : blocking).push_back(p);
  }
  if (blocking.empty()) return platform::Status();
  std::string why = "the new index does not verify:";
  for (const std::string& p : blocking) why += "\n  " + p;
  return platform::Status::Failed(why, 0, newIndex);
}

}  // namespace

std::string setName(const IsamFileDef& def) {
  std::string base = def.fileName != nullptr ? def.fileName : "";
  const size_t slash = base.find_last_of("/\\");
  return slash == std::string::npos ? base : base.substr(slash + 1);
}

platform::OsError probeExclusive(const std::string& path) {
  std::unique_ptr<platform::File> f;
  platform::OsError e = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                        platform::Disposition::kOpenExisting, &f);
  if (f != nullptr) f->close();
  return e;
}

platform::Status rebuildIndex(const std::string& dir, const IsamFileDef& set,
                              const CreateOptions& create, RebuildReport* report,
                              const BuildProgress& progress) {
  *report = RebuildReport();
  const std::string name = setName(set);
  const std::string base = platform::joinPath(dir, name);
  const std::string indexPath = base + ".idx";
  const std::string newPath = indexPath + kNewSuffix + processTag();
  for (int i = 0; i < set.indexCount; ++i) {
    if (set.indexes[i].indexFileName != nullptr) {
      return platform::Status::Failed("the indexes do not lie in one file " + name + ".idx");
    }
  }
  bool finished = false;
  RebuildReport earlier;  // what a swap an earlier rebuild left half done kept
  platform::Status status = finishIndexSwap(dir, set, &finished, &earlier);
  if (!status.ok()) return status;
  for (const std::string& p : {base + ".dat", indexPath}) {
    platform::OsError os = probeExclusive(p);
    if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
      return platform::Status::InUse(name + " is in use by another program", static_cast<int>(os), p);
    }
    // A missing index is made anew like a damaged one.
    if (os == platform::kErrFileNotFound && p == indexPath) continue;
    if (os != 0) {
      const bool missing = os == platform::kErrFileNotFound || os == platform::kErrPathNotFound;
      return platform::Status::Failed(
          p + (missing ? ": no such file (" : " cannot be opened (") +
              platform::systemErrorWords(os) + ")",
          static_cast<int>(os), p);
    }
  }

  // Only ever unfinished files of an earlier rebuild (the caller holds the
  // repair claim, and a decided swap was finished above).
  removeLeftovers(dir, name);
  std::string why;
  status = createEmptyIndex(dir, set, create, newPath, &why)
               ? fillIndex(dir, set, newPath, progress, report)
               : platform::Status::Failed(why);
  if (status.ok()) status = checkNewIndex(dir, set, newPath, report);
  if (status.ok()) status = swapInNewIndex(indexPath, newPath, report);
  if (!status.ok()) env()->deleteFile(newPath);
  return status;
}

platform::Status finishIndexSwap(const std::string& dir, const IsamFileDef& def, bool* finished,
                                 RebuildReport* report) {
  *finished = false;
  const std::string indexPath = platform::joinPath(dir, setName(def) + ".idx");
  const std::string readyPath = indexPath + kReadySuffix;
  const std::string newPath = indexPath + kNewSuffix;  // the name earlier versions used
  if (!env()->pathExists(readyPath)) {
    // An index renamed away and the new one not yet put in its place: how
    // earlier versions of the rebuild could be left. The new index was
    // checked before the first rename, but is checked again before it is
    // trusted.
    if (env()->pathExists(indexPath) || !env()->pathExists(newPath)) return platform::Status();
    platform::Status status = checkNewIndex(dir, def, newPath, report);
    if (!status.ok()) return status;
    const platform::OsError os = env()->replaceFile(newPath, indexPath);
    if (os != 0) return moveFailed(newPath, indexPath, os);
    int kept = 1;
    while (kept < 1000 && env()->pathExists(keptName(indexPath, kept + 1))) ++kept;
    report->keptAs = keptName(indexPath, kept);  // where that version kept it
    *finished = true;
    return platform::Status();
  }
  const platform::OsError os = probeExclusive(indexPath);
  if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
    return platform::Status::InUse(setName(def) + " is in use by another program",
                                   static_cast<int>(os), indexPath);
  }
  platform::Status status = completeSwap(indexPath, report);
  *finished = status.ok();
  return status;
}

bool indexMarkedForRebuild(const std::string& dir, const IsamFileDef& def) {
  std::unique_ptr<platform::File> file;
  // A data file left by an exclusive writer that never closed it: its
  // counters wait to be mended, its index may lack nodes never written.
  if (env()->openFile(platform::joinPath(dir, setName(def) + ".dat"), platform::kAccessRead,
                      platform::kShareReadWrite, platform::Disposition::kOpenExisting,
                      &file) == 0) {
    FCB data;
    const bool marked = answersRebuild(markAt(file.get(), 0, &data));
    file.reset();
    if (marked) return true;
  }
  if (env()->openFile(platform::joinPath(dir, setName(def) + ".idx"), platform::kAccessRead,
                      platform::kShareReadWrite, platform::Disposition::kOpenExisting,
                      &file) != 0) {
    return false;
  }
  FCB host;
  const int mark = markAt(file.get(), 0, &host);
  if (mark < 0) return false;
  if (answersRebuild(mark)) return true;
  // Members' headers follow the host's, one header size apart.
  const int members = host.mbrcnt() > 127 ? 127 : host.mbrcnt();
  const uint64_t step = host.isExtended() ? 512 : 128;
  for (int k = 1; k <= members; ++k) {
    FCB member;
    if (answersRebuild(markAt(file.get(), step * static_cast<uint64_t>(k), &member))) return true;
  }
  return false;
}

platform::Status markIndexForRebuild(const std::string& dir, const IsamFileDef& def) {
  const std::string path = platform::joinPath(dir, setName(def) + ".idx");
  std::unique_ptr<platform::File> file;
  platform::OsError os = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                         platform::Disposition::kOpenExisting, &file);
  if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
    return platform::Status::InUse(path + " is in use by another program", static_cast<int>(os),
                                   path);
  }
  const uint8_t mark = kUpdMarkDamaged;
  uint32_t done = 0;
  if (os == 0) os = file->writeAt(hdr::kUpdmark, &mark, 1, &done);
  if (os == 0 && done != 1) os = platform::kErrWriteFault;
  if (os == 0) os = file->flush();
  if (os != 0) {
    return platform::Status::Failed(path + " cannot be marked for its rebuild (" +
                                        platform::systemErrorWords(os) + ")",
                                    static_cast<int>(os), path);
  }
  return platform::Status::Ok();
}

bool lineIsUnfinishedSplit(const std::string& line) {
  const size_t node = line.find(" node ");
  if (node == std::string::npos || line.find(" member ") >= node) return false;
  const size_t colon = line.find(": ", node);
  if (colon == std::string::npos) return false;
  const std::string what = line.substr(colon + 2);
  // The lines of a split whose parent entry was never written, and the
  // backward link of its right neighbour not yet moved to the new node
  // (backward reads walk right from the node it names).
  return what == "high key differs from the parent's entry key" ||
         what == "not the node its parent level names next" ||
         what.compare(0, 22, "the parent level names") == 0 ||
         (what.compare(0, 7, "predsr ") == 0 &&
          what.find(", left neighbour is ") != std::string::npos);
}

bool lineCallsForRebuild(const std::string& line) {
  const size_t node = line.find(" node ");
  if (node != std::string::npos && line.find(" member ") < node) {
    return !lineIsUnfinishedSplit(line);
  }
  return line.find(" points to ") != std::string::npos ||
         line.find(" is not that record's key") != std::string::npos;
}

}  // namespace isam
}  // namespace tvn
