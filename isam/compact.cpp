#include "isam/compact.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "isam/btree/node.h"
#include "isam/engine_state.h"
#include "isam/fcb.h"
#include "isam/header_layout.h"
#include "isam/rebuild.h"
#include "isam/slot_layout.h"
#include "isam/slot_scan.h"
#include "isam/verify_db.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {
namespace {

platform::Env* env() { return platform::Env::Default(); }

// The bytes copied last when new contents are written over a file: its
// (host) header, which holds the update mark.
constexpr uint32_t kHeadLength = 512;
constexpr uint32_t kCopyPiece = 1u << 20;

const char kReadyName[] = "ready";
const char kMarkingName[] = "marking";
const char kPlacedName[] = "placed";

std::string sys(platform::OsError os) { return " (system error " + std::to_string(os) + ")"; }

// The paths of one set: DIR/NAME.dat, .idx, their .bak, and the scratch
// folder with the new files and the two markers.
struct Paths {
  Paths(const std::string& dir, const IsamFileDef& def)
      : name(setName(def)),
        dat(platform::joinPath(dir, name + ".dat")),
        idx(platform::joinPath(dir, name + ".idx")),
        scratch(platform::joinPath(dir, name + ".compact")),
        newDat(platform::joinPath(scratch, name + ".dat")),
        newIdx(platform::joinPath(scratch, name + ".idx")),
        ready(platform::joinPath(scratch, kReadyName)),
        marking(platform::joinPath(scratch, kMarkingName)),
        placed(platform::joinPath(scratch, kPlacedName)),
        earlierCopies{platform::joinPath(scratch, name + ".dat.bak"),
                      platform::joinPath(scratch, name + ".idx.bak")} {}
  std::string name, dat, idx, scratch, newDat, newIdx, ready, marking, placed;
  // Copies of the old files that compactions of an earlier version made in
  // the scratch folder; removed with it.
  std::string earlierCopies[2];
};

void removeScratch(const Paths& p) {
  for (const std::string& f : {p.newDat, p.newIdx, p.ready, p.marking, p.placed,
                               p.earlierCopies[0], p.earlierCopies[1]}) {
    env()->deleteFile(f);
  }
  env()->removeDirectory(p.scratch);
}

platform::Status openFile(const std::string& path, unsigned share, platform::Disposition how,
                          std::unique_ptr<platform::File>* out) {
  const platform::OsError os =
      env()->openFile(path, platform::kAccessReadWrite, share, how, out);
  if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
    return platform::Status::InUse(path + " is in use by another program", static_cast<int>(os),
                                   path);
  }
  if (os != 0) return platform::Status::Failed(path + " cannot be opened" + sys(os), os, path);
  return platform::Status::Ok();
}

platform::Status writeBytes(platform::File& f, const std::string& path, uint64_t at,
                            const void* bytes, uint32_t length) {
  uint32_t done = 0;
  const platform::OsError os = f.writeAt(at, bytes, length, &done);
  if (os != 0 || done != length) {
    return platform::Status::Failed(path + " cannot be written" + sys(os), os, path);
  }
  return platform::Status::Ok();
}

platform::Status flush(platform::File& f, const std::string& path) {
  const platform::OsError os = f.flush();
  if (os != 0) return platform::Status::Failed(path + " cannot be flushed" + sys(os), os, path);
  return platform::Status::Ok();
}

// The update mark of the (host) header of an open file; -1 unreadable.
int markOf(platform::File& f) {
  uint8_t mark = 0;
  uint32_t done = 0;
  if (f.readAt(hdr::kUpdmark, &mark, 1, &done) != 0 || done != 1) return -1;
  return mark;
}

platform::Status setMark(platform::File& f, const std::string& path, uint8_t mark) {
  platform::Status s = writeBytes(f, path, hdr::kUpdmark, &mark, 1);
  return s.ok() ? flush(f, path) : s;
}

