// verifyDatabase: the five TALVORN file sets of a folder, opened through
// the engine as the program opens them (shared), checked record by record
// and key by key.

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/fcb_tree_file.h"
#include "isam/btree/verify.h"
#include "isam/engine.h"
#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/record_space.h"

namespace tvn {
namespace isam {
namespace btree {

namespace {

// Opens a list of file sets through the engine and cross-checks each set's records against its
// indexes. verifyDatabase registers, initialises, opens the sets one by one and hands each
// assigned file number to verifySet. That function tests the header counters, sorts the slots into
// active and deleted, follows the delete stack, then compares the keys found by verifyTree with
// keys formed anew from the active records. Findings gather in one shared list, and success means
// that the list did not grow.
std::string hex(uint64_t v) { return formatPosition(v); }

// Checks one open file set; problems are prefixed with the data file name.
void verifySet(int dataNo, std::vector<std::string>* problems) {
  FCB* data = fcbFor(dataNo);
  IsamEntry* entry = isamEntry(dataNo);
  if (!data || !entry) {
    problems->push_back("file number " + std::to_string(dataNo) + " is not open");
    return;
  }
  const std::string name = data->name;
  auto problem = [&](const std::string& what) { problems->push_back(name + ": " + what); };
  ErrorNumber e = readHeader(*data, HeaderRead::kReread);
  if (e) {
    problem("header cannot be read (error " + std::to_string(e) + ")");
    return;
  }
  const uint32_t reclng = data->reclng();
  if (reclng == 0) {
    problem("record length 0");
    return;
  }
  const uint64_t hsize = static_cast<uint64_t>(data->headerSize());
  // Rounds the header size up to a multiple of the record length, so slots lie at multiples of
  // reclng: with a header of 128 and records of 100, (128 + 99) / 100 * 100 = 200.
  const uint64_t first = (hsize + reclng - 1) / reclng * reclng;
  const uint64_t numrec = data->numrec();
  const uint64_t phyrec = data->phyrec();
  const uint64_t size = fileSize(*data);
  // numrec is the offset of the last byte in use, not a count, hence the + 1 in these tests. A
  // file without records has numrec + 1 == first, which passes both.
  if (numrec + 1 < first) problem("numrec " + hex(numrec) + " below the first record");
  if ((numrec + 1 - first) % reclng != 0) problem("numrec " + hex(numrec) + " not at a slot end");
  if (phyrec < numrec) problem("phyrec " + hex(phyrec) + " below numrec " + hex(numrec));
  // All bits set in size means no usable size, and the comparison is skipped.
  if (size != ~uint64_t{0} && size < phyrec + 1) {
    problem("file size " + std::to_string(size) + " below phyrec + 1");
  }
  // Slots.
  std::map<uint64_t, std::vector<uint8_t>> active;
  std::set<uint64_t> deleted;
  std::vector<uint8_t> rec(reclng);
  for (uint64_t pos = first; pos + reclng <= numrec + 1; pos += reclng) {
    e = readRecord(dataNo, pos, rec.data());
    if (e) {
      problem("record at " + hex(pos) + " cannot be read (error " + std::to_string(e) + ")");
      // Ends the whole set: with part of the slots unread, the maps would be incomplete and the
      // index checks would report false mismatches.
      return;
    }
    if (rec[0] == 0xFF) {
      // A first byte of 0xFF marks a deleted slot. Slots starting FE FE go into neither
      // collection, so they count neither as active records nor as free space.
      deleted.insert(pos);
    } else if (!(rec[0] == 0xFE && rec[1] == 0xFE)) {
      active.emplace(pos, rec);
    }
  }
  if (data->actcnt() != active.size()) {
    problem("actcnt " + std::to_string(data->actcnt()) + ", active records " +
            std::to_string(active.size()));
  }
  // The delete stack: deleted slots only, no loop, every deleted slot on it.
  std::set<uint64_t> onStack;
  // Ends on any input: a position must be a known deleted slot and may be entered once, so the
  // walk takes at most deleted.size() steps.
  for (uint64_t pos = data->delstk(); pos != 0;) {
    if (!deleted.count(pos)) {
      problem("delete stack names " + hex(pos) + ", not a deleted slot");
      break;
    }
    if (!onStack.insert(pos).second) {
      problem("delete stack loops at " + hex(pos));
      break;
    }
    // The link to the next deleted slot follows the one-byte mark: eight bytes in a huge file,
    // four otherwise.
    uint8_t mark[9] = {};
    if (readAt(*data, pos, mark, data->isHuge() ? 9 : 5)) break;
    pos = data->isHuge() ? join64(get32le(mark + 1), get32le(mark + 5)) : get32le(mark + 1);
  }
  // onStack holds members of deleted only, so the subtraction cannot wrap. With 3 deleted slots
  // and 1 reached, 2 are reported.
  if (onStack.size() != deleted.size()) {
    problem(std::to_string(deleted.size() - onStack.size()) +
            " deleted slots are not on the delete stack");
  }
  // Indexes.
  NodeCache* cache = engineCache();
  for (uint16_t keyno : entry->indexList) {
    if (keyno == kEndOfIndexList) break;
    FcbTreeFile* tree = treeFor(keyno, &e);
    FCB* index = fcbFor(keyno);
    IsamEntry* ie = isamEntry(keyno);
    if (!tree || !index || !ie) {
      problem("index " + std::to_string(keyno) + " is not open");
      continue;
    }
    const std::string iname = ie->indexName;
    const int K = index->keylng();
    e = readHeader(*index, HeaderRead::kReread);
    if (e) {
      problem(iname + ": header cannot be read");
      continue;
    }
    std::map<std::string, uint64_t> keys;
    // Set by the callback and reported once after the walk, however many entries repeat. The map
    // keeps the first position seen for a key.
    bool duplicateEntries = false;
    TreeSummary sum;
    const uint64_t hostSize = fileSize(*index->host);
    // An upper bound from the size of the host file: 51200 bytes in nodes of 512 give 51200 / 512
    // + 1 = 101.
    const uint64_t maxNodes = hostSize / tree->shape().nodeSize + 1;
    verifyTree(*cache, *tree, index->leftLeaf(), maxNodes, problems, &sum,
               [&](const uint8_t* k, uint64_t rp) {
                 if (!keys.emplace(std::string(reinterpret_cast<const char*>(k), K), rp).second) {
                   duplicateEntries = true;
                 }
               });
    if (duplicateEntries) problem(iname + ": the same key twice");
    // Compared with the walk's own count, not keys.size(), because the map merges equal keys.
    if (index->actcnt() != sum.keys) {
      problem(iname + ": actcnt " + std::to_string(index->actcnt()) + ", keys found " +
              std::to_string(sum.keys));
    }
    // Each active record has exactly its own key ...
    std::map<uint64_t, std::string> formedOf;
    uint64_t formedCount = 0;
    uint8_t key[kMaxKeyLength];
    for (const auto& rv : active) {
      int r = formKey(keyno, rv.second.data(), static_cast<int>(reclng), rv.first, key);
      // 0 means that the record has no entry in this index, which is no problem; 1 means a key was
      // formed; other results are reported as errors.
      if (r == 0) continue;
      if (r != 1) {
        problem(iname + ": no key can be formed for record " + hex(rv.first) + " (error " +
                std::to_string(r) + ")");
        continue;
      }
      ++formedCount;
      // The length is given explicitly because keys are binary and may contain zero bytes; the
      // map's keys are built the same way, so the two compare byte for byte.
      std::string k(reinterpret_cast<const char*>(key), K);
      formedOf[rv.first] = k;
      auto it = keys.find(k);
      if (it == keys.end()) {
        problem(iname + ": record " + hex(rv.first) + " has no key");
      } else if (it->second != rv.first) {
        // Also reached when two records form the same key: the map holds one position, so the
        // other record is reported here.
        problem(iname + ": the key of record " + hex(rv.first) + " points to " + hex(it->second));
      }
    }
    // ... and every key names an active record that forms it.
    for (const auto& kv : keys) {
      if (!active.count(kv.second)) {
        problem(iname + ": a key points to " + (deleted.count(kv.second) ? "deleted" : "missing") +
                " record " + hex(kv.second));
      } else {
        auto f = formedOf.find(kv.second);
        // Catches entries left behind with an outdated key: the record exists, but its present
        // contents form another key or none.
        if (f == formedOf.end() || f->second != kv.first) {
          problem(iname + ": a key of record " + hex(kv.second) + " is not that record's key");
        }
      }
    }
    if (formedCount != keys.size()) {
      problem(iname + ": " + std::to_string(keys.size()) + " keys for " +
              std::to_string(formedCount) + " keyed records");
    }
  }
}

}  // namespace

bool verifyDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                    std::vector<std::string>* problems) {
  // The caller's list may already hold problems; the result depends on those added from here on.
  const size_t before = problems->size();
  ErrorNumber e = ctinstreg(0, 3);
  // Result 125 lets the check go on too, but registered stays false, so the registration is undone
  // at the end only if this call made it.
  const bool registered = e == 0;
  if (e != 0 && e != 125) {
    problems->push_back("engine registration failed: " + std::to_string(e));
    return false;
  }
  e = ctisaminit(50, 500, 64);
  if (e) {
    problems->push_back("engine initialisation failed: " + std::to_string(e));
    if (registered) ctinstunreg();
    return false;
  }
  std::string folder = dir;
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  for (const IsamFileDef* set : sets) {
    // The open call gets a pointer to this copy, and the caller's definition stays const. The
    // assigned file number is read back from the copy.
    IsamFileDef def = *set;  // a copy with its own name
    std::string base = set->fileName ? set->fileName : "";
    size_t slash = base.find_last_of("/\\");
    // Drops the folder part of the defined name, so the set is looked for in dir: "old/CUST" with
    // dir "data" becomes "data/CUST".
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string path = folder + base;
    // fileName needs a writable, zero-terminated buffer; this one lives until the set has been
    // checked.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    def.fileName = name.data();
    def.fileNumber = -1;
    def.dataFileMode = 3;
    def.indexFileMode = 3;
    e = ctisamopen(&def);
    if (e) {
      problems->push_back(path + ": cannot be opened (error " + std::to_string(e) + ")");
      // One set that fails to open does not stop the check of the others.
      continue;
    }
    verifySet(def.assignedFileNumber, problems);
  }
  // Sets opened in the loop stay open until this one close, which comes before the registration is
  // given up.
  ctisamclose();
  if (registered) ctinstunreg();
  return problems->size() == before;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
