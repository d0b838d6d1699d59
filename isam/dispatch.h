// The serialised dispatch of the engine's API calls: the top of the engine.
// Only the public entry points (engine.cpp, api_records.cpp) and the code
// that drives the engine through them include this header; nothing below
// the dispatch does.
//
// Every API call takes the engine mutex, selects the calling thread's
// instance as current, runs its handler and releases the mutex; a call from
// inside a call ends the process (internal error 1101). Handlers therefore
// use currentInstance() without further locking.

#ifndef TVN_ISAM_DISPATCH_H_
#define TVN_ISAM_DISPATCH_H_

#include "isam/instance.h"
#include "isam/isam.h"

namespace tvn {
namespace isam {

// Function numbers of the dispatch (low byte: handler index; 0x100 ISAM
// level: result isam_code, or uerr_cod when isam_code is 0).
constexpr int kFnAddRecord = 296;
constexpr int kFnAddedRecord = 297;
constexpr int kFnTakeBack = 298;
constexpr int kFnRecountKeys = 299;
constexpr int kFnLastKey = 2349;
constexpr int kFnFirstKey = 2350;
constexpr int kFnEqualKey = 2351;
constexpr int kFnGreaterKey = 2352;
constexpr int kFnGreaterEqKey = 2353;
constexpr int kFnLessKey = 2354;
constexpr int kFnLessEqKey = 2355;
constexpr int kFnNextKey = 2356;
constexpr int kFnPrevKey = 2357;
constexpr int kFnTargetKey = 2358;
constexpr int kFnIsamClose = 8457;
constexpr int kFnIsamOpen = 8545;
constexpr int kFnIsamInit = 12655;
constexpr int kFnSerialBracket = 187;
constexpr int kFnIsamLevel = 0x100;

// The halves of a dispatched call, for dispatchCall below.
enum class CallEntry {
  kRun,       // the mutex is held and the handler is to run
  kRejected,  // the mutex is held; the call ends with the result given
  kRefused,   // nothing is held; the call returns the result given
};
// The entry: the engine mutex, selection of the calling thread's instance
// (129 when it has none, unless `needsInstance` is false), the nesting
// check, and the function number's check (170).
CallEntry enterCall(int fn, bool needsInstance, ErrorNumber* result);
// The result rule after a handler ran (ISAM-level numbers: isam_code, or
// uerr_cod when isam_code is 0).
ErrorNumber callResult(int fn, ErrorNumber handlerResult);
// The exit: the nesting check and the release of the mutex.
ErrorNumber leaveCall(int fn, ErrorNumber result);

// Runs `body()` (returning ErrorNumber) as API function `fn` through the
// serialised entry. Handler indexes from 232 up run without it.
template <typename Body>
ErrorNumber dispatchCall(int fn, bool needsInstance, Body&& body) {
  if ((fn & 0xFF) >= 232) return body();
  ErrorNumber result = 0;
  switch (enterCall(fn, needsInstance, &result)) {
    case CallEntry::kRefused:
      return result;
    case CallEntry::kRejected:
      return leaveCall(fn, result);
    case CallEntry::kRun:
      break;
  }
  return leaveCall(fn, callResult(fn, body()));
}

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_DISPATCH_H_
