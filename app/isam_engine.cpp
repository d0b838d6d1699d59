/*
 * Forwards each EngineCalls method to a free function of the isam namespace, passing arguments and
 * results through unchanged; the class has no state of its own, so its instances share one engine.
 */
#include "app/isam_engine.h"

namespace tvn {
namespace app {

isam::ErrorNumber IsamEngine::instreg(int maxThreads, unsigned options) {
  return isam::ctinstreg(maxThreads, options);
}
isam::ErrorNumber IsamEngine::isaminit(int nodeBuffers, int files, int sectors) {
  return isam::ctisaminit(nodeBuffers, files, sectors);
}
isam::ErrorNumber IsamEngine::isamopen(isam::IsamFileDef* def) {
  return isam::ctisamopen(def);
}
isam::ErrorNumber IsamEngine::isamclose() { return isam::ctisamclose(); }
isam::ErrorNumber IsamEngine::instunreg() { return isam::ctinstunreg(); }
int IsamEngine::systemError() { return isam::sysioCod(); }

}  // namespace app
}  // namespace tvn
