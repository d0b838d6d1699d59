// The current instance and its file table.

#include "isam/instance.h"

#include <new>

namespace tvn {
namespace isam {

namespace {

EngineGlobals* g_current = nullptr;

}  // namespace

EngineGlobals* currentInstance() { return g_current; }

void selectInstance(EngineGlobals* inst) {
  g_current = inst;
  // A null inst converts to a null ErrorWords pointer, so both selections are cleared together.
  selectErrorWords(inst);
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
  // Steps of 128 can overshoot: from 1024, a request for 1025 gives 1152, cut to 1027.
  if (size > kLimit) size = kLimit;
  try {
    inst->fileTable.resize(static_cast<size_t>(size));
    // Growing may move the entries, so pointers into isamTable must be fetched again; each FCB
    // stays put behind its unique_ptr.
    inst->isamTable.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace isam
}  // namespace tvn
