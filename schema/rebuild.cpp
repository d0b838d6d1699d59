/*
 * Makes a set's index file anew from its data file and decides which sets need that. rebuildIndex
 * probes both files, fills a new index beside the old one, verifies it and only then swaps the two
 * by renaming, so a failure before the swap leaves the old index in place. repairDatabase calls it
 * for indexes marked damaged and, if an earlier run left its mark file behind, also for sets whose
 * verification shows damage. RunMark keeps that mark file open during a run; a mark that opens
 * exclusively belongs to a run that has ended.
 */
#include "schema/rebuild.h"

#include <cstring>
#include <memory>

#include "isam/add_record.h"
#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/insert.h"
#include "isam/btree/node.h"
#include "isam/btree/verify.h"
#include "isam/engine.h"
#include "isam/fcb.h"
#include "isam/file_set.h"
#include "isam/isam.h"
#include "isam/record_space.h"
#include "platform/platform.h"
#include "schema/file_defs.h"

namespace tvn {
namespace schema {
namespace {

platform::Env* env() { return platform::Env::Default(); }

// An empty `dir` gives the bare name, which means the current folder. A separator already at the
// end is not doubled, so "data/" and "Alert" give "data/Alert".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// 0 when no other handle has the file open (an open sharing nothing is
// granted), else the system error (32: in use).
platform::OsError probeExclusive(const std::string& path) {
  // The handle is closed again at once, so the answer holds only for this moment. fillIndex
  // therefore opens the set exclusively itself and handles a sharing violation there too.
  std::unique_ptr<platform::File> f;
  platform::OsError e = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                        platform::Disposition::kOpenExisting, &f);
  if (f != nullptr) f->close();
  return e;
}

// Removes what createDatabase made in `scratch`, then the folder.
void removeScratch(const std::string& scratch) {
  // Failed deletions are ignored, since after a partly failed createDatabase some of the files do
  // not exist.
  for (int set = 0; set < kFileSetCount; ++set) {
    const std::string base = joinPath(scratch, fileSetName(set));
    env()->deleteFile(base + ".dat");
    env()->deleteFile(base + ".idx");
  }
  env()->removeDirectory(scratch);
}

// A fresh empty index file of set `set` at `target`, laid out exactly as
// createDatabase lays it out.
bool createEmptyIndex(const std::string& dir, int set, const std::string& target,
                      std::string* why) {
  const std::string scratch = joinPath(dir, std::string(fileSetName(set)) + ".rebuild");
  if (env()->isDirectory(scratch)) removeScratch(scratch);  // left by an interrupted run
  platform::OsError os = env()->createDirectory(scratch);
  if (os != 0) {
    *why = "cannot create folder " + scratch + " (system error " + std::to_string(os) + ")";
    return false;
  }
  // createDatabase makes all five sets. Only the wanted index is moved out; the rest, including
  // the empty data file, goes with the scratch folder.
  isam::ErrorNumber e = createDatabase(scratch, &os);
  if (e == 0) {
    os = env()->renameFile(joinPath(scratch, std::string(fileSetName(set)) + ".idx"), target);
    if (os != 0) {
      *why = "cannot move the new index to " + target + " (system error " +
             std::to_string(os) + ")";
    }
  } else {
    *why = "cannot create an empty index: error " + std::to_string(e) + " (system error " +
           std::to_string(os) + ")";
  }
  // Must follow the rename, or the new index would be deleted with the folder. It also runs after
  // a failure, so that no scratch folder is left behind.
  removeScratch(scratch);
  return e == 0 && os == 0;
}

// Adds the keys of every active record of the open data file `dataNo` to
// its (empty) indexes.
bool addAllKeys(int dataNo, RebuildOutcome* out) {
  // Works by file number, so the set must already be open in the engine. On false, out->why says
  // what stopped it and the index is only partly filled.
  isam::FCB* data = isam::fcbFor(dataNo);
  isam::IsamEntry* entry = isam::isamEntry(dataNo);
  if (data == nullptr || entry == nullptr) {
    out->why = "the data file is not open";
    return false;
  }
  const uint32_t reclng = data->reclng();
  // The record length is a divisor below and the step of the loop.
  if (reclng == 0) {
    out->why = "the data file's record length is 0";
    return false;
  }
  const uint64_t hsize = static_cast<uint64_t>(data->headerSize());
  // Records start at multiples of the record length, the first one at or after the end of the
  // header. A 128-byte header with 896-byte records gives 896.
  const uint64_t first = (hsize + reclng - 1) / reclng * reclng;
  const uint64_t numrec = data->numrec();
  isam::NodeCache* cache = isam::btree::engineCache();
  std::vector<uint8_t> rec(reclng);
  uint8_t key[isam::btree::kMaxKeyLength];
  // numrec is the offset of the last byte in use, hence the + 1. With 896-byte records and numrec
  // 2687 the records at 896 and 1792 are read; with 2686 the second would be incomplete and is
  // left out.
  for (uint64_t pos = first; pos + reclng <= numrec + 1; pos += reclng) {
    isam::ErrorNumber e = isam::readRecord(dataNo, pos, rec.data());
    if (e) {
      out->why = "record at " + isam::btree::formatPosition(pos) + " cannot be read (error " +
                 std::to_string(e) + ")";
      return false;
    }
    if (rec[0] == 0xFF || (rec[0] == 0xFE && rec[1] == 0xFE)) continue;  // deleted, unwritten
    ++out->records;
    for (uint16_t keyno : entry->indexList) {
      if (keyno == isam::kEndOfIndexList) break;
      isam::IsamEntry* ie = isam::isamEntry(keyno);
      const std::string iname = ie != nullptr ? ie->indexName : std::to_string(keyno);
      // Returns 1 when a key was formed and 0 for a null key; other values are errors. The
      // position is passed along because a duplicates index ends its keys with it.
      const int formed = isam::formKey(keyno, rec.data(), static_cast<int>(reclng), pos, key);
      if (formed == 0) continue;  // a null key is not stored
      if (formed != 1) {
        out->why = iname + ": no key can be formed for record " +
                   isam::btree::formatPosition(pos) + " (error " + std::to_string(formed) + ")";
        return false;
      }
      isam::btree::FcbTreeFile* tree = isam::btree::treeFor(keyno, &e);
      if (tree == nullptr) {
        out->why = iname + ": the index is not open (error " + std::to_string(e) + ")";
        return false;
      }
      tree->positionOnAdd = true;
      e = isam::btree::addkey(*cache, *tree, key, pos, 0);
      // Error 2 means the key is already there. The rebuild stops instead of dropping the record
      // from a unique index, which would hide one of the two.
      if (e == 2) {
        out->why = iname + ": record " + isam::btree::formatPosition(pos) +
                   " has the key of an earlier record in a unique index";
        return false;
      }
      if (e) {
        out->why = iname + ": the key of record " + isam::btree::formatPosition(pos) +
                   " cannot be added (error " + std::to_string(e) + ")";
        return false;
      }
      ++out->keys;
    }
  }
  return true;
}

// The definition of `set` with `indexFile` as its index file and the data
// file named by `path`; `name` and `indexes` keep what it points to.
isam::IsamFileDef defWithIndex(int set, const std::string& path, const std::string& indexFile,
                               std::vector<char>* name,
                               std::vector<isam::IsamIndexDef>* indexes) {
  // Copies the definition and its index rows, so the shared tables keep their values. The result
  // points into `*name`, `*indexes` and `indexFile`; all three must outlive it and stay unchanged.
  isam::IsamFileDef def = fileSetDef(set);
  indexes->assign(def.indexes, def.indexes + def.indexCount);
  // Only the first row names the index file; the set's other indexes are members of that same
  // file.
  if (!indexes->empty()) (*indexes)[0].indexFileName = indexFile.c_str();
  def.indexes = indexes->data();
  name->assign(path.begin(), path.end());
  name->push_back('\0');
  // Taken after the last push_back, which may move the buffer.
  def.fileName = name->data();
  def.fileNumber = -1;
  def.assignedFileNumber = -1;
  return def;
}

// Opens the set with the index file `newIndex` exclusively and fills it.
bool fillIndex(const std::string& dir, int set, const std::string& newIndex,
               RebuildOutcome* out) {
  // Every return after this point has to pass ctinstunreg, which is why later failures set `ok`
  // instead of returning.
  if (isam::ctinstreg(0, 3) != 0) {
    out->why = "engine registration failed";
    return false;
  }
  bool ok = false;
  isam::ErrorNumber e = isam::ctisaminit(256, 500, 64);
  if (e) {
    out->why = "engine initialisation failed: error " + std::to_string(e);
  } else {
    const std::string path = joinPath(dir, fileSetName(set));
    std::vector<char> name;
    std::vector<isam::IsamIndexDef> indexes;
    isam::IsamFileDef def = defWithIndex(set, path, newIndex, &name, &indexes);
    // Exclusive modes keep other programs from changing records while the keys are collected; a
    // record added behind the loop would be missing from the index.
    def.dataFileMode = 2;  // exclusive
    def.indexFileMode = 2;
    e = isam::ctisamopen(&def);
    if (e == 0) {
      ok = addAllKeys(def.assignedFileNumber, out);
    } else if (isam::sysioCod() == platform::kErrSharingViolation) {
      out->inUse = true;
      out->why = std::string(fileSetName(set)) + " is in use by another program";
    } else {
      out->why = path + ": cannot be opened exclusively (error " + std::to_string(e) + ")";
    }
    // Runs after a failed open too, as it ends what ctisaminit began. An error here makes a
    // successful fill fail, because the new index cannot be relied on unless it was closed
    // properly.
    e = isam::ctisamclose();
    if (ok && e != 0) {
      out->why = "closing the file set failed: error " + std::to_string(e);
      ok = false;
    }
  }
  isam::ctinstunreg();
  return ok;
}

// Whether a problem line of the check concerns only the data file's own
// counters and delete stack ("FILE: actcnt N, active records M", "FILE: N
// deleted slots are not on the delete stack", "FILE: delete stack ...").
bool concernsDataFileOnly(const std::string& line) {
  // "Alert: actcnt 5, active records 6" passes, as does "Alert: 3 deleted slots are not on the
  // delete stack". A second ": " means the line speaks of an index, so it blocks the rebuild.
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
int markAt(platform::File* file, uint64_t position, isam::FCB* header) {
  uint32_t done = 0;
  std::memset(header->image, 0, sizeof header->image);
  // A short read counts as unreadable: a file under 128 bytes has no whole header, and its mark
  // would be meaningless.
  if (file->readAt(position, header->image, 128, &done) != 0 || done != 128) return -1;
  return header->updmark();
}

bool answersRebuild(int mark) {
  return mark == isam::kUpdMarkDamaged || mark == isam::kUpdMarkExclusive;
}

}  // namespace

int fileSetByName(const std::string& name) {
  for (int set = 0; set < kFileSetCount; ++set) {
    const char* candidate = fileSetName(set);
    size_t i = 0;
    for (; i < name.size() && candidate[i] != '\0'; ++i) {
      char x = name[i], y = candidate[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
      if (x != y) break;
    }
    if (i == name.size() && candidate[i] == '\0') return set;
  }
  return -1;
}

RebuildOutcome rebuildIndex(const std::string& dir, int set) {
  RebuildOutcome out;
  // Checked before fileSetName, which uses `set` as a subscript without a test.
  if (set < 0 || set >= kFileSetCount) {
    out.why = "no such file set";
    return out;
  }
  const std::string name = fileSetName(set);
  const std::string base = joinPath(dir, name);
  const std::string indexPath = base + ".idx";
  const std::string newPath = indexPath + ".new";
  // Both files are probed before anything is written, so a set in use is refused with no change on
  // disk.
  for (const std::string& p : {base + ".dat", indexPath}) {
    platform::OsError os = probeExclusive(p);
    if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
      out.inUse = true;
      out.why = name + " is in use by another program";
      return out;
    }
    if (os != 0) {
      out.why = p + " cannot be opened (system error " + std::to_string(os) + ")";
      return out;
    }
  }

  env()->deleteFile(newPath);  // only ever an unfinished file of an earlier rebuild
  // The fill runs only when the empty index exists. Whichever step fails has already put its
  // reason in out.why.
  bool ok = createEmptyIndex(dir, set, newPath, &out.why) && fillIndex(dir, set, newPath, &out);
  if (ok) {
    std::vector<char> nameBuffer;
    std::vector<isam::IsamIndexDef> indexes;
    const isam::IsamFileDef def = defWithIndex(set, base, newPath, &nameBuffer, &indexes);
    std::vector<std::string> problems, blocking;
    // Checks the data file against the new index, still under its temporary name. Lines about the
    // data file's own counters become warnings, since a new index cannot cure them; any other line
    // rejects the new index.
    if (!isam::btree::verifyDatabase(dir, {&def}, &problems)) {
      for (const std::string& p : problems) {
        (concernsDataFileOnly(p) ? out.warnings : blocking).push_back(p);
      }
      if (!blocking.empty()) {
        ok = false;
        out.why = "the new index does not verify:";
        for (const std::string& p : blocking) out.why += "\n  " + p;
      }
    }
  }
  if (ok) {
    std::string badPath = indexPath + ".bad";
    // Takes the first free name of .bad, .bad2, .bad3 and so on, so that an index kept by an
    // earlier rebuild is not replaced.
    for (int n = 2; env()->pathExists(badPath) && n < 1000; ++n) {
      badPath = indexPath + ".bad" + std::to_string(n);
    }
    // The old index must move away first, because the new one takes over its name.
    platform::OsError os = env()->renameFile(indexPath, badPath);
    if (os != 0) {
      ok = false;
      out.why = "cannot rename " + indexPath + " to " + badPath + " (system error " +
                std::to_string(os) + ")";
    } else {
      os = env()->renameFile(newPath, indexPath);
      if (os != 0) {
        env()->renameFile(badPath, indexPath);  // the old index back where it was
        ok = false;
        out.why = "cannot rename " + newPath + " to " + indexPath + " (system error " +
                  std::to_string(os) + ")";
      } else {
        out.keptAs = badPath;
      }
    }
  }
  // After any failure the unfinished or rejected index is removed. After success nothing has this
  // name any more.
  if (!ok) env()->deleteFile(newPath);
  out.ok = ok;
  return out;
}

// Reads the headers straight from the file, without the engine, and shares it for reading and
// writing so that other users are not disturbed. An invalid set, or a file or host header that
// cannot be read, gives false.
bool indexMarkedForRebuild(const std::string& dir, int set) {
  if (set < 0 || set >= kFileSetCount) return false;
  std::unique_ptr<platform::File> file;
  if (env()->openFile(joinPath(dir, std::string(fileSetName(set)) + ".idx"),
                      platform::kAccessRead, platform::kShareReadWrite,
                      platform::Disposition::kOpenExisting, &file) != 0) {
    return false;
  }
  isam::FCB host;
  const int mark = markAt(file.get(), 0, &host);
  if (mark < 0) return false;
  if (answersRebuild(mark)) return true;
  // Members' headers follow the host's, one header size apart.
  const int members = host.mbrcnt() > 127 ? 127 : host.mbrcnt();
  // With 128-byte headers and 10 members the loop reads at 128, 256 and so on up to 1280; with
  // extended headers at 512, 1024 and so on up to 5120. A member header that cannot be read gives
  // -1 and is passed over.
  const uint64_t step = host.isExtended() ? 512 : 128;
  for (int k = 1; k <= members; ++k) {
    isam::FCB member;
    if (answersRebuild(markAt(file.get(), step * static_cast<uint64_t>(k), &member))) return true;
  }
  return false;
}

// Sorts the lines of verifyDatabase. Those naming a member and a node call for a rebuild, except
// the few kinds listed below; of the others, only lines about an entry pointing to a wrong record
// or key do. Counter differences alone do not.
bool lineCallsForRebuild(const std::string& line) {
  const size_t node = line.find(" node ");
  // find gives npos, the largest value, when " member " is absent, so the comparison also rejects
  // lines without it.
  if (node != std::string::npos && line.find(" member ") < node) {
    const size_t colon = line.find(": ", node);
    if (colon == std::string::npos) return true;
    const std::string what = line.substr(colon + 2);
    // The lines of a split whose parent entry was never written, and the
    // backward link of its right neighbour not yet moved to the new node
    // (backward reads walk right from the node it names).
    return what != "high key differs from the parent's entry key" &&
           what != "not the node its parent level names next" &&
           what.compare(0, 22, "the parent level names") != 0 &&
           !(what.compare(0, 7, "predsr ") == 0 &&
             what.find(", left neighbour is ") != std::string::npos);
  }
  return line.find(" points to ") != std::string::npos ||
         line.find(" is not that record's key") != std::string::npos;
}

namespace {

const char kRunMarkPrefix[] = "TVNImport-";
const char kRunMarkSuffix[] = ".run";

bool isRunMarkName(const std::string& name) {
  const size_t p = sizeof kRunMarkPrefix - 1, q = sizeof kRunMarkSuffix - 1;
  // The strict comparison demands at least one character between prefix and suffix:
  // "TVNImport-7.run" has 15 characters and passes, "TVNImport-.run" has 14 and does not.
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
  const RebuildOutcome r = rebuildIndex(dir, set);
  if (r.ok) {
    isam::logStatus("Index file " + reason + " was made anew from its data file (" +
                        std::to_string(r.records) + " records, " + std::to_string(r.keys) +
                        " keys; the old one is kept as " + r.keptAs + ")...",
                    0);
    isam::logStatus(file, isam::kLogMessageOnly);
    for (const std::string& w : r.warnings) {
      isam::logStatus("Data file counters differ from its records: " + w, 0);
    }
  } else {
    isam::logStatus("Index file " + reason + " could not be made anew: " + r.why + "...", 0);
    isam::logStatus(file, isam::kLogMessageOnly);
  }
  return r.ok;
}

}  // namespace

// Drops a mark still held, then creates a new one. The file stays open sharing nothing until
// end(), and that open handle is what tells a live run from an abandoned one in abandonedRunMarks.
bool RunMark::begin(const std::string& dir) {
  end();
  platform::Env* e = env();
  const uint32_t pid = e->processId();
  // Process numbers are used again, so an old run's mark may have the same name. It is left for
  // the repair to find and the next name is tried: process 42 tries TVNImport-42.run, then
  // TVNImport-42-1.run, up to -99.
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
    // Only a name already taken leads to the next try; other errors, such as a missing folder,
    // would repeat for each name.
    if (err != platform::kErrFileExists && err != platform::kErrAlreadyExists &&
        err != platform::kErrSharingViolation) {
      return false;
    }
  }
  return false;
}

void RunMark::end() {
  if (file_ == nullptr) return;
  // Closed before the deletion, because the handle shares nothing and would block it. Calling
  // end() without a mark does nothing.
  file_->close();
  file_.reset();
  env()->deleteFile(path_);
  path_.clear();
}

std::vector<std::string> abandonedRunMarks(const std::string& dir) {
  std::vector<std::string> names, abandoned;
  // The listing needs a folder name, so an empty `dir` becomes "."; the paths below are still
  // joined from `dir` itself. A folder that cannot be listed gives no marks.
  if (env()->listDirectory(dir.empty() ? "." : dir, &names) != 0) return abandoned;
  for (const std::string& name : names) {
    if (!isRunMarkName(name)) continue;
    const std::string path = joinPath(dir, name);
    // A running import holds its mark open, so the probe fails and the mark is left out. The
    // system closes the handles of a process that ends, after which the probe succeeds.
    if (probeExclusive(path) == 0) abandoned.push_back(path);
  }
  return abandoned;
}

// Returns the number of sets rebuilt, not whether all went well; failures appear in the status log
// only.
int repairDatabase(const std::string& dir) {
  const std::vector<std::string> abandoned = abandonedRunMarks(dir);
  if (!abandoned.empty()) {
    isam::logStatus("An import run ended without closing the database; the files are "
                    "checked...",
                    0);
    for (const std::string& m : abandoned) isam::logStatus(m, isam::kLogMessageOnly);
  }
  int rebuilt = 0;
  bool settled = true;
  for (int set = 0; set < kFileSetCount; ++set) {
    // Looked at in every run, mark file or not, as it reads only headers. The full verification
    // further down reads far more and is done only after an abandoned run.
    if (indexMarkedForRebuild(dir, set)) {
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
    isam::IsamFileDef def = fileSetDef(set);
    std::vector<char> name(fileSetName(set), fileSetName(set) + std::strlen(fileSetName(set)));
    name.push_back('\0');
    def.fileName = name.data();
    std::vector<std::string> problems;
    isam::btree::verifyDatabase(dir, {&def}, &problems);
    bool damaged = false;
    // The return value of verifyDatabase is not used, because it also counts problems that need no
    // rebuild. The lines decide.
    for (const std::string& p : problems) damaged = damaged || lineCallsForRebuild(p);
    if (!damaged) continue;
    for (const std::string& p : problems) {
      if (lineCallsForRebuild(p)) isam::logStatus(p, isam::kLogMessageOnly);
    }
    if (rebuildAndLog(dir, set, "found damaged")) {
      ++rebuilt;
    } else {
      settled = false;
    }
  }
  // The marks go only when each set was checked or rebuilt with success. Otherwise they stay, and
  // the next run finds them and checks the sets again.
  if (settled) {
    for (const std::string& m : abandoned) env()->deleteFile(m);
  }
  return rebuilt;
}

}  // namespace schema
}  // namespace tvn
