// tvntool rebuild DIR FILESET: makes the index file of one file set anew
// from its data file, for an index a half-written node has damaged (the
// engine then marks it 'R' and refuses every later open). The data file is
// only read.
//
// Steps, each of which ends the command with the old index untouched:
//  1. FILESET must be one of the five sets, with FILESET.dat and FILESET.idx
//     in DIR, and no other program may have either open (each is opened
//     sharing nothing, then closed again).
//  2. An empty database is created in the scratch folder DIR/FILESET.rebuild
//     as "tvntool create" makes it; its FILESET.idx becomes
//     DIR/FILESET.idx.new and the scratch folder is removed.
//  3. The data file is opened exclusively with FILESET.idx.new as its index
//     file; every active slot (as "tvntool verify" reads them: not deleted,
//     not an unwritten slot, below numrec) gets the key of each index added
//     through the engine's key-add path, as ctaddrec adds them, without the
//     record being written again. The trees count their keys themselves.
//  4. After the close, the set with the new index is checked as by
//     "tvntool verify". Only when clean is the old index renamed to
//     FILESET.idx.bad (or .bad2, .bad3, ...: an older one is kept) and the
//     new one put in its place.
// Prints "rebuilt FILESET: N records, K keys" and exits 0; otherwise the
// reason on stderr, FILESET.idx.new removed, exit 1.

#include <cstdio>
#include <string>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/insert.h"
#include "isam/btree/node.h"
#include "isam/btree/verify.h"
#include "isam/fcb.h"
#include "isam/file_set.h"
#include "isam/isam.h"
#include "isam/record_space.h"
#include "platform/platform.h"
#include "schema/file_defs.h"
#include "tools/tvntool/command.h"

