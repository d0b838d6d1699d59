/*
 * Recomputes a data file's header counters from its slots and changes the header image where the
 * two disagree. A pass in file order feeds the slots to add, which counts the active ones, notes
 * where the last of them ends, tracks the highest serial number and collects the deleted
 * positions. mend then settles numrec first, because both the cut of the deleted list and the
 * check of the delete stack depend on it. Slots are written only when the delete chain has to be
 * rebuilt.
 */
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

// The serial number a slot holds in the serial segment at offset, length.
uint64_t serialOf(const uint8_t* slot, int offset, int length, bool extended) {
  uint8_t bytes[kMaxSerialLength] = {};
  // The zero padding lets a segment shorter than kMaxSerialLength be read as a whole little-endian
  // number, and the min keeps a longer one from overrunning bytes.
  std::copy(slot + offset, slot + offset + std::min<int>(length, kMaxSerialLength), bytes);
  const uint32_t low = get32le(bytes);
  const uint32_t high = extended && length > kSerialHigh ? get32le(bytes + kSerialHigh) : 0;
  return join64(low, high);
}

// Whether the chain from `top` leads through exactly the slots of
// `deleted` (sorted), each once.
bool chainHoldsEvery(FCB& data, uint64_t top, const std::vector<uint64_t>& deleted) {
  const bool huge = data.isHuge();
  uint8_t mark[kHugeDeletedMarkLength];
  uint64_t pos = top;
  // Each slot has one successor, so a chain that revisits a slot never reaches 0; ending at 0
  // after size() steps proves that each was visited once. A chain that ends early fails the
  // search, since 0 lies in the header.
  for (size_t steps = 0; steps < deleted.size(); ++steps) {
    if (!std::binary_search(deleted.begin(), deleted.end(), pos)) return false;
    if (readAt(data, pos, mark, deletedMarkLength(huge)) != 0) return false;
    pos = deletedMarkNext(mark, huge);
  }
  return pos == 0;  // a chain longer than the deleted slots loops
}

}  // namespace

DataMend::DataMend(const FCB& data)
    : reclng_(data.reclng()),
      serialOffset_(data.serialOffset),
      serialLength_(data.serialLength),
      extended_(data.isExtended()) {}

void DataMend::add(uint64_t position, const uint8_t* slot) {
  if (isDeletedSlot(slot)) {
    deleted_.push_back(position);
  } else if (isActiveSlot(slot)) {
    ++active_;
    // Positions must arrive in ascending order: the last active slot seen sets the end.
    lastActiveEnd_ = position + reclng_;
    if (serialLength_ > 0) {
      maxSerial_ = std::max(maxSerial_, serialOf(slot, serialOffset_, serialLength_, extended_));
    }
  }
}

bool DataMend::mend(FCB& data, std::vector<std::string>* warnings, std::string* why) {
  const std::string name = data.name;
  const uint64_t size = fileSize(data);
  if (size == ~uint64_t{0}) {
    *why = name + ": the size of the file cannot be read";
    return false;
  }
  const uint64_t numrec = data.numrec();
  // An end of 0 means that no active slot was seen; without the test, 0 - 1 would wrap to the
  // largest position.
  const uint64_t newNumrec = std::max(numrec, lastActiveEnd_ == 0 ? numrec : lastActiveEnd_ - 1);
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
  // Slots wholly below numrec + 1.
  deleted_.resize(static_cast<size_t>(
      std::lower_bound(deleted_.begin(), deleted_.end(), newNumrec + 2 - reclng_) -
      deleted_.begin()));
  if (data.actcnt() != active_) {
    warnings->push_back(name + ": actcnt " + std::to_string(data.actcnt()) + " corrected to " +
                        std::to_string(active_) + " (active records)");
    data.setActcnt(active_);
  }
  if (serialLength_ > 0 && data.sernbr() < maxSerial_) {
    warnings->push_back(name + ": sernbr " + std::to_string(data.sernbr()) + " raised to " +
                        std::to_string(maxSerial_) + " (the highest serial number of a record)");
    data.setSernbr(maxSerial_);
  }
  const uint64_t top = data.delstk();
  // The list is already cut to numrec, so a chain leading to a slot beyond it is rebuilt too.
  if (!chainHoldsEvery(data, top, deleted_)) {
    const bool huge = data.isHuge();
    uint8_t mark[kHugeDeletedMarkLength];
    for (size_t i = 0; i < deleted_.size(); ++i) {
      // With deleted slots at 0x2c0 and 0x3c0, the first mark links to 0x3c0 and the last holds 0,
      // which ends the chain.
      buildDeletedMark(mark, i + 1 < deleted_.size() ? deleted_[i + 1] : 0);
      const ErrorNumber e = writeAt(data, deleted_[i], mark, deletedMarkLength(huge));
      if (e) {
        *why = name + ": the deleted slot at " + at(deleted_[i]) + " cannot be written (error " +
               std::to_string(e) + ")";
        return false;
      }
    }
    const uint64_t newTop = deleted_.empty() ? 0 : deleted_.front();
    warnings->push_back(name + ": delete stack " + at(top) + " chained anew through " +
                        std::to_string(deleted_.size()) + " deleted slots, top " + at(newTop));
    // The header's top moves only once every link is written.
    data.setDelstk(newTop);
  }
  return true;
}

bool mendDataHeader(int dataNo, std::vector<std::string>* warnings, std::string* why) {
  FCB* f = fcbFor(dataNo);
  if (f == nullptr) {
    *why = "the data file is not open";
    return false;
  }
  const uint64_t size = fileSize(*f);
  if (size == ~uint64_t{0}) {
    *why = std::string(f->name) + ": the size of the file cannot be read";
    return false;
  }
  DataMend mend(*f);
  const bool ok = scanSlots(
      *f, size,
      [&](uint64_t pos, const uint8_t* slot) {
        mend.add(pos, slot);
        return true;
      },
      [](uint64_t) {}, why);
  // A scan that stopped early has incomplete counts, so mend must not run on them.
  return ok && mend.mend(*f, warnings, why);
}

}  // namespace isam
}  // namespace tvn