// A small file that says how far a compaction got, flushed.
platform::Status writeMarker(const std::string& path) {
  std::unique_ptr<platform::File> f;
  platform::Status s = openFile(path, platform::kShareNone, platform::Disposition::kCreateAlways, &f);
  if (s.ok()) s = writeBytes(*f, path, 0, "1\n", 2);
  if (s.ok()) s = flush(*f, path);
  if (f != nullptr) f->close();
  return s;
}

// Writes the contents of `from` over `to`: everything after the head, then
// the head, then the length; flushed. A copy cut short has no header.
platform::Status copyOver(platform::File& from, const std::string& fromPath, platform::File& to,
                          const std::string& toPath) {
  uint64_t size = 0;
  platform::OsError os = from.size(&size);
  if (os != 0) return platform::Status::Failed(fromPath + ": size unknown" + sys(os), os, fromPath);
  std::vector<uint8_t> piece(kCopyPiece);
  const uint64_t head = std::min<uint64_t>(size, kHeadLength);
  auto copy = [&](uint64_t at, uint64_t end) {
    while (at < end) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPiece, end - at));
      uint32_t done = 0;
      os = from.readAt(at, piece.data(), n, &done);
      if (os != 0 || done != n) {
        return platform::Status::Failed(fromPath + " cannot be read" + sys(os), os, fromPath);
      }
      platform::Status s = writeBytes(to, toPath, at, piece.data(), n);
      if (!s.ok()) return s;
      at += n;
    }
    return platform::Status::Ok();
  };
  platform::Status s = copy(head, size);
  if (s.ok()) s = copy(0, head);
  if (!s.ok()) return s;
  os = to.truncate(size);
  if (os != 0) return platform::Status::Failed(toPath + " cannot be cut to length" + sys(os), os, toPath);
  return flush(to, toPath);
}

platform::Status copyToFile(platform::File& from, const std::string& fromPath,
                            const std::string& toPath) {
  std::unique_ptr<platform::File> to;
  platform::Status s =
      openFile(toPath, platform::kShareNone, platform::Disposition::kCreateAlways, &to);
  if (s.ok()) s = copyOver(from, fromPath, *to, toPath);
  if (to != nullptr) to->close();
  return s;
}

// The set's own files, held open sharing nothing.
struct Held {
  std::unique_ptr<platform::File> dat, idx;
};

platform::Status hold(const Paths& p, Held* h) {
  platform::Status s = openFile(p.dat, platform::kShareNone, platform::Disposition::kOpenExisting, &h->dat);
  if (s.ok()) s = openFile(p.idx, platform::kShareNone, platform::Disposition::kOpenExisting, &h->idx);
  return s;
}

platform::Status moveFile(const std::string& from, const std::string& to) {
  const platform::OsError os = env()->replaceFile(from, to);
  if (os != 0) return platform::Status::Failed("cannot move " + from + " to " + to + sys(os), os, to);
  return platform::Status::Ok();
}

// Keeps the file at `path` as `path`.bak: a second name of the same file
// where the file system has them (no bytes copied), a copy where it has not.
// Nobody holds the file: it carries the mark 'c', which the caller clears in
// the backup once the new file has taken the name.
platform::Status keepAsBackup(const std::string& path) {
  const std::string bak = path + ".bak";
  const platform::OsError gone = env()->deleteFile(bak);
  if (gone != 0 && env()->pathExists(bak)) {
    return platform::Status::Failed("cannot remove the earlier " + bak + sys(gone), gone, bak);
  }
  if (env()->linkFile(path, bak) == 0) return platform::Status::Ok();
  std::unique_ptr<platform::File> from;
  platform::Status s =
      openFile(path, platform::kShareNone, platform::Disposition::kOpenExisting, &from);
  if (s.ok()) s = copyToFile(*from, path, bak);
  if (from != nullptr) from->close();
  return s;
}

