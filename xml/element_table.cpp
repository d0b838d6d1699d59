#include "xml/element_table.h"

#include <algorithm>

namespace tvn {
namespace xml {

void ElementTable::grow(uint32_t n) {
  if (n <= allocated_) return;
  const uint32_t h = allocated_ == 0 ? 0 : (allocated_ - 1) / kSegmentRecords;
  uint32_t s = (n - 1) / kSegmentRecords;
  if (s > h + 1) {
    s = h + 1;
    n = (h + 2) * kSegmentRecords;
  }
  if (s >= capacity_) {
    const uint32_t room = 2 * s + 4;
    std::unique_ptr<std::unique_ptr<ElementRecord[]>[]> bigger(
        new std::unique_ptr<ElementRecord[]>[room]);
    for (uint32_t i = 0; i < capacity_; ++i) bigger[i] = std::move(segments_[i]);
    segments_ = std::move(bigger);
    capacity_ = room;
  }
  // Records held by segment i right now.
  auto held = [this](uint32_t i) -> uint32_t {
    if (allocated_ <= i * kSegmentRecords) return 0;
    return std::min(kSegmentRecords, allocated_ - i * kSegmentRecords);
  };
  auto reallocate = [this](uint32_t i, uint32_t keep, uint32_t size) {
    std::unique_ptr<ElementRecord[]> fresh(new ElementRecord[size]);
    if (keep > 0) std::copy(segments_[i].get(), segments_[i].get() + keep, fresh.get());
    segments_[i] = std::move(fresh);
  };
  if (s > h && held(h) < kSegmentRecords) reallocate(h, held(h), kSegmentRecords);
  reallocate(s, s == h ? held(h) : 0, n - kSegmentRecords * s);
  allocated_ = n;
}

void ElementTable::release() {
  segments_.reset();
  allocated_ = 0;
  capacity_ = 0;
  longTags_.clear();
}

uint32_t ElementTable::longStartTag(uint32_t index, uint32_t stored) const {
  auto it = longTags_.find(index);
  return it != longTags_.end() ? it->second.first : stored;
}

uint32_t ElementTable::longEndTag(uint32_t index, uint32_t stored) const {
  auto it = longTags_.find(index);
  return it != longTags_.end() ? it->second.second : stored;
}

void ElementTable::setLongTagLengths(uint32_t index, uint32_t startTag, uint32_t endTag) {
  const uint32_t s = std::min(startTag, kStartTagMax);
  const uint32_t e = std::min(endTag, kEndTagMax);
  (*this)[index].tagLengths = s | (e << 22);
  if (s == kStartTagMax || e == kEndTagMax) {
    longTags_[index] = {startTag, endTag};
  } else {
    longTags_.erase(index);
  }
}

}  // namespace xml
}  // namespace tvn
