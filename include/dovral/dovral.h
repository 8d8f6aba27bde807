/* The C ABI between the Dovral host and its plug-in modules, and the host's
 * program-facing API. No C++ types and no exceptions cross this boundary. */
#ifndef DOVRAL_DOVRAL_H
#define DOVRAL_DOVRAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DV_EXPORT __attribute__((visibility("default")))
#else
#define DV_EXPORT
#endif

/* Signed 32-bit result: negative is failure, zero or positive success. */
typedef int32_t tERROR;
#define DV_ERR(v) ((tERROR)(int32_t)(uint32_t)(v))

/* Host-level errors (the module's own live in tavo/tavo.h). */
#define errDV_FAILURE DV_ERR(0x80000040)
#define errDV_NO_MEMORY DV_ERR(0x80000041)
#define errDV_BUFFER_SMALL DV_ERR(0x80000044)
#define errDV_NOT_FOUND DV_ERR(0x8000004C)
#define errDV_TIMEOUT DV_ERR(0x80000065)
#define errDV_BAD_PARAMETER DV_ERR(0x80000046)
#define errDV_INTERFACE_UNKNOWN DV_ERR(0x80000070)
#define errDV_MODULE_BAD DV_ERR(0x80000071)
#define errDV_PROPERTY_UNKNOWN DV_ERR(0x80000072)
#define errDV_IMPORT_UNKNOWN DV_ERR(0x80000073)
#define errDV_ALREADY_EXISTS DV_ERR(0x800000D1)

/* Every result code the host and its modules use, with the name the
 * tracer's %terr and dv_error_name give it: X(value, name) per code. The
 * codes are the framework's, shared by all modules; where a host result and
 * a module's share a value, the module's name is the one listed, the one
 * programs see in traces. */
#define DV_RESULT_NAMES(X)                   \
  X(0x00000000u, "errOK")                    \
  X(0x80000040u, "errFAILURE")               \
  X(0x80000041u, "errNO_MEMORY")             \
  X(0x80000042u, "errVERSION_UNSUPPORTED")   \
  X(0x80000044u, "errBUFFER_SMALL")          \
  X(0x80000046u, "errDV_BAD_PARAMETER")      \
  X(0x8000004Au, "errBAD_SIGNATURE")         \
  X(0x8000004Bu, "errNOTHING_FOUND")         \
  X(0x8000004Cu, "errNOT_FOUND")             \
  X(0x80000062u, "errSIZE_LIMIT")            \
  X(0x80000065u, "errDV_TIMEOUT")            \
  X(0x80000070u, "errDV_INTERFACE_UNKNOWN")  \
  X(0x80000071u, "errDV_MODULE_BAD")         \
  X(0x80000072u, "errDV_PROPERTY_UNKNOWN")   \
  X(0x80000073u, "errDV_IMPORT_UNKNOWN")     \
  X(0x800000C2u, "errNOT_INITIALIZED")       \
  X(0x800000C3u, "errINIT_FAILED")           \
  X(0x800000D1u, "errOBJECT_ALREADY_EXISTS") \
  X(0x1E296001u, "warnRECORD_UPDATED")       \
  X(0x1D290001u, "warnDV_LOCK_RECOVERED")

/* A generic function address; tables hold these and callers cast to the
 * slot's real signature. */
typedef void (*DvFn)(void);

typedef struct DvObject DvObject;
typedef DvObject* hOBJECT;

typedef struct DvTracer DvTracer;
/* Formats and emits one trace line; the host's tracer honours
 * %d %u %x %X %s %c %p, widths, zero padding, the I64 prefix and %terr. */
typedef tERROR (*DvTraceOutputFn)(DvTracer* tracer, hOBJECT obj, uint32_t level, const char* fmt,
                                  va_list args);
struct DvTracer {
  DvTraceOutputFn TraceOutput;
  void* impl; /* host-private */
};

typedef struct DvTraceSettings {
  DvTracer* tracer;
  uint16_t wMaxLevel;
  uint16_t wMinLevel;
} DvTraceSettings;