// Gives the file at `path`, when it exists, the update mark `mark`.
platform::Status markFile(const std::string& path, uint8_t mark) {
  if (!env()->pathExists(path)) return platform::Status::Ok();
  std::unique_ptr<platform::File> f;
  platform::Status s =
      openFile(path, platform::kShareNone, platform::Disposition::kOpenExisting, &f);
  if (s.ok() && markOf(*f) != mark) s = setMark(*f, path, mark);
  if (f != nullptr) f->close();
  return s;
}

// Steps 5 to 7 from wherever a stop left them (the new files are complete,
// verified and marked 'c'; NAME.compact/ready exists; `h` holds the set's
// files and is released here).
platform::Status placeNewSet(const Paths& p, Held& h) {
  platform::Status s;
  if (!env()->pathExists(p.placed)) {
    // A set whose data file is marked without the marker "marking" was left
    // by a compaction of an earlier version, which copied both old files
    // to their .bak before marking them and then wrote the new bytes over
    // the old: those backups are whole, the files under the set's names
    // may be half written over, and the new files take their names below.
    const bool makeBackups = env()->pathExists(p.marking) || markOf(*h.dat) != kUpdMarkCompacted;
    if (makeBackups && !env()->pathExists(p.marking)) s = writeMarker(p.marking);
    if (s.ok() && markOf(*h.dat) != kUpdMarkCompacted) s = setMark(*h.dat, p.dat, kUpdMarkCompacted);
    if (s.ok() && markOf(*h.idx) != kUpdMarkCompacted) s = setMark(*h.idx, p.idx, kUpdMarkCompacted);
    // Released only once marked: a program that opens the set from here on
    // is refused until the marks are cleared, so no one works on the old
    // set while it is replaced. The files are put in place one at a time,
    // each new file over the old in one step, so that the set's files
    // exist under their names at every moment.
    h.dat.reset();
    h.idx.reset();
    for (const auto& move : {std::make_pair(&p.newDat, &p.dat), std::make_pair(&p.newIdx, &p.idx)}) {
      if (!s.ok() || !env()->pathExists(*move.first)) continue;  // in place already
      if (makeBackups) s = keepAsBackup(*move.second);
      if (s.ok()) s = moveFile(*move.first, *move.second);
    }
    if (s.ok()) s = writeMarker(p.placed);
  }
  h.dat.reset();
  h.idx.reset();
  // The index first: a data file without the mark and an index with it
  // still refuses the set, never the other way round. The backups carry
  // the mark the old files were given; cleared, they are the old files as
  // they were (compaction takes only cleanly closed files).
  for (const std::string& f : {p.idx, p.dat, p.idx + ".bak", p.dat + ".bak"}) {
    if (s.ok()) s = markFile(f, kUpdMarkClean);
  }
  return s;
}

