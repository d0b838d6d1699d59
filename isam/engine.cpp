// The engine instance registry, the serialised dispatch, ctinstreg,
// ctinstunreg, ctisaminit, ctisamclose, error words and the status log.

#include "isam/engine.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "isam/fcb.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/record_space.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

namespace {

constexpr int kMaxFiles = 1024;
constexpr int kEngineFiles = 3;  // file numbers files, files + 1, files + 2
constexpr int kMaxSectors = 512;
constexpr size_t kMaxLogMessage = 450;

// The process-wide registry of instances. Guarded by the critical section.
struct Registry {
  unsigned options = 0;
  bool fixedSlots = false;
  int slotsInUse = 0;
  std::vector<std::unique_ptr<EngineGlobals>> slots;
  std::vector<uint32_t> threadIds;  // parallel to slots; 0 = empty
  uint32_t cachedThread = 0;
  int cachedSlot = -1;
};

// Critical-section creation state: 0 none, 1 being created, 2 ready.
std::atomic<int> g_csState{0};
std::mutex* g_criticalSection = nullptr;
Registry* g_registry = nullptr;

// The engine mutex is recursive so that a call made from inside a call
// reaches the nesting check (and ends the process) instead of hanging.
std::recursive_mutex* g_engineMutex = nullptr;
std::mutex g_engineMutexCreation;
int g_nesting = 0;

EngineGlobals* g_current = nullptr;

platform::Env* env() { return platform::Env::Default(); }

void ensureCriticalSection() {
  int expected = 0;
  if (g_csState.compare_exchange_strong(expected, 1)) {
    g_criticalSection = new std::mutex;
    g_csState.store(2);
    return;
  }
  while (g_csState.load() != 2) env()->sleepMs(0);
}

// Finds the instance of a thread (registry locked by the caller).
EngineGlobals* findInstanceLocked(uint32_t tid) {
  Registry* r = g_registry;
  if (r == nullptr) return nullptr;
  if (r->cachedThread == tid && r->cachedSlot >= 0 &&
      r->cachedSlot < static_cast<int>(r->slots.size()) &&
      r->slots[r->cachedSlot] != nullptr && r->threadIds[r->cachedSlot] == tid) {
    return r->slots[r->cachedSlot].get();
  }
  for (size_t i = 0; i < r->slots.size(); ++i) {
    if (r->slots[i] != nullptr && r->threadIds[i] == tid) {
      r->cachedThread = tid;
      r->cachedSlot = static_cast<int>(i);
      return r->slots[i].get();
    }
  }
  return nullptr;
}

EngineGlobals* instanceOfThisThread() {
  if (g_csState.load() != 2 || g_registry == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(*g_criticalSection);
  return findInstanceLocked(env()->threadId());
}

// Rebuilds the ring links from the slots (registry locked by the caller).
// An instance whose ring link does not lead back to itself is internal
// error 7300.
void relinkRingLocked() {
  Registry* r = g_registry;
  EngineGlobals* first = nullptr;
  EngineGlobals* prev = nullptr;
  for (auto& slot : r->slots) {
    if (slot == nullptr) continue;
    if (first == nullptr) first = slot.get();
    if (prev != nullptr) prev->next = slot.get();
    prev = slot.get();
  }
  if (prev != nullptr) prev->next = first;
}

// Creates the calling thread's instance. 0 or 518, 600, 82. *created is set
// when a new instance was made by this call.
ErrorNumber createInstance(bool* created) {
  *created = false;
  std::lock_guard<std::mutex> guard(*g_criticalSection);
  Registry* r = g_registry;
  const uint32_t tid = env()->threadId();
  const std::string name = std::to_string(tid);
  for (auto& slot : r->slots) {
    if (slot != nullptr && name == slot->instanceName) return 518;
  }
  int chosen = -1;
  for (size_t i = 0; i < r->slots.size(); ++i) {
    if (r->threadIds[i] == tid) {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (chosen < 0) {
    for (size_t i = 0; i < r->slots.size(); ++i) {
      if (r->slots[i] == nullptr && r->threadIds[i] == 0) {
        chosen = static_cast<int>(i);
        break;
      }
    }
  }
  if (chosen < 0) {
    if (r->fixedSlots) return 600;
    try {
      r->slots.emplace_back();
      r->threadIds.push_back(0);
    } catch (const std::bad_alloc&) {
      return 82;
    }
    chosen = static_cast<int>(r->slots.size()) - 1;
    ++r->slotsInUse;
  }
  EngineGlobals* inst = new (std::nothrow) EngineGlobals;
  if (inst == nullptr) return 82;
  std::snprintf(inst->instanceName, sizeof inst->instanceName, "%u", tid);
  inst->threadId = tid;
  r->slots[chosen].reset(inst);
  r->threadIds[chosen] = tid;
  r->cachedThread = tid;
  r->cachedSlot = chosen;
  relinkRingLocked();
  g_current = inst;
  *created = true;
  return 0;
}

// Removes the calling thread's instance from the ring and frees it.
void unregisterInstance(EngineGlobals* inst) {
  if (inst == nullptr || g_registry == nullptr) return;
  std::lock_guard<std::mutex> guard(*g_criticalSection);
  Registry* r = g_registry;
  for (size_t i = 0; i < r->slots.size(); ++i) {
    if (r->slots[i].get() == inst) {
      r->slots[i].reset();
      r->threadIds[i] = 0;
      if (!r->fixedSlots) {
        r->slots.erase(r->slots.begin() + static_cast<long>(i));
        r->threadIds.erase(r->threadIds.begin() + static_cast<long>(i));
        --r->slotsInUse;
      }
      break;
    }
  }
  r->cachedThread = 0;
  r->cachedSlot = -1;
  relinkRingLocked();
  if (g_current == inst) g_current = nullptr;
}

std::recursive_mutex* engineMutex() {
  std::lock_guard<std::mutex> guard(g_engineMutexCreation);
  if (g_engineMutex == nullptr) g_engineMutex = new (std::nothrow) std::recursive_mutex;
  return g_engineMutex;
}

bool knownFunction(int fn) {
  switch (fn) {
    case kFnAddRecord:
    case kFnLastKey:
    case kFnIsamClose:
    case kFnIsamOpen:
    case kFnIsamInit:
    case kFnSerialBracket:
      return true;
    default:
      return false;
  }
}

// Closes every file still open, members before their hosts' last pass.
ErrorNumber closeAllFiles(EngineGlobals* inst) {
  ErrorNumber first = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < inst->fileTable.size(); ++n) {
      FCB* f = inst->fileTable[n].get();
      if (f == nullptr || f->state == FcbState::kFree || f->isMember()) continue;
      const bool host = (f->mode & kModeContainerHost) != 0;
      if ((pass == 0) == host) continue;
      ErrorNumber e = closeFcb(static_cast<int>(n));
      if (e != 0 && first == 0) first = e;
    }
  }
  return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error words, settings, status log

EngineSettings& engineSettings() {
  static EngineSettings settings;
  return settings;
}

EngineGlobals* currentInstance() { return g_current; }

ErrorNumber setUerr(ErrorNumber code) {
  if (g_current != nullptr) g_current->uerr_cod = code;
  return code;
}

ErrorNumber setIsam(ErrorNumber code, int fileNo) {
  if (g_current != nullptr) {
    g_current->isam_code = code;
    g_current->isamFileNo = fileNo;
    if (code != 0) g_current->uerr_cod = code;
  }
  return code;
}

void setSysio(uint32_t osCode) {
  if (g_current != nullptr) g_current->sysiocod = static_cast<int16_t>(osCode);
}

int logStatus(const std::string& message, int code) {
  platform::Env* e = env();
  const bool biased = code <= kLogNumberBias;
  const long number = biased ? (-static_cast<long>(code) - 199) : code;
  const int attempts = biased ? 1 : 11;
  std::unique_ptr<platform::File> file;
  platform::OsError err = 0;
  for (int i = 0; i < attempts; ++i) {
    err = e->openFile(engineSettings().statusLogPath, platform::kAccessReadWrite,
                      platform::kShareReadWrite, platform::Disposition::kOpenAlways, &file);
    if (err == 0) break;
    if (i + 1 < attempts && !virtualCloseOne()) break;
  }
  if (err != 0 || file == nullptr) return 10;
  if (code == kLogCreateOnly) return code;

  std::string entry;
  if (code != kLogMessageOnly) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    platform::LocalTime t = e->localTime();
    char line[64];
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
  if (file->size(&size) != 0) return 10;
  uint32_t done = 0;
  file->writeAt(size, entry.data(), static_cast<uint32_t>(entry.size()), &done);
  file->close();
  return code;
}

void internalError(int number) {
  char text[96];
  std::snprintf(text, sizeof text, "Unexpected internal ISAM engine error #%d (uerr_cod=%d)",
                number, g_current != nullptr ? g_current->uerr_cod : 0);
  logStatus(text, 0);
  env()->exitProcess(static_cast<uint32_t>(number));
  std::abort();  // not reached
}

int fileTableSize() {
  return g_current == nullptr ? 0 : static_cast<int>(g_current->fileTable.size());
}

bool growFileTable(int minimumSize) {
  EngineGlobals* inst = g_current;
  if (inst == nullptr) return false;
  constexpr int kLimit = kMaxFiles + kEngineFiles;
  int size = static_cast<int>(inst->fileTable.size());
  if (size >= minimumSize) return true;
  if (minimumSize > kLimit) return false;
  while (size < minimumSize) size += 128;
  if (size > kLimit) size = kLimit;
  try {
    inst->fileTable.resize(static_cast<size_t>(size));
    inst->isamTable.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dispatch

ErrorNumber dispatchCall(int fn, bool needsInstance, ErrorNumber (*body)(void*),
                         void* context) {
  const int index = fn & 0xFF;
  if (index >= 232) return body(context);

  std::recursive_mutex* mutex = engineMutex();
  if (mutex == nullptr) return 635;
  mutex->lock();
  EngineGlobals* inst = instanceOfThisThread();
  g_current = inst;
  if (inst == nullptr && needsInstance) {
    mutex->unlock();
    return 129;
  }
  if (++g_nesting > 1) {
    logStatus("Recursive ctserl:", fn);
    internalError(1101);
  }
  if (inst != nullptr) inst->uerr_cod = 0;

  ErrorNumber result;
  if (index < 1 || index > 231) {
    result = setUerr(170);
  } else if (!knownFunction(fn)) {
    logStatus("Bad raw function #. fn", fn);
    result = setUerr(170);
  } else {
    result = body(context);
    inst = g_current;  // ctisaminit creates it, ctisamclose removes it
    if (inst != nullptr) {
      if (result != 0 && inst->uerr_cod == 0 && inst->isam_code == 0) inst->uerr_cod = result;
      if (fn & kFnIsamLevel) {
        result = inst->isam_code != 0 ? inst->isam_code : inst->uerr_cod;
      } else {
        result = inst->uerr_cod;
      }
    }
  }

  if (g_nesting != 1) {
    if (g_nesting == 0) {
      logStatus("Zero ctunserl:", fn);
      internalError(1103);
    }
    logStatus("Recursive ctunserl:", fn);
    internalError(1102);
  }
  g_nesting = 0;
  mutex->unlock();
  return result;
}

// ---------------------------------------------------------------------------
// Handlers

namespace {

struct InitArgs {
  int nodeBuffers;
  int files;
  int sectors;
};

ErrorNumber doIsamInit(void* context) {
  InitArgs* a = static_cast<InitArgs*>(context);
  if (g_registry == nullptr) return 738;
  bool created = false;
  ErrorNumber err = createInstance(&created);
  if (err != 0) return err;
  EngineGlobals* inst = g_current;
  inst->userProfile = 33;

  auto fail = [&](ErrorNumber code) {
    unregisterInstance(inst);
    return code;
  };
  if (a->files < 0) return fail(11);
  if (inst->initialised) return fail(125);
  if (a->files > kMaxFiles) return fail(104);
  if (a->files > kMaxFiles - kEngineFiles) return fail(182);
  if (inst->userProfile & 0x800) return fail(454);

  int nodeBuffers = a->nodeBuffers;
  int dataBuffers = a->nodeBuffers;
  int sectors = a->sectors;
  if (sectors > kMaxSectors) {
    logStatus("Maximum PAGE_SIZE: 65536", 0);
    const int factor = sectors / kMaxSectors;
    nodeBuffers *= factor;
    dataBuffers *= factor;
    sectors = kMaxSectors;
  }
  if (sectors < 0) sectors = 0;
  try {
    inst->fileTable.clear();
    inst->fileTable.resize(static_cast<size_t>(a->files + kEngineFiles));
    inst->isamTable.clear();
    inst->isamTable.resize(static_cast<size_t>(a->files + kEngineFiles));
  } catch (const std::bad_alloc&) {
    return fail(83);
  }
  inst->filesRequested = a->files;
  inst->nodeBufferCount = nodeBuffers;
  inst->dataBufferCount = dataBuffers;
  inst->nodeSizeLimit = static_cast<uint32_t>(sectors) * 128u;
  for (auto& chain : inst->recordLocks) chain.clear();
  inst->dataExtension = ".dat";
  inst->indexExtension = ".idx";
  inst->memberSeparator = "!";
  for (auto& entry : inst->isamTable) entry.clear();
  inst->initialised = true;
  return 0;
}

ErrorNumber doIsamClose(void*) {
  EngineGlobals* inst = g_current;
  if (inst == nullptr || !inst->initialised) {
    setUerr(0);
    return 0;
  }
  ErrorNumber first = 0;
  for (size_t n = 0; n < inst->isamTable.size(); ++n) {
    const IsamEntry& entry = inst->isamTable[n];
    if (entry.kind == IsamEntry::Kind::kData && entry.openedBy != OpenedBy::kNotIsamOpen) {
      ErrorNumber e = closeFileSet(static_cast<int>(n));
      if (e != 0 && first == 0) first = e;
    }
  }
  inst->isamTable.clear();
  closeAllFiles(inst);
  inst->nodeCache.reset();
  for (auto& chain : inst->recordLocks) chain.clear();
  inst->initialised = false;
  unregisterInstance(inst);
  return first;
}

ErrorNumber doIsamOpenCall(void* context) {
  return doIsamOpen(static_cast<IsamFileDef*>(context));
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API

ErrorNumber ctinstreg(int maxThreads, unsigned options) {
  ensureCriticalSection();
  std::lock_guard<std::mutex> guard(*g_criticalSection);
  if (g_registry != nullptr) return 125;
  Registry* r = new (std::nothrow) Registry;
  if (r == nullptr) return 10;
  int slots = maxThreads < 1 ? 1 : maxThreads;
  r->options = options;
  if (options & 0x01) {
    slots += 1;
    r->fixedSlots = true;
    r->slotsInUse = slots;
  }
  try {
    r->slots.resize(static_cast<size_t>(slots));
    r->threadIds.assign(static_cast<size_t>(slots), 0);
  } catch (const std::bad_alloc&) {
    delete r;
    return 10;
  }
  if (!r->fixedSlots) {
    r->slots.clear();
    r->threadIds.clear();
  }
  g_registry = r;
  return 0;
}

ErrorNumber ctinstunreg() {
  if (g_csState.load() != 2) return 738;
  {
    std::lock_guard<std::mutex> guard(*g_criticalSection);
    if (g_registry == nullptr) return 738;
    delete g_registry;  // frees every instance
    g_registry = nullptr;
    g_current = nullptr;
  }
  delete g_criticalSection;
  g_criticalSection = nullptr;
  g_csState.store(0);
  return 0;
}

ErrorNumber ctisaminit(int nodeBuffers, int files, int sectors) {
  InitArgs args{nodeBuffers, files, sectors};
  return dispatchCall(kFnIsamInit, false, &doIsamInit, &args);
}

ErrorNumber ctisamopen(IsamFileDef* def) {
  return dispatchCall(kFnIsamOpen, true, &doIsamOpenCall, def);
}

ErrorNumber ctisamclose() { return dispatchCall(kFnIsamClose, false, &doIsamClose, nullptr); }

int16_t uerrCod() {
  EngineGlobals* inst = instanceOfThisThread();
  return inst == nullptr ? 0 : inst->uerr_cod;
}
int16_t isamCode() {
  EngineGlobals* inst = instanceOfThisThread();
  return inst == nullptr ? 0 : inst->isam_code;
}
int16_t sysioCod() {
  EngineGlobals* inst = instanceOfThisThread();
  return inst == nullptr ? 0 : inst->sysiocod;
}

}  // namespace isam
}  // namespace tvn
