// Reading the record slots of an open data file in file order, in large
// sequential pieces, for the whole-file work of the rebuild, the mending of
// a data file's header and the compaction.

#ifndef TVN_ISAM_SLOT_SCAN_H_
#define TVN_ISAM_SLOT_SCAN_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "isam/btree/node.h"
#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/slot_layout.h"

namespace tvn {
namespace isam {

// Bytes read at a time (whole slots).
constexpr uint32_t kSlotScanPiece = 1u << 20;

// A whole-file pass over an exclusive data file (nobody else can write it)
// sees its slots where they lie in the file instead of reading them into a
// buffer: a window of the file is mapped at a time (mapForReading), so that
// the pages the pass has left are let go as it goes.
class SlotWindows {
 public:
  // The pass reads below `end`.
  SlotWindows(FCB& data, uint64_t end) : data_(data), end_(end) {}
  // The bytes [position, position + length), valid until the next call;
  // null when they cannot be mapped (the pass then reads them).
  const uint8_t* at(uint64_t position, uint32_t length) {
    if (view_ != nullptr && position >= from_ && position + length <= to_) {
      return view_->data() + (position - from_);
    }
    view_.reset();
    if (failed_ || position + length > end_) return nullptr;
    const uint64_t to = std::min(end_, std::max<uint64_t>(position + length, position + kWindow));
    view_ = mapForReading(data_, position, to - position);
    if (view_ == nullptr) {
      failed_ = true;  // not exclusive, or not to be mapped: read throughout
      return nullptr;
    }
    from_ = position;
    to_ = to;
    return view_->data();
  }

 private:
  static constexpr uint64_t kWindow = uint64_t{4} << 20;
  FCB& data_;
  const uint64_t end_;
  uint64_t from_ = 0, to_ = 0;
  bool failed_ = false;
  std::unique_ptr<platform::MappedBytes> view_;
};

// Calls each(position, slot) for every slot from `first` that lies wholly
// below `end`, reading whole pieces through read(position, buffer, length)
// (false with *why set when it fails); each returns false to stop (the
// scan then returns false and leaves *why as each set it). after(slots)
// follows every piece; a slot's bytes are valid until then. With `windows`
// the pieces are seen where they lie, read only where they cannot be.
template <typename Read, typename Each, typename After>
bool scanSlotsWith(uint32_t reclng, uint64_t first, uint64_t end, Read read, Each each,
                   After after, std::string* why, SlotWindows* windows = nullptr) {
  if (reclng == 0) {
    *why = "the data file's record length is 0";
    return false;
  }
  const uint32_t per = std::max<uint32_t>(1, kSlotScanPiece / reclng);
  std::vector<uint8_t> piece;
  for (uint64_t pos = first; pos + reclng <= end;) {
    const uint64_t slots = std::min<uint64_t>(per, (end - pos) / reclng);
    const uint32_t length = static_cast<uint32_t>(slots * reclng);
    const uint8_t* bytes = windows != nullptr ? windows->at(pos, length) : nullptr;
    if (bytes == nullptr) {
      piece.resize(static_cast<size_t>(per) * reclng);
      if (!read(pos, piece.data(), length)) return false;
      bytes = piece.data();
    }
    for (uint64_t i = 0; i < slots; ++i) {
      if (!each(pos + i * reclng, bytes + i * reclng)) return false;
    }
    pos += length;
    after(slots);
  }
  return true;
}

// Something that sees every slot of a data file in one pass, in file order,
// and is told when the pass is over: a whole-file job riding along on the
// pass of another (the header mend on the index build's first pass).
// passed() false stops the work, with the reason in *why.
class SlotWatcher {
 public:
  virtual ~SlotWatcher() = default;
  virtual void slot(uint64_t position, const uint8_t* bytes) = 0;
  virtual bool passed(std::string* why) = 0;
};

// The slots of an open data file below `end`, read through the engine, or
// seen where they lie when the file is exclusive and can be mapped.
template <typename Each, typename After>
bool scanSlots(FCB& data, uint64_t end, Each each, After after, std::string* why) {
  const uint32_t reclng = data.reclng();
  const uint64_t first = firstSlotOffset(static_cast<uint64_t>(data.headerSize()), reclng);
  SlotWindows windows(data, end);
  const auto read = [&](uint64_t pos, uint8_t* buffer, uint32_t length) {
    const ErrorNumber e = readAt(data, pos, buffer, length);
    if (e) {
      *why = "the records at " + btree::formatPosition(pos) + " cannot be read (error " +
             std::to_string(e) + ")";
    }
    return e == 0;
  };
  return scanSlotsWith(reclng, first, end, read, each, after, why, &windows);
}

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_SLOT_SCAN_H_