// Step 3: the new data file in the scratch folder, from the held old one.
platform::Status writeNewData(const Paths& p, Held& h, CompactReport* out,
                              const BuildProgress& progress) {
  FCB old;
  uint32_t done = 0;
  platform::OsError os = h.dat->readAt(0, old.image, sizeof old.image, &done);
  if (os != 0 || done < kHeadLength) {
    return platform::Status::Failed(p.dat + ": the header cannot be read" + sys(os), os, p.dat);
  }
  if (old.filetype() != kFileTypeFixedData || old.reclng() == 0) {
    return platform::Status::Failed(p.dat + " is not a data file of fixed-length records", 0, p.dat);
  }
  const uint32_t reclng = old.reclng();
  const int hsize = old.headerSize();
  const uint64_t first = firstSlotOffset(static_cast<uint64_t>(hsize), reclng);
  std::unique_ptr<platform::File> nd;
  platform::Status s =
      openFile(p.newDat, platform::kShareNone, platform::Disposition::kOpenExisting, &nd);
  if (!s.ok()) return s;
  std::vector<uint8_t> buffer;
  buffer.reserve(kCopyPiece + reclng);
  uint64_t at = first;
  auto spill = [&]() {
    platform::Status w = writeBytes(*nd, p.newDat, at, buffer.data(), static_cast<uint32_t>(buffer.size()));
    at += buffer.size();
    buffer.clear();
    return w;
  };
  std::string why;
  const uint64_t total = (old.numrec() + 1) / reclng;
  uint64_t scanned = 0;
  const auto read = [&](uint64_t pos, uint8_t* b, uint32_t length) {
    uint32_t got = 0;
    os = h.dat->readAt(pos, b, length, &got);
    if (os != 0 || got != length) why = p.dat + ": the records at " + btree::formatPosition(pos) + " cannot be read" + sys(os);
    return os == 0 && got == length;
  };
  const bool ok = scanSlotsWith(
      reclng, first, old.numrec() + 1, read,
      [&](uint64_t, const uint8_t* slot) {
        if (isDeletedSlot(slot)) {
          ++out->reclaimed;
          return true;
        }
        // Engine resources are kept as they are; active records counted.
        if (isActiveSlot(slot)) ++out->records;
        buffer.insert(buffer.end(), slot, slot + reclng);
        if (buffer.size() >= kCopyPiece) {
          s = spill();
          if (!s.ok()) return false;
        }
        return true;
      },
      [&](uint64_t slots) {
        scanned += slots;
        if (progress) progress(scanned, total);
      },
      &why);
  if (!ok) {
    nd->close();
    return s.ok() ? platform::Status::Failed(why, 0, p.dat) : s;
  }
  if (!buffer.empty()) s = spill();
  // The old header with the counters of the new file: the serial number,
  // the extension size, the creation id and every setting stay.
  FCB header;
  std::memcpy(header.image, old.image, sizeof header.image);
  header.setNumrec(at - 1);
  header.setPhyrec(at - 1);
  header.setActcnt(out->records);
  header.setDelstk(0);
  header.setUpdmark(kUpdMarkClean);
  if (s.ok()) s = writeBytes(*nd, p.newDat, 0, header.image, static_cast<uint32_t>(hsize));
  if (s.ok()) {
    os = nd->truncate(at);
    if (os != 0) s = platform::Status::Failed(p.newDat + " cannot be cut to length" + sys(os), os, p.newDat);
  }
  if (s.ok()) s = flush(*nd, p.newDat);
  nd->close();
  return s;
}

uint64_t sizeOf(platform::File& f) {
  uint64_t size = 0;
  return f.size(&size) == 0 ? size : 0;
}

uint64_t sizeOf(const std::string& path) {
  std::unique_ptr<platform::File> f;
  if (env()->openFile(path, platform::kAccessRead, platform::kShareReadWrite,
                      platform::Disposition::kOpenExisting, &f) != 0) {
    return 0;
  }
  const uint64_t size = sizeOf(*f);
  f->close();
  return size;
}

}  // namespace

platform::Status finishCompaction(const std::string& dir, const IsamFileDef& def,
                                  std::string* what) {
  what->clear();
  const Paths p(dir, def);
  if (!env()->isDirectory(p.scratch)) return platform::Status::Ok();
  if (!env()->pathExists(p.ready)) {
    removeScratch(p);
    *what = "an unfinished compaction of " + p.name + " was discarded";
    return platform::Status::Ok();
  }
  Held h;
  platform::Status s = hold(p, &h);
  if (s.ok()) s = placeNewSet(p, h);
  if (!s.ok()) return s;
  removeScratch(p);
  *what = "a compaction of " + p.name + " that was stopped was finished";
  return platform::Status::Ok();
}