/* Import table entry: pSlot receives the host function's address. */
typedef struct DvImportEntry {
  void* pSlot;
  uint32_t dwKind;
  uint32_t dwId;
} DvImportEntry;

/* Property entry: either a constant (value or address of its bytes, size,
 * attributes) or a pair of handlers. */
typedef tERROR (*DvPropHandler)(hOBJECT obj, uint32_t* size, uint32_t unused, void* buffer,
                                uint32_t bufferSize);
typedef struct DvPropertyEntry {
  uint32_t dwPropId;
  uintptr_t dwValue;
  uint32_t dwSize;
  uint32_t dwAttributes;
  DvPropHandler pfnGet;
  DvPropHandler pfnSet;
} DvPropertyEntry;

typedef tERROR (*DvInternalHandler)(hOBJECT obj);

/* Object message receivers subscribed by the embedding program. */
typedef void (*DvMessageHandler)(void* ctx, hOBJECT obj, uint32_t msgClass, uint32_t msgId,
                                 void* buffer, uint32_t size);

/* The host's system methods, reachable from every object handle. The table
 * opens with its size in bytes as the host built it: a host of the first
 * edition ends after SendObjectMessage (DV_SYSTEM_METHODS_PLAIN_SIZE), later
 * ones add methods at the end. A module calls a method only when
 * DV_SYSTEM_HAS says the host's table holds it. */
typedef struct DvSystemMethods {
  uint32_t dwSize;
  tERROR (*ResolveImports)(hOBJECT root, uint32_t reserved, const DvImportEntry* table,
                           uint32_t pluginId);
  tERROR (*RegisterInterface)(hOBJECT root, uint32_t iid, uint32_t pluginId, uint32_t reserved,
                              uint32_t version, uint32_t seventy,
                              const DvInternalHandler* internals, uint32_t internalCount,
                              const DvFn* methods, uint32_t methodCount,
                              const DvPropertyEntry* props, uint32_t propCount, uint32_t dataSize,
                              uint32_t reserved2);
  tERROR (*CreateChildObject)(hOBJECT obj, hOBJECT* child, uint32_t iid, uint32_t r1, uint32_t r2);
  tERROR (*SetStringProperty)(hOBJECT obj, uint32_t reserved, uint32_t propId, const char* text,
                              uint32_t size, int32_t codepage);
  tERROR (*FinishChildObject)(hOBJECT obj);
  tERROR (*AllocMemory)(hOBJECT obj, void** out, uint32_t size);
  tERROR (*FreeMemory)(hOBJECT obj, void* p);
  tERROR (*SendObjectMessage)(hOBJECT obj, uint32_t msgClass, uint32_t msgId, void* reserved,
                              void* buffer, uint32_t* size);
  /* Records why the call now failing on obj failed: its result and a
   * plain-words message (copied; cut at DV_LAST_ERROR_CHARS - 1 bytes). */
  tERROR (*SetLastError)(hOBJECT obj, tERROR result, const char* message);
  /* Adds properties of the implementation's own to a registered interface,
   * beside its registered table (which keeps its count); served like the
   * table's. An id already served is refused. Called from the module's entry. */
  tERROR (*AddProperties)(hOBJECT root, uint32_t iid, const DvPropertyEntry* props, uint32_t count);
} DvSystemMethods;

#define DV_SYSTEM_METHODS_PLAIN_SIZE ((uint32_t)offsetof(DvSystemMethods, SetLastError))
/* Whether the host's table 'sys' holds the method 'name' (and it is set). */
#define DV_SYSTEM_HAS(sys, name)                                                         \
  ((sys)->dwSize >= offsetof(DvSystemMethods, name) + sizeof((sys)->name) && (sys)->name != 0)

/* Room the host keeps for an object's last error message, NUL included. */
#define DV_LAST_ERROR_CHARS 1024u

/* What a handle points at. Modules read these fields directly. */
struct DvObject {
  const DvFn* methods;        /* the interface's external methods, in registration order */
  const DvSystemMethods* sys; /* the host's system methods */
  void* data;                 /* the object's data block, zero-filled at creation */
  DvTraceSettings trace;
  void* host; /* host-private */
};

