// Opening and closing the TALVORN database for one import run.
//
// The sequence (the wait cursor shows for the whole open):
//   1. ctinstreg(0, 3)             non-zero: the open fails, no message
//   2. ctisaminit(50, 500, 64)     non-zero: "ISAM initialization error: %d"
//   3. ctisamopen Patient, PatientCase, Condition, Alert, each after copying
//      its bare file name into the definition's name buffer
//   4. EDocuments folder = current directory + "\EDocuments\"; mainPath()
//      is read (only for its messages)
//   5. ctisamopen EDocument
// Every file set is attempted whatever happened before; each failure shows
// its own message, and after the last one "Unable to open TALVORN database".
// All messages: caption "File I/O Error", the error icon, no owner.
// Closing is always ctisamclose then ctinstunreg, whatever the open did.
//
// The engine calls go through EngineCalls so that the sequence can be run
// against a recording engine in tests.

#ifndef TVN_APP_DATABASE_H_
#define TVN_APP_DATABASE_H_

#include <string>

#include "import/patient_sink.h"
#include "isam/isam.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace tvn {
namespace app {

// The engine entry points the start-up uses.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  virtual isam::ErrorNumber instreg(int maxThreads, unsigned options) = 0;
  virtual isam::ErrorNumber isaminit(int nodeBuffers, int files,
                                     int sectors) = 0;
  virtual isam::ErrorNumber isamopen(isam::IsamFileDef* def) = 0;
  virtual isam::ErrorNumber isamclose() = 0;
  virtual isam::ErrorNumber instunreg() = 0;
  // The system's number behind the last failed call (sysiocod), 0 when
  // there is none.
  virtual int systemError() { return 0; }
};

// The five file-set definitions, each with a name buffer of kNameBuffer
// bytes that the open fills.
struct FileSetDefs {
  static constexpr size_t kNameBuffer = 260;
  isam::IsamFileDef* patient = nullptr;
  isam::IsamFileDef* patientCase = nullptr;
  isam::IsamFileDef* condition = nullptr;
  isam::IsamFileDef* alert = nullptr;
  isam::IsamFileDef* edocument = nullptr;
};

// Runs the open sequence. True when the engine started and all five file
// sets opened; then *database holds the assigned file numbers, the
// PatientIDKey key number and the EDocuments folder. Otherwise *cause (when
// given) says in words what failed, each message shown with the engine's
// error and the system's number: "Unable to open patient database (error
// 12, system error 2)", several joined by "; ".
bool openDatabase(platform::Env* env, platform::Desktop* desktop,
                  platform::Registry* registry, EngineCalls* engine, const FileSetDefs& defs,
                  import::ImportDatabase* database, std::string* cause = nullptr);

// ctisamclose, then ctinstunreg; results not looked at.
void closeDatabase(EngineCalls* engine);

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_DATABASE_H_
