// A second thread for work that touches no engine state (sorting keys,
// checking formed keys against a tree's), run beside the caller's own:
// start() hands it one job, wait() returns when that job is done. When no
// thread can be made, start() runs the job at once on the caller's thread,
// so the results never depend on whether there is one.

#ifndef TVN_ISAM_HELPER_THREAD_H_
#define TVN_ISAM_HELPER_THREAD_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tvn {
namespace isam {

class HelperThread {
 public:
  HelperThread();
  ~HelperThread();  // waits for the job, then ends the thread
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Runs `job` on the thread; the job before it must be waited for.
  void start(std::function<void()> job);
  void wait();

 private:
  void loop();

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stop_ = false;
};

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_HELPER_THREAD_H_
