#include "isam/index_build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/bulk_build.h"
#include "isam/btree/node.h"
#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/helper_thread.h"
#include "isam/file_set.h"
#include "isam/instance.h"
#include "isam/slot_layout.h"
#include "isam/slot_scan.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace {

std::string at(uint64_t pos) { return btree::formatPosition(pos); }

// The key bytes of the indexes built in one pass over the data file, with
// their sort (K + 8 bytes a key and 16 for its sort): about what one pass
// of the check holds (CheckOptions::keyBytesPerPass).
constexpr uint64_t kBuildBytesPerPass = 128ull << 20;

// A key in the sort: 8 of its bytes as a big-endian number (so that
// numbers compare as the bytes do), and its entry number.
struct Ordered {
  uint64_t head;
  uint32_t entry;
};

// One index of a pass: its keys as the records form them (K bytes, then
// the record position), their order, and the first reason it cannot be
// built, which is told when its turn comes, as if it were built alone.
struct Pending {
  uint16_t keyno = 0;
  std::string name;
  FcbTreeFile* tree = nullptr;
  std::unique_ptr<KeyFormer> former;
  size_t K = 0, stride = 0;
  std::vector<uint8_t> entries;
  std::vector<Ordered> order;
  std::string failure;  // "" none
};

// Key bytes [at, at + 8) of `key` (K bytes) as a big-endian number, the
// bytes past its end as zeros.
uint64_t keyWord(const uint8_t* key, size_t K, size_t at) {
  if (at + 8 <= K) return get64be(key + at);
  uint8_t piece[8] = {};
  std::memcpy(piece, key + at, K - at);
  return get64be(piece);
}

// Sorts order[lo, hi), whose keys agree in their first `at` bytes, by the
// rest of the key and then the entry number: by the 8 bytes from `at`,
// then each run that agrees in them by the next 8, and so on. Each key's
// bytes are read once per 8 bytes that it shares with another key, where
// a comparison sort that reads the keys would read them at every
// comparison, from all over memory.
void sortFrom(Ordered* order, size_t lo, size_t hi, const uint8_t* base, size_t stride, size_t K,
              size_t at) {
  if (at > 0) {
    for (size_t i = lo; i < hi; ++i) order[i].head = keyWord(base + order[i].entry * stride, K, at);
  }
  std::sort(order + lo, order + hi, [](const Ordered& a, const Ordered& b) {
    return a.head != b.head ? a.head < b.head : a.entry < b.entry;
  });
  if (at + 8 >= K) return;  // the whole key compared
  for (size_t run = lo; run < hi;) {
    size_t end = run + 1;
    while (end < hi && order[end].head == order[run].head) ++end;
    if (end - run > 1) sortFrom(order, run, end, base, stride, K, at + 8);
    run = end;
  }
}

// Puts the keys of `p` in order: unsigned bytes; equal keys (a unique
// index) keep file order. The sort moves each key's next 8 bytes with its
// entry number (sortFrom).
void sortKeys(Pending& p) {
  const size_t count = p.entries.size() / p.stride;
  const uint8_t* base = p.entries.data();
  p.order.resize(count);
  for (size_t i = 0; i < count; ++i) {
    p.order[i] = {keyWord(base + i * p.stride, p.K, 0), static_cast<uint32_t>(i)};
  }
  sortFrom(p.order.data(), 0, count, base, p.stride, p.K, 0);
}

// Lays the sorted keys of `p` down as its tree (btree/bulk_build.h).
bool buildSorted(Pending& p, std::string* why, IndexBuildCounts* out) {
  const size_t count = p.order.size();
  const uint8_t* base = p.entries.data();
  const size_t stride = p.stride, K = p.K;
  btree::BulkBuilder builder(*p.tree);
  ErrorNumber e = builder.start();
  // The entries are read in key order, from all over the array: each is
  // asked for a few keys ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; e == 0 && i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(base + p.order[i + kAhead].entry * stride);
    const uint8_t* entry = base + p.order[i].entry * stride;
    e = builder.add(entry, get64le(entry + K));
    if (e == error::kDuplicateKey) {
      *why = p.name + ": records " + at(get64le(base + p.order[i - 1].entry * stride + K)) +
             " and " + at(get64le(entry + K)) + " have the same key in a unique index";
      return false;
    }
  }
  if (e == 0) e = builder.finish();
  if (e) {
    *why = p.name + ": the index cannot be built (error " + std::to_string(e) + ")";
    return false;
  }
  out->keys += builder.keys();
  return true;
}

