// ctisamopen: file numbering, naming, the checks of a definition against
// the headers on disk, and registration of key segments (see file_set.h).

#include "isam/file_set.h"

#include <new>

#include "isam/instance.h"
#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/slot_layout.h"

namespace tvn {
namespace isam {

namespace {

constexpr size_t kMaxNameLength = 255;  // name plus extension must be shorter

// No bounds check is made here: `n` must already lie within both tables. A number counts as free
// only when it has neither an FCB nor an ISAM entry.
bool slotFree(EngineGlobals* inst, int n) {
  return inst->fileTable[static_cast<size_t>(n)] == nullptr &&
         inst->isamTable[static_cast<size_t>(n)].kind == IsamEntry::Kind::kNone;
}

// Three numbers starting at `filesRequested` are kept out of automatic numbering; with 50
// requested files these are 50, 51 and 52.
bool engineReserved(EngineGlobals* inst, int n) {
  return n >= inst->filesRequested && n < inst->filesRequested + 3;
}

// Tests `count + 1` numbers, the data file at `n` and its indexes up to `n + count`, hence the
// inclusive bound. The caller must keep `n + count` below the table size.
bool rangeFree(EngineGlobals* inst, int n, int count) {
  for (int k = n; k <= n + count; ++k) {
    if (!slotFree(inst, k) || engineReserved(inst, k)) return false;
  }
  return true;
}

// Chooses the data file number for a set of `count` indexes. -1: none.
int chooseNumber(EngineGlobals* inst, int count) {
  // Lowest fit wins. The last start tried is `size - count - 1`, so that the last index still
  // falls inside the table: with size 50 and 4 indexes, start 45 uses numbers 45 to 49.
  int size = static_cast<int>(inst->fileTable.size());
  for (int n = 0; n <= size - count - 1; ++n) {
    if (rangeFree(inst, n, count)) return n;
  }
  const int oldSize = size;
  // Growth comes only after the whole existing table has been searched.
  if (!growFileTable(size + 128)) return -1;
  size = static_cast<int>(inst->fileTable.size());
  // Resumes at the first start not yet tried, so a set may straddle the old end: with old size 50
  // and 4 indexes the search goes on at 46. Lower starts have already failed and growth cannot
  // free them.
  for (int n = oldSize > count ? oldSize - count : 0; n <= size - count - 1; ++n) {
    if (rangeFree(inst, n, count)) return n;
  }
  return -1;
}

// Registers the key segments of index `keyNo` (definition `idx`) with its
// ISAM entry and the data file's serial segment. 0 or 109, 116, 554, 694.
ErrorNumber registerSegments(FCB& data, IsamEntry& entry, const IsamIndexDef& idx) {
  // A null segment array is accepted only together with a count of zero; a negative count gets the
  // same error as one above the limit.
  if (idx.segmentCount < 0 || idx.segmentCount > kMaxSegments ||
      (idx.segmentCount > 0 && idx.segments == nullptr)) {
    return error::kTooManySegments;
  }
  entry.segments.clear();
  for (int s = 0; s < idx.segmentCount; ++s) {
    const IsamSegmentDef& seg = idx.segments[s];
    if (seg.mode & 0x200) return error::kBadSegmentMode;
    // Mode 3 marks the serial segment, of which a data file has just one. The first one seen fixes
    // offset and length, and a later one, in whichever index, must repeat both. With {4, 4, 3}
    // known, {8, 4, 3} is refused.
    if (seg.mode == 3) {
      const uint16_t offset = static_cast<uint16_t>(seg.offset);
      const uint16_t length = static_cast<uint16_t>(seg.length);
      if (data.serialLength != 0 &&
          (data.serialOffset != offset || data.serialLength != length)) {
        return error::kSerialSegmentMismatch;
      }
      data.serialOffset = offset;
      data.serialLength = length;
      if (data.isExtended()) {
        // Stored as offset plus one because zero in the header means that there is no serial
        // segment; offset 4 is kept as 5.
        data.setU16(hdr::kSerialOffsetPlusOne, static_cast<uint16_t>(offset + 1));
        data.setU16(hdr::kSerialLength, length);
      }
    }
    entry.segments.push_back(SegmentEntry{seg.offset, seg.length, seg.mode});
    if (seg.mode & 0x80) return error::kUnusableSegment;
  }
  return 0;
}

}  // namespace

IsamEntry* isamEntry(int fileNo) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr || fileNo < 0 || fileNo >= static_cast<int>(inst->isamTable.size())) {
    return nullptr;
  }
  // Points into the table itself, so the pointer must not be kept across anything that may grow
  // the table.
  return &inst->isamTable[static_cast<size_t>(fileNo)];
}

