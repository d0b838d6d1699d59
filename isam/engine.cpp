// The engine instance registry, the serialised dispatch, ctinstreg,
// ctinstunreg, ctisaminit and ctisamclose.

#include "isam/dispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "isam/fcb.h"
#include "isam/fcb_tree_file.h"
#include "isam/file_io.h"
#include "isam/file_set.h"
#include "isam/record_space.h"
#include "platform/platform.h"

namespace tvn {
namespace isam {

namespace {

// doIsamInit turns sectors into bytes at 128 each, so 512 of them give the 65536 bytes named in
// its log line.
constexpr int kMaxSectors = 512;

// The process-wide registry of instances. Guarded by the critical section.
struct Registry {
  unsigned options = 0;
  // Set by option bit 0x01: the slots are all made at registration, and a thread that finds none
  // free is refused. Otherwise the two vectors grow and shrink with the instances.
  bool fixedSlots = false;
  int slotsInUse = 0;
  std::vector<std::unique_ptr<EngineGlobals>> slots;
  std::vector<uint32_t> threadIds;  // parallel to slots; 0 = empty
  // The result of the last successful lookup. It is only a hint, checked against the slot before
  // use and reset whenever an instance is removed.
  uint32_t cachedThread = 0;
  int cachedSlot = -1;
};

// Critical-section creation state: 0 none, 1 being created, 2 ready.
std::atomic<int> g_csState{0};
// Made by ensureCriticalSection and deleted by ctinstunreg, which sets the state back to 0 so that
// a later ctinstreg can make a new one.
std::mutex* g_criticalSection = nullptr;
Registry* g_registry = nullptr;

// The engine mutex is recursive so that a call made from inside a call
// reaches the nesting check (and ends the process) instead of hanging.
std::recursive_mutex* g_engineMutex = nullptr;
// Guards only the creation of the engine mutex on first use; ctinstunreg leaves that mutex in
// place.
std::mutex g_engineMutexCreation;
// Read and changed only while the engine mutex is held: 0 between calls, 1 while a call runs.
int g_nesting = 0;

platform::Env* env() { return platform::Env::Default(); }

// One caller wins the change from 0 to 1 and makes the mutex; the others wait until the state is
// 2, so none returns before g_criticalSection is set.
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
  // The slot index may be out of date, so range, occupancy and thread are all tested before the
  // cached slot is used; otherwise the search below decides.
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

// Null when nothing is registered or the thread has no instance. It takes the critical section
// itself, so code that already holds it must call findInstanceLocked instead.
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
  // The last instance points back to the first; a single instance is both and points to itself.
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
    if (slot != nullptr && name == slot->instanceName) return error::kInstanceExists;
  }
  // A slot already marked with this thread comes first, then an empty unmarked one, and only then
  // is the registry extended.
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
    // ctinstreg(3, 1) makes four slots, so a fifth thread ends here.
    if (r->fixedSlots) return error::kNoInstanceSlot;
    try {
      r->slots.emplace_back();
      r->threadIds.push_back(0);
    } catch (const std::bad_alloc&) {
      return error::kNoInstanceMemory;
    }
    chosen = static_cast<int>(r->slots.size()) - 1;
    ++r->slotsInUse;
  }
  EngineGlobals* inst = new (std::nothrow) EngineGlobals;
  if (inst == nullptr) return error::kNoInstanceMemory;
  std::snprintf(inst->instanceName, sizeof inst->instanceName, "%u", tid);
  inst->threadId = tid;
  // From here the slot's unique_ptr owns the instance; inst and the selected pointer only borrow
  // it.
  r->slots[chosen].reset(inst);
  r->threadIds[chosen] = tid;
  r->cachedThread = tid;
  r->cachedSlot = chosen;
  relinkRingLocked();
  // doIsamInit fetches the new instance through currentInstance(), so it must be selected before
  // the return.
  selectInstance(inst);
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
      // This frees the instance, so a caller must not use inst afterwards.
      r->slots[i].reset();
      r->threadIds[i] = 0;
      if (!r->fixedSlots) {
        // Both vectors lose the same index to stay parallel. Later instances move down one place,
        // which is why the cached slot is dropped below.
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
  // callResult runs after the handler and tests currentInstance() for null, so a freed instance
  // must not stay selected.
  if (currentInstance() == inst) selectInstance(nullptr);
}

std::recursive_mutex* engineMutex() {
  std::lock_guard<std::mutex> guard(g_engineMutexCreation);
  if (g_engineMutex == nullptr) g_engineMutex = new (std::nothrow) std::recursive_mutex;
  return g_engineMutex;
}

// The whole number is compared, not just its low byte: 40 shares the low byte of kFnAddRecord (296
// = 256 + 40) but is still refused.
bool knownFunction(int fn) {
  switch (fn) {
    case kFnAddRecord:
    case kFnAddedRecord:
    case kFnTakeBack:
    case kFnRecountKeys:
    case kFnLastKey:
    case kFnFirstKey:
    case kFnEqualKey:
    case kFnGreaterKey:
    case kFnGreaterEqKey:
    case kFnLessKey:
    case kFnLessEqKey:
    case kFnNextKey:
    case kFnPrevKey:
    case kFnTargetKey:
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
  // Pass 0 closes the files that are not container hosts and pass 1 the hosts; entries that are
  // members are skipped in both. An error does not stop the loop: the first one is kept and the
  // remaining files are still closed.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t n = 0; n < inst->fileTable.size(); ++n) {
      FCB* f = inst->fileTable[n].get();
      if (f == nullptr || f->state == FcbState::kFree || f->isMember()) continue;
      const bool host = (f->mode & kModeContainerHost) != 0;
      if ((pass == 0) == host) continue;
      // An index has its waiting nodes written before its control block is closed.
      ErrorNumber e = f->isIndex() ? writeWaitingNodes(static_cast<int>(n), true) : 0;
      if (e != 0 && first == 0) first = e;
      e = closeFcb(static_cast<int>(n));
      if (e != 0 && first == 0) first = e;
    }
  }
  return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

CallEntry enterCall(int fn, bool needsInstance, ErrorNumber* result) {
  std::recursive_mutex* mutex = engineMutex();
  if (mutex == nullptr) {
    *result = error::kMutexCreateFailed;
    return CallEntry::kRefused;
  }
  mutex->lock();
  EngineGlobals* inst = instanceOfThisThread();
  selectInstance(inst);
  // dispatchCall returns at once on kRefused without calling leaveCall, so the mutex has to be
  // released here.
  if (inst == nullptr && needsInstance) {
    mutex->unlock();
    *result = error::kNoInstance;
    return CallEntry::kRefused;
  }
  // The mutex lets the same thread in again, so a count above 1 can only mean a call made from
  // inside a call.
  if (++g_nesting > 1) {
    logStatus("Recursive ctserl:", fn);
    internalError(error::kNestedCall);
  }
  // The last call's error is cleared here; isam_code is left as it was.
  if (inst != nullptr) inst->uerr_cod = 0;

  const int index = fn & 0xFF;
  // The mutex stays held on both kRejected paths, and dispatchCall releases it through leaveCall.
  if (index < 1 || index > 231) {
    *result = setUerr(error::kBadFunction);
    return CallEntry::kRejected;
  }
  if (!knownFunction(fn)) {
    logStatus("Bad raw function #. fn", fn);
    *result = setUerr(error::kBadFunction);
    return CallEntry::kRejected;
  }
  return CallEntry::kRun;
}

ErrorNumber callResult(int fn, ErrorNumber result) {
  EngineGlobals* inst = currentInstance();  // ctisaminit creates it, ctisamclose removes it
  if (inst == nullptr) return result;
  // A handler may return an error without storing it. It is copied to uerr_cod only when neither
  // code is set, so a code already recorded is not replaced.
  if (result != 0 && inst->uerr_cod == 0 && inst->isam_code == 0) inst->uerr_cod = result;
  // kFnIsamInit has bit 0x100 and takes this branch; kFnSerialBracket (187) lacks it and reports
  // uerr_cod alone.
  if (fn & kFnIsamLevel) return inst->isam_code != 0 ? inst->isam_code : inst->uerr_cod;
  return inst->uerr_cod;
}

ErrorNumber leaveCall(int fn, ErrorNumber result) {
  if (g_nesting != 1) {
    if (g_nesting == 0) {
      logStatus("Zero ctunserl:", fn);
      internalError(error::kUnbalancedLeave);
    }
    logStatus("Recursive ctunserl:", fn);
    internalError(error::kNestedLeave);
  }
  // Reset before the unlock, since the next thread counts up from this value as soon as it holds
  // the mutex.
  g_nesting = 0;
  g_engineMutex->unlock();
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

ErrorNumber doIsamInit(const InitArgs* a) {
  if (g_registry == nullptr) return error::kNotRegistered;
  bool created = false;
  ErrorNumber err = createInstance(&created);
  // No instance was made on this path, so there is none to remove; one the thread already had
  // stays as it was.
  if (err != 0) return err;
  EngineGlobals* inst = currentInstance();
  inst->userProfile = 33;

  // From here on a failure removes the instance just made, so the thread can call ctisaminit
  // again.
  auto fail = [&](ErrorNumber code) {
    unregisterInstance(inst);
    return code;
  };
  if (a->files < 0) return fail(error::kBadFileCount);
  if (inst->initialised) return fail(error::kAlreadyRegistered);
  if (a->files > kMaxFiles) return fail(error::kTooManyFiles);
  // The tables hold kEngineFiles entries on top of those requested, and the sum has to stay within
  // kMaxFiles.
  if (a->files > kMaxFiles - kEngineFiles) return fail(error::kNoEngineFiles);
  if (inst->userProfile & 0x800) return fail(error::kBadUserProfile);

  int nodeBuffers = a->nodeBuffers;
  int dataBuffers = a->nodeBuffers;
  int sectors = a->sectors;
  if (sectors > kMaxSectors) {
    logStatus("Maximum PAGE_SIZE: 65536", 0);
    // The excess goes into more buffers: 1024 sectors give factor 2, so 50 buffers become 100 of
    // 512 sectors. The division drops the remainder, so 1000 sectors give factor 1 and leave the
    // buffer counts alone.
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
    return fail(error::kNoTableMemory);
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
  // Set last, because doIsamClose treats an instance without it as having nothing to close.
  inst->initialised = true;
  return 0;
}

ErrorNumber doIsamClose() {
  EngineGlobals* inst = currentInstance();
  // Closing without an initialised instance is no error, so a second ctisamclose returns 0.
  if (inst == nullptr || !inst->initialised) {
    setUerr(error::kNoError);
    return 0;
  }
  ErrorNumber first = 0;
  for (size_t n = 0; n < inst->isamTable.size(); ++n) {
    const IsamEntry& entry = inst->isamTable[n];
    // Sets are closed through their data file's entry; files opened in other ways are left to
    // closeAllFiles.
    if (entry.kind == IsamEntry::Kind::kData && entry.openedBy != OpenedBy::kNotIsamOpen) {
      ErrorNumber e = closeFileSet(static_cast<int>(n));
      if (e != 0 && first == 0) first = e;
    }
  }
  inst->isamTable.clear();
  closeAllFiles(inst);
  // The node cache goes only after closeAllFiles, which still writes waiting index nodes.
  inst->nodeCache.reset();
  for (auto& chain : inst->recordLocks) chain.clear();
  inst->initialised = false;
  unregisterInstance(inst);
  return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API

ErrorNumber ctinstreg(int maxThreads, unsigned options) {
  ensureCriticalSection();
  std::lock_guard<std::mutex> guard(*g_criticalSection);
  if (g_registry != nullptr) return error::kAlreadyRegistered;
  setHandleReclaimer(&virtualCloseOne);
  Registry* r = new (std::nothrow) Registry;
  if (r == nullptr) return error::kOutOfMemory;
  // At least one slot is made, even for a maxThreads of 0 or less.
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
    return error::kOutOfMemory;
  }
  // A growing registry starts empty: createInstance adds one slot for each new thread, so the
  // sizing above only reserves room.
  if (!r->fixedSlots) {
    r->slots.clear();
    r->threadIds.clear();
  }
  // Published only when complete, so a failed registration leaves g_registry null and can be tried
  // again.
  g_registry = r;
  return 0;
}

ErrorNumber ctinstunreg() {
  // The inner block ends the guard before the mutex it holds is deleted below.
  if (g_csState.load() != 2) return error::kNotRegistered;
  {
    std::lock_guard<std::mutex> guard(*g_criticalSection);
    if (g_registry == nullptr) return error::kNotRegistered;
    delete g_registry;  // frees every instance
    g_registry = nullptr;
    selectInstance(nullptr);
  }
  delete g_criticalSection;
  g_criticalSection = nullptr;
  g_csState.store(0);
  return 0;
}

ErrorNumber ctisaminit(int nodeBuffers, int files, int sectors) {
  InitArgs args{nodeBuffers, files, sectors};
  // No instance is required, because the handler is what creates it.
  return dispatchCall(kFnIsamInit, false, [&] { return doIsamInit(&args); });
}

ErrorNumber ctisamopen(IsamFileDef* def) {
  return dispatchCall(kFnIsamOpen, true, [def] { return doIsamOpen(def); });
}

// No instance is required here either, so that closing twice reaches the handler and gives 0
// instead of error 129.
ErrorNumber ctisamclose() { return dispatchCall(kFnIsamClose, false, [] { return doIsamClose(); }); }

// These readers bypass the dispatch, which would clear uerr_cod on entry; a thread without an
// instance reads 0.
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
uint64_t currentRecordPosition() {
  EngineGlobals* inst = instanceOfThisThread();
  return inst == nullptr ? 0 : inst->currentRecord;
}

}  // namespace isam
}  // namespace tvn
