// Creating a data file and its index file from an IsamFileDef (the admin
// tool and tests; the import never creates files).
//
// A new data file is its header followed by zero bytes up to the first
// record slot (numrec = phyrec = that position minus one). A new index
// file holds the host header and one header per member, zero-padded to the
// first node position; every tree is empty (rootnd 0).

#ifndef TVN_ISAM_CREATE_H_
#define TVN_ISAM_CREATE_H_

#include <cstdint>
#include <string>

#include "isam/fcb.h"
#include "isam/isam.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

// The values an index header stores about its nodes.
struct IndexCapacity {
  uint16_t leafspan = 0;  // leaf bytes available for entries
  uint16_t nodespan = 0;  // node size minus the node header
  uint16_t leafcap = 0;   // leaf key-value limit (node size / 4)
  uint16_t nodsiz = 0;    // stored node size
};

// Capacity of an index of key length `keyLength` and key type `keyType`.
// 0 or 20 (fewer than 3 entries fit), 45 (key over 1024), 52 (key type bits
// 0x01/0x02), 582 (negative key, or one shorter than the record position it
// carries), 668 (node size of 65536 or more that is not a multiple of 16384).
ErrorNumber indexCapacity(uint32_t nodeSize, int keyLength, int keyType, bool keyHasRecpos,
                          bool huge, IndexCapacity* out);

// Header images as created. `image` receives kHeaderImageSize bytes (the
// extended part zero for a standard header).
void buildDataHeader(uint8_t* image, uint16_t recordLength, uint16_t extendSize,
                     unsigned mode, HeaderForm form);
ErrorNumber buildIndexHeader(uint8_t* image, const IsamIndexDef& index, int memberNo,
                             int memberCount, uint32_t nodeSize, uint16_t extendSize,
                             unsigned mode, HeaderForm form);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_CREATE_H_
