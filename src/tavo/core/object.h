// The per-object data block of the record database interface, and the
// module-wide helpers every subsystem uses: Trace, host calls, the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dovral/dovral.h>
#include <tavo/tavo.h>

namespace tavo {

using DatabaseHeader = ::TavoFileHeader;
struct SecurityBlock;
struct DatabaseObject;

using CompareFn = int32_t (*)(const void* a, const void* b);
using GetIndexFn = uint32_t (*)(const DatabaseObject* obj, const void* id);

constexpr uint32_t kFileNameChars = 520;
constexpr uint32_t kMappingNameChars = 64;

// Field order is that of the interface's object block; fields after
// pSecurity are this implementation's own bookkeeping.
struct DatabaseObject {
  hOBJECT hSync;
  char szTempFile[kFileNameChars];
  void* hFile;     // platform file; null or kInvalidHandle when none
  void* hMapping;  // platform mapping; null when none
  uint8_t* pMappingView;
  DatabaseHeader* pHeader;
  CompareFn pfnCompare;
  GetIndexFn pfnGetIndex;
  uint32_t dwFlags;
  uint32_t dwScrambleState;
  uint32_t bWin9x;
  uint32_t dwClockCalls;
  uint32_t dwToday;
  uint32_t dwMaxAgeDays;
  uint32_t dwMaxSize;
  char szFileName[kFileNameChars];
  char szMappingName[kMappingNameChars];
  uint32_t dwMappedSize;
  SecurityBlock* pSecurity;
  // Depth of running methods on this object; a nested call (from a
  // cluster-full receiver) that would detach the object is refused.
  uint32_t dwBusy;
  // Set when the day clock failed: the next call asks the host again.
  uint32_t bClockRetry;
};

inline void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});

// Module-wide root handle, set by the entry at load.
extern hOBJECT g_root;

inline DatabaseObject* Data(hOBJECT obj) { return static_cast<DatabaseObject*>(obj->data); }

// The one way any part writes a message. The level window is tested here,
// inline, so a message outside it costs two comparisons and no call; the
// fault guard is suspended while the host formats.
// Directives consume: %d %u %x %X %c 32-bit, %I64X 64-bit, %p a pointer,
// %s a string, %terr a tERROR.
void TraceOut(hOBJECT obj, uint32_t level, const char* fmt, ...);

template <class... Args>
inline void Trace(hOBJECT obj, uint32_t level, const char* fmt, Args... args) {
  if (!obj) obj = g_root;
  if (!obj) return;
  const DvTraceSettings& ts = obj->trace;
  if (level < ts.wMinLevel || level > ts.wMaxLevel) return;
  TraceOut(obj, level, fmt, args...);
}

// Lock/Release of the sync child; Lock's negative result means not held.
tERROR LockSync(hOBJECT obj, uint32_t timeoutMs);
void ReleaseSync(hOBJECT obj);

constexpr uint32_t kLongLockMs = 30000;  // InitNew, Load, Save and the close
constexpr uint32_t kRecordLockMs = 500;  // the record methods

// LockSync with the failure trace every locking operation writes.
tERROR LockSyncTraced(hOBJECT obj, uint32_t timeoutMs);
// For calls that detach the object, made with the lock held: true when a
// method of the same object runs below this call on this thread (a
// cluster-full receiver), after the refusal was traced and the lock
// released. The caller then returns errFAILURE.
bool RefuseWhileBusy(hOBJECT obj, const char* op);

// Host services, called with the fault guard suspended.
tERROR HostAlloc(hOBJECT obj, void** out, uint32_t size);
void HostFree(hOBJECT obj, void* p);
tERROR HostSendMessage(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* buffer,
                       uint32_t* size);

// The two imported date functions, filled at load.
extern DvNowFn g_Now;
extern DvDTIntervalGetFn g_DTIntervalGet;

}  // namespace tavo