/* Sync object (interface id 14): method 0 Lock(obj, timeout ms), 1 Release(obj).
 * Lock through the table reports a lock taken over from a dead holder as
 * plain success (0), as it always has; dv_sync_lock below reports it as
 * warnDV_LOCK_RECOVERED. */
#define DV_IID_SYNC 14u
#define DV_PROP_OBJECT_NAME 0x20900040u
typedef tERROR (*DvLockFn)(hOBJECT sync, uint32_t timeoutMs);
typedef tERROR (*DvReleaseFn)(hOBJECT sync);

/* Success of dv_sync_lock: the lock is held, and its previous holder died
 * holding it, so whatever it guards may be half-changed. Reported to the
 * first locker after the death only. */
#define warnDV_LOCK_RECOVERED DV_ERR(0x1D290001)

/* ---- The sync object's lock on a hot path ----
 * A finished sync object's handle->data points at its DvSyncView. The lock
 * words live in memory shared by every holder of the name, in every
 * process; a holder is named by its id at that lock, never by a pointer. */
typedef struct DvSyncWords {
  uint32_t owner;      /* 0 free, else the holder's id */
  uint32_t depth;      /* times the holder took it again; the holder's alone */
  uint32_t sleepers;   /* waiters asleep in the kernel on 'owner' */
  uint32_t recoveries; /* times a holder died and the lock was taken over */
  uint32_t next;       /* 0, or a waiter that waited too long: the release hands it the lock */
} DvSyncWords;

/* A caller's cache of its thread's id at one lock: one per thread (thread
 * local), zero-filled before first use, filled by the host's slow path. */
typedef struct DvSyncSelf {
  const void* view;
  uint32_t epoch;
  uint32_t id;
} DvSyncSelf;

typedef struct DvSyncView {
  /* The table the view stands for: a handle whose methods were replaced
   * (an interposer) is served through its table, not the fast path. */
  const DvFn* methods;
  DvSyncWords* words;
  /* Counts the forks of this process: a cache filled before a fork names the
   * parent's thread and is void in the child. */
  const uint32_t* epoch;
  /* The slow paths: contention, re-entry, recovery, waking sleepers. */
  tERROR (*Lock)(hOBJECT sync, uint32_t timeoutMs, DvSyncSelf* self);
  tERROR (*Release)(hOBJECT sync, DvSyncSelf* self);
  /* Wakes one sleeper after a release. */
  void (*Wake)(const struct DvSyncView* view);
  /* The same lock, on words the caller placed in memory of its own that
   * every holder maps (a shared region's control block), zero-filled
   * before first use. Holders are named by their id at this sync object,
   * so a holder that dies is found and taken over from as here. */
  tERROR (*LockWords)(hOBJECT sync, DvSyncWords* words, uint32_t timeoutMs, DvSyncSelf* self);
  tERROR (*ReleaseWords)(hOBJECT sync, DvSyncWords* words, DvSyncSelf* self);
  /* Wakes one sleeper on those words after a release. */
  void (*WakeWords)(DvSyncWords* words);
  /* Whether the thread that 'id' names (an id at this sync object, as
   * 'owner' holds) still lives: 0 once it ended, also with its process. */
  int (*HolderLive)(hOBJECT sync, uint32_t id);
} DvSyncView;

/* An id at a sync object names one of 1 << DV_SYNC_SLOT_BITS slots (its
 * low bits) that no two live threads share: callers may index tables of
 * their own by it. */
#define DV_SYNC_SLOT_BITS 11u
#define DV_SYNC_SLOT_OF(id) ((id) & ((1u << DV_SYNC_SLOT_BITS) - 1u))

/* Whether self caches this thread's id at the view's lock block. */
static inline int dv_sync_self_valid(const DvSyncView* v, hOBJECT sync, const DvSyncSelf* self) {
  return v && v->methods == sync->methods && self->view == v &&
         self->epoch == __atomic_load_n(v->epoch, __ATOMIC_RELAXED);
}