ErrorNumber doIsamOpen(IsamFileDef* def) {
  EngineGlobals* inst = currentInstance();
  if (inst == nullptr) return error::kNoInstance;
  // Clears the result of an earlier call before any check can report its own.
  setIsam(error::kNoError, -1);
  if (def == nullptr) return setIsam(error::kBadFileName, -1);
  // Set before the remaining checks, so that each early error return leaves -1 in the caller's
  // definition.
  def->assignedFileNumber = -1;
  const int count = def->indexCount;
  if (count < 0 || count > kMaxIndexes) return setIsam(error::kTooManyIndexes, def->fileNumber);
  if (count > 0 && def->indexes == nullptr) return setIsam(error::kTooManyIndexes, def->fileNumber);
  if (!inst->initialised || inst->fileTable.empty()) {
    return setIsam(error::kBadFileNumber, def->fileNumber);
  }

  int n = def->fileNumber;
  if (n == -1) {
    n = chooseNumber(inst, count);
    if (n < 0) return setIsam(error::kFileNumberInUse, -1);
  } else {
    // Asks for `n + count + 1` slots because the highest number used is `n + count`: data file 100
    // with 4 indexes needs slots up to 104.
    if (n < 0 || !growFileTable(n + count + 1)) return setIsam(error::kBadFileNumber, n);
    for (int k = n; k <= n + count; ++k) {
      if (!slotFree(inst, k)) return setIsam(error::kFileNumberInUse, n);
    }
  }

  const std::string base = def->fileName != nullptr ? def->fileName : "";
  const std::string dataName = base + inst->dataExtension;
  // The base name is tested by itself, since adding the extension would hide an empty or null
  // name. With ".dat", a base of 250 characters passes (254 in all) and one of 251 fails.
  if (base.empty() || dataName.size() >= kMaxNameLength) {
    return setIsam(error::kBadFileName, n);
  }

  std::vector<int> opened;  // file numbers of index hosts opened by this call
  // Undoes a partly finished open and hands back the error, so callers can return its result
  // directly. It is for use once the data file is open. Hosts are closed newest first, and the
  // entries of their members are cleared before `closeFcb`, because the member chain goes away
  // with its host.
  auto cleanUp = [&](ErrorNumber err, int fileNo) {
    def->assignedFileNumber = -1;
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
      FCB* host = fcbFor(*it);
      for (FCB* m = host != nullptr ? host->nextMember : nullptr; m != nullptr; m = m->nextMember) {
        if (IsamEntry* e = isamEntry(m->fileNo)) e->clear();
      }
      closeFcb(*it);
      if (IsamEntry* e = isamEntry(*it)) e->clear();
    }
    for (int k = n + 1; k <= n + count; ++k) {
      if (IsamEntry* e = isamEntry(k)) e->clear();
    }
    closeFcb(n);
    if (IsamEntry* e = isamEntry(n)) e->clear();
    return setIsam(err, fileNo);
  };

  ErrorNumber err = openFcb(n, dataName, static_cast<unsigned>(def->dataFileMode) & 0xFFFF);
  // Returns without `cleanUp`, as no index has been opened and no entry filled yet.
  if (err != 0) return setIsam(err, n);
  FCB* data = fcbFor(n);
  if (data->isIndex()) return cleanUp(error::kWrongFileKind, n);
  if (data->filetype() == kFileTypeVariableData) {
    // Writes the variable-length flag back into the caller's definition, following what the header
    // says.
    def->dataFileMode = static_cast<int16_t>(def->dataFileMode | kModeVariable);
  }
  // The caller's record buffers hold the definition's record length: every
  // record read or written goes through them with the header's length.
  if (def->recordLength != 0 && data->reclng() != def->recordLength) {
    return cleanUp(error::kDefinitionMismatch, n);
  }
  if (data->isExtended() && data->serialOffsetPlusOne() != 0) {
    // The serial segment kept in the header for the other programs: taken
    // only when it lies within the record and fits a serial number.
    const uint32_t offset = data->serialOffsetPlusOne() - 1u;
    const uint16_t length = data->serialLengthStored();
    // The segment may end exactly at the record's end. In a 96-byte record, a stored 89 with
    // length 8 means offset 88 and ends at 96, which passes; a stored 90 ends at 97 and fails.
    if (length < 1 || length > kMaxSerialLength || offset + length > data->reclng()) {
      return cleanUp(error::kBadHeader, n);
    }
    // Must be in place before the indexes are registered, since `registerSegments` compares each
    // mode 3 segment with these two values.
    data->serialOffset = static_cast<uint16_t>(offset);
    data->serialLength = length;
  }

  // The tables may grow while index files are opened: entries are looked
  // up by number, never held by reference across an open.
  auto dataEntry = [&]() -> IsamEntry& { return inst->isamTable[static_cast<size_t>(n)]; };
  dataEntry().clear();
  dataEntry().kind = IsamEntry::Kind::kData;
  def->assignedFileNumber = static_cast<int16_t>(n);
  // An allocation failure while copying the names becomes an error code after the open has been
  // undone, so the exception does not leave here with the file still open.
  try {
    if (def->firstFieldName != nullptr) dataEntry().firstFieldName = def->firstFieldName;
    if (def->lastFieldName != nullptr) dataEntry().lastFieldName = def->lastFieldName;
  } catch (const std::bad_alloc&) {
    return cleanUp(error::kNoFieldNameMemory, n);
  }

  for (int i = 0; i < count; ++i) {
    const IsamIndexDef& idx = def->indexes[i];
    const int keyNo = n + 1 + i;
    // The first index opens a file even without a name of its own; later ones do so only when they
    // carry a name.
    const bool startsFile = i == 0 || idx.indexFileName != nullptr;
    if (startsFile) {
      std::string name = idx.indexFileName != nullptr ? std::string(idx.indexFileName)
                                                      : base + inst->indexExtension;
      if (name.empty() || name.size() >= kMaxNameLength) {
        return cleanUp(error::kBadFileName, keyNo);
      }
      int members = 0;
      // Counts the unnamed indexes directly following, which are the members of this file. For
      // indexes A (unnamed), B ("Extra.idx") and C (unnamed), A's file gets 0 members and B's gets
      // 1.
      for (int j = i + 1; j < count && def->indexes[j].indexFileName == nullptr; ++j) ++members;
      err = openFcb(keyNo, name, static_cast<unsigned>(def->indexFileMode) & 0xFFFF, members);
      if (err != 0) return cleanUp(err, keyNo);
      // Recorded only after a successful open, so `cleanUp` closes just the hosts that this call
      // opened.
      opened.push_back(keyNo);
    }
    // A member has no open call of its own; its FCB exists under its key number because the host
    // was opened with the member count.
    FCB* index = fcbFor(keyNo);
    if (index == nullptr) return cleanUp(error::kFileNumberInUse, keyNo);
    // Of the key type only bit 0x80 has to agree with the header; differences in the other bits
    // are not reported here.
    if (!index->isIndex() || idx.keyLength != index->keylng() ||
        idx.duplicates != index->duptype() || (idx.keyType & 0x80) != (index->keyform() & 0x80)) {
      return cleanUp(error::kDefinitionMismatch, keyNo);
    }
    // Holding a reference is fine from here on: this index's file is already open, and the
    // reference ends before the next pass opens another.
    IsamEntry& entry = inst->isamTable[static_cast<size_t>(keyNo)];
    entry.clear();
    entry.kind = IsamEntry::Kind::kIndex;
    entry.dataFileNo = static_cast<int16_t>(n);
    entry.listPosition = static_cast<int16_t>(i);
    entry.nullKeyMode = idx.nullKeyMode;
    entry.emptyChar = idx.emptyChar;
    entry.keyType = idx.keyType;
    entry.keyLength = idx.keyLength;
    entry.duplicates = idx.duplicates;
    entry.collation = idx.collation;
    err = registerSegments(*data, entry, idx);
    if (err != 0) return cleanUp(err, keyNo);
    int sum = 0;
    for (const SegmentEntry& s : entry.segments) sum += s.length;
    // Keys with duplicates end in a record position, 8 bytes in a huge index file and 4 otherwise.
    // Segments totalling 8 bytes thus need a key length of 16 or 12, while a unique key must equal
    // its segment sum exactly.
    const int suffix = idx.duplicates == 1 ? (index->host->isHuge() ? 8 : 4) : 0;
    if (idx.keyLength - sum != suffix) return cleanUp(error::kKeyLengthMismatch, keyNo);
    try {
      if (idx.indexName != nullptr) entry.indexName = idx.indexName;
      // Appending in loop order makes the index's place in the list equal to its `listPosition`.
      dataEntry().indexList.push_back(static_cast<uint16_t>(keyNo));
    } catch (const std::bad_alloc&) {
      return cleanUp(error::kNoIndexNameMemory, keyNo);
    }
  }
  // Set last, so a data file is marked as opened only when all its indexes have passed.
  dataEntry().openedBy = def->fileNumber == -1 ? OpenedBy::kChosenNumber : OpenedBy::kRequestedNumber;
  return setIsam(error::kNoError, n);
}

ErrorNumber closeFileSet(int dataNo) {
  IsamEntry* dataEntry = isamEntry(dataNo);
  // A number outside the table or one that is not an ISAM data file counts as nothing to close and
  // gives 0.
  if (dataEntry == nullptr || dataEntry->kind != IsamEntry::Kind::kData) return 0;
  ErrorNumber first = closeFcb(dataNo);
  // Runs to the end even after an error, so one failing file does not keep the others open. The
  // list belongs to the data file's entry, which therefore has to be cleared after the loop.
  for (uint16_t keyNo : dataEntry->indexList) {
    FCB* index = fcbFor(keyNo);
    if (index != nullptr && !index->isMember()) {
      // Waiting nodes are written while the index FCB still exists, hence before `closeFcb`.
      // Members are skipped here and only lose their entries below.
      ErrorNumber err = writeWaitingNodes(keyNo, true);
      if (err != 0 && first == 0) first = err;
      err = closeFcb(keyNo);
      if (err != 0 && first == 0) first = err;
    }
    if (IsamEntry* e = isamEntry(keyNo)) e->clear();
  }
  // Member FCBs of hosts closed above are gone with their hosts.
  dataEntry->clear();
  return first;
}

}  // namespace isam
}  // namespace tvn
