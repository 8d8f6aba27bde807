// Fault injection through the platform's service table: each entry gets a
// capture-free wrapper with static state that fails the chosen calls.
#include "support/os_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace testsupport {

namespace {

using tavo::platform::File;
using tavo::platform::Os;
using tavo::platform::OsResult;

// The settings and progress of one call's fault. It lives in static storage because the wrappers
// are plain function pointers and have no object to keep it in.
struct FaultState {
  std::atomic<bool> active{false};
  // Calls still to be let through before the first failure.
  std::atomic<int> skip{0};
  // Failures still to come. 0 means no more, and a negative value is never counted down, so the
  // failures go on until the fault is removed.
  std::atomic<int> times{0};
  std::atomic<int> hits{0};
  std::atomic<uint32_t> err{0};
};

// Holds only while kReleasePages is the highest enumerator; a call numbered above it would index
// past the end of g_state.
constexpr size_t kCalls = static_cast<size_t>(OsCall::kReleasePages) + 1;
FaultState g_state[kCalls];

FaultState& StateOf(OsCall c) { return g_state[static_cast<size_t>(c)]; }

// Whether this call is one to fail.
bool Trip(OsCall c) {
  // With skip 2 and times 1, the first two calls pass, the third fails and later ones pass again.
  // Only failed calls count as hits.
  FaultState& s = StateOf(c);
  if (!s.active.load()) return false;
  if (s.skip.load() > 0) {
    s.skip.fetch_sub(1);
    return false;
  }
  int t = s.times.load();
  if (t == 0) return false;
  if (t > 0) s.times.fetch_sub(1);
  s.hits.fetch_add(1);
  return true;
}

// A transfer cut short: half of it really happens, so the file shows what
// a real short write leaves behind.
template <class Fn, class Buf>
OsResult ShortTransfer(OsCall c, const char* op, Fn original, File* f, Buf buf, uint32_t len,
                       uint32_t* count) {
  // The half is rounded down: a length of 7 asks for 3 bytes, a length of 1 for none. The real
  // call's own result is dropped, since the injected error is what the caller must see.
  uint32_t done = 0;
  (void)original(f, buf, len / 2, &done);
  // The caller may pass no count, so the real call is given the local one.
  if (count) *count = done;
  return tavo::platform::Failed(static_cast<int>(StateOf(c).err.load()), op);
}

template <class Fn, class Buf>
OsResult ShortTransferAt(OsCall c, const char* op, Fn original, File* f, uint64_t at, Buf buf,
                         uint32_t len, uint32_t* count) {
  uint32_t done = 0;
  (void)original(f, at, buf, len / 2, &done);
  if (count) *count = done;
  return tavo::platform::Failed(static_cast<int>(StateOf(c).err.load()), op);
}

// A real commit that fails before its rename consumes the file and removes
// the new one; callers rely on that.
OsResult CommitFailed(OsCall c, const char* op, File* f) {
  tavo::platform::posix().DiscardReplacement(f);
  return tavo::platform::Failed(static_cast<int>(StateOf(c).err.load()), op);
}

// Only declared: the specialization below takes the argument types A from the type of the table
// member M, so an entry that doesn't return OsResult fails to compile.
template <OsCall C, auto M, const char* Op, class Sig = decltype(M)>
struct Hook;

template <OsCall C, auto M, const char* Op, class... A>
struct Hook<C, M, Op, OsResult (*Os::*)(A...)> {
  // Each entry has its own copy, filled by Install; Call must not run before that.
  static inline OsResult (*original)(A...) = nullptr;

