#include "isam/data_mend.h"

#include <algorithm>
#include <cstdint>

#include "isam/btree/node.h"
#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/instance.h"
#include "isam/slot_layout.h"
#include "isam/slot_scan.h"
#include "platform/byte_order.h"

namespace tvn {
namespace isam {
namespace {

std::string at(uint64_t pos) { return btree::formatPosition(pos); }

// The serial number a record holds in its serial segment.
uint64_t serialOf(const FCB& data, const uint8_t* slot) {
  const int offset = data.serialOffset;
  const int length = data.serialLength;
  uint8_t bytes[kMaxSerialLength] = {};
  std::copy(slot + offset, slot + offset + std::min<int>(length, kMaxSerialLength), bytes);
  const uint32_t low = get32le(bytes);
  const uint32_t high = data.isExtended() && length > kSerialHigh ? get32le(bytes + kSerialHigh) : 0;
  return join64(low, high);
}

// Whether the chain from `top` leads through exactly the slots of
// `deleted` (sorted), each once.
bool chainHoldsEvery(FCB& data, uint64_t top, const std::vector<uint64_t>& deleted) {
  const bool huge = data.isHuge();
  uint8_t mark[kHugeDeletedMarkLength];
  uint64_t pos = top;
  for (size_t steps = 0; steps < deleted.size(); ++steps) {
    if (!std::binary_search(deleted.begin(), deleted.end(), pos)) return false;
    if (readAt(data, pos, mark, deletedMarkLength(huge)) != 0) return false;
    pos = deletedMarkNext(mark, huge);
  }
  return pos == 0;  // a chain longer than the deleted slots loops
}

}  // namespace

bool mendDataHeader(int dataNo, std::vector<std::string>* warnings, std::string* why) {
  FCB* f = fcbFor(dataNo);
  if (f == nullptr) {
    *why = "the data file is not open";
    return false;
  }
  FCB& data = *f;
  const std::string name = data.name;
  const uint32_t reclng = data.reclng();
  const uint64_t size = fileSize(data);
  if (size == ~uint64_t{0}) {
    *why = name + ": the size of the file cannot be read";
    return false;
  }
  const uint64_t numrec = data.numrec();
  uint64_t lastActiveEnd = 0, maxSerial = 0;
  // Active and deleted slots below the end of the file, below the old and
  // the new numrec; the new one is only known at the end of the scan.
  std::vector<uint64_t> active, deleted;
  const bool serials = data.serialLength > 0;
  bool ok = scanSlots(
      data, size,
      [&](uint64_t pos, const uint8_t* slot) {
        if (isDeletedSlot(slot)) {
          deleted.push_back(pos);
        } else if (isActiveSlot(slot)) {
          active.push_back(pos);
          lastActiveEnd = pos + reclng;
          if (serials) maxSerial = std::max(maxSerial, serialOf(data, slot));
        }
        return true;
      },
      [](uint64_t) {}, why);
  if (!ok) return false;
  const uint64_t newNumrec = std::max(numrec, lastActiveEnd == 0 ? numrec : lastActiveEnd - 1);
  if (newNumrec != numrec) {
    warnings->push_back(name + ": numrec " + at(numrec) + " corrected to " + at(newNumrec) +
                        " (records lie beyond it)");
    data.setNumrec(newNumrec);
  }
  if (size > 0 && data.phyrec() < size - 1) {
    warnings->push_back(name + ": phyrec " + at(data.phyrec()) + " corrected to " +
                        at(size - 1) + " (the end of the file)");
    data.setPhyrec(size - 1);
  }
  const auto below = [&](const std::vector<uint64_t>& v) {
    return static_cast<uint64_t>(
        std::lower_bound(v.begin(), v.end(), newNumrec + 2 - reclng) - v.begin());
  };
  // Slots wholly below numrec + 1.
  active.resize(below(active));
  deleted.resize(below(deleted));
  if (data.actcnt() != active.size()) {
    warnings->push_back(name + ": actcnt " + std::to_string(data.actcnt()) + " corrected to " +
                        std::to_string(active.size()) + " (active records)");
    data.setActcnt(active.size());
  }
  if (serials && data.sernbr() < maxSerial) {
    warnings->push_back(name + ": sernbr " + std::to_string(data.sernbr()) + " raised to " +
                        std::to_string(maxSerial) + " (the highest serial number of a record)");
    data.setSernbr(maxSerial);
  }
  const uint64_t top = data.delstk();
  if (!chainHoldsEvery(data, top, deleted)) {
    const bool huge = data.isHuge();
    uint8_t mark[kHugeDeletedMarkLength];
    for (size_t i = 0; i < deleted.size(); ++i) {
      buildDeletedMark(mark, i + 1 < deleted.size() ? deleted[i + 1] : 0);
      const ErrorNumber e = writeAt(data, deleted[i], mark, deletedMarkLength(huge));
      if (e) {
        *why = name + ": the deleted slot at " + at(deleted[i]) + " cannot be written (error " +
               std::to_string(e) + ")";
        return false;
      }
    }
    const uint64_t newTop = deleted.empty() ? 0 : deleted.front();
    warnings->push_back(name + ": delete stack " + at(top) + " chained anew through " +
                        std::to_string(deleted.size()) + " deleted slots, top " + at(newTop));
    data.setDelstk(newTop);
  }
  return true;
}

}  // namespace isam
}  // namespace tvn
