// Reading data records by key: the handler bodies of ctfirstkey, ctlastkey,
// ctequalkey, ctgreaterkey, ctgreatereqkey, ctlesskey, ctlesseqkey,
// ctnextkey, ctprevkey and cttargetkey (isam/isam.h), run inside the
// engine's serialised dispatch.
//
// Every read finds a key with the tree's search routines (which, in shared
// mode, re-read the index header and every node), reads the record the key
// points at (under a shared range lock on local files), forms the index's
// key from that record and compares it with the key found. A record that is
// deleted or no longer holds the key was changed by another program between
// the two reads: the read is repeated, from the same starting point, up to
// kKeyReadRetries times, and a record is never returned with a key it no
// longer has. No node, record or header lock is left held.

#ifndef TVN_ISAM_KEY_READ_H_
#define TVN_ISAM_KEY_READ_H_

#include <cstdint>

#include "isam/isam.h"

namespace tvn {
namespace isam {

// How often a read whose record lacks its key is repeated (the engine's
// retry setting for error 160).
constexpr int kKeyReadRetries = 10;

// Which key a read chooses.
enum class KeyRead {
  kFirst,
  kLast,
  kEqual,
  kGreater,
  kGreaterEqual,
  kLess,
  kLessEqual,
  kNext,      // after the index's current key
  kPrevious,  // before the index's current key
};

// The record of the key chosen by `how` (target: keylng bytes, for the
// comparing reads only) into recordBuffer, its key into keyOut when given.
ErrorNumber doReadByKey(int16_t keyno, KeyRead how, const void* target, void* recordBuffer,
                        void* keyOut);

// cttargetkey's body.
ErrorNumber doTargetKey(int16_t keyno, const void* fields, int segments, int lastSegmentBytes,
                        void* target, int* significant);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_KEY_READ_H_
