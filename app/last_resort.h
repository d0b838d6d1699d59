// The program's last resort: what no layer handled ends here, never in an
// uncaught exception (on Linux exit 134 and no word; on Windows a silent
// crash), and never leaving the run's mark behind.
//
// runWithLastResort runs the application; an exception that leaves it, or
// any call of std::terminate during it (an exception thrown where none may
// pass), ends the process through lastResort: the run's own clean-up (its
// mark removed), the entry "Unexpected internal error" in the engine status
// log (as the engine's own internal errors), the same text in the
// framework's message box, and exit code 33, the program's code on every
// path.

#ifndef TVN_APP_LAST_RESORT_H_
#define TVN_APP_LAST_RESORT_H_

#include <functional>

namespace tvn {
namespace app {

extern const char kUnexpectedInternalError[];  // "Unexpected internal error"

int runWithLastResort(const std::function<int()>& run, std::function<void()> cleanUp);

[[noreturn]] void lastResort();

}  // namespace app
}  // namespace tvn

#endif  // TVN_APP_LAST_RESORT_H_