  static OsResult Call(A... a) {
    // The branches below are chosen at compile time, so each helper need only fit the signatures
    // of the entries that use it.
    if (!Trip(C)) return original(a...);
    if constexpr (C == OsCall::kReadFile || C == OsCall::kWriteFile) {
      return ShortTransfer(C, Op, original, a...);
    } else if constexpr (C == OsCall::kReadFileAt || C == OsCall::kWriteFileAt) {
      return ShortTransferAt(C, Op, original, a...);
    } else if constexpr (C == OsCall::kCommitReplacement) {
      return CommitFailed(C, Op, a...);
    } else {
      // The real call isn't made, and the caller's output arguments stay as they were.
      return tavo::platform::Failed(static_cast<int>(StateOf(C).err.load()), Op);
    }
  }
  // Must not run twice without a Restore between: original would then be Call itself, which would
  // call itself without end. The check for an active fault in ScopedOsFault prevents this.
  static void Install() {
    original = tavo::platform::os().*M;
    tavo::platform::os().*M = &Call;
  }
  static void Restore() { tavo::platform::os().*M = original; }
};

// Pairs each OsCall enumerator with its member of Os. The list is expanded twice, for the names
// and for the switch in EntryFor, so a new call needs just one line here.
#define TAVO_OS_FAULT_ENTRIES(X)                 \
  X(kCreateRegion, CreateRegion)                 \
  X(kOpenRegion, OpenRegion)                     \
  X(kCreateRegionOfFile, CreateRegionOfFile)     \
  X(kMapView, MapView)                           \
  X(kUnmapView, UnmapView)                       \
  X(kCommitView, CommitView)                     \
  X(kFlushView, FlushView)                       \
  X(kLiveHolders, LiveHolders)                   \
  X(kMapControl, MapControl)                     \
  X(kOpenFile, OpenFile)                         \
  X(kReadFile, ReadFile)                         \
  X(kWriteFile, WriteFile)                       \
  X(kSyncFile, SyncFile)                         \
  X(kCreateReplacement, CreateReplacement)       \
  X(kCommitReplacement, CommitReplacement)       \
  X(kTempDirectory, TempDirectory)               \
  X(kCreateUniqueTempFile, CreateUniqueTempFile) \
  X(kRemoveFile, RemoveFile)                     \
  X(kForEachLeftover, ForEachLeftover)           \
  X(kGetFamily, GetFamily)                       \
  X(kBuildRegion, BuildRegion)                   \
  X(kPublishRegion, PublishRegion)               \
  X(kReadFileAt, ReadFileAt)                     \
  X(kWriteFileAt, WriteFileAt)                   \
  X(kLockSaves, LockSaves)                       \
  X(kReleasePages, ReleasePages)

// Each entry's name, reported as the failing operation.
#define TAVO_OS_FAULT_NAME(e, m) constexpr char k##m##Name[] = #m;
// Named arrays are needed because a string literal can't be a template argument. OpenFile gives
// kOpenFileName, holding "OpenFile".
TAVO_OS_FAULT_ENTRIES(TAVO_OS_FAULT_NAME)
#undef TAVO_OS_FAULT_NAME

struct Entry {
  void (*install)();
  void (*restore)();
};

// Turns a call known only at run time into its compile-time Hook. An enumerator without a line in
// the list falls out of the switch and aborts.
Entry EntryFor(OsCall c) {
  switch (c) {
#define TAVO_OS_FAULT_CASE(e, m)                           \
  case OsCall::e:                                          \
    return {&Hook<OsCall::e, &Os::m, k##m##Name>::Install, \
            &Hook<OsCall::e, &Os::m, k##m##Name>::Restore};
    TAVO_OS_FAULT_ENTRIES(TAVO_OS_FAULT_CASE)
#undef TAVO_OS_FAULT_CASE
  }
  std::fprintf(stderr, "ScopedOsFault: unknown call %d\n", static_cast<int>(c));
  std::abort();
}

}  // namespace

ScopedOsFault::ScopedOsFault(OsCall call, uint32_t err, int skip, int times) : call_(call) {
  FaultState& s = StateOf(call);
  // A call has one state and one saved original, so a second fault on it would overwrite those of
  // the first.
  if (s.active.load()) {
    std::fprintf(stderr, "ScopedOsFault: call %d already has a fault\n", static_cast<int>(call));
    std::abort();
  }
  s.skip = skip;
  s.times = times;
  s.hits = 0;
  s.err = err;
  EntryFor(call).install();
  // Set last, so that a call arriving during the set-up goes to the original instead of meeting
  // half-written settings.
  s.active = true;
}

ScopedOsFault::~ScopedOsFault() {
  // Cleared before the table is restored, so a call that still enters the wrapper goes through to
  // the original.
  StateOf(call_).active = false;
  EntryFor(call_).restore();
}

int ScopedOsFault::hits() const { return StateOf(call_).hits.load(); }

}  // namespace testsupport