platform::Status compactFileSet(const std::string& dir, const IsamFileDef& set,
                                const CreateOptions& create, CompactReport* report,
                                const BuildProgress& progress) {
  *report = CompactReport();
  for (int i = 0; i < set.indexCount; ++i) {
    if (set.indexes[i].indexFileName != nullptr) {
      return platform::Status::Failed("the indexes do not lie in one file " + setName(set) + ".idx");
    }
  }
  // A rebuild's index swap that was stopped once decided is finished first:
  // that index is keyed to the data file as it is before the compaction.
  bool swapped = false;
  RebuildReport swap;
  platform::Status s = finishIndexSwap(dir, set, &swapped, &swap);
  if (!s.ok()) return s;
  s = finishCompaction(dir, set, &report->finished);
  if (!s.ok()) return s;
  const Paths p(dir, set);
  Held h;
  s = hold(p, &h);
  if (!s.ok()) return s;
  for (const auto& f : {std::make_pair(h.dat.get(), &p.dat), std::make_pair(h.idx.get(), &p.idx)}) {
    const int mark = markOf(*f.first);
    if (mark != kUpdMarkClean) {
      return platform::Status::Failed(
          *f.second + " was not closed cleanly (update mark " + std::to_string(mark) +
              "): make its index anew with tvntool rebuild first", 0, *f.second);
    }
  }
  report->bytesBefore = sizeOf(*h.dat) + sizeOf(*h.idx);

  // Step 3: the new set in the scratch folder.
  platform::OsError os = env()->createDirectory(p.scratch);
  if (os != 0) return platform::Status::Failed("cannot create folder " + p.scratch + sys(os), os);
  IsamFileDef scratchDef = set;
  std::string base = platform::joinPath(p.scratch, p.name);
  scratchDef.fileName = &base[0];
  const ErrorNumber e = createFileSet(scratchDef, create, &os);
  if (e != 0) {
    removeScratch(p);
    return platform::Status::Failed("cannot create the new files: error " + std::to_string(e) + sys(os), e);
  }
  s = writeNewData(p, h, report, progress);
  RebuildReport built;
  if (s.ok()) s = fillIndex(p.scratch, set, p.newIdx, progress, &built);
  if (s.ok()) {
    report->keys = built.keys;
    CheckOptions check;
    check.attempts = 1;
    check.exclusive = true;
    const CheckReport checked = checkDatabase(p.scratch, {&set}, check);
    if (!checked.findings.empty()) {
      std::string why = "the new files do not verify:";
      for (const Finding& f : checked.findings) why += "\n  " + f.text;
      s = platform::Status::Failed(why, 0, p.newDat);
    } else if (built.records != report->records) {
      s = platform::Status::Failed("the new data file holds " + std::to_string(built.records) +
                                   " records, not " + std::to_string(report->records));
    }
  }
  // Step 4: the new files marked, then the point from which the
  // compaction is finished rather than discarded.
  for (const std::string* f : {&p.newDat, &p.newIdx}) {
    if (!s.ok()) break;
    std::unique_ptr<platform::File> nf;
    s = openFile(*f, platform::kShareNone, platform::Disposition::kOpenExisting, &nf);
    if (s.ok()) s = setMark(*nf, *f, kUpdMarkCompacted);
    if (nf != nullptr) nf->close();
  }
  if (s.ok()) s = writeMarker(p.ready);
  if (!s.ok()) {
    removeScratch(p);
    return s;
  }
  report->bytesAfter = sizeOf(p.newDat) + sizeOf(p.newIdx);
  // Steps 5 to 7.
  s = placeNewSet(p, h);
  if (!s.ok()) return s;  // the next run finishes it
  removeScratch(p);
  logStatus("File set " + p.dat + " compacted: " + std::to_string(report->records) +
                " records kept, " + std::to_string(report->reclaimed) + " slots reclaimed, " +
                std::to_string(report->bytesBefore) + " bytes before, " +
                std::to_string(report->bytesAfter) + " after",
            0);
  return platform::Status::Ok();
}

}  // namespace isam
}  // namespace tvn