namespace tvn {
namespace tool {
namespace {

int runRebuild(const Args& args);

const Command kRebuild{"rebuild", "DIR FILESET",
                       "make a damaged index file anew from its data file",
                       &runRebuild};

platform::Env* env() { return platform::Env::Default(); }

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

bool sameNameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// 0 when no other handle has the file open (an open sharing nothing is
// granted), else the system error (32: in use).
platform::OsError probeExclusive(const std::string& path) {
  std::unique_ptr<platform::File> f;
  platform::OsError e = env()->openFile(path, platform::kAccessReadWrite, platform::kShareNone,
                                        platform::Disposition::kOpenExisting, &f);
  if (f != nullptr) f->close();
  return e;
}

// Removes what createDatabase made in `scratch`, then the folder.
void removeScratch(const std::string& scratch) {
  for (int set = 0; set < schema::kFileSetCount; ++set) {
    const std::string base = joinPath(scratch, schema::fileSetName(set));
    env()->deleteFile(base + ".dat");
    env()->deleteFile(base + ".idx");
  }
  env()->removeDirectory(scratch);
}

// A fresh empty index file of set `set` at `target`, laid out exactly as
// "tvntool create" lays it out.
bool createEmptyIndex(const std::string& dir, int set, const std::string& target,
                      std::string* why) {
  const std::string scratch = joinPath(dir, std::string(schema::fileSetName(set)) + ".rebuild");
  if (env()->isDirectory(scratch)) removeScratch(scratch);  // left by an interrupted run
  platform::OsError os = env()->createDirectory(scratch);
  if (os != 0) {
    *why = "cannot create folder " + scratch + " (system error " + std::to_string(os) + ")";
    return false;
  }
  isam::ErrorNumber e = schema::createDatabase(scratch, &os);
  if (e == 0) {
    os = env()->renameFile(joinPath(scratch, std::string(schema::fileSetName(set)) + ".idx"),
                           target);
    if (os != 0) *why = "cannot move the new index to " + target + " (system error " +
                        std::to_string(os) + ")";
  } else {
    *why = "cannot create an empty index: error " + std::to_string(e) + " (system error " +
           std::to_string(os) + ")";
  }
  removeScratch(scratch);
  return e == 0 && os == 0;
}

struct AddCounts {
  uint64_t records = 0;
  uint64_t keys = 0;
};

// Adds the keys of every active record of the open data file `dataNo` to
// its (empty) indexes.
bool addAllKeys(int dataNo, AddCounts* counts, std::string* why) {
  isam::FCB* data = isam::fcbFor(dataNo);
  isam::IsamEntry* entry = isam::isamEntry(dataNo);
  if (data == nullptr || entry == nullptr) {
    *why = "the data file is not open";
    return false;
  }
  const uint32_t reclng = data->reclng();
  if (reclng == 0) {
    *why = "the data file's record length is 0";
    return false;
  }
  const uint64_t hsize = static_cast<uint64_t>(data->headerSize());
  const uint64_t first = (hsize + reclng - 1) / reclng * reclng;
  const uint64_t numrec = data->numrec();
  isam::NodeCache* cache = isam::btree::engineCache();
  std::vector<uint8_t> rec(reclng);
  uint8_t key[isam::btree::kMaxKeyLength];
  for (uint64_t pos = first; pos + reclng <= numrec + 1; pos += reclng) {
    isam::ErrorNumber e = isam::readRecord(dataNo, pos, rec.data());
    if (e) {
      *why = "record at " + isam::btree::formatPosition(pos) + " cannot be read (error " +
             std::to_string(e) + ")";
      return false;
    }
    if (rec[0] == 0xFF || (rec[0] == 0xFE && rec[1] == 0xFE)) continue;  // deleted, unwritten
    ++counts->records;
    for (uint16_t keyno : entry->indexList) {
      if (keyno == isam::kEndOfIndexList) break;
      isam::IsamEntry* ie = isam::isamEntry(keyno);
      const std::string iname = ie != nullptr ? ie->indexName : std::to_string(keyno);
      const int formed =
          isam::formKey(keyno, rec.data(), static_cast<int>(reclng), pos, key);
      if (formed == 0) continue;  // a null key is not stored
      if (formed != 1) {
        *why = iname + ": no key can be formed for record " + isam::btree::formatPosition(pos) +
               " (error " + std::to_string(formed) + ")";
        return false;
      }
      isam::btree::FcbTreeFile* tree = isam::btree::treeFor(keyno, &e);
      if (tree == nullptr) {
        *why = iname + ": the index is not open (error " + std::to_string(e) + ")";
        return false;
      }
      tree->positionOnAdd = true;
      e = isam::btree::addkey(*cache, *tree, key, pos, 0);
      if (e == 2) {
        *why = iname + ": record " + isam::btree::formatPosition(pos) +
               " has the key of an earlier record in a unique index";
        return false;
      }
      if (e) {
        *why = iname + ": the key of record " + isam::btree::formatPosition(pos) +
               " cannot be added (error " + std::to_string(e) + ")";
        return false;
      }
      ++counts->keys;
    }
  }
  return true;
}

// Opens the set with the index file `newIndex` exclusively and fills it.
bool fillIndex(const std::string& dir, int set, const std::string& newIndex, AddCounts* counts,
               std::string* why) {
  if (isam::ctinstreg(0, 3) != 0) {
    *why = "engine registration failed";
    return false;
  }
  bool ok = false;
  isam::ErrorNumber e = isam::ctisaminit(256, 500, 64);
  if (e) {
    *why = "engine initialisation failed: error " + std::to_string(e);
  } else {
    isam::IsamFileDef def = schema::fileSetDef(set);
    std::vector<isam::IsamIndexDef> indexes(def.indexes, def.indexes + def.indexCount);
    if (!indexes.empty()) indexes[0].indexFileName = newIndex.c_str();
    def.indexes = indexes.data();
    std::string path = joinPath(dir, schema::fileSetName(set));
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    def.fileNumber = -1;
    def.dataFileMode = 2;  // exclusive
    def.indexFileMode = 2;
    e = isam::ctisamopen(&def);
    if (e == 0) {
      ok = addAllKeys(def.assignedFileNumber, counts, why);
    } else if (isam::sysioCod() == platform::kErrSharingViolation) {
      *why = std::string(schema::fileSetName(set)) + " is in use by another program";
    } else {
      *why = path + ": cannot be opened exclusively (error " + std::to_string(e) + ")";
    }
    e = isam::ctisamclose();
    if (ok && e != 0) {
      *why = "closing the file set failed: error " + std::to_string(e);
      ok = false;
    }
  }
  isam::ctinstunreg();
  return ok;
}

// The set with index file `newIndex`, checked as "tvntool verify" checks.
bool verifyWithIndex(const std::string& dir, int set, const std::string& newIndex,
                     std::vector<std::string>* problems) {
  isam::IsamFileDef def = schema::fileSetDef(set);
  std::vector<isam::IsamIndexDef> indexes(def.indexes, def.indexes + def.indexCount);
  if (!indexes.empty()) indexes[0].indexFileName = newIndex.c_str();
  def.indexes = indexes.data();
  return isam::btree::verifyDatabase(dir, {&def}, problems);
}

// Whether a problem line of the check concerns only the data file's own
// counters and delete stack ("FILE: actcnt N, active records M", "FILE: N
// deleted slots are not on the delete stack", "FILE: delete stack ..."),
// which a new index can neither cause nor mend. A program stopped in the
// middle of an add leaves such a line beside the damage that calls for the
// rebuild; the slots themselves are what the new index was made from.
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

int runRebuild(const Args& args) {
  if (args.size() != 2) return usageError(kRebuild);
  const std::string& dir = args[0];
  schema::resetFileSetDefs();
  int set = -1;
  for (int s = 0; s < schema::kFileSetCount; ++s) {
    if (sameNameIgnoringCase(args[1], schema::fileSetName(s))) set = s;
  }
  if (set < 0) {
    std::fprintf(stderr, "tvntool rebuild: %s is not a file set (", args[1].c_str());
    for (int s = 0; s < schema::kFileSetCount; ++s) {
      std::fprintf(stderr, "%s%s", s ? ", " : "", schema::fileSetName(s));
    }
    std::fprintf(stderr, ")\n");
    return 1;
  }
  const std::string name = schema::fileSetName(set);
  const std::string base = joinPath(dir, name);
  const std::string dataPath = base + ".dat";
  const std::string indexPath = base + ".idx";
  const std::string newPath = indexPath + ".new";
  for (const std::string& p : {dataPath, indexPath}) {
    platform::OsError os = probeExclusive(p);
    if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
      std::fprintf(stderr, "%s is in use by another program\n", name.c_str());
      return 1;
    }
    if (os != 0) {
      std::fprintf(stderr, "tvntool rebuild: %s cannot be opened (system error %u)\n", p.c_str(),
                   os);
      return 1;
    }
  }

