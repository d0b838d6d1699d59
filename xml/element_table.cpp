/*
 * Keeps element records in separately allocated segments, so growing copies at most the last
 * segment's records and merely moves the pointers to the others. The sibling search relies on
 * records lying in ascending order of start, which lets it skip a subtree without visiting each
 * descendant.
 */
#include "xml/element_table.h"

#include <algorithm>

namespace tvn {
namespace xml {

void ElementTable::grow(uint32_t n) {
  if (n <= allocated_) return;
  const uint32_t h = allocated_ == 0 ? 0 : (allocated_ - 1) / kSegmentRecords;
  uint32_t s = (n - 1) / kSegmentRecords;
  // One call goes no further than the segment after the current last, so a larger request is cut:
  // an empty table gets two full segments.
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
  // The old last segment must be full before another opens, because held() derives sizes from
  // allocated_ alone.
  if (s > h && held(h) < kSegmentRecords) reallocate(h, held(h), kSegmentRecords);
  reallocate(s, s == h ? held(h) : 0, n - kSegmentRecords * s);
  allocated_ = n;
}

void ElementTable::release() {
  segments_.reset();
  allocated_ = 0;
  capacity_ = 0;
}

uint32_t ElementTable::nextSiblingPastSubtree(uint32_t index, uint32_t count) const {
  const ElementRecord& r = (*this)[index];
  const uint32_t mark = r.contentEnd != 0 ? r.contentEnd : r.start;
  uint32_t lo = index + 1;
  if (lo >= count) return 0;
  if ((*this)[lo].start <= mark) {
    // lo lies inside the subtree: gallop to a record beyond it, then halve.
    uint32_t hi = lo;
    for (uint32_t step = 1;; step *= 2) {
      // Comparing the distance left keeps lo + step from overflowing.
      hi = count - lo > step ? lo + step : count;
      if (hi == count || (*this)[hi].start > mark) break;
      lo = hi;
    }
    // start(lo) <= mark; hi == count or start(hi) > mark.
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].start > mark) hi = mid;
      else lo = mid;
    }
    if (hi == count) return 0;
    lo = hi;
  }
  // The record found may instead follow an ancestor; 0 can mean none, as a sibling's index is at
  // least index + 1.
  return parent(lo) == parent(index) ? lo : 0;
}

}  // namespace xml
}  // namespace tvn
