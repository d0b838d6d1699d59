#include "isam/btree/node_write.h"

#include <algorithm>
#include <cstring>

namespace tvn {
namespace isam {
namespace btree {

namespace {

void whole(NodeWriteKind kind, uint32_t length, NodeWritePlan* plan) {
  plan->kind = kind;
  plan->count = 1;
  plan->pieces[0].offset = 0;
  plan->pieces[0].length = length;
  plan->pagesWritten = 0;
  plan->pagesSkipped = 0;
}

void addPages(NodeWritePlan* plan, int first, int count) {
  NodeWritePiece& p = plan->pieces[plan->count++];
  p.offset = static_cast<uint32_t>(first) * kUncutPage;
  p.length = static_cast<uint32_t>(count) * kUncutPage;
  plan->pagesWritten += count;
}

}  // namespace

void planNodeWrite(const IndexShape& s, uint64_t fileOffset, const uint8_t* disk,
                   const uint8_t* image, uint32_t length, NodeWritePlan* plan) {
  plan->count = 0;
  plan->pagesWritten = 0;
  plan->pagesSkipped = 0;
  if (disk == nullptr) return whole(NodeWriteKind::kWholeNew, length, plan);
  const uint32_t headerStart = s.recordHeader;
  const uint32_t headerEnd = headerStart + static_cast<uint32_t>(s.headerSize());
  if (fileOffset % kUncutPage != 0 || length == 0 || length % kUncutPage != 0 ||
      length / kUncutPage > static_cast<uint32_t>(kMaxNodePages) || headerEnd > length ||
      headerStart / kUncutPage != (headerEnd - 1) / kUncutPage) {
    return whole(NodeWriteKind::kWholeUnaligned, length, plan);
  }
  const int pages = static_cast<int>(length / kUncutPage);
  const int headerPage = static_cast<int>(headerStart / kUncutPage);

  bool changed[kMaxNodePages] = {};
  int changedCount = 0;
  for (int i = 0; i < pages; ++i) {
    const size_t at = static_cast<size_t>(i) * kUncutPage;
    changed[i] = std::memcmp(disk + at, image + at, kUncutPage) != 0;
    if (changed[i]) ++changedCount;
  }
  plan->pagesSkipped = pages - changedCount;
  if (changedCount == 0) {
    plan->kind = NodeWriteKind::kUnchanged;
    return;
  }
  if (changedCount == 1) {
    plan->kind = NodeWriteKind::kSinglePage;
    for (int i = 0; i < pages; ++i) {
      if (changed[i]) addPages(plan, i, 1);
    }
    return;
  }

  // The bytes the old node does not reach: its key area past bytes used.
  // A leaf's key area ends where its high key begins; the high key and the
  // marks behind it count as reached whatever the entry count.
  const NodeHeader old = decodeNodeHeader(disk + headerStart, s.huge);
  const uint32_t areaLength = old.leaf ? s.leafSpan : s.area();
  uint32_t gapStart = 0, gapEnd = 0;  // empty
  if (old.used <= areaLength && areaLength <= s.area()) {
    gapStart = headerEnd + old.used;
    gapEnd = headerEnd + areaLength;
  }
  for (int i = 0; i < pages; ++i) {
    if (!changed[i] || i == headerPage) continue;
    // The page's bytes below the gap and above it must be as on disk.
    const uint32_t begin = static_cast<uint32_t>(i) * kUncutPage;
    const uint32_t end = begin + kUncutPage;
    const uint32_t below = std::min(std::max(gapStart, begin), end);
    const uint32_t above = std::max(std::min(gapEnd, end), below);
    if (std::memcmp(disk + begin, image + begin, below - begin) != 0 ||
        std::memcmp(disk + above, image + above, end - above) != 0) {
      return whole(NodeWriteKind::kWholeSpread, length, plan);
    }
  }

  // Runs of changed pages other than the header's, then the header's page.
  plan->kind = NodeWriteKind::kOrdered;
  for (int i = 0; i < pages;) {
    if (!changed[i] || i == headerPage) {
      ++i;
      continue;
    }
    int j = i;
    while (j < pages && changed[j] && j != headerPage) ++j;
    addPages(plan, i, j - i);
    i = j;
  }
  if (changed[headerPage]) addPages(plan, headerPage, 1);
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
