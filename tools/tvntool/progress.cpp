/*
 * Draws a progress line on err_ from tick counts. begin() restarts the clock, update() redraws
 * when kIntervalMs has passed, and finish() blanks the line; shown_ records whether there is a
 * line to blank.
 */
#include "tools/tvntool/progress.h"

namespace tvn {
namespace tool {

namespace {
constexpr uint32_t kIntervalMs = 500;
}  // namespace

Progress::Progress(platform::Env* env, FILE* err, bool enabled)
    : env_(env), err_(err), on_(enabled && platform::standardErrorIsTerminal()) {}

void Progress::begin(const std::string& what) {
  finish();
  what_ = what;
  start_ = last_ = env_->tickCount();
}

void Progress::update(uint64_t done, uint64_t total) {
  if (!on_) return;
  const uint32_t now = env_->tickCount();
  // Unsigned subtraction gives the right interval even when the 32-bit tick count wraps between
  // the two readings.
  if (shown_ && now - last_ < kIntervalMs) return;
  if (!shown_ && now - start_ < kIntervalMs) return;  // short work shows nothing
  last_ = now;
  const double seconds = (now - start_) / 1000.0;
  const double rate = seconds > 0 ? done / seconds : 0;
  const int percent = total ? static_cast<int>(done * 100 / total) : 0;
  std::fprintf(err_, "\r%s: %3d%% %.0f/s", what_.c_str(), percent, rate);
  if (rate > 0 && total >= done) {
    // With 250 of 1000 done at 50/s, 750 / 50 = 15 seconds, printed as 0:15.
    const uint64_t left = static_cast<uint64_t>((total - done) / rate);
    std::fprintf(err_, ", %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                 static_cast<unsigned long long>(left % 60));
  }
  // The spaces cover the end of a slightly longer line drawn before.
  std::fprintf(err_, "   ");
  std::fflush(err_);
  shown_ = true;
}

void Progress::finish() {
  if (!shown_) return;
  std::fprintf(err_, "\r%*s\r", 72, "");
  std::fflush(err_);
  shown_ = false;
}

}  // namespace tool
}  // namespace tvn
