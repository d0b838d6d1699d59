// EngineCalls through the ISAM engine of this process.

#ifndef TVN_APP_ISAM_ENGINE_H_
#define TVN_APP_ISAM_ENGINE_H_

#include "app/database.h"

namespace tvn {
namespace app {

class IsamEngine : public EngineCalls {
 public:
  isam::ErrorNumber instreg(int maxThreads, unsigned options) override;
  isam::ErrorNumber isaminit(int nodeBuffers, int files, int sectors) override;
  isam::ErrorNumber isamopen(isam::IsamFileDef* def) override;
  isam::ErrorNumber isamclose() override;
  isam::ErrorNumber instunreg() override;
  int systemError() override;
};

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_ISAM_ENGINE_H_
