// delkey: removes one entry from its leaf. Nodes are never merged or freed,
// high keys and parent entries stay as they are, and a leaf may become
// empty; every reader steps over empty leaves.

#include <cstdio>
#include <cstring>

#include "isam/btree/insert.h"
#include "isam/btree/search.h"

namespace tvn {
namespace isam {
namespace btree {

ErrorNumber delkey(NodeCache& c, TreeFile& f, const uint8_t* key, uint64_t recpos) {
  const IndexShape& s = f.shape();
  if (f.readOnly()) return error::kReadOnly;
  uint8_t work[kMaxKeyLength];
  const int suffix = s.suffixLength();
  std::memcpy(work, key, s.keyLength - suffix);
  if (suffix) writeKeyRecpos(work + s.keyLength - suffix, recpos, s.huge);
  LeafDescent d{"Corrupt index encountered during delkey...",
                "Unexpected deleted node during ctdeldkey in file...",
                "No leaf node found during delkey...", false, nullptr};
  ErrorNumber error = 0;
  ErrorNumber result = 0;
  for (;;) {
    error = 0;
    uint64_t pos = getroot(f, &error);
    if (error) return error;
    if (pos == 0) {
      result = error::kKeyNotFound;
      break;
    }
    NodeBuffer* b = lockLeaf(c, f, work, pos, d, &error);
    if (!b) {
      if (error == 0) continue;  // start again from the root
      return error;
    }
    const uint64_t here = b->position;
    const int idx = b->srchIndex;
    if (idx < 1 || idx > b->hdr.nkv || b->ctTky != 0) {
      f.unlockNode(here);
      result = error::kKeyNotFound;
      break;
    }
    uint64_t found = getrecpos(*b, idx, nullptr, &error);
    if (found != recpos) {
      if (!error) {
        f.log(f.hostName(), -199 - s.member);
        char line[120];
        std::snprintf(line, sizeof line, "KMAT_ERR:   indx: %x %xx  call: %x %xx",
                      static_cast<unsigned>(found >> 32), static_cast<unsigned>(found),
                      static_cast<unsigned>(recpos >> 32), static_cast<unsigned>(recpos));
        f.log(line, -199);
        error = error::kKeyOfOtherRecord;
      }
      f.unlockNode(here);
      return error;
    }
    // delent works from the expval cache pointing at the entry.
    error = delent(*b, idx);
    if (error) {
      f.unlockNode(here);
      return error;
    }
    error = c.putnod(b, b->hdr.nkv, false, true);
    if (error) return error;
    return addkeycnt(f, -1);
  }
  if (result == error::kKeyNotFound && (f.xflags() & 0x20) && !f.strictKeys()) return 0;
  return result;
}

}  // namespace btree
}  // namespace isam
}  // namespace tvn