/* The uncontended lock of words held by ids of sync: one compare-and-swap.
 * 1 when it took the lock, 0 when the caller must take the slow path. */
static inline int dv_sync_words_lock_fast(hOBJECT sync, DvSyncWords* w, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  uint32_t expected = 0;
  return dv_sync_self_valid(v, sync, self) &&
         __atomic_compare_exchange_n(&w->owner, &expected, self->id, 0, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

/* The release of words held once: one exchange and two loads of the same
 * line, and a wake only when a waiter sleeps. 1 when done, 0 when the
 * caller must take the slow path: re-entry, a waiter to hand the lock to,
 * or an id not yet cached. */
static inline int dv_sync_words_release_fast(hOBJECT sync, DvSyncWords* w, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  if (!dv_sync_self_valid(v, sync, self)) return 0;
  if (__atomic_load_n(&w->owner, __ATOMIC_RELAXED) != self->id || w->depth != 0 ||
      __atomic_load_n(&w->next, __ATOMIC_RELAXED) != 0)
    return 0;
  __atomic_exchange_n(&w->owner, 0u, __ATOMIC_SEQ_CST);
  /* Pairs with the sleeper's count-then-look: either it sees the lock
   * free, or this load sees it counted. A waiter that names itself in
   * 'next' after the load above is served by the next release. */
  if (__atomic_load_n(&w->sleepers, __ATOMIC_SEQ_CST) != 0) v->WakeWords(w);
  return 1;
}

/* The uncontended lock of the sync object itself. */
static inline int dv_sync_lock_fast(hOBJECT sync, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  return v && dv_sync_words_lock_fast(sync, v->words, self);
}

static inline int dv_sync_release_fast(hOBJECT sync, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  return v && dv_sync_words_release_fast(sync, v->words, self);
}

/* Negative: not held (time-out or failure). 0 or warnDV_LOCK_RECOVERED:
 * held. The handle must be a finished sync object. */
/* The ways past the fast paths: the host's view when the object is the
 * host's own sync object, else its method table (an interposed object). */
static inline tERROR dv_sync_lock_slow(hOBJECT sync, uint32_t timeoutMs, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  if (v && v->methods == sync->methods) return v->Lock(sync, timeoutMs, self);
  return ((DvLockFn)sync->methods[0])(sync, timeoutMs);
}

static inline tERROR dv_sync_release_slow(hOBJECT sync, DvSyncSelf* self) {
  const DvSyncView* v = (const DvSyncView*)sync->data;
  if (v && v->methods == sync->methods) return v->Release(sync, self);
  return ((DvReleaseFn)sync->methods[1])(sync);
}

static inline tERROR dv_sync_lock(hOBJECT sync, uint32_t timeoutMs, DvSyncSelf* self) {
  if (dv_sync_lock_fast(sync, self)) return 0;
  return dv_sync_lock_slow(sync, timeoutMs, self);
}

static inline tERROR dv_sync_release(hOBJECT sync, DvSyncSelf* self) {
  if (dv_sync_release_fast(sync, self)) return 0;
  return dv_sync_release_slow(sync, self);
}

/* Import functions (kind 3 / id 0xA941EA2F and kind 1 / id 0x534B7B79). */
#define DV_IMPORT_NOW_KIND 3u
#define DV_IMPORT_NOW_ID 0xA941EA2Fu
#define DV_IMPORT_DTINTERVAL_KIND 1u
#define DV_IMPORT_DTINTERVAL_ID 0x534B7B79u
typedef tERROR (*DvNowFn)(int64_t* out);
typedef tERROR (*DvDTIntervalGetFn)(const int64_t* dt, const int64_t* dt2, int64_t* out,
                                    int64_t unit);

/* The metadata record a module exports as PluginMetadata, checked by the
 * host before the entry runs: this head (32-bit little-endian words), then
 * the interface comment's text (commentSize bytes, its NUL included), then
 * the MD5 digest of every byte before the digest. */
#define DV_METADATA_TAG "Dovral\0metadata" /* two texts, 16 bytes with the last NUL */
#define DV_METADATA_CODEPAGE ((int32_t)-12)
#define DV_METADATA_DIGEST_BYTES 16u
typedef struct DvMetadataHead {
  char tag[16];
  /* Plug-in record: its length counts the bytes after the length word. */
  uint32_t pluginLength; /* 20 */
  uint32_t pluginKind;   /* 1 */
  uint32_t pluginReserved[2];
  uint32_t pluginId;
  int32_t pluginCodepage;
  /* Interface record. */
  uint32_t ifaceLength; /* 36 */
  uint32_t ifaceKind;   /* 2 */
  uint32_t ifacePluginId;
  uint32_t ifaceReserved;
  uint32_t ifaceVersion;
  uint32_t ifaceSeventy; /* 70 */
  uint32_t ifaceReserved2[2];
  uint32_t ifaceId;
  int32_t ifaceCodepage;
  /* The interface's version and comment properties. */
  uint32_t versionPropId;
  uint32_t versionPropSize; /* 4 */
  uint32_t versionPropValue;
  uint32_t commentPropId;
  uint32_t commentSize;
} DvMetadataHead; /* 100 bytes */

/* Module entry: reason 100 load, 101 unload. */
#define DV_REASON_LOAD 100u
#define DV_REASON_UNLOAD 101u
typedef uint32_t (*DvPluginEntryFn)(hOBJECT root, uint32_t reason, tERROR* result);

/* ---- Program-facing host API ---- */
typedef struct DvHost DvHost;

/* Receives every trace line the level window lets through; stderr when unset. */
typedef void (*DvTraceSink)(void* ctx, hOBJECT obj, uint32_t level, const char* line);
/* Replacement clock: nanoseconds since 1970-01-01 UTC. */
typedef tERROR (*DvClockFn)(void* ctx, int64_t* out);

DV_EXPORT DvHost* dv_host_create(void);
DV_EXPORT void dv_host_destroy(DvHost* host);
/* Last load/module error text of this host (empty when none). */
DV_EXPORT const char* dv_host_last_error(DvHost* host);

/* Loads a module file by path: checks its metadata record, calls the entry. */
DV_EXPORT tERROR dv_host_load_module(DvHost* host, const char* path);
/* Same, for a module linked into the program (tests); metadata of 'metaSize' bytes. */
DV_EXPORT tERROR dv_host_load_entry(DvHost* host, DvPluginEntryFn entry, const void* metadata,
                                    size_t metaSize);

/* Interface registry queries (tests, tools); propCount is the registered
 * table's, without properties added beside it. */
DV_EXPORT int dv_host_interface_info(DvHost* host, uint32_t iid, uint32_t* methodCount,
                                     uint32_t* propCount, uint32_t* dataSize);

/* Creates an object: zero-filled block, ObjectInit. Properties may then be
 * set; dv_object_init_done finishes construction. */
DV_EXPORT tERROR dv_object_create(DvHost* host, uint32_t iid, hOBJECT* out);
DV_EXPORT tERROR dv_object_init_done(hOBJECT obj);
/* Runs ObjectClose, releases the sync children, frees the block. When
 * ObjectClose refuses (negative), the object stays open and usable. */
DV_EXPORT tERROR dv_object_close(hOBJECT obj);

/* The result and the message of the last failing call on obj, as the module
 * set them ("cannot save /tmp/x/db.tavo: Permission denied"); 0 and "" when
 * none failed yet. A successful call leaves both as they are, so read them
 * after a failure, before the object's next call. The text stays valid for
 * the object's life; a failure on another thread may rewrite it. A lock
 * the host cannot make for the object is told here too (result: the failing
 * call's). */
DV_EXPORT tERROR dv_object_last_result(hOBJECT obj);
DV_EXPORT const char* dv_object_last_error(hOBJECT obj);

DV_EXPORT tERROR dv_property_get(hOBJECT obj, uint32_t propId, void* buffer, uint32_t bufferSize,
                                 uint32_t* outSize);
DV_EXPORT tERROR dv_property_set(hOBJECT obj, uint32_t propId, const void* buffer,
                                 uint32_t bufferSize, uint32_t* outSize);

/* Address of external method n of the object's interface, or null. */
DV_EXPORT DvFn dv_object_method(hOBJECT obj, uint32_t n);

/* Trace routing and window (inclusive bounds). */
DV_EXPORT void dv_host_set_trace_sink(DvHost* host, DvTraceSink sink, void* ctx);
DV_EXPORT void dv_host_set_default_trace_levels(DvHost* host, uint16_t minLevel, uint16_t maxLevel);
DV_EXPORT void dv_object_set_trace_levels(hOBJECT obj, uint16_t minLevel, uint16_t maxLevel);
/* The root object given to modules at load. */
DV_EXPORT hOBJECT dv_host_root(DvHost* host);

/* Message subscription: class/id 0 match everything. Returns a token > 0. */
DV_EXPORT uint32_t dv_host_subscribe(DvHost* host, uint32_t msgClass, uint32_t msgId,
                                     DvMessageHandler handler, void* ctx);
DV_EXPORT void dv_host_unsubscribe(DvHost* host, uint32_t token);

/* Clock replacement; null restores the real clock. */
DV_EXPORT void dv_host_set_clock(DvHost* host, DvClockFn clock, void* ctx);

/* Formats like the tracer into out (always NUL-terminated); returns the full length. */
DV_EXPORT size_t dv_format(char* out, size_t cap, const char* fmt, va_list args);
/* Name of an error value, e.g. "errNOT_FOUND"; "0x%08X"-style text for unknown ones. */
DV_EXPORT const char* dv_error_name(tERROR e);
/* The MD5 digest (RFC 1321) of len bytes, the same the host checks module
 * metadata with; programs derive keys from it without a digest of their own. */
DV_EXPORT void dv_md5(const void* data, size_t len, uint8_t digest[16]);
/* 1 when no process of id pid exists any more, else 0 (a live process of
 * another user, or an id that names no single process, such as 0): the
 * platform's answer, so programs and the module judge a dead pid alike. */
DV_EXPORT int dv_process_gone(uint32_t pid);

/* Sync object extras (tests, reliability checks): the number of times a
 * holder died and the lock was recovered, shared by all holders of the name. */
DV_EXPORT uint32_t dv_sync_recoveries(hOBJECT sync);

/* ---- Waiting for a lock: what a program may tell its user ----
 * A wait of this process's threads for a sync lock (the object's own, or
 * words served through its view, such as a region's lock) that another
 * thread or process holds, noted once the waiter has spun and sleeps. The
 * caller sets dwSize to the size of the struct it was built with; the host
 * fills no more than that, and adds members only at the end. */
typedef struct DvSyncWait {
  uint32_t dwSize;
  uint32_t dwHolderId; /* the holder's id at the lock; 0: the lock is free this moment */
  int32_t holderPid;   /* the holder's process id as the holder sees it; 0 when unknown */
  int32_t holderTid;   /* the holder's thread id; 0 when unknown */
  int32_t waiterTid;   /* the waiting thread of this process */
  uint32_t dwWaitId;   /* tells one wait from the next */
  int64_t waitedNs;    /* how long it has waited so far */
} DvSyncWait;

/* The longest wait under way in this process: 1 with *out filled, 0 when
 * no thread waits (or out->dwSize is too small to hold dwHolderId).
 * Read-only: it changes no lock. */
DV_EXPORT int dv_sync_longest_wait(DvSyncWait* out);

/* Ends every wait for a lock under way in this process as a time-out would
 * (errDV_TIMEOUT; the caller's method fails and leaves what it guards as it
 * was); waits begun afterwards wait as usual. Safe in a signal handler.
 * Returns how many of those waits were asleep (noted) at the call. */
DV_EXPORT uint32_t dv_sync_cancel_waits(void);

#ifdef __cplusplus
}
#endif
#endif