// Builds the indexes of `group` from one pass over the data file: the keys
// of every index are formed from each piece of records as it is read.
// `watcher` (the first group only) sees every slot below the end of the
// file.
bool buildGroup(int dataNo, std::vector<Pending>& group, bool countRecords, SlotWatcher* watcher,
                uint64_t* done, uint64_t total, const BuildProgress& progress,
                IndexBuildCounts* out, std::string* why) {
  FCB& data = *fcbFor(dataNo);
  const int reclng = static_cast<int>(data.reclng());
  uint64_t end = data.numrec() + 1;
  if (watcher != nullptr) {
    end = fileSize(data);
    if (end == ~uint64_t{0}) {
      *why = data.name + ": the size of the file cannot be read";
      return false;
    }
  }
  // The header's count of active records sizes the arrays once (a wrong
  // count, which the watcher mends, only costs their growing).
  const uint64_t expected = std::min<uint64_t>(data.actcnt(), (data.numrec() + 1) / data.reclng());
  for (Pending& p : group) {
    if (p.failure.empty()) p.entries.reserve(static_cast<size_t>(expected) * p.stride);
  }
  // The active records of each piece; their keys are formed index by
  // index, every other index of the group on the second thread (each
  // index's entries are touched by one thread only, in file order).
  std::vector<std::pair<uint64_t, const uint8_t*>> inPiece;
  const auto formKeys = [&group, &inPiece, reclng](size_t from) {
    uint8_t key[btree::kMaxKeyLength];
    for (size_t k = from; k < group.size(); k += 2) {
      Pending& p = group[k];
      for (const auto& rec : inPiece) {
        if (!p.failure.empty()) break;
        const int formed = p.former->form(rec.second, reclng, rec.first, key);
        if (formed == 0) continue;  // a null key is not stored
        if (formed != 1) {
          p.failure = p.name + ": no key can be formed for record " + at(rec.first) +
                      " (error " + std::to_string(formed) + ")";
          break;
        }
        const size_t n = p.entries.size();
        p.entries.resize(n + p.stride);
        std::memcpy(&p.entries[n], key, p.K);
        put64le(&p.entries[n + p.K], rec.first);
      }
    }
  };
  HelperThread helper;
  const bool ok = scanSlots(
      data, end,
      [&](uint64_t pos, const uint8_t* slot) {
        if (watcher != nullptr) watcher->slot(pos, slot);
        if (!isActiveSlot(slot)) return true;
        if (countRecords) ++out->records;
        inPiece.emplace_back(pos, slot);
        return true;
      },
      [&](uint64_t slots) {
        if (group.size() > 1) helper.start([&formKeys] { formKeys(1); });
        formKeys(0);
        if (group.size() > 1) helper.wait();
        inPiece.clear();
        *done += slots * group.size();
        if (progress) progress(*done, total);
      },
      why);
  if (!ok || (watcher != nullptr && !watcher->passed(why))) return false;
  // While one index's tree is laid down, the next one's keys are sorted
  // on the second thread.
  if (group[0].failure.empty()) sortKeys(group[0]);
  for (size_t i = 0; i < group.size(); ++i) {
    Pending& p = group[i];
    if (!p.failure.empty()) {
      *why = p.failure;
      return false;
    }
    if (i + 1 < group.size() && group[i + 1].failure.empty()) {
      Pending* following = &group[i + 1];
      helper.start([following] { sortKeys(*following); });
    }
    const bool built = buildSorted(p, why, out);
    helper.wait();
    if (!built) return false;
    std::vector<uint8_t>().swap(p.entries);
    std::vector<Ordered>().swap(p.order);
  }
  return true;
}

}  // namespace

bool buildIndexes(int dataNo, const BuildProgress& progress, IndexBuildCounts* out,
                  std::string* why, SlotWatcher* watcher) {
  FCB* data = fcbFor(dataNo);
  IsamEntry* entry = isamEntry(dataNo);
  if (data == nullptr || entry == nullptr) {
    *why = "the data file is not open";
    return false;
  }
  const uint32_t reclng = data->reclng();
  if (reclng == 0) {
    *why = "the data file's record length is 0";
    return false;
  }
  std::vector<uint16_t> indexes;
  for (uint16_t keyno : entry->indexList) {
    if (keyno == kEndOfIndexList) break;
    indexes.push_back(keyno);
  }
  const uint64_t slots = (data->numrec() + 1) / reclng;
  const uint64_t total = slots * std::max<size_t>(1, indexes.size());
  const uint64_t records = std::min<uint64_t>(data->actcnt(), slots);
  uint64_t done = 0;
  if (indexes.empty() && watcher != nullptr) {
    const uint64_t size = fileSize(*data);
    if (size == ~uint64_t{0}) {
      *why = data->name + ": the size of the file cannot be read";
      return false;
    }
    const bool ok = scanSlots(
        *data, size,
        [&](uint64_t pos, const uint8_t* slot) {
          watcher->slot(pos, slot);
          if (isActiveSlot(slot)) ++out->records;
          return true;
        },
        [](uint64_t) {}, why);
    return ok && watcher->passed(why);
  }
  bool first = true;
  for (size_t next = 0; next < indexes.size(); first = false) {
    // As many indexes as kBuildBytesPerPass holds, one at least.
    std::vector<Pending> group;
    uint64_t bytes = 0;
    for (; next < indexes.size(); ++next) {
      const uint16_t keyno = indexes[next];
      ErrorNumber e = 0;
      FcbTreeFile* tree = treeFor(keyno, &e);
      const size_t K = tree != nullptr ? static_cast<size_t>(tree->shape().keyLength) : 0;
      const uint64_t need = records * (K + 8 + sizeof(Ordered));
      if (!group.empty() && bytes + need > kBuildBytesPerPass) break;
      bytes += need;
      group.emplace_back();
      Pending& p = group.back();
      IsamEntry* ie = isamEntry(keyno);
      p.keyno = keyno;
      p.name = ie != nullptr ? ie->indexName : std::to_string(keyno);
      p.tree = tree;
      p.K = K;
      p.stride = K + 8;  // the key, then its record position
      if (tree == nullptr) {
        p.failure = p.name + ": the index is not open (error " + std::to_string(e) + ")";
      } else {
        p.former = std::make_unique<KeyFormer>(keyno);
      }
    }
    if (!buildGroup(dataNo, group, first, first ? watcher : nullptr, &done, total, progress, out,
                    why)) {
      return false;
    }
  }
  return true;
}

}  // namespace isam
}  // namespace tvn
