// Private types of the Dovral host: the host, its registered interfaces,
// the record behind every object handle, and the pieces shared by its units.
#pragma once

#include <dovral/dovral.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dovral {

// Number of internal handler slots an interface has; missing ones are null.
inline constexpr uint32_t kInternalSlots = 12;
inline constexpr uint32_t kSlotObjectInit = 2;
inline constexpr uint32_t kSlotObjectInitDone = 3;
inline constexpr uint32_t kSlotObjectClose = 5;

// A registered interface. The tables are copied, so the object handles'
// method pointers stay valid for as long as the interface is registered.
struct Interface {
  uint32_t iid = 0;
  uint32_t pluginId = 0;
  uint32_t version = 0;
  uint32_t dataSize = 0;
  uint32_t ownerModule = 0;  // id of the module whose entry registered it; 0 none
  std::vector<DvInternalHandler> internals;
  std::vector<DvFn> methods;
  std::vector<DvPropertyEntry> props;
  std::vector<DvPropertyEntry> extraProps;  // AddProperties, looked up after props

  DvInternalHandler Internal(uint32_t slot) const {
    return slot < internals.size() ? internals[slot] : nullptr;
  }
};

struct LockBlock;  // the shared part of a sync object (sync.cpp)

enum class ObjectKind { kRoot, kInterface, kSync };

// What a handle's host field points at. The handle lives inside, so a
// handle leads here through handle.host and back through &handle.
struct ObjectRec {
  DvObject handle{};
  DvHost* host = nullptr;
  ObjectKind kind = ObjectKind::kInterface;
  const Interface* iface = nullptr;  // kInterface only
  ObjectRec* parent = nullptr;
  std::vector<ObjectRec*> children;  // guarded by the host's mutex
  // Sync children: the name set before FinishChildObject, and the shared
  // lock once finished (process-wide mapping, never unmapped).
  std::string syncName;
  LockBlock* lock = nullptr;
  // The last failure the module reported on this object; written under
  // the host's mutex, read by the program without it (the text's storage
  // never moves, so a reader sees at worst a text being rewritten).
  tERROR lastResult = 0;
  char lastError[DV_LAST_ERROR_CHARS] = {};
};

inline ObjectRec* Rec(hOBJECT obj) { return obj ? static_cast<ObjectRec*>(obj->host) : nullptr; }

struct Module {
  uint32_t id = 0;
  void* dl = nullptr;  // dlopen handle; null for an entry linked into the program
  DvPluginEntryFn entry = nullptr;
  std::string label;
};

struct Subscription {
  uint32_t token;
  uint32_t msgClass;
  uint32_t msgId;
  DvMessageHandler handler;
  void* ctx;
};

}  // namespace dovral

struct DvHost {
  std::mutex mu;      // registry, objects, children, subscriptions, sink, levels, error
  std::mutex loadMu;  // one module load or unload at a time
  DvTracer tracer{};
  dovral::ObjectRec root;
  std::vector<dovral::Module> modules;  // load order
  uint32_t nextModuleId = 1;
  uint32_t loadingModule = 0;  // module whose entry runs now (RegisterInterface owner)
  std::map<uint32_t, std::unique_ptr<dovral::Interface>> interfaces;
  std::vector<dovral::ObjectRec*> objects;  // live interface objects, creation order
  uint16_t defaultMin = 1;                  // nothing passes until the program opens the window
  uint16_t defaultMax = 0;
  DvTraceSink sink = nullptr;
  void* sinkCtx = nullptr;
  std::vector<dovral::Subscription> subs;
  uint32_t nextToken = 1;
  std::string lastError;

  void SetError(std::string text) {
    std::lock_guard<std::mutex> g(mu);
    lastError = std::move(text);
  }
};

namespace dovral {

extern const DvSystemMethods kSystemMethods;

// Records the last error of an object (host.cpp): what SetLastError does
// for the module, for the host's own failures on the object's behalf.
void SetObjectError(ObjectRec* rec, tERROR result, const std::string& message);

// Runs ObjectClose, closes the object's children, frees it (host.cpp).
tERROR CloseObject(ObjectRec* rec, bool force);
void CloseRootChildren(DvHost* host);

// Sync children (sync.cpp).
tERROR SyncSetName(ObjectRec* child, uint32_t propId, const char* text, uint32_t size);
tERROR SyncFinish(ObjectRec* child);

// The two import functions (clock.cpp).
tERROR Now(int64_t* out);
tERROR DTIntervalGet(const int64_t* dt, const int64_t* dt2, int64_t* out, int64_t unit);

// Metadata record check (metadata.cpp): empty on success, else the reason.
std::string CheckMetadata(const void* record, size_t size);

// Name of a known result value, or null (format.cpp).
const char* KnownErrorName(tERROR e);

// Formats like the tracer into a string (format.cpp).
std::string FormatV(const char* fmt, va_list args);

}  // namespace dovral
