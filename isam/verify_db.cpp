// verifyDatabase: the five TALVORN file sets of a folder, opened through
// the engine as the program opens them (shared), checked record by record
// and key by key.

#include "isam/verify_db.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/verify.h"
#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/helper_thread.h"
#include "isam/instance.h"
#include "isam/rebuild.h"
#include "isam/record_space.h"
#include "isam/engine_state.h"
#include "isam/slot_layout.h"
#include "isam/slot_scan.h"

namespace tvn {
namespace isam {

using namespace btree;

namespace {

std::string hex(uint64_t v) { return formatPosition(v); }

// The keys an index's leaves hold, in key order, each once: K key bytes and
// the record position (8 bytes, in memory only) per entry, in one flat
// buffer, with a hash table of entry numbers beside it. A million keys of
// 70 bytes are 87 MB, against several times that for a map of strings.
class TreeKeys {
 public:
  explicit TreeKeys(int keyLength) : K_(keyLength), stride_(static_cast<size_t>(keyLength) + 8) {}

  void reserve(size_t n) { flat_.reserve(n * stride_); }
  void add(const uint8_t* key, uint64_t recpos) {
    const size_t at = flat_.size();
    flat_.resize(at + stride_);
    std::memcpy(&flat_[at], key, K_);
    std::memcpy(&flat_[at + K_], &recpos, 8);
  }
  // Puts the keys into key order (the leaves' order in a sound tree, so
  // usually already there) and keeps the first entry the walk met of each
  // key, as a map filled in walk order would. Returns whether a key came
  // more than once.
  bool settle() {
    bool sorted = true, twice = false;
    for (size_t i = 1; i < size(); ++i) {
      const int c = std::memcmp(key(i - 1), key(i), K_);
      if (c > 0) sorted = false;
      if (c == 0) twice = true;
    }
    if (!sorted) {
      std::vector<uint32_t> order(size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        return std::memcmp(key(a), key(b), K_) < 0;
      });
      std::vector<uint8_t> inOrder(flat_.size());
      for (size_t i = 0; i < order.size(); ++i) {
        std::memcpy(&inOrder[i * stride_], &flat_[order[i] * stride_], stride_);
      }
      flat_.swap(inOrder);
    }
    if (twice) {
      size_t kept = 0;
      for (size_t i = 0; i < size(); ++i) {
        if (kept > 0 && std::memcmp(key(kept - 1), key(i), K_) == 0) continue;
        if (kept != i) std::memcpy(&flat_[kept * stride_], &flat_[i * stride_], stride_);
        ++kept;
      }
      flat_.resize(kept * stride_);
    }
    matched_.assign(size(), 0);
    size_t slots = 16;
    while (slots < 2 * size()) slots *= 2;
    mask_ = slots - 1;
    table_.assign(slots, kEmpty);
    // Each entry goes to the first free slot from its key's, the slots of a
    // batch asked for ahead.
    constexpr size_t kAhead = 16;
    size_t hashes[kAhead];
    for (size_t start = 0; start < size(); start += kAhead) {
      const size_t n = std::min(kAhead, size() - start);
      for (size_t j = 0; j < n; ++j) {
        hashes[j] = hashOf(key(start + j));
        prefetchSlot(hashes[j]);
      }
      for (size_t j = 0; j < n; ++j) {
        size_t slot = hashes[j] & mask_;
        while (table_[slot] != kEmpty) slot = (slot + 1) & mask_;
        table_[slot] = static_cast<uint32_t>(start + j);
      }
    }
    return twice;
  }
  size_t size() const { return flat_.size() / stride_; }
  const uint8_t* key(size_t i) const { return &flat_[i * stride_]; }
  uint64_t recpos(size_t i) const {
    uint64_t v;
    std::memcpy(&v, &flat_[i * stride_ + K_], 8);
    return v;
  }
  // The entry holding `k`, whose hashOf is `hash`, or size(): through an
  // open-addressing table of entry numbers (8 bytes per key), about one key
  // comparison per look-up where a binary search would make twenty.
  size_t find(const uint8_t* k, size_t hash) const {
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const uint32_t i = table_[slot];
      if (i == kEmpty) return size();
      if (sameKey(key(i), k)) return i;
    }
  }
  // Whether two keys are equal, 8 bytes at a time.
  bool sameKey(const uint8_t* a, const uint8_t* b) const {
    size_t i = 0;
    for (; i + 8 <= K_; i += 8) {
      uint64_t wa, wb;
      std::memcpy(&wa, a + i, 8);
      std::memcpy(&wb, b + i, 8);
      if (wa != wb) return false;
    }
    for (; i < K_; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // A look-up is two reads from places in memory that no cache holds: the
  // table's slot, then the entry it names. The check asks for both ahead
  // of a batch of look-ups, the slot first, then the entry.
  void prefetchSlot(size_t hash) const { __builtin_prefetch(&table_[hash & mask_]); }
  void prefetchEntry(size_t hash) const {
    const uint32_t i = table_[hash & mask_];
    if (i != kEmpty) __builtin_prefetch(key(i));
  }
  // A multiplicative hash of the key bytes, 8 at a time.
  size_t hashOf(const uint8_t* k) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ K_;
    size_t i = 0;
    for (; i + 8 <= K_; i += 8) {
      uint64_t w;
      std::memcpy(&w, k + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, k + i, K_ - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
  // Entry i's key is the key its record forms.
  void markMatched(size_t i) { matched_[i] = 1; }
  bool matched(size_t i) const { return matched_[i] != 0; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};

  size_t K_;
  size_t stride_;
  std::vector<uint8_t> flat_;
  std::vector<uint8_t> matched_;
  std::vector<uint32_t> table_;
  size_t mask_ = 0;
};

// What each slot of a data file holds, a byte per slot (a megabyte per
// million records): the record positions the keys name are looked up here.
class SlotKinds {
 public:
  static constexpr uint8_t kOther = 0, kActive = 1, kDeleted = 2, kOnStack = 4;
  SlotKinds(uint64_t first, uint32_t reclng) : first_(first), reclng_(reclng) {}
  void add(uint64_t pos, uint8_t kind) {
    kinds_.resize(static_cast<size_t>((pos - first_) / reclng_), kOther);
    kinds_.push_back(kind);
    if (kind == kActive) {
      if (active_ == 0) firstActive_ = pos;
      lastActive_ = pos;
      ++active_;
    } else if (kind == kDeleted) {
      ++deleted_;
    }
  }
  // kOther for a position that is no slot's, or beyond the slots read.
  uint8_t at(uint64_t pos) const {
    const size_t i = slotOf(pos);
    return i < kinds_.size() ? kinds_[i] : kOther;
  }
  bool isActive(uint64_t pos) const { return (at(pos) & 3) == kActive; }
  bool isDeleted(uint64_t pos) const { return (at(pos) & 3) == kDeleted; }
  // Marks a deleted slot as met on the delete stack; false if it was met
  // before.
  bool markOnStack(uint64_t pos) {
    uint8_t& k = kinds_[slotOf(pos)];
    if (k & kOnStack) return false;
    k |= kOnStack;
    return true;
  }
  uint64_t activeCount() const { return active_; }
  uint64_t deletedCount() const { return deleted_; }
  uint64_t firstActive() const { return firstActive_; }
  uint64_t lastActive() const { return lastActive_; }

 private:
  size_t slotOf(uint64_t pos) const {
    if (pos < first_ || (pos - first_) % reclng_ != 0) return kinds_.size();
    return static_cast<size_t>((pos - first_) / reclng_);
  }
  uint64_t first_;
  uint32_t reclng_;
  std::vector<uint8_t> kinds_;
  uint64_t active_ = 0, deleted_ = 0, firstActive_ = 0, lastActive_ = 0;
};

// One index of a set under check: its tree's keys and its findings until
// they are handed on.
struct IndexCheck {
  uint16_t keyno;
  std::string fileSet;
  std::string prefix;  // the data file's name and ": "
  std::string name;
  int K;
  TreeKeys keys;
  uint64_t formedCount = 0;
  std::vector<Finding> found;
  std::unique_ptr<KeyFormer> former;  // the index's key, formed without the engine
  std::set<uint64_t> named;           // the records its findings name
};

// Each of `records` (position, slot) has exactly its own key in ic's
// tree: the findings of the records that do not, and the entries of those
// that do marked. The data file's name and the set are in ic's findings'
// form (see verifySet).
constexpr size_t kLookAhead = 16;

void checkRecords(IndexCheck& ic, const std::vector<std::pair<uint64_t, const uint8_t*>>& records,
                  int reclng) {
  std::set<uint64_t>* named = &ic.named;
  uint8_t keys[kLookAhead][kMaxKeyLength];
  int formed[kLookAhead];
  size_t hashes[kLookAhead];
  const auto problem = [&ic](const std::string& what) {
    ic.found.push_back({FindingKind::kIndex, ic.fileSet, ic.prefix + what});
  };
  for (size_t start = 0; start < records.size(); start += kLookAhead) {
    const size_t n = std::min(kLookAhead, records.size() - start);
    for (size_t j = 0; j < n; ++j) {
      const auto& rec = records[start + j];
      formed[j] = ic.former->form(rec.second, reclng, rec.first, keys[j]);
      if (formed[j] != 1) continue;
      hashes[j] = ic.keys.hashOf(keys[j]);
      ic.keys.prefetchSlot(hashes[j]);
    }
    for (size_t j = 0; j < n; ++j) {
      if (formed[j] == 1) ic.keys.prefetchEntry(hashes[j]);
    }
    for (size_t j = 0; j < n; ++j) {
      const uint64_t pos = records[start + j].first;
      const int r = formed[j];
      if (r == 0) continue;
      if (r != 1) {
        problem(ic.name + ": no key can be formed for record " + hex(pos) + " (" +
                engineErrorWords(static_cast<ErrorNumber>(r)) + ")");
        continue;
      }
      ++ic.formedCount;
      const size_t at = ic.keys.find(keys[j], hashes[j]);
      if (at == ic.keys.size()) {
        problem(ic.name + ": record " + hex(pos) + " has no key");
        named->insert(pos);
      } else if (ic.keys.recpos(at) != pos) {
        problem(ic.name + ": the key of record " + hex(pos) + " points to " +
                hex(ic.keys.recpos(at)));
        named->insert(pos);
        named->insert(ic.keys.recpos(at));
      } else {
        ic.keys.markMatched(at);
      }
    }
  }
}

// Checks one open file set; problems are prefixed with the data file name.
// The positions of the records that findings name go to *named;
// indexDone is called after each index. Memory: a byte per slot, and the
// tree keys of at most keyBytesPerPass worth of indexes at a time (K + 17
// bytes per key, with the hash table); the records are read again from the
// file for each group rather than held.
void verifySet(int dataNo, const std::string& fileSet, uint64_t keyBytesPerPass,
               std::vector<Finding>* findings, std::set<uint64_t>* named,
               const std::function<void()>& indexDone) {
  FCB* data = fcbFor(dataNo);
  IsamEntry* entry = isamEntry(dataNo);
  if (!data || !entry) {
    findings->push_back(
        {FindingKind::kOpen, fileSet, "file number " + std::to_string(dataNo) + " is not open"});
    return;
  }
  const std::string name = data->name;
  // Data-file problems until the indexes are reached, index problems after.
  FindingKind kind = FindingKind::kDataFile;
  auto problemIn = [&](std::vector<Finding>* to, const std::string& what) {
    to->push_back({kind, fileSet, name + ": " + what});
  };
  auto problem = [&](const std::string& what) { problemIn(findings, what); };
  ErrorNumber e = readHeader(*data, HeaderRead::kReread);
  if (e) {
    problem("header cannot be read (" + engineErrorWords(e) + ")");
    return;
  }
  const uint32_t reclng = data->reclng();
  if (reclng == 0) {
    problem("record length 0");
    return;
  }
  const uint64_t hsize = static_cast<uint64_t>(data->headerSize());
  const uint64_t first = firstSlotOffset(hsize, reclng);
  const uint64_t numrec = data->numrec();
  const uint64_t phyrec = data->phyrec();
  const uint64_t size = fileSize(*data);
  if (numrec + 1 < first) problem("numrec " + hex(numrec) + " below the first record");
  if ((numrec + 1 - first) % reclng != 0) problem("numrec " + hex(numrec) + " not at a slot end");
  if (phyrec < numrec) problem("phyrec " + hex(phyrec) + " below numrec " + hex(numrec));
  if (size != ~uint64_t{0} && size < phyrec + 1) {
    problem("file size " + std::to_string(size) + " below phyrec + 1");
  }
  // The slots, read in large pieces. A piece that cannot be read is read
  // again slot by slot, so that the finding names the first slot that
  // cannot be read, as a read of each slot would.
  bool unreadable = false;
  const auto readPiece = [&](uint64_t pos, uint8_t* buffer, uint32_t length) {
    if (readAt(*data, pos, buffer, length) == 0) return true;
    for (uint32_t at = 0; at < length; at += reclng) {
      const ErrorNumber re = readRecord(dataNo, pos + at, buffer + at);
      if (re) {
        problem("record at " + hex(pos + at) + " cannot be read (" + engineErrorWords(re) + ")");
        unreadable = true;
        return false;
      }
    }
    return true;
  };
  // A set opened exclusively is seen where it lies instead.
  SlotWindows windows(*data, numrec + 1);
  std::string why;
  SlotKinds slots(first, reclng);
  // The counters and the delete stack against the slots, once all are known.
  const auto checkSlots = [&]() {
    if (data->actcnt() != slots.activeCount()) {
      problem("actcnt " + std::to_string(data->actcnt()) + ", active records " +
              std::to_string(slots.activeCount()));
    }
    // Deleted slots only, no loop, every deleted slot on it.
    uint64_t stacked = 0;
    for (uint64_t pos = data->delstk(); pos != 0;) {
      if (!slots.isDeleted(pos)) {
        problem("delete stack names " + hex(pos) + ", not a deleted slot");
        break;
      }
      if (!slots.markOnStack(pos)) {
        problem("delete stack loops at " + hex(pos));
        break;
      }
      ++stacked;
      uint8_t mark[kHugeDeletedMarkLength] = {};
      if (readAt(*data, pos, mark, deletedMarkLength(data->isHuge()))) break;
      pos = deletedMarkNext(mark, data->isHuge());
    }
    if (stacked != slots.deletedCount()) {
      problem(std::to_string(slots.deletedCount() - stacked) +
              " deleted slots are not on the delete stack");
    }
  };
  const auto classify = [&](uint64_t pos, const uint8_t* slot) {
    const uint8_t k = isDeletedSlot(slot)    ? SlotKinds::kDeleted
                      : isResourceSlot(slot) ? SlotKinds::kOther
                                             : SlotKinds::kActive;
    slots.add(pos, k);
    return k;
  };
  std::vector<uint16_t> keynos;
  for (uint16_t keyno : entry->indexList) {
    if (keyno == kEndOfIndexList) break;
    keynos.push_back(keyno);
  }
  if (keynos.empty()) {
    scanSlotsWith(reclng, first, numrec + 1, readPiece,
                  [&](uint64_t pos, const uint8_t* slot) {
                    classify(pos, slot);
                    return true;
                  },
                  [](uint64_t) {}, &why, &windows);
    if (!unreadable) checkSlots();
    return;
  }
  // Indexes, a group at a time: the trees' keys of the group, then one pass
  // over the active records forming each index's key, then each index's
  // keys against the records; findings in index order. The first group's
  // pass is the pass over every slot that the counters and the delete
  // stack are checked from; until it is made, the active records are
  // reckoned from the header's count, at most what the slots below numrec
  // and the file's size hold.
  bool counted = false;
  const uint64_t slotRoom = numrec + 1 > first ? (numrec + 1 - first) / reclng : 0;
  const uint64_t fileRoom = size == ~uint64_t{0} ? slotRoom
                            : size > first        ? (size - first) / reclng
                                                  : 0;
  isam::NodeCache* cache = engineCache();
  for (size_t next = 0; next < keynos.size();) {
    kind = FindingKind::kIndex;
    const uint64_t active =
        counted ? slots.activeCount() : std::min({data->actcnt(), slotRoom, fileRoom});
    std::vector<IndexCheck> group;
    uint64_t groupBytes = 0;
    // The indexes that cannot be checked have their finding in the group
    // (keyno 0 marks them), to keep the order of findings.
    for (; next < keynos.size(); ++next) {
      const uint16_t keyno = keynos[next];
      FcbTreeFile* tree = treeFor(keyno, &e);
      FCB* index = fcbFor(keyno);
      IsamEntry* ie = isamEntry(keyno);
      const int K = index ? index->keylng() : 0;
      const uint64_t estimate = active * (static_cast<uint64_t>(K) + 17);
      if (!group.empty() && groupBytes + estimate > keyBytesPerPass) break;
      group.push_back(
          {0, fileSet, name + ": ", std::string(), K, TreeKeys(K), 0, {}, nullptr, {}});
      IndexCheck& ic = group.back();
      if (!tree || !index || !ie) {
        problemIn(&ic.found, "index " + std::to_string(keyno) + " is not open");
        continue;
      }
      ic.name = ie->indexName;
      e = readHeader(*index, HeaderRead::kReread);
      if (e) {
        problemIn(&ic.found, ic.name + ": header cannot be read");
        continue;
      }
      groupBytes += estimate;
      ic.keyno = keyno;
      ic.former = std::make_unique<KeyFormer>(keyno);
      ic.keys.reserve(static_cast<size_t>(active));
      TreeSummary sum;
      const uint64_t hostSize = fileSize(*index->host);
      const uint64_t maxNodes = hostSize / tree->shape().nodeSize + 1;
      std::vector<std::string> treeProblems;
      verifyTree(*cache, *tree, index->leftLeaf(), maxNodes, &treeProblems, &sum,
                 [&ic](const uint8_t* k, uint64_t rp) { ic.keys.add(k, rp); });
      for (const std::string& t : treeProblems) ic.found.push_back({kind, fileSet, t});
      if (ic.keys.settle()) problemIn(&ic.found, ic.name + ": the same key twice");
      if (index->actcnt() != sum.keys) {
        problemIn(&ic.found, ic.name + ": actcnt " + std::to_string(index->actcnt()) +
                                 ", keys found " + std::to_string(sum.keys));
      }
    }
    // Each active record has exactly its own key ...
    bool anyIndex = false;
    for (const IndexCheck& ic : group) anyIndex = anyIndex || ic.keyno != 0;
    // The active records of each piece, checked index by index in batches
    // whose look-ups are asked for ahead; every other index on the second
    // thread: the checks of a piece share only the records, which they read.
    std::vector<std::pair<uint64_t, const uint8_t*>> inPiece;
    HelperThread helper;
    const auto checkPiece = [&](uint64_t) {
      if (anyIndex) {
        helper.start([&] {
          for (size_t k = 1; k < group.size(); k += 2) {
            if (group[k].keyno != 0) checkRecords(group[k], inPiece, static_cast<int>(reclng));
          }
        });
        for (size_t k = 0; k < group.size(); k += 2) {
          if (group[k].keyno != 0) checkRecords(group[k], inPiece, static_cast<int>(reclng));
        }
        helper.wait();
      }
      inPiece.clear();
    };
    if (!counted) {
      // Every slot: its kind, and the active ones' keys.
      kind = FindingKind::kDataFile;
      scanSlotsWith(
          reclng, first, numrec + 1, readPiece,
          [&](uint64_t pos, const uint8_t* slot) {
            const uint8_t k = classify(pos, slot);
            if (anyIndex && k == SlotKinds::kActive) inPiece.emplace_back(pos, slot);
            return true;
          },
          checkPiece, &why, &windows);
      // A slot that cannot be read: no more is checked.
      if (unreadable) return;
      counted = true;
      checkSlots();
      kind = FindingKind::kIndex;
    } else if (anyIndex && slots.activeCount() > 0) {
      scanSlotsWith(
          reclng, slots.firstActive(), slots.lastActive() + reclng, readPiece,
          [&](uint64_t pos, const uint8_t* slot) {
            if (slots.isActive(pos)) inPiece.emplace_back(pos, slot);
            return true;
          },
          checkPiece, &why, &windows);
      if (unreadable) {
        // The file changed since the first pass; what was found so far
        // stands, the rest of the indexes is not checked.
        for (IndexCheck& ic : group) {
          findings->insert(findings->end(), ic.found.begin(), ic.found.end());
          named->insert(ic.named.begin(), ic.named.end());
        }
        return;
      }
    }
    // ... and every key names an active record that forms it (a key
    // matched above is the key its record forms).
    for (IndexCheck& ic : group) {
      named->insert(ic.named.begin(), ic.named.end());
      if (ic.keyno != 0) {
        for (size_t i = 0; i < ic.keys.size(); ++i) {
          const uint64_t rp = ic.keys.recpos(i);
          if (!slots.isActive(rp)) {
            problemIn(&ic.found, ic.name + ": a key points to " +
                                     (slots.isDeleted(rp) ? "deleted" : "missing") + " record " +
                                     hex(rp));
            named->insert(rp);
          } else if (!ic.keys.matched(i)) {
            problemIn(&ic.found,
                      ic.name + ": a key of record " + hex(rp) + " is not that record's key");
            named->insert(rp);
          }
        }
        if (ic.formedCount != ic.keys.size()) {
          problemIn(&ic.found, ic.name + ": " + std::to_string(ic.keys.size()) + " keys for " +
                                   std::to_string(ic.formedCount) + " keyed records");
        }
      }
      findings->insert(findings->end(), ic.found.begin(), ic.found.end());
      ic.found.clear();
      ic.keys = TreeKeys(ic.K);
      if (ic.keyno != 0) indexDone();
    }
  }
}

}  // namespace

std::string engineErrorWords(ErrorNumber e) {
  return "engine error " + std::to_string(e) + ": " + errorName(e);
}

namespace {

// The engine instance of one check, on the calling thread.
class CheckEngine {
 public:
  ErrorNumber start() {
    ErrorNumber e = ctinstreg(0, 3);
    registered_ = e == 0;
    if (e != 0 && e != error::kAlreadyRegistered) return e;
    e = ctisaminit(50, 500, 64);
    if (e != 0) stop();
    return e;
  }
  void stop() {
    ctisamclose();
    if (registered_) ctinstunreg();
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

// The folder as a prefix of file names: "" or ending in a separator.
std::string folderOf(const std::string& dir) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') return platform::joinPath(dir, "");
  return dir;
}

// The file name of a definition without its folder.
std::string baseName(const IsamFileDef& set) {
  std::string base = set.fileName ? set.fileName : "";
  const size_t slash = base.find_last_of("/\\");
  return slash == std::string::npos ? base : base.substr(slash + 1);
}

bool isNotOurFile(ErrorNumber e) {
  switch (e) {
    case error::kBadHeader:
    case error::kBadHeaderVersion:
    case error::kBadHeaderMagic:
    case error::kHeaderInconsistent:
    case error::kWrongFileKind:
    case error::kBadMembers:
    case error::kMemberCountMismatch:
    case error::kDefinitionMismatch:
      return true;
    default:
      return false;
  }
}

// Why the set `path` (folder and base name) did not open, in words. The
// engine's error and the file number it concerns tell the data file from
// the index file.
Finding openFinding(const std::string& fileSet, const std::string& path, ErrorNumber e,
                    bool indexFile) {
  platform::Env* env = platform::Env::Default();
  const std::string dat = path + ".dat";
  const std::string idx = path + ".idx";
  if (!env->pathExists(dat)) {
    return {FindingKind::kOpen, fileSet,
            dat + ": no such file" +
                (env->pathExists(idx) ? " (its index " + idx + " is there without it)" : "")};
  }
  if ((indexFile || e == error::kFileNotFound) && !env->pathExists(idx)) {
    return {FindingKind::kOpen, fileSet, idx + ": no such file"};
  }
  const std::string file = indexFile ? idx : dat;
  const ErrorWords* words = currentErrorWords();
  const uint32_t os = words != nullptr ? static_cast<uint16_t>(words->sysiocod) : 0;
  std::string because = engineErrorWords(e);
  if (os != 0) because += "; " + platform::systemErrorWords(os);
  if (e == error::kFileDamaged) {
    return {indexFile ? FindingKind::kIndex : FindingKind::kDataFile, fileSet,
            file + " is marked damaged (" + because + ")"};
  }
  uint64_t size = 0;
  std::unique_ptr<platform::File> f;
  const bool shortFile = e == error::kReadFailed &&
                         env->openFile(file, platform::kAccessRead, platform::kShareReadWrite,
                                       platform::Disposition::kOpenExisting, &f) == 0 &&
                         f->size(&size) == 0 && size < kStandardHeaderSize;
  if (shortFile) because = "shorter than a file header; " + because;
  if (isNotOurFile(e) || shortFile) {
    // An index is made anew from its data file, whatever became of it.
    return {indexFile ? FindingKind::kIndex : FindingKind::kOpen, fileSet,
            file + " is not a TALVORN " + (indexFile ? "index" : "data") + " file (" + because +
                ")"};
  }
  if (os == platform::kErrSharingViolation || os == platform::kErrLockViolation) {
    return {FindingKind::kOpen, fileSet,
            file + " is held exclusively by another program (" + because + ")"};
  }
  return {FindingKind::kOpen, fileSet, file + " cannot be opened (" + because + ")"};
}

// The byte images of every header of an open set: data file and each index.
using Snapshot = std::vector<std::vector<uint8_t>>;

Snapshot snapshotSet(int dataNo) {
  Snapshot s;
  auto add = [&s](int fileNo) {
    FCB* f = fcbFor(fileNo);
    if (f == nullptr || readHeader(*f, HeaderRead::kReread) != 0) {
      s.emplace_back();
      return;
    }
    s.emplace_back(f->image, f->image + kHeaderImageSize);
  };
  add(dataNo);
  if (IsamEntry* entry = isamEntry(dataNo)) {
    for (uint16_t keyno : entry->indexList) {
      if (keyno == kEndOfIndexList) break;
      add(keyno);
    }
  }
  return s;
}

bool sameFindings(const std::vector<Finding>& a, const std::vector<Finding>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
  }
  return true;
}

// Whether another program holds the lock of one of the records `named`:
// a program that adds a record keeps it locked, so a record it is still
// adding (its keys not all in yet) is one of them. Only tried, never kept.
bool heldByAnotherProgram(int dataNo, const std::set<uint64_t>& named) {
  FCB* data = fcbFor(dataNo);
  if (data == nullptr) return false;
  for (uint64_t pos : named) {
    if (lockRecordByte(*data, pos, ByteLock::kNonBlocking) != 0) return true;
    lockRecordByte(*data, pos, ByteLock::kRelease);
  }
  return false;
}

int indexCount(const IsamFileDef& def) { return def.indexCount > 0 ? def.indexCount : 0; }

// Opens the set `path` as file number `fileNo`: shared, as the program
// does; read-only when the files cannot be opened for writing. 0 or the
// engine's error.
ErrorNumber openSet(const IsamFileDef& set, const std::string& path, int fileNo, bool exclusive,
                    bool* readOnly, int16_t* assigned) {
  IsamFileDef def = set;  // a copy with its own name
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  def.fileName = name.data();
  def.fileNumber = static_cast<int16_t>(fileNo);
  def.dataFileMode = static_cast<int16_t>(exclusive ? kModePermanent : kModeShared | kModePermanent);
  def.indexFileMode = def.dataFileMode;
  *readOnly = false;
  ErrorNumber e = ctisamopen(&def);
  if (exclusive) {
    *assigned = def.assignedFileNumber;
    return e;
  }
  const ErrorWords* words = currentErrorWords();
  if (e == error::kOpenFailed && words != nullptr &&
      static_cast<uint16_t>(words->sysiocod) == platform::kErrAccessDenied) {
    def.fileNumber = static_cast<int16_t>(fileNo);
    def.dataFileMode = static_cast<int16_t>(kModeReadOnly | kModePermanent);
    def.indexFileMode = def.dataFileMode;
    e = ctisamopen(&def);
    *readOnly = e == 0;
  }
  *assigned = def.assignedFileNumber;
  return e;
}

}  // namespace

CheckReport checkDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                          const CheckOptions& options) {
  CheckReport report;
  platform::Env* env = platform::Env::Default();
  // An empty folder name is the current directory.
  if (!dir.empty() && !env->pathExists(dir)) {
    report.findings.push_back({FindingKind::kFolder, "", dir + ": no such folder"});
    return report;
  }
  if (!dir.empty() && !env->isDirectory(dir)) {
    report.findings.push_back({FindingKind::kFolder, "", dir + " is not a folder"});
    return report;
  }
  const std::string folder = folderOf(dir);
  bool anyThere = false;
  for (const IsamFileDef* set : sets) {
    const std::string path = folder + baseName(*set);
    anyThere = anyThere || env->pathExists(path + ".dat") || env->pathExists(path + ".idx");
  }
  if (!anyThere) {
    report.findings.push_back({FindingKind::kFolder, "",
                               (dir.empty() ? std::string(".") : dir) +
                                   " holds no TALVORN database (none of its .dat and .idx files)"});
    return report;
  }
  CheckEngine engine;
  ErrorNumber e = engine.start();
  if (e != 0) {
    report.findings.push_back(
        {FindingKind::kOpen, "", "the engine cannot be started (" + engineErrorWords(e) + ")"});
    return report;
  }
  // Progress counts indexes; a set read again counts each index once, and a
  // set that does not open counts as checked once its finding is made.
  uint64_t totalIndexes = 0, setsIndexes = 0, reported = 0;
  for (const IsamFileDef* set : sets) totalIndexes += static_cast<uint64_t>(indexCount(*set));
  const auto reportUpTo = [&](uint64_t done) {
    if (done <= reported) return;
    reported = done;
    if (options.progress) options.progress(reported, totalIndexes);
  };
  int fileNo = 0;
  for (const IsamFileDef* set : sets) {
    const std::string base = baseName(*set);
    const std::string path = folder + base;
    const int dataNo = fileNo;
    fileNo += 1 + indexCount(*set);
    const uint64_t setStart = setsIndexes;
    setsIndexes += static_cast<uint64_t>(indexCount(*set));
    bool readOnly = false;
    int16_t assigned = -1;
    e = openSet(*set, path, dataNo, options.exclusive, &readOnly, &assigned);
    if (e != 0) {
      const ErrorWords* words = currentErrorWords();
      const bool indexFile = words != nullptr && words->isamFileNo > dataNo;
      report.findings.push_back(openFinding(base, path, e, indexFile));
      reportUpTo(setsIndexes);
      continue;
    }
    if (readOnly) report.readOnlySets.push_back(base);
    std::vector<Finding> earlier;
    bool haveEarlier = false;
    bool settled = false;
    const int attempts = options.attempts > 0 ? options.attempts : 1;
    for (int attempt = 0; attempt < attempts && !settled; ++attempt) {
      // Longer and longer pauses: a writer that stalls between two steps
      // of an add (waiting for a lock, or for the processor) is given time.
      if (attempt > 0 && options.pauseMs > 0) env->sleepMs(options.pauseMs * attempt);
      const Snapshot before = snapshotSet(assigned);
      std::vector<Finding> found;
      std::set<uint64_t> named;
      uint64_t indexesRead = 0;
      verifySet(assigned, base, options.keyBytesPerPass, &found, &named,
                [&]() { reportUpTo(setStart + ++indexesRead); });
      // A reading counts when the headers stayed as they were and no
      // record it finds fault with is held by a program still at work on it.
      const bool steady = snapshotSet(assigned) == before &&
                          (readOnly || !heldByAnotherProgram(assigned, named));
      // A read-only set cannot change; a single reading is the answer, as
      // it is when only one reading is asked for.
      if (readOnly || attempts == 1 || (steady && found.empty()) ||
          (steady && haveEarlier && sameFindings(found, earlier))) {
        report.findings.insert(report.findings.end(), found.begin(), found.end());
        settled = true;
      } else if (steady) {
        earlier = found;
        haveEarlier = true;
      } else {
        haveEarlier = false;
      }
    }
    if (!settled) report.changedSets.push_back(base);
    reportUpTo(setsIndexes);
  }
  engine.stop();
  return report;
}

bool verifyDatabase(const std::string& dir, const std::vector<const IsamFileDef*>& sets,
                    std::vector<std::string>* problems, const VerifyProgress& progress) {
  CheckOptions once;
  once.attempts = 1;
  once.progress = progress;
  const CheckReport report = checkDatabase(dir, sets, once);
  for (const Finding& f : report.findings) problems->push_back(f.text);
  return report.findings.empty();
}

}  // namespace isam
}  // namespace tvn
