// Progress of long work on standard error, when it is a terminal: one line
// rewritten in place at most twice a second ("rebuild Patient: 42% 81234/s,
// 0:13 left"), cleared at the end. Nothing at all when standard error is
// not a terminal (a log, a pipe) or --quiet was given.

#ifndef TVN_TOOLS_TVNTOOL_PROGRESS_H_
#define TVN_TOOLS_TVNTOOL_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace tvn {
namespace tool {

class Progress {
 public:
  // Shown only when `enabled` and standard error is a terminal.
  Progress(platform::Env* env, FILE* err, bool enabled);
  ~Progress() { finish(); }

  // Starts a new piece of work named `what`; counts start at 0.
  void begin(const std::string& what);
  // `done` of `total` units (records, slots, patients).
  void update(uint64_t done, uint64_t total);
  // Clears the line.
  void finish();

 private:
  platform::Env* env_;
  FILE* err_;
  bool on_;
  bool shown_ = false;
  std::string what_;
  uint32_t start_ = 0;
  uint32_t last_ = 0;
};

}  // namespace tool
}  // namespace tvn

#endif  // TVN_TOOLS_TVNTOOL_PROGRESS_H_
