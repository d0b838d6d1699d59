// The look at, and the taking back of, a record that this program meant to
// add at a known slot (isam.h: ctaddedrecord, cttakeback): what recovery
// from a journal needs of the engine (import/journal.h).
//
// A slot is this program's only when it holds the record's bytes, when it
// holds them in part as a write stopped between two pages of the file
// leaves them (the record's first bytes up to at least the first 512-byte
// boundary of the file, other bytes later), or when it was taken and never
// written: counted (it lies below numrec) and marked deleted, but not on
// the delete stack. A slot another program
// holds the record lock of, one on the delete stack and one beyond the
// file's end are not; neither is a slot with other bytes, whose record
// belongs to whoever wrote it. Keys are looked for as the record's own:
// formed from the slot's bytes when it holds the record (with the serial
// number the engine gave it), else from the image, at that position, and
// found pointing there.

#ifndef TVN_ISAM_RECORD_UNDO_H_
#define TVN_ISAM_RECORD_UNDO_H_

#include <cstdint>

#include "isam/isam.h"

namespace tvn {
namespace isam {

// The handler bodies, run inside the engine's serialised dispatch.
ErrorNumber doAddedRecord(int16_t dataNo, uint64_t position, const uint8_t* image,
                          AddedRecord* state, int* strayKeys);
ErrorNumber doTakeBack(int16_t dataNo, uint64_t position, const uint8_t* image,
                       int16_t* lastKey);
ErrorNumber doRecountKeys(int16_t keyno, int64_t* change);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_RECORD_UNDO_H_
