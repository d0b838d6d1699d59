#include "app/run_log.h"

#include <cstdio>
#include <memory>
#include <utility>

namespace tvn {
namespace app {

const char kRunLogName[] = "TVNImport.log";
const char kRunLogOldSuffix[] = ".1";

namespace {

// How often a run tries again for the log while another run holds it.
constexpr uint32_t kRetryMs = 10;

// A value as it may stand in a field: no tab, no line end.
std::string fieldValue(std::string value) {
  for (char& c : value) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

void addField(std::string* fields, const char* name, const std::string& value) {
  if (!fields->empty()) fields->push_back('\t');
  *fields += name;
  fields->push_back('=');
  *fields += fieldValue(value);
}

std::string seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%us", ms / 1000, (ms % 1000) / 100);
  return text;
}

// Whether another run (on this PC or another) has the log at the moment.
bool busy(platform::OsError e) {
  return e == platform::kErrLockViolation || e == platform::kErrSharingViolation;
}

}  // namespace

const char* runResult(const RunReport& report) {
  if (!report.cause.empty()) return "failed";
  if (report.counted && report.counts.incomplete > 0) return "incomplete";
  return "ok";
}

RunLog::RunLog(platform::Env* env, std::string path, uint32_t lockWaitMs)
    : env_(env), path_(std::move(path)), lockWaitMs_(lockWaitMs) {}

std::string RunLog::prefix(const std::string& mode, const std::string& exportFile) {
  std::string fields;
  addField(&fields, "computer", env_->computerName());
  addField(&fields, "user", env_->userName());
  addField(&fields, "pid", std::to_string(env_->processId()));
  addField(&fields, "mode", mode);
  if (!exportFile.empty()) addField(&fields, "file", exportFile);
  return fields;
}

std::string RunLog::runFields(const RunReport& report) {
  std::string fields = prefix(report.mode, report.exportFile);
  if (report.counted) {
    const RunCounts& c = report.counts;
    addField(&fields, "added", std::to_string(c.added));
    addField(&fields, "incomplete", std::to_string(c.incomplete));
    if (c.alreadyImported >= 0) addField(&fields, "already", std::to_string(c.alreadyImported));
    if (c.possibleDuplicates >= 0) {
      addField(&fields, "duplicates", std::to_string(c.possibleDuplicates));
    }
  }
  if (report.exportFate != ExportFate::kNone) {
    addField(&fields, "export", report.exportFate == ExportFate::kDeleted ? "deleted" : "kept");
  }
  for (const LockWaitNote& w : report.lockWaits) {
    addField(&fields, "lockwait",
             w.file + " waited " + seconds(w.waitedMs) + (w.granted ? ", granted" : ", given up"));
  }
  addField(&fields, "result", runResult(report));
  if (!report.cause.empty()) addField(&fields, "cause", report.cause);
  return fields;
}

bool RunLog::writeRun(const RunReport& report) { return append(runFields(report)); }

bool RunLog::writeLockWaitStarted(const std::string& mode, const std::string& exportFile,
                                  const std::string& lockedFile) {
  std::string fields = prefix(mode, exportFile);
  addField(&fields, "wait", "started");
  addField(&fields, "lock", lockedFile);
  return append(fields);
}

bool RunLog::append(const std::string& fields) {
  const platform::LocalTime t = env_->localTime();
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d\t", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  // CR LF: the log is read on Windows, with whatever editor is at hand.
  const std::string line = stamp + fields + "\r\n";

  // Open and lock; a run that holds the log holds it for one line only.
  const uint32_t start = env_->tickCount();
  std::unique_ptr<platform::File> file;
  platform::OsError e = platform::kOk;
  for (;;) {
    if (file == nullptr) {
      e = env_->openFile(path_, platform::kAccessReadWrite, platform::kShareReadWrite,
                         platform::Disposition::kOpenAlways, &file);
    }
    if (file != nullptr) {
      e = file->lock(kRunLogLockOffset, 1, platform::LockKind::kExclusive,
                     platform::LockWait::kFailAtOnce);
      if (e == platform::kOk) break;
    }
    if (!busy(e) || env_->tickCount() - start >= lockWaitMs_) return false;
    env_->sleepMs(kRetryMs);
  }

  uint64_t size = 0;
  bool ok = file->size(&size) == platform::kOk;
  if (ok && size > 0 && size + line.size() > kRunLogRotateBytes) {
    // The old lines go to TVNImport.log.1; when that cannot be written,
    // the log grows on rather than lose them.
    std::string content(static_cast<size_t>(size), '\0');
    uint32_t got = 0;
    if (size <= 0xFFFFFFFFu &&
        file->readAt(0, &content[0], static_cast<uint32_t>(size), &got) == platform::kOk &&
        got == size &&
        platform::writeWholeFile(env_, path_ + kRunLogOldSuffix, content) == platform::kOk &&
        file->truncate(0) == platform::kOk) {
      size = 0;
    }
  }
  uint32_t put = 0;
  ok = ok && file->writeAt(size, line.data(), static_cast<uint32_t>(line.size()), &put) ==
                 platform::kOk &&
       put == line.size();
  file->unlock(kRunLogLockOffset, 1);
  return ok;
}

}  // namespace app
}  // namespace tvn
