// Helpers built only on the platform interfaces, shared by both backends.

#include <cstdio>

#include "platform/platform.h"

#include <mutex>
#include <vector>

namespace tvn {
namespace platform {

// Joins paths, moves whole files in and out of strings, converts and quotes text, and passes notes
// to a sink. The file and text helpers keep no state and reach the system through the Env they are
// given. The notes share one mutex, one sink and one waiting list: reportNote stores notes until
// setNoteSink installs a sink, which then receives the stored ones in order.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// Each step runs while e is still kOk, so the first failure is the one reported. On failure
// content is emptied, and error, which may be null, receives kOk on success.
bool readWholeFile(Env* env, const std::string& path, std::string* content,
                   OsError* error) {
  std::unique_ptr<File> file;
  OsError e = env->openFile(path, kAccessRead, kShareReadWrite,
                            Disposition::kOpenExisting, &file);
  uint64_t size = 0;
  if (e == kOk) e = file->size(&size);
  // The read takes a 32-bit count: a size of 4294967296 would be cut to 0.
  if (e == kOk && size > 0xFFFFFFFFull) e = kErrNotEnoughMemory;
  if (e == kOk) {
    content->resize(static_cast<size_t>(size));
    uint32_t done = 0;
    if (size > 0) e = file->readAt(0, &(*content)[0], static_cast<uint32_t>(size), &done);
    // Fewer bytes than the size promised count as a failure, so a caller never gets a partly
    // filled string.
    if (e == kOk && done != size) e = kErrHandleEof;
  }
  if (error != nullptr) *error = e;
  if (e != kOk) content->clear();
  return e == kOk;
}

OsError writeWholeFile(Env* env, const std::string& path,
                       const std::string& content) {
  std::unique_ptr<File> file;
  OsError e = env->openFile(path, kAccessWrite, kShareNone,
                            Disposition::kCreateAlways, &file);
  if (e != kOk) return e;
  uint32_t done = 0;
  if (!content.empty()) {
    e = file->writeAt(0, content.data(), static_cast<uint32_t>(content.size()), &done);
    if (e == kOk && done != content.size()) e = kErrDiskFull;
  }
  // The close result counts too, but an earlier write error takes precedence over it.
  OsError c = file->close();
  return e != kOk ? e : c;
}

// Goes through UTF-16: 0 names the system's ANSI code page and 65001 UTF-8. If either step fails,
// the input comes back unchanged, so the result is not certain to be UTF-8.
std::string ansiToUtf8(Env* env, const std::string& ansi) {
  std::u16string wide;
  std::string out;
  if (!env->toUtf16(0, ansi.data(), ansi.size(), &wide)) return ansi;
  if (!env->fromUtf16(65001, wide.data(), wide.size(), &out, nullptr)) return ansi;
  return out;
}

std::string utf8ToAnsi(Env* env, const std::string& utf8) {
  std::u16string wide;
  std::string out;
  if (!env->toUtf16(65001, utf8.data(), utf8.size(), &wide)) return utf8;
  if (!env->fromUtf16(0, wide.data(), wide.size(), &out, nullptr)) return utf8;
  return out;
}

std::string jsonQuote(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string programName(Env* env) {
  std::string path = env->executablePath();
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Cuts the last extension: "a.b.exe" gives "a.b". A name whose one dot comes first, like
  // ".tool", stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

namespace {

std::mutex& noteMutex() {
  // Never destroyed, so notes can still be reported while static objects are being torn down.
  static std::mutex* m = new std::mutex;  // used until exit
  return *m;
}
NoteSink g_noteSink = nullptr;
std::vector<std::string>& pendingNotes() {
  static std::vector<std::string>* notes = new std::vector<std::string>;
  return *notes;
}

}  // namespace

void setNoteSink(NoteSink sink) {
  std::vector<std::string> pending;
  {
    std::lock_guard<std::mutex> lock(noteMutex());
    g_noteSink = sink;
    // Taken out under the lock but delivered after it, so a sink that itself calls reportNote does
    // not deadlock.
    if (sink != nullptr) pending.swap(pendingNotes());
  }
  for (const std::string& note : pending) sink(note);
}

void reportNote(const std::string& note) {
  NoteSink sink;
  {
    std::lock_guard<std::mutex> lock(noteMutex());
    sink = g_noteSink;
    if (sink == nullptr) {
      // Once 100 notes are waiting, further ones are dropped.
      if (pendingNotes().size() < 100) pendingNotes().push_back(note);
      return;
    }
  }
  sink(note);
}

}  // namespace platform
}  // namespace tvn
