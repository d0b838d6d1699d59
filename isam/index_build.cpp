#include "isam/index_build.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "isam/add_record.h"
#include "isam/btree/bulk_build.h"
#include "isam/btree/node.h"
#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_set.h"
#include "isam/instance.h"
#include "isam/slot_layout.h"
#include "isam/slot_scan.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace {

std::string at(uint64_t pos) { return btree::formatPosition(pos); }

bool buildOne(int dataNo, uint16_t keyno, bool countRecords, uint64_t* done, uint64_t total,
              const BuildProgress& progress, IndexBuildCounts* out, std::string* why) {
  FCB& data = *fcbFor(dataNo);
  IsamEntry* ie = isamEntry(keyno);
  const std::string name = ie != nullptr ? ie->indexName : std::to_string(keyno);
  ErrorNumber e = 0;
  FcbTreeFile* tree = treeFor(keyno, &e);
  if (tree == nullptr) {
    *why = name + ": the index is not open (error " + std::to_string(e) + ")";
    return false;
  }
  const int K = tree->shape().keyLength;
  const size_t stride = static_cast<size_t>(K) + 8;  // the key, then its record position
  std::vector<uint8_t> entries;
  uint8_t key[btree::kMaxKeyLength];
  const int reclng = static_cast<int>(data.reclng());
  const bool ok = scanSlots(
      data, data.numrec() + 1,
      [&](uint64_t pos, const uint8_t* slot) {
        if (!isActiveSlot(slot)) return true;
        if (countRecords) ++out->records;
        const int formed = formKey(keyno, slot, reclng, pos, key);
        if (formed == 0) return true;  // a null key is not stored
        if (formed != 1) {
          *why = name + ": no key can be formed for record " + at(pos) + " (error " +
                 std::to_string(formed) + ")";
          return false;
        }
        const size_t n = entries.size();
        entries.resize(n + stride);
        std::memcpy(&entries[n], key, K);
        put64le(&entries[n + K], pos);
        return true;
      },
      [&](uint64_t slots) {
        *done += slots;
        if (progress) progress(*done, total);
      },
      why);
  if (!ok) return false;
  const size_t count = entries.size() / stride;
  const uint8_t* base = entries.data();
  // Keys compare as unsigned bytes; equal keys (a unique index) keep file
  // order. The sort moves each key's first 8 bytes (as a big-endian number,
  // so that numbers compare as the bytes do) with its entry number, and
  // reads the rest of the key only where those are equal: most comparisons
  // stay within the order's own array instead of reaching into the entries
  // at random.
  struct Ordered {
    uint64_t head;
    uint32_t entry;
  };
  std::vector<Ordered> order(count);
  const size_t headLength = std::min<size_t>(8, static_cast<size_t>(K));
  for (size_t i = 0; i < count; ++i) {
    uint8_t head[8] = {};
    std::memcpy(head, base + i * stride, headLength);
    order[i] = {get64be(head), static_cast<uint32_t>(i)};
  }
  const size_t tail = static_cast<size_t>(K) - headLength;
  std::sort(order.begin(), order.end(), [&](const Ordered& a, const Ordered& b) {
    if (a.head != b.head) return a.head < b.head;
    if (tail > 0) {
      const int c = std::memcmp(base + a.entry * stride + 8, base + b.entry * stride + 8, tail);
      if (c != 0) return c < 0;
    }
    return a.entry < b.entry;
  });
  btree::BulkBuilder builder(*tree);
  e = builder.start();
  // The entries are read in key order, from all over the array: each is
  // asked for a few keys ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; e == 0 && i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(base + order[i + kAhead].entry * stride);
    const uint8_t* entry = base + order[i].entry * stride;
    e = builder.add(entry, get64le(entry + K));
    if (e == error::kDuplicateKey) {
      *why = name + ": records " + at(get64le(base + order[i - 1].entry * stride + K)) + " and " +
             at(get64le(entry + K)) + " have the same key in a unique index";
      return false;
    }
  }
  if (e == 0) e = builder.finish();
  if (e) {
    *why = name + ": the index cannot be built (error " + std::to_string(e) + ")";
    return false;
  }
  out->keys += builder.keys();
  return true;
}

}  // namespace

bool buildIndexes(int dataNo, const BuildProgress& progress, IndexBuildCounts* out,
                  std::string* why) {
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
  uint64_t done = 0;
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (!buildOne(dataNo, indexes[i], i == 0, &done, total, progress, out, why)) return false;
  }
  return true;
}

}  // namespace isam
}  // namespace tvn
