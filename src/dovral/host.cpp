// The host's objects: creation and close through the interface's internal
// handlers, the system methods every handle reaches, properties served from
// the property table or its handlers, messages, and the tracer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dovral/host_internal.h"

namespace dovral {
namespace {

// Gives null both for a null handle and for a handle whose host field is empty, so callers test
// one pointer for both cases.
DvHost* HostOf(hOBJECT obj) {
  ObjectRec* rec = Rec(obj);
  return rec ? rec->host : nullptr;
}

// ---- Root operations ----

tERROR ResolveImports(hOBJECT root, uint32_t, const DvImportEntry* table, uint32_t) {
  // The table ends at the entry whose slot, kind and id are all zero. Entries are resolved in
  // order and each slot is written at once, so when an unknown import stops the walk the slots
  // before it are already filled.
  DvHost* host = HostOf(root);
  if (!host || !table) return errDV_BAD_PARAMETER;
  for (const DvImportEntry* e = table; e->pSlot || e->dwKind || e->dwId; ++e) {
    void* fn = nullptr;
    if (e->dwKind == DV_IMPORT_NOW_KIND && e->dwId == DV_IMPORT_NOW_ID) {
      fn = reinterpret_cast<void*>(&Now);
    } else if (e->dwKind == DV_IMPORT_DTINTERVAL_KIND && e->dwId == DV_IMPORT_DTINTERVAL_ID) {
      fn = reinterpret_cast<void*>(&DTIntervalGet);
    } else {
      char text[96];
      std::snprintf(text, sizeof text, "unknown import: kind %u, id 0x%08X", e->dwKind, e->dwId);
      host->SetError(text);
      return errDV_IMPORT_UNKNOWN;
    }
    // Checked after the lookup, so an entry with a null slot and an unknown id is reported as an
    // unknown import, with its text in the host's last error.
    if (!e->pSlot) return errDV_BAD_PARAMETER;
    *static_cast<void**>(e->pSlot) = fn;
  }
  return 0;
}

tERROR RegisterInterface(hOBJECT root, uint32_t iid, uint32_t pluginId, uint32_t, uint32_t version,
                         uint32_t, const DvInternalHandler* internals, uint32_t internalCount,
                         const DvFn* methods, uint32_t methodCount, const DvPropertyEntry* props,
                         uint32_t propCount, uint32_t dataSize, uint32_t) {
  DvHost* host = HostOf(root);
  // A null table is accepted as long as its count is zero.
  if (!host || (internalCount && !internals) || (methodCount && !methods) || (propCount && !props))
    return errDV_BAD_PARAMETER;
  // The interface is built and its tables copied before the mutex is taken. If the id turns out to
  // be in use, the unique_ptr frees it on return and the registry is unchanged.
  auto iface = std::make_unique<Interface>();
  iface->iid = iid;
  iface->pluginId = pluginId;
  iface->version = version;
  iface->dataSize = dataSize;
  iface->internals.assign(internals, internals + internalCount);
  // Pads a short handler table with nulls, so a module that passes 4 handlers gets slots 4 to 11
  // empty. A longer table keeps its extra entries.
  if (iface->internals.size() < kInternalSlots) iface->internals.resize(kInternalSlots, nullptr);
  iface->methods.assign(methods, methods + methodCount);
  iface->props.assign(props, props + propCount);
  std::lock_guard<std::mutex> g(host->mu);
  // The sync object's id is built into the host.
  if (iid == DV_IID_SYNC || host->interfaces.count(iid)) return errDV_ALREADY_EXISTS;
  // Ties the interface to the module whose entry is running. AddProperties compares against this
  // id, and unloading the module drops the interfaces that carry it.
  iface->ownerModule = host->loadingModule;
  host->interfaces.emplace(iid, std::move(iface));
  return 0;
}

tERROR AddProperties(hOBJECT root, uint32_t iid, const DvPropertyEntry* props, uint32_t count) {
  DvHost* host = HostOf(root);
  if (!host || (count && !props)) return errDV_BAD_PARAMETER;
  std::lock_guard<std::mutex> g(host->mu);
  auto it = host->interfaces.find(iid);
  if (it == host->interfaces.end()) return errDV_INTERFACE_UNKNOWN;
  Interface& iface = *it->second;
  // Objects may already look properties up without the mutex; only the
  // interface's registering module adds, while its entry runs.
  if (iface.ownerModule != host->loadingModule) return errDV_BAD_PARAMETER;
  // Searches the original table and the added list, which includes entries appended earlier in the
  // same call. A batch that repeats one of its own ids is therefore refused as well.
  auto served = [&](uint32_t id) {
    for (const auto* list : {&iface.props, &iface.extraProps})
      for (const DvPropertyEntry& p : *list)
        if (p.dwPropId == id) return true;
    return false;
  };
  // All or none: a refused id leaves the interface as it was.
  const size_t before = iface.extraProps.size();
  for (uint32_t i = 0; i < count; ++i) {
    if (served(props[i].dwPropId)) {
      iface.extraProps.resize(before);
      return errDV_ALREADY_EXISTS;
    }
    iface.extraProps.push_back(props[i]);
  }
  return 0;
}

// ---- Object operations ----

tERROR CreateChildObject(hOBJECT obj, hOBJECT* child, uint32_t iid, uint32_t, uint32_t) {
  // Makes the only kind of child the host offers, a sync object. At this point it has neither name
  // nor lock: SetStringProperty and then FinishChildObject have to follow on the returned handle.
  ObjectRec* parent = Rec(obj);
  if (!parent || !child) return errDV_BAD_PARAMETER;
  if (iid != DV_IID_SYNC) return errDV_INTERFACE_UNKNOWN;
  auto* rec = new (std::nothrow) ObjectRec;
  if (!rec) return errDV_NO_MEMORY;
  rec->host = parent->host;
  rec->kind = ObjectKind::kSync;
  rec->parent = parent;
  rec->handle.sys = &kSystemMethods;
  // The trace window is copied from the parent once; later level changes on the parent do not
  // reach this child.
  rec->handle.trace = parent->handle.trace;
  // Rec() follows this field from a handle to its record, so it must be set before the handle is
  // given out.
  rec->handle.host = rec;
  {
    std::lock_guard<std::mutex> g(rec->host->mu);
    // From here the parent owns the record. CloseChildren deletes it when the parent closes, and
    // there is no separate close for a child.
    parent->children.push_back(rec);
  }
  *child = &rec->handle;
  return 0;
}

// Sets the name of a sync child. It belongs between CreateChildObject and FinishChildObject,
// because the record holds the name for the finishing step.
tERROR SetStringProperty(hOBJECT obj, uint32_t, uint32_t propId, const char* text, uint32_t size,
                         int32_t) {
  return SyncSetName(Rec(obj), propId, text, size);
}

tERROR FinishChildObject(hOBJECT obj) { return SyncFinish(Rec(obj)); }

tERROR AllocMemory(hOBJECT, void** out, uint32_t size) {
  if (!out) return errDV_BAD_PARAMETER;
  *out = std::malloc(size ? size : 1);
  return *out ? 0 : errDV_NO_MEMORY;
}

// Counterpart of AllocMemory. The pointer must come from malloc, and null is allowed because free
// ignores it.
tERROR FreeMemory(hOBJECT, void* p) {
  std::free(p);
  return 0;
}

tERROR SendObjectMessage(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void*, void* buffer,
                         uint32_t* size) {
  DvHost* host = HostOf(obj);
  if (!host) return errDV_BAD_PARAMETER;
  // Only the tokens are collected under the mutex. A zero class or id in a subscription matches
  // everything, so one for class 0 and id 7 receives a message of class 3 and id 7. A handler
  // subscribed during delivery is not in this list and first sees the next message.
  std::vector<uint32_t> tokens;
  {
    std::lock_guard<std::mutex> g(host->mu);
    for (const Subscription& s : host->subs)
      if ((s.msgClass == 0 || s.msgClass == msgClass) && (s.msgId == 0 || s.msgId == msgId))
        tokens.push_back(s.token);
  }
  // Handlers run without the host's mutex: they may call back into the host
  // and the module, and subscribe or unsubscribe. One that an earlier
  // handler unsubscribed is skipped.
  for (uint32_t token : tokens) {
    DvMessageHandler handler = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard<std::mutex> g(host->mu);
      for (const Subscription& s : host->subs)
        if (s.token == token) {
          handler = s.handler;
          ctx = s.ctx;
        }
    }
    // The size is read again for each handler, so if one changes the caller's size through a
    // pointer it holds, the next handler gets the new value. The send reports success even if
    // nobody was subscribed.
    if (handler) handler(ctx, obj, msgClass, msgId, buffer, size ? *size : 0);
  }
  return 0;
}

// Result and text are replaced together under the mutex. A null message clears the old text, and a
// long one is cut to fit the record's fixed buffer. The record must have a host, which both
// callers check first.
void StoreLastError(ObjectRec* rec, tERROR result, const char* message) {
  std::lock_guard<std::mutex> g(rec->host->mu);
  rec->lastResult = result;
  std::snprintf(rec->lastError, sizeof rec->lastError, "%s", message ? message : "");
}

tERROR SetLastError(hOBJECT obj, tERROR result, const char* message) {
  ObjectRec* rec = Rec(obj);
  if (!rec || !rec->host) return errDV_BAD_PARAMETER;
  StoreLastError(rec, result, message);
  return 0;
}

// ---- Tracer ----

tERROR TraceOutput(DvTracer* tracer, hOBJECT obj, uint32_t level, const char* fmt, va_list args) {
  auto* host = tracer ? static_cast<DvHost*>(tracer->impl) : nullptr;
  if (!host) return errDV_BAD_PARAMETER;
  // Formatting happens before the mutex is taken, so a long line does not hold up other users of
  // the host.
  const std::string line = FormatV(fmt, args);
  DvTraceSink sink;
  void* ctx;
  {
    // Sink and context are copied as a pair, so a sink is not called with another one's context.
    // The call itself runs unlocked, which lets a sink use host functions that take the same
    // mutex.
    std::lock_guard<std::mutex> g(host->mu);
    sink = host->sink;
    ctx = host->sinkCtx;
  }
  if (sink) {
    sink(ctx, obj, level, line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return 0;
}

// Closes the children of rec, deepest first. Sync children hold a mapping
// that stays for the life of the process, so freeing the record is all.
void CloseChildren(ObjectRec* rec) {
  // Swapping the list out empties it under the mutex and lets the recursion below lock again for
  // each child; the mutex is not recursive, so holding it across the loop would deadlock. Siblings
  // go in reverse order of creation.
  std::vector<ObjectRec*> children;
  {
    std::lock_guard<std::mutex> g(rec->host->mu);
    children.swap(rec->children);
  }
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    CloseChildren(*it);
    delete *it;
  }
}

// The registered table is searched before the added properties. Root and sync handles have no
// interface, so every id is unknown on them.
const DvPropertyEntry* FindProperty(hOBJECT obj, uint32_t propId) {
  ObjectRec* rec = Rec(obj);
  if (!rec || !rec->iface) return nullptr;
  for (const DvPropertyEntry& p : rec->iface->props)
    if (p.dwPropId == propId) return &p;
  for (const DvPropertyEntry& p : rec->iface->extraProps)
    if (p.dwPropId == propId) return &p;
  return nullptr;
}

// Attribute word of a constant whose dwValue is the address of its bytes.
constexpr uint32_t kAttrByAddress = 12;

}  // namespace

// The entries are assigned by position and must stay in the order in which DvSystemMethods
// declares its fields.
const DvSystemMethods kSystemMethods = {
    sizeof(DvSystemMethods),
    ResolveImports, RegisterInterface, CreateChildObject, SetStringProperty, FinishChildObject,
    AllocMemory,    FreeMemory,        SendObjectMessage, SetLastError,      AddProperties,
};

void SetObjectError(ObjectRec* rec, tERROR result, const std::string& message) {
  if (rec && rec->host) StoreLastError(rec, result, message.c_str());
}

// Used by the host's own teardown (force) and by dv_object_close. An
// object whose ObjectClose refuses (a method of it is still running, the
// close came from inside it) stays alive unless the host is going away.
tERROR CloseObject(ObjectRec* rec, bool force) {
  tERROR e = 0;
  // Called without the mutex, because the module's handler may reach system methods that lock it.
  // An empty slot counts as success.
  if (DvInternalHandler close = rec->iface->Internal(kSlotObjectClose)) e = close(&rec->handle);
  if (e < 0 && !force) return e;
  // The module may still use its sync child inside ObjectClose; only now
  // does it go.
  CloseChildren(rec);
  {
    std::lock_guard<std::mutex> g(rec->host->mu);
    // Unlinking must come before the delete. The loop in dv_host_destroy takes the last listed
    // object until the list is empty, so an entry left behind would be closed again after being
    // freed.
    auto& objs = rec->host->objects;
    for (auto it = objs.begin(); it != objs.end(); ++it)
      if (*it == rec) {
        objs.erase(it);
        break;
      }
  }
  std::free(rec->handle.data);
  delete rec;
  // With force, a refusal from ObjectClose is still returned although the object is gone; without
  // force, a negative result means the handle is still alive.
  return e;
}

// The root record is a member of DvHost, so only its children are freed here and the record goes
// with the host.
void CloseRootChildren(DvHost* host) { CloseChildren(&host->root); }

}  // namespace dovral