  std::string why;
  env()->deleteFile(newPath);  // only ever this command's own unfinished file
  if (!createEmptyIndex(dir, set, newPath, &why)) {
    env()->deleteFile(newPath);
    std::fprintf(stderr, "tvntool rebuild: %s\n", why.c_str());
    return 1;
  }
  AddCounts counts;
  bool ok = fillIndex(dir, set, newPath, &counts, &why);
  std::vector<std::string> problems, warnings;
  if (ok && !verifyWithIndex(dir, set, newPath, &problems)) {
    std::vector<std::string> blocking;
    for (const std::string& p : problems) {
      (concernsDataFileOnly(p) ? warnings : blocking).push_back(p);
    }
    if (!blocking.empty()) {
      ok = false;
      why = "the new index does not verify:";
      for (const std::string& p : blocking) why += "\n  " + p;
    }
  }
  std::string badPath;
  if (ok) {
    badPath = indexPath + ".bad";
    for (int n = 2; env()->pathExists(badPath) && n < 1000; ++n) {
      badPath = indexPath + ".bad" + std::to_string(n);
    }
    platform::OsError os = env()->renameFile(indexPath, badPath);
    if (os != 0) {
      ok = false;
      why = "cannot rename " + indexPath + " to " + badPath + " (system error " +
            std::to_string(os) + ")";
    } else {
      os = env()->renameFile(newPath, indexPath);
      if (os != 0) {
        // Put the old index back where it was.
        env()->renameFile(badPath, indexPath);
        ok = false;
        why = "cannot rename " + newPath + " to " + indexPath + " (system error " +
              std::to_string(os) + ")";
      }
    }
  }
  if (!ok) {
    env()->deleteFile(newPath);
    std::fprintf(stderr, "tvntool rebuild: %s: %s\n", name.c_str(), why.c_str());
    return 1;
  }
  std::printf("rebuilt %s: %llu records, %llu keys\n", name.c_str(),
              static_cast<unsigned long long>(counts.records),
              static_cast<unsigned long long>(counts.keys));
  std::printf("the old index is kept as %s\n", badPath.c_str());
  for (const std::string& w : warnings) std::printf("warning (data file): %s\n", w.c_str());
  return 0;
}

}  // namespace
}  // namespace tool
}  // namespace tvn
