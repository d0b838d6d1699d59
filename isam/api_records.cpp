// The record operations of the public interface, run through the
// serialised dispatch; their bodies live with the B-tree layer
// (add_record.h, key_read.h).

#include "isam/add_record.h"
#include "isam/dispatch.h"
#include "isam/key_read.h"
#include "isam/record_undo.h"

namespace tvn {
namespace isam {

namespace {

// Shared path of the key reads below: fn names the call to the dispatch and how selects the read
// in doReadByKey. The lambda captures the arguments by reference, so it must have run by the time
// this function returns. A read that needs no target key passes null.
ErrorNumber readByKey(int fn, int16_t keyNumber, KeyRead how, const void* target,
                      void* recordBuffer, void* keyOut) {
  return dispatchCall(fn, true,
                      [&] { return doReadByKey(keyNumber, how, target, recordBuffer, keyOut); });
}

}  // namespace

ErrorNumber ctaddrec(int16_t dataFileNumber, void* record) {
  return dispatchCall(kFnAddRecord, true, [&] { return doAddRecord(dataFileNumber, record); });
}

// Answers through state and strayKeys as well as the return value. The image is input only: the
// cast to bytes keeps it const.
ErrorNumber ctaddedrecord(int16_t dataFileNumber, uint64_t position, const void* image,
                          AddedRecord* state, int* strayKeys) {
  return dispatchCall(kFnAddedRecord, true, [&] {
    return doAddedRecord(dataFileNumber, position, static_cast<const uint8_t*>(image), state,
                         strayKeys);
  });
}

// Neither the position nor the image is checked here; doTakeBack gets both as the caller gave
// them.
ErrorNumber cttakeback(int16_t dataFileNumber, uint64_t position, const void* image,
                       int16_t* lastKey) {
  return dispatchCall(kFnTakeBack, true, [&] {
    return doTakeBack(dataFileNumber, position, static_cast<const uint8_t*>(image), lastKey);
  });
}

ErrorNumber ctrecountkeys(int16_t keyNumber, int64_t* change) {
  return dispatchCall(kFnRecountKeys, true, [&] { return doRecountKeys(keyNumber, change); });
}

ErrorNumber ctfirstkey(int16_t keyNumber, void* recordBuffer, void* keyOut) {
  return readByKey(kFnFirstKey, keyNumber, KeyRead::kFirst, nullptr, recordBuffer, keyOut);
}

ErrorNumber ctlastkey(int16_t keyNumber, void* recordBuffer, void* keyOut) {
  return readByKey(kFnLastKey, keyNumber, KeyRead::kLast, nullptr, recordBuffer, keyOut);
}

// The target goes on as given, without being formed or checked here; cttargetkey is the call that
// takes separate fields.
ErrorNumber ctequalkey(int16_t keyNumber, const void* target, void* recordBuffer,
                       void* keyOut) {
  return readByKey(kFnEqualKey, keyNumber, KeyRead::kEqual, target, recordBuffer, keyOut);
}

// Asks for the strict mode; ctgreatereqkey differs only in its function number and in passing
// kGreaterEqual.
ErrorNumber ctgreaterkey(int16_t keyNumber, const void* target, void* recordBuffer,
                         void* keyOut) {
  return readByKey(kFnGreaterKey, keyNumber, KeyRead::kGreater, target, recordBuffer, keyOut);
}

ErrorNumber ctgreatereqkey(int16_t keyNumber, const void* target, void* recordBuffer,
                           void* keyOut) {
  return readByKey(kFnGreaterEqKey, keyNumber, KeyRead::kGreaterEqual, target, recordBuffer,
                   keyOut);
}

ErrorNumber ctlesskey(int16_t keyNumber, const void* target, void* recordBuffer, void* keyOut) {
  return readByKey(kFnLessKey, keyNumber, KeyRead::kLess, target, recordBuffer, keyOut);
}

ErrorNumber ctlesseqkey(int16_t keyNumber, const void* target, void* recordBuffer,
                        void* keyOut) {
  return readByKey(kFnLessEqKey, keyNumber, KeyRead::kLessEqual, target, recordBuffer, keyOut);
}

// Takes the same arguments as ctfirstkey: only the function number and KeyRead::kNext tell this
// call from a read of the first key.
ErrorNumber ctnextkey(int16_t keyNumber, void* recordBuffer, void* keyOut) {
  return readByKey(kFnNextKey, keyNumber, KeyRead::kNext, nullptr, recordBuffer, keyOut);
}

ErrorNumber ctprevkey(int16_t keyNumber, void* recordBuffer, void* keyOut) {
  return readByKey(kFnPrevKey, keyNumber, KeyRead::kPrevious, nullptr, recordBuffer, keyOut);
}

// Does not go through readByKey, since its body is doTargetKey and no record buffer is involved.
// The results come back through target and significant.
ErrorNumber cttargetkey(int16_t keyNumber, const void* fields, int segments,
                        int lastSegmentBytes, void* target, int* significant) {
  return dispatchCall(kFnTargetKey, true, [&] {
    return doTargetKey(keyNumber, fields, segments, lastSegmentBytes, target, significant);
  });
}

}  // namespace isam
}  // namespace tvn
