// Reading the record slots of an open data file in file order, in large
// sequential pieces, for the whole-file work of the rebuild, the mending of
// a data file's header and the compaction.

#ifndef TVN_ISAM_SLOT_SCAN_H_
#define TVN_ISAM_SLOT_SCAN_H_

#include <algorithm>
#include <cstdint>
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

// Calls each(position, slot) for every slot from `first` that lies wholly
// below `end`, reading whole pieces through read(position, buffer, length)
// (false with *why set when it fails); each returns false to stop (the
// scan then returns false and leaves *why as each set it). after(slots)
// follows every piece.
template <typename Read, typename Each, typename After>
bool scanSlotsWith(uint32_t reclng, uint64_t first, uint64_t end, Read read, Each each,
                   After after, std::string* why) {
  if (reclng == 0) {
    *why = "the data file's record length is 0";
    return false;
  }
  const uint32_t per = std::max<uint32_t>(1, kSlotScanPiece / reclng);
  std::vector<uint8_t> piece(static_cast<size_t>(per) * reclng);
  for (uint64_t pos = first; pos + reclng <= end;) {
    const uint64_t slots = std::min<uint64_t>(per, (end - pos) / reclng);
    const uint32_t length = static_cast<uint32_t>(slots * reclng);
    if (!read(pos, piece.data(), length)) return false;
    for (uint64_t i = 0; i < slots; ++i) {
      if (!each(pos + i * reclng, piece.data() + i * reclng)) return false;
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

// The slots of an open data file below `end`, read through the engine.
template <typename Each, typename After>
bool scanSlots(FCB& data, uint64_t end, Each each, After after, std::string* why) {
  const uint32_t reclng = data.reclng();
  const auto read = [&](uint64_t pos, uint8_t* buffer, uint32_t length) {
    const ErrorNumber e = readAt(data, pos, buffer, length);
    if (e) {
      *why = "the records at " + btree::formatPosition(pos) + " cannot be read (error " +
             std::to_string(e) + ")";
    }
    return e == 0;
  };
  return scanSlotsWith(reclng, firstSlotOffset(static_cast<uint64_t>(data.headerSize()), reclng),
                       end, read, each, after, why);
}

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_SLOT_SCAN_H_