using dovral::ObjectKind;
using dovral::ObjectRec;
using dovral::Rec;

extern "C" {

DV_EXPORT DvHost* dv_host_create(void) {
  auto* host = new (std::nothrow) DvHost;
  if (!host) return nullptr;
  host->tracer.TraceOutput = dovral::TraceOutput;
  // TraceOutput receives only the tracer and finds its way back to the host through this pointer.
  host->tracer.impl = host;
  ObjectRec& root = host->root;
  root.host = host;
  root.kind = ObjectKind::kRoot;
  root.handle.sys = &dovral::kSystemMethods;
  // The window is copied here, before the program can change the defaults, so the root needs
  // dv_object_set_trace_levels to open its own.
  root.handle.trace = DvTraceSettings{&host->tracer, host->defaultMax, host->defaultMin};
  root.handle.host = &root;
  return host;
}

// The text belongs to the host and the pointer holds only until the error is next set, for example
// by another module load. Copy it to keep it.
DV_EXPORT const char* dv_host_last_error(DvHost* host) {
  if (!host) return "";
  std::lock_guard<std::mutex> g(host->mu);
  return host->lastError.c_str();
}

// Returns 1 if the interface is registered, else 0 with the outputs untouched. Each output may be
// null. The property count is that of the registered table and leaves out those from
// AddProperties.
DV_EXPORT int dv_host_interface_info(DvHost* host, uint32_t iid, uint32_t* methodCount,
                                     uint32_t* propCount, uint32_t* dataSize) {
  if (!host) return 0;
  std::lock_guard<std::mutex> g(host->mu);
  auto it = host->interfaces.find(iid);
  if (it == host->interfaces.end()) return 0;
  if (methodCount) *methodCount = static_cast<uint32_t>(it->second->methods.size());
  if (propCount) *propCount = static_cast<uint32_t>(it->second->props.size());
  if (dataSize) *dataSize = it->second->dataSize;
  return 1;
}

// Builds the record, gives it zeroed module data and runs ObjectInit. The object joins the host's
// list, and the caller gets the handle, only once that has succeeded. dv_object_init_done is the
// separate second step.
DV_EXPORT tERROR dv_object_create(DvHost* host, uint32_t iid, hOBJECT* out) {
  if (!host || !out) return errDV_BAD_PARAMETER;
  auto* rec = new (std::nothrow) ObjectRec;
  if (!rec) return errDV_NO_MEMORY;
  {
    std::lock_guard<std::mutex> g(host->mu);
    auto it = host->interfaces.find(iid);
    if (it == host->interfaces.end()) {
      delete rec;
      return errDV_INTERFACE_UNKNOWN;
    }
    // The registry owns the interface through a unique_ptr, so this plain pointer stays good after
    // the mutex is released, until the owning module is unloaded.
    rec->iface = it->second.get();
    rec->handle.trace = DvTraceSettings{&host->tracer, host->defaultMax, host->defaultMin};
  }
  rec->host = host;
  rec->kind = ObjectKind::kInterface;
  rec->handle.methods = rec->iface->methods.data();
  rec->handle.sys = &dovral::kSystemMethods;
  rec->handle.host = rec;
  // At least one byte is requested, so a null result can only mean lack of memory even when the
  // interface declares no data.
  rec->handle.data = std::calloc(1, rec->iface->dataSize ? rec->iface->dataSize : 1);
  if (!rec->handle.data) {
    delete rec;
    return errDV_NO_MEMORY;
  }
  // Runs without the mutex, since the module may create its sync child here and CreateChildObject
  // locks it.
  if (DvInternalHandler init = rec->iface->Internal(dovral::kSlotObjectInit)) {
    const tERROR e = init(&rec->handle);
    if (e < 0) {
      // After a failed init ObjectClose is not called. The children made so far, the data block
      // and the record are released here, and the out handle stays unwritten.
      dovral::CloseChildren(rec);
      std::free(rec->handle.data);
      delete rec;
      return e;
    }
  }
  {
    std::lock_guard<std::mutex> g(host->mu);
    host->objects.push_back(rec);
  }
  *out = &rec->handle;
  return 0;
}

// A missing handler counts as success. A failure does not free the object; the caller still has to
// close it.
DV_EXPORT tERROR dv_object_init_done(hOBJECT obj) {
  ObjectRec* rec = Rec(obj);
  if (!rec || rec->kind != ObjectKind::kInterface) return errDV_BAD_PARAMETER;
  DvInternalHandler done = rec->iface->Internal(dovral::kSlotObjectInitDone);
  const tERROR e = done ? done(obj) : 0;
  // The reason (the module's, or the host's for a lock it could not make)
  // stays; the result is the call's.
  if (e < 0) {
    std::lock_guard<std::mutex> g(rec->host->mu);
    rec->lastResult = e;
  }
  return e;
}

DV_EXPORT tERROR dv_object_close(hOBJECT obj) {
  ObjectRec* rec = Rec(obj);
  // Roots go with their host, sync children with their parent.
  if (!rec || rec->kind != ObjectKind::kInterface) return errDV_BAD_PARAMETER;
  return dovral::CloseObject(rec, false);
}

DV_EXPORT tERROR dv_object_last_result(hOBJECT obj) {
  ObjectRec* rec = Rec(obj);
  if (!rec || !rec->host) return 0;
  std::lock_guard<std::mutex> g(rec->host->mu);
  return rec->lastResult;
}

// The text lives inside the record, so the pointer must not be used after the object is closed.
DV_EXPORT const char* dv_object_last_error(hOBJECT obj) {
  ObjectRec* rec = Rec(obj);
  return rec ? rec->lastError : "";
}

DV_EXPORT tERROR dv_property_get(hOBJECT obj, uint32_t propId, void* buffer, uint32_t bufferSize,
                                 uint32_t* outSize) {
  const DvPropertyEntry* p = dovral::FindProperty(obj, propId);
  if (!p) return errDV_PROPERTY_UNKNOWN;
  // Either handler marks the property as computed. One that has only a setter is refused here;
  // otherwise it would be read as a constant.
  if (p->pfnGet || p->pfnSet) {
    if (!p->pfnGet) return errDV_BAD_PARAMETER;
    uint32_t size = 0;
    const tERROR e = p->pfnGet(obj, &size, 0, buffer, bufferSize);
    // The size is passed on even when the getter fails, so a caller can learn what the handler
    // reported, or 0 if it set nothing.
    if (outSize) *outSize = size;
    return e;
  }
  const uint32_t size = p->dwSize;
  // The size is given before the buffer is looked at. A null buffer thus works as a size query,
  // and a 2-byte buffer for a 4-byte constant fails with the needed 4 already stored.
  if (outSize) *outSize = size;
  if (!buffer) return 0;
  if (bufferSize < size) return errDV_BUFFER_SMALL;
  auto* out = static_cast<uint8_t*>(buffer);
  // The attribute word decides whether dwValue is an address to copy from or the data itself. In
  // the second case a dwSize of 2 and a value of 0x1234 give the bytes 0x34, 0x12.
  if (p->dwAttributes == dovral::kAttrByAddress) {
    if (size) std::memcpy(out, reinterpret_cast<const void*>(p->dwValue), size);
  } else {
    // The value itself, little-endian; bytes past the value's width are zero.
    for (uint32_t i = 0; i < size; ++i)
      out[i] = i < sizeof p->dwValue ? static_cast<uint8_t>(p->dwValue >> (8 * i)) : 0;
  }
  return 0;
}

DV_EXPORT tERROR dv_property_set(hOBJECT obj, uint32_t propId, const void* buffer,
                                 uint32_t bufferSize, uint32_t* outSize) {
  const DvPropertyEntry* p = dovral::FindProperty(obj, propId);
  if (!p) return errDV_PROPERTY_UNKNOWN;
  if (!p->pfnSet) return errDV_BAD_PARAMETER;  // constants and read-only properties
  uint32_t size = 0;
  const tERROR e = p->pfnSet(obj, &size, 0, const_cast<void*>(buffer), bufferSize);
  if (outSize) *outSize = size;
  return e;
}

DV_EXPORT DvFn dv_object_method(hOBJECT obj, uint32_t n) {
  ObjectRec* rec = Rec(obj);
  if (!rec || !obj->methods) return nullptr;
  // The count stays 0 for a root. CreateChildObject sets no method table, so a sync child answers
  // null above until it has one.
  uint32_t count = 0;
  if (rec->kind == ObjectKind::kInterface)
    count = static_cast<uint32_t>(rec->iface->methods.size());
  if (rec->kind == ObjectKind::kSync) count = 2;
  return n < count ? obj->methods[n] : nullptr;
}

DV_EXPORT void dv_host_set_trace_sink(DvHost* host, DvTraceSink sink, void* ctx) {
  if (!host) return;
  std::lock_guard<std::mutex> g(host->mu);
  host->sink = sink;
  // Removing the sink drops its context too, and trace lines go to stderr again.
  host->sinkCtx = sink ? ctx : nullptr;
}

// Takes effect for interface objects created afterwards. Existing ones keep the window copied at
// their creation.
DV_EXPORT void dv_host_set_default_trace_levels(DvHost* host, uint16_t minLevel,
                                                uint16_t maxLevel) {
  if (!host) return;
  std::lock_guard<std::mutex> g(host->mu);
  host->defaultMin = minLevel;
  host->defaultMax = maxLevel;
}

DV_EXPORT void dv_object_set_trace_levels(hOBJECT obj, uint16_t minLevel, uint16_t maxLevel) {
  if (!obj) return;
  // The module reads the window from other threads without a lock.
  __atomic_store_n(&obj->trace.wMinLevel, minLevel, __ATOMIC_RELAXED);
  __atomic_store_n(&obj->trace.wMaxLevel, maxLevel, __ATOMIC_RELAXED);
}

DV_EXPORT hOBJECT dv_host_root(DvHost* host) { return host ? &host->root.handle : nullptr; }

DV_EXPORT uint32_t dv_host_subscribe(DvHost* host, uint32_t msgClass, uint32_t msgId,
                                     DvMessageHandler handler, void* ctx) {
  if (!host || !handler) return 0;
  std::lock_guard<std::mutex> g(host->mu);
  // Tokens start at 1, which leaves 0 free to mean that nothing was subscribed.
  const uint32_t token = host->nextToken++;
  host->subs.push_back({token, msgClass, msgId, handler, ctx});
  return token;
}

// An unknown token is ignored. A delivery that has already copied this handler still calls it
// after this returns, so its context has to outlive a send running on another thread.
DV_EXPORT void dv_host_unsubscribe(DvHost* host, uint32_t token) {
  if (!host) return;
  std::lock_guard<std::mutex> g(host->mu);
  for (auto it = host->subs.begin(); it != host->subs.end(); ++it)
    if (it->token == token) {
      host->subs.erase(it);
      return;
    }
}

}  // extern "C"
