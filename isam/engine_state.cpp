// Error words, settings, the status log and internal errors.

#include "isam/engine_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace tvn {
namespace isam {

namespace {

constexpr size_t kMaxLogMessage = 450;

// One pointer for the whole process, not one per thread, so it is right only while calls run one
// at a time and the dispatch has selected the caller's words.
ErrorWords* g_words = nullptr;
HandleReclaimer g_reclaim = nullptr;

}  // namespace

ErrorWords* currentErrorWords() { return g_words; }
void selectErrorWords(ErrorWords* words) { g_words = words; }

// Built on first use, so code that runs during static initialisation can already log. Callers get
// the one shared object, and assigning through the reference changes the settings for later calls.
EngineSettings& engineSettings() {
  static EngineSettings settings;
  return settings;
}

ErrorNumber setUerr(ErrorNumber code) {
  if (g_words != nullptr) g_words->uerr_cod = code;
  return code;
}

ErrorNumber setIsam(ErrorNumber code, int fileNo) {
  if (g_words != nullptr) {
    g_words->isam_code = code;
    g_words->isamFileNo = fileNo;
    // A code of 0 clears isam_code but leaves uerr_cod alone, so an earlier low-level error stays
    // readable.
    if (code != 0) g_words->uerr_cod = code;
  }
  return code;
}

void setSysio(uint32_t osCode) {
  if (g_words != nullptr) g_words->sysiocod = static_cast<int16_t>(osCode);
}

void setHandleReclaimer(HandleReclaimer reclaim) { g_reclaim = reclaim; }

int logStatus(const std::string& message, int code) {
  platform::Env* e = platform::Env::Default();
  const bool biased = code <= kLogNumberBias;
  // For example, -925 gives 925 - 199 = 726, while -199 itself gives 0, which drops the number
  // from the entry.
  const long number = biased ? (-static_cast<long>(code) - 199) : code;
  const int attempts = biased ? 1 : 11;
  std::unique_ptr<platform::File> file;
  platform::OsError err = 0;
  for (int i = 0; i < attempts; ++i) {
    err = e->openFile(engineSettings().statusLogPath, platform::kAccessReadWrite,
                      platform::kShareReadWrite, platform::Disposition::kOpenAlways, &file);
    if (err == 0) break;
    // A biased code has a single attempt and so never calls the reclaimer. Other codes give up
    // early when no reclaimer is installed or it reports failure, and the eleventh failed open
    // asks for no further handle.
    if (i + 1 < attempts && (g_reclaim == nullptr || !g_reclaim())) break;
  }
  // A log that cannot be used is answered with the out-of-memory number.
  if (err != 0 || file == nullptr) return error::kOutOfMemory;
  if (code == kLogCreateOnly) return code;

  std::string entry;
  if (code != kLogMessageOnly) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    platform::LocalTime t = e->localTime();
    char line[64];
    // The remainders keep the day and month indexes inside their tables, even for zero or negative
    // values.
    std::snprintf(line, sizeof line, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                  kDays[(t.weekday % 7 + 7) % 7], kMonths[((t.month - 1) % 12 + 12) % 12],
                  t.day, t.hour, t.minute, t.second, t.year);
    entry += line;
    entry += '\t';
  }
  entry += message.substr(0, kMaxLogMessage);
  if (code != kLogMessageOnly && number != 0) {
    entry += ": ";
    entry += std::to_string(number);
  }
  entry += '\n';
  uint64_t size = 0;
  if (file->size(&size) != 0) return error::kOutOfMemory;
  uint32_t done = 0;
  file->writeAt(size, entry.data(), static_cast<uint32_t>(entry.size()), &done);
  file->close();
  return code;
}

void internalError(int number) {
  char text[96];
  std::snprintf(text, sizeof text, "Unexpected internal ISAM engine error #%d (uerr_cod=%d)",
                number, g_words != nullptr ? g_words->uerr_cod : 0);
  logStatus(text, 0);
  platform::Env::Default()->exitProcess(static_cast<uint32_t>(number));
  // Keeps the [[noreturn]] promise should exitProcess come back.
  std::abort();  // not reached
}

}  // namespace isam
}  // namespace tvn
