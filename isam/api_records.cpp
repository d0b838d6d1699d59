// The record operations of the public interface, run through the
// serialised dispatch; their bodies live with the B-tree layer
// (add_record.h).

#include "isam/add_record.h"
#include "isam/engine.h"

namespace tvn {
namespace isam {

namespace {

struct RecordCall {
  int16_t fileNo;
  void* buffer;
};

ErrorNumber addRecordBody(void* context) {
  RecordCall* call = static_cast<RecordCall*>(context);
  return doAddRecord(call->fileNo, call->buffer);
}

ErrorNumber lastKeyBody(void* context) {
  RecordCall* call = static_cast<RecordCall*>(context);
  return doLastKey(call->fileNo, call->buffer);
}

}  // namespace

ErrorNumber ctaddrec(int16_t dataFileNumber, void* record) {
  RecordCall call{dataFileNumber, record};
  return dispatchCall(kFnAddRecord, true, &addRecordBody, &call);
}

ErrorNumber ctlastkey(int16_t keyNumber, void* recordBuffer) {
  RecordCall call{keyNumber, recordBuffer};
  return dispatchCall(kFnLastKey, true, &lastKeyBody, &call);
}

}  // namespace isam
}  // namespace tvn
